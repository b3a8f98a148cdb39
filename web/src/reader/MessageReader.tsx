import { Fragment, type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { LABELS, labelName, snoozeOptions, allInTrash, type Label } from '../actions/actionRules';
import type { MessageActions } from '../actions/useMessageActions';
import { useMailEngine } from '../engine/provider';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';
import { Outside, outsideTitle } from '../foundation/outsideText';
import { identityColour } from '../components/accountScope';
import {
  aliasIds,
  conversationIndexFor,
  conversationOf,
  findRecordById,
  sameMessage,
  type Conversation,
} from '../components/conversations';
import { rowSubject } from '../components/listRules';
import { ReplyList, type ReplyListMemory } from './ReplyList';
import { SenderAvatar } from '../components/SenderAvatar';
import { isSynchronisedMessage } from '../models/localMessages';
import { folderLabels, isImportant, type FolderKey } from '../models/mailbox';
import type { MailAccount, MailAttachment, MailMessage } from '../models/types';
import { AttachmentPreview, AttachmentsSection } from './Attachments';
import {
  AlarmClock,
  Archive,
  ArrowLeft,
  Check,
  ChevronLeft,
  ChevronRight,
  Copy,
  Forward,
  Inbox,
  Keyboard,
  Mail,
  MailOpen,
  Maximize2,
  Minimize2,
  PenLine,
  Pin,
  PinOff,
  Reply,
  RotateCcw,
  Star,
  Tag,
  Trash2,
  UserRound,
} from './icons';
import { bodyParagraphs, MessageBody } from './MessageBody';
import { useReaderTools } from '../notes/ReaderTools';
import type { ReaderContext, ReaderSlotProps, ReplyHandle, ReplyKind } from './readerContext';
import {
  copiedText,
  deliveryWarning,
  detailRows,
  detailText,
  fetchKey,
  fetchStatusText,
  firstWord,
  headerPerson,
  isTextLoaded,
  isValidAddress,
  listPosition,
  longDate,
  needsFetch,
  popoverPlace,
  recipientSummary,
  timeText,
  type DetailValue as DetailEntry,
  type RecipientSummary,
} from './readerRules';
import './reader.css';

type MenuKind = 'snooze' | 'label';

/** "to: " and the first names, each in its own isolate, then " + " and the number of the others. */
function RecipientSummaryText({ summary }: { summary: RecipientSummary }) {
  return (
    <>
      {summary.lead}
      {summary.names.map((name, index) => (
        <Fragment key={index}>
          {index > 0 ? ', ' : ''}
          <bdi>{name}</bdi>
        </Fragment>
      ))}
      {summary.rest}
    </>
  );
}

/** A details entry: "name <address>" with name and address in isolates of their own, or a plain text. */
function DetailValue({ value }: { value: DetailEntry }) {
  if (typeof value === 'string') return <bdi>{value}</bdi>;
  if (!value.address) return <bdi>{value.name}</bdi>;
  if (!value.name) return <bdi>{value.address}</bdi>;
  return (
    <>
      <bdi>{value.name}</bdi> &lt;<bdi>{value.address}</bdi>&gt;
    </>
  );
}

/** A menu anchored to its toolbar button; it follows scrolling and resizing and gives the focus back on Escape. */
function Popover({
  anchor,
  heading,
  onClose,
  children,
}: {
  anchor: HTMLElement;
  heading: string;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number }>({ left: 8, top: 8 });
  useLayoutEffect(() => {
    const update = (): void => {
      const rect = anchor.getBoundingClientRect();
      const element = box.current;
      setPlace(
        popoverPlace(
          { left: rect.left, top: rect.top, bottom: rect.bottom },
          { width: element?.offsetWidth ?? 0, height: element?.offsetHeight ?? 0 },
          { width: window.innerWidth, height: window.innerHeight },
        ),
      );
    };
    update();
    box.current?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus();
    const onPointer = (event: MouseEvent): void => {
      const target = event.target as Node | null;
      if (target && (box.current?.contains(target) || anchor.contains(target))) return;
      onClose();
    };
    window.addEventListener('scroll', update, true);
    window.addEventListener('resize', update);
    document.addEventListener('mousedown', onPointer, true);
    return () => {
      window.removeEventListener('scroll', update, true);
      window.removeEventListener('resize', update);
      document.removeEventListener('mousedown', onPointer, true);
    };
  }, [anchor]);
  return (
    <div
      ref={box}
      class="sp-reader-popover"
      role="menu"
      style={{ left: `${place.left}px`, top: `${place.top}px` }}
      onKeyDown={(event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        event.stopPropagation();
        onClose();
        anchor.focus();
      }}
    >
      <p class="sp-reader-popover-heading">{heading}</p>
      {children}
    </div>
  );
}

function ToolButton({
  label,
  onClick,
  disabled,
  children,
  pressed,
  buttonRef,
  expanded,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  children: ComponentChildren;
  pressed?: boolean;
  buttonRef?: { current: HTMLButtonElement | null };
  expanded?: boolean;
}) {
  return (
    <button
      ref={buttonRef}
      type="button"
      class="sp-icon-button"
      aria-label={label}
      title={label}
      disabled={disabled}
      aria-pressed={pressed}
      aria-expanded={expanded}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

interface OpenMessageProps {
  message: MailMessage;
  conversation: Conversation;
  accounts: MailAccount[];
  busy: boolean;
  context: ReaderContext;
  onClose: () => void;
  onChooseMember: (member: MailMessage) => void;
  onForget: (ids: ReadonlySet<string>) => void;
  replyListMemory: ReplyListMemory;
}

function OpenMessage({
  message,
  conversation,
  accounts,
  busy,
  context,
  onClose,
  onChooseMember,
  onForget,
  replyListMemory,
}: OpenMessageProps) {
  const engine = useMailEngine();
  const actions: MessageActions | undefined = context.actions;
  const [fetching, setFetching] = useState(false);
  const [fetchError, setFetchError] = useState('');
  const [retry, setRetry] = useState(0);
  const [replyWanted, setReplyWanted] = useState<{ kind: ReplyKind; pending: boolean } | null>(null);
  const [replyOpen, setReplyOpen] = useState<ReplyKind | null>(null);
  const handle = useRef<ReplyHandle | null>(null);
  const host = useRef<HTMLDivElement>(null);
  const selectedText = useRef('');
  const selectionReader = useRef<(() => string) | null>(null);
  const [menu, setMenu] = useState<MenuKind | null>(null);
  const snoozeButton = useRef<HTMLButtonElement>(null);
  const labelButton = useRef<HTMLButtonElement>(null);
  const [preview, setPreview] = useState<MailAttachment | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const latest = useRef(message);
  latest.current = message;
  const root = useRef<HTMLDivElement>(null);

  // 2. Another open message is read from its top (this view is created anew for every reader key).
  useLayoutEffect(() => {
    const area = root.current?.parentElement;
    if (area) area.scrollTop = 0;
  }, []);

  // 1. The full text of a synchronised message is fetched when it is opened, and again when its versions change.
  const key = fetchKey(message);
  useEffect(() => {
    if (!isSynchronisedMessage(message) || !needsFetch(message)) return undefined;
    let live = true;
    setFetching(true);
    setFetchError('');
    engine.fetchMessage(message.id).then(
      () => {
        if (live) setFetching(false);
      },
      (error: unknown) => {
        if (!live) return;
        setFetching(false);
        setFetchError(errorText(error, t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.')));
      },
    );
    return () => {
      live = false;
    };
  }, [key, retry]);

  // 3. The open message is marked read.
  useEffect(() => {
    if (message.unread === true) context.onMarkRead(message);
  }, [message.id]);

  const loaded = isTextLoaded(message);
  const running = actions?.operation !== null && actions?.operation !== undefined;
  const replyBlocked = !context.onReply || busy || running || context.sending === true;

  // 5. A reply asked for from a menu starts once the text is there, and is dropped when fetching failed.
  useEffect(() => {
    if (actions?.pendingReply && actions.takePendingReply(message.id)) setReplyWanted({ kind: 'reply', pending: true });
  }, [actions?.pendingReply, message.id]);
  useEffect(() => {
    if (!replyWanted) return;
    if (replyWanted.pending && fetchError) {
      setReplyWanted(null);
      context.onNotice(
        () =>
          t(
            'Nie udało się pobrać treści. Ponów pobieranie przed odpowiedzią.',
            'Could not download the message. Try downloading it again before replying.',
          ),
        'error',
      );
      return;
    }
    if (loaded && !fetching) {
      setReplyWanted(null);
      setReplyOpen(replyWanted.kind);
    }
  }, [replyWanted, loaded, fetching, fetchError]);

  // 4. With a kind chosen and the text loaded, the composer gets the host element under the message.
  useEffect(() => {
    if (!replyOpen || handle.current || !host.current || !context.onReply) return;
    const kind = replyOpen;
    const answer = context.onReply({
      kind,
      message: latest.current,
      quote: selectionReader.current?.() || selectedText.current,
      host: host.current,
      close: () => {
        handle.current = null;
        setReplyOpen(null);
      },
    });
    if (answer) handle.current = answer;
    else setReplyOpen(null);
  }, [replyOpen]);
  useEffect(
    () => () => {
      // Leaving the message keeps what was written.
      void handle.current?.save().catch(() => false);
    },
    [],
  );

  const startReply = (kind: ReplyKind): void => {
    if (replyBlocked || !loaded) return;
    if (replyOpen && handle.current) {
      handle.current.focus();
      return;
    }
    setReplyOpen(kind);
  };

  const tools = useReaderTools({
    link: context.notes,
    message,
    // They also wait while the composer opens: an open reply is being saved, or a reply waits for its text.
    disabled:
      running ||
      context.sending === true ||
      !loaded ||
      replyOpen === 'forward' ||
      actions?.replySaving === true ||
      replyWanted !== null,
    onQuote: (passage) => {
      if (replyOpen === 'forward') return;
      if (replyOpen && handle.current) {
        handle.current.quote?.(passage);
        return;
      }
      selectedText.current = passage;
      startReply('reply');
    },
  });

  const closeReply = (): Promise<boolean> | null => {
    const current = handle.current;
    if (!current) return null;
    return current.save().then(
      (saved) => {
        if (saved) {
          handle.current = null;
          setReplyOpen(null);
        }
        return saved;
      },
      () => false,
    );
  };

  if (actions) {
    actions.reader.current = {
      openId: message.id,
      forget: onForget,
      reply: () => startReply('reply'),
      closeReply,
      closeMenus: () => {
        const open = menu !== null || preview !== null;
        setMenu(null);
        setPreview(null);
        return open;
      },
      replying: () => handle.current !== null,
      focusReply: () => handle.current?.focus(),
      previewOpen: preview !== null,
      confirmLeave: tools.confirmLeave,
    };
  }
  useEffect(
    () => () => {
      if (actions && actions.reader.current.openId === latest.current.id) actions.reader.current = { openId: null };
    },
    [],
  );

  // ---- toolbar ---------------------------------------------------------------------------------------
  const targets = actions?.targets() ?? [message];
  const trashTargets = allInTrash(targets);
  const allImportant = targets.length > 0 && targets.every(isImportant);
  const allRead = targets.length > 0 && targets.every((item) => item.unread !== true);
  const off = busy || (actions?.busy ?? true);
  const position = listPosition(context.visible, context.selectedId);
  const snoozed = message.snoozedUntil !== undefined && message.snoozedUntil !== null;

  const copy = (): void => {
    const text = copiedText(rowSubject(message), bodyParagraphs(message));
    const clipboard = navigator.clipboard;
    const failed = (): void =>
      context.onNotice(
        () => t('Przeglądarka nie udostępniła schowka.', 'The browser did not provide clipboard access.'),
        'error',
      );
    if (!clipboard || typeof clipboard.writeText !== 'function') {
      failed();
      return;
    }
    clipboard
      .writeText(text)
      .then(() => context.onNotice(() => t('Skopiowano treść wiadomości', 'Message body copied')), failed);
  };

  // ---- content ----------------------------------------------------------------------------------------
  const account = accounts.find((item) => item.id === message.account);
  const sent = message.folder === 'sent';
  const person = headerPerson(message);
  const address = account?.email.trim() ?? '';
  const labels = folderLabels();
  const viewLabel = context.searching
    ? t('Wyszukiwanie', 'Search')
    : (labels[context.view as FolderKey] ?? context.view);
  const label =
    typeof message.label === 'string' && (LABELS as string[]).includes(message.label) ? (message.label as Label) : null;
  const warning = sent ? deliveryWarning(message) : '';
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  const paragraphsReady = loaded || !fetching;

  const content = (
    <article class="sp-message-content">
      <p class="sp-message-kicker">
        {account ? (
          <span class="sp-account-dot" style={{ background: identityColour(account.id) }} aria-hidden="true" />
        ) : null}
        {sent ? t('Wysłane z ', 'Sent from ') : ''}
        {address && (!sent || isValidAddress(address)) ? (
          <span aria-label={t(`Konto: ${address}`, `Account: ${address}`)}>{address}</span>
        ) : null}
        {' / '}
        {viewLabel}
        {label ? <span class={`label-pill pill-${label}`}>{labelName(label)}</span> : null}
        {isImportant(message) ? <span class="sp-important-tag">{t('Ważne', 'Important')}</span> : null}
      </p>
      <header
        class="sp-message-header"
        onKeyDown={(event) => {
          if (event.key !== 'Escape' || !detailsOpen) return;
          const target = event.target as HTMLElement | null;
          if (target?.closest('input, textarea, [contenteditable="true"]')) return;
          event.preventDefault();
          setDetailsOpen(false);
        }}
      >
        <h2 class="sp-message-subject" title={outsideTitle(rowSubject(message))}>
          <bdi>{rowSubject(message)}</bdi>
        </h2>
        <div class="sp-message-from">
          <SenderAvatar
            name={person.name}
            email={person.address}
            toneKey={message.account ?? person.address}
            allowDomain={isSynchronisedMessage(message)}
            size={40}
          />
          <div class="sp-message-people">
            {person.caption ? <span class="sp-message-caption">{person.caption}</span> : null}
            <Outside text={person.name} class="sp-message-sender" clamped />
            {person.address ? (
              <button
                type="button"
                class="sp-link-button sp-message-address"
                title={outsideTitle(person.address)}
                onClick={() => context.onComposeTo(person.address)}
              >
                <bdi>{person.address}</bdi>
              </button>
            ) : null}
            <button
              type="button"
              class="sp-link-button sp-message-recipients"
              aria-expanded={detailsOpen}
              onClick={() => setDetailsOpen((value) => !value)}
            >
              {sent ? t('Szczegóły', 'Details') : <RecipientSummaryText summary={recipientSummary(message, address)} />}
            </button>
          </div>
          {context.onOpenContact && isValidAddress(person.address) ? (
            <ToolButton
              label={
                sent
                  ? t(
                      `Dodaj lub otwórz kontakt odbiorcy: ${person.address}`,
                      `Add or open recipient’s contact: ${person.address}`,
                    )
                  : t(
                      `Dodaj lub otwórz kontakt nadawcy: ${person.address}`,
                      `Add or open sender’s contact: ${person.address}`,
                    )
              }
              onClick={() =>
                context.onOpenContact?.({
                  email: person.address,
                  name: person.name === person.address ? '' : person.name,
                })
              }
            >
              <UserRound size={16} aria-hidden="true" />
            </ToolButton>
          ) : null}
          <time class="sp-message-date">
            {longDate(message)} {timeText(message)}
          </time>
        </div>
        {detailsOpen ? (
          <dl class="sp-message-details">
            {detailRows(message, account).map((row) => (
              <div key={row.label} class="sp-message-detail">
                <dt>{row.label}</dt>
                {row.values.map((value, index) => (
                  <dd key={index} title={outsideTitle(detailText(value))}>
                    <DetailValue value={value} />
                  </dd>
                ))}
              </div>
            ))}
          </dl>
        ) : null}
      </header>
      {fetching ? (
        <p class="sp-message-status" role="status">
          {fetchStatusText(message)}
        </p>
      ) : fetchError ? (
        <p class="sp-message-status is-error" role="alert">
          <span>{fetchError}</span>
          <button type="button" class="sp-button is-quiet" onClick={() => setRetry((value) => value + 1)}>
            {t('Ponów', 'Retry')}
          </button>
        </p>
      ) : null}
      {warning ? (
        <p class="sp-message-warning" role="note">
          {warning}
        </p>
      ) : null}
      {paragraphsReady ? (
        <MessageBody
          key={message.id}
          message={message}
          collapseQuoted={conversation.members.length > 1}
          onMailto={context.onComposeTo}
          onSelection={(text) => {
            selectedText.current = text;
            tools.setPassage(text);
          }}
          selectionReader={selectionReader}
        />
      ) : null}
      {attachments.length > 0 ? <AttachmentsSection attachments={attachments} onPreview={setPreview} /> : null}
      {replyOpen ? (
        <div ref={host} class="sp-e4-inline-host" />
      ) : context.onReply ? (
        <div class="sp-reply-card">
          <span class="sp-reply-card-text">
            {t('Odpowiedz', 'Reply to')} <Outside text={firstWord(person.name)} class="sp-reply-card-name" clamped />
          </span>
          <button
            type="button"
            class="sp-button"
            disabled={replyBlocked || !loaded}
            onClick={() => startReply('reply')}
          >
            {t('Napisz odpowiedź', 'Write a reply')}
          </button>
        </div>
      ) : null}
    </article>
  );

  return (
    <div ref={root} class="sp-reader-open">
      <div class="sp-reader-toolbar" role="toolbar" aria-label={t('Akcje wiadomości', 'Message actions')}>
        <div class="sp-reader-toolbar-group">
          <ToolButton
            label={t('Wróć do listy wiadomości', 'Back to the message list')}
            onClick={() => {
              // Closing the reader leaves the message: an open reply is saved first and stays open when that fails.
              if (actions && handle.current && context.sending !== true) actions.afterReplySaved(onClose);
              else onClose();
            }}
          >
            <ArrowLeft size={16} aria-hidden="true" />
          </ToolButton>
          {context.onReply ? (
            <ToolButton
              label={replyOpen ? t('Kontynuuj', 'Continue') : t('Odpowiedz', 'Reply')}
              disabled={replyBlocked || !loaded}
              onClick={() => startReply('reply')}
            >
              <Reply size={16} aria-hidden="true" />
            </ToolButton>
          ) : null}
          {context.pins ? (
            <ToolButton
              label={
                context.pins.isPinned(message.id)
                  ? t('Odepnij wiadomość od panelu', 'Unpin message from panel')
                  : t('Przypnij wiadomość do panelu', 'Pin message to panel')
              }
              pressed={context.pins.isPinned(message.id)}
              onClick={() => context.pins?.toggle(message.id)}
            >
              {context.pins.isPinned(message.id) ? (
                <PinOff size={16} aria-hidden="true" />
              ) : (
                <Pin size={16} aria-hidden="true" />
              )}
            </ToolButton>
          ) : null}
          {actions ? (
            <>
              <ToolButton
                label={
                  allImportant
                    ? t('Usuń oznaczenie ważności (I)', 'Remove importance (I)')
                    : t('Oznacz jako ważną (I)', 'Mark as important (I)')
                }
                pressed={allImportant}
                disabled={off}
                onClick={() => actions.importance()}
              >
                <Star size={16} aria-hidden="true" />
              </ToolButton>
              {trashTargets ? (
                <>
                  <ToolButton
                    label={t('Przywróć do poprzedniego folderu', 'Restore to previous folder')}
                    disabled={off}
                    onClick={() => actions.restore()}
                  >
                    <RotateCcw size={16} aria-hidden="true" />
                  </ToolButton>
                  <ToolButton
                    label={t('Usuń trwale (Delete)', 'Delete permanently (Delete)')}
                    disabled={off}
                    onClick={() => actions.askPurge()}
                  >
                    <Trash2 size={16} aria-hidden="true" />
                  </ToolButton>
                </>
              ) : (
                <>
                  <ToolButton
                    label={t('Archiwizuj (E)', 'Archive (E)')}
                    disabled={off}
                    onClick={() => actions.change({ kind: 'archive' })}
                  >
                    <Archive size={16} aria-hidden="true" />
                  </ToolButton>
                  <ToolButton
                    label={t('Przenieś do kosza (Delete)', 'Move to Trash (Delete)')}
                    disabled={off}
                    onClick={() => actions.change({ kind: 'trash' })}
                  >
                    <Trash2 size={16} aria-hidden="true" />
                  </ToolButton>
                </>
              )}
              <ToolButton
                label={
                  allRead
                    ? t('Oznacz jako nieprzeczytane', 'Mark as unread')
                    : t('Oznacz jako przeczytane', 'Mark as read')
                }
                disabled={off}
                onClick={() => actions.change({ kind: allRead ? 'unread' : 'read' })}
              >
                {allRead ? <Mail size={16} aria-hidden="true" /> : <MailOpen size={16} aria-hidden="true" />}
              </ToolButton>
              <ToolButton
                label={t('Odłóż wiadomość', 'Snooze message')}
                buttonRef={snoozeButton}
                expanded={menu === 'snooze'}
                disabled={off}
                onClick={() => setMenu((current) => (current === 'snooze' ? null : 'snooze'))}
              >
                <AlarmClock size={16} aria-hidden="true" />
              </ToolButton>
              <ToolButton
                label={t('Zmień etykietę', 'Change label')}
                buttonRef={labelButton}
                expanded={menu === 'label'}
                disabled={off}
                onClick={() => setMenu((current) => (current === 'label' ? null : 'label'))}
              >
                <Tag size={16} aria-hidden="true" />
              </ToolButton>
            </>
          ) : null}
          {context.onReply ? (
            <ToolButton
              label={t('Przekaż dalej', 'Forward')}
              disabled={replyBlocked || !loaded}
              onClick={() => startReply('forward')}
            >
              <Forward size={16} aria-hidden="true" />
            </ToolButton>
          ) : null}
          {tools.buttons}
          <ToolButton label={t('Kopiuj treść', 'Copy text')} onClick={copy}>
            <Copy size={16} aria-hidden="true" />
          </ToolButton>
          {actions && !trashTargets && message.folder !== 'inbox' ? (
            <ToolButton
              label={t('Przenieś do Odebranych', 'Move to Inbox')}
              disabled={off}
              onClick={() => actions.change({ kind: 'to-inbox' })}
            >
              <Inbox size={16} aria-hidden="true" />
            </ToolButton>
          ) : null}
          {context.onShowShortcuts ? (
            <ToolButton label={t('Skróty klawiaturowe', 'Keyboard shortcuts')} onClick={context.onShowShortcuts}>
              <Keyboard size={16} aria-hidden="true" />
            </ToolButton>
          ) : null}
        </div>
        <div class="sp-reader-toolbar-group sp-reader-position">
          <span>
            {position.index} {t('z', 'of')} {position.count}
          </span>
          <ToolButton
            label={t('Poprzednia wiadomość (K)', 'Previous message (K)')}
            disabled={position.index <= 1}
            onClick={() => context.onStep(-1)}
          >
            <ChevronLeft size={16} aria-hidden="true" />
          </ToolButton>
          <ToolButton
            label={t('Następna wiadomość (J)', 'Next message (J)')}
            disabled={position.index >= position.count}
            onClick={() => context.onStep(1)}
          >
            <ChevronRight size={16} aria-hidden="true" />
          </ToolButton>
          <ToolButton
            label={
              context.focusMode
                ? t('Wyjdź z trybu skupienia (F)', 'Exit focus mode (F)')
                : t('Tryb skupienia (F)', 'Focus mode (F)')
            }
            pressed={context.focusMode}
            onClick={context.onToggleFocus}
          >
            {context.focusMode ? (
              <Minimize2 size={16} aria-hidden="true" />
            ) : (
              <Maximize2 size={16} aria-hidden="true" />
            )}
          </ToolButton>
        </div>
      </div>
      {menu === 'snooze' && snoozeButton.current && actions ? (
        <Popover
          anchor={snoozeButton.current}
          heading={t('WRÓĆ DO TEGO PÓŹNIEJ', 'COME BACK TO THIS LATER')}
          onClose={() => setMenu(null)}
        >
          {snoozeOptions('menu').map((option) => (
            <button
              key={option.hours}
              type="button"
              role="menuitem"
              class="sp-reader-popover-item"
              onClick={() => actions.change({ kind: 'snooze', hours: option.hours, from: 'menu' })}
            >
              {option.label}
            </button>
          ))}
          {snoozed ? (
            <button
              type="button"
              role="menuitem"
              class="sp-reader-popover-item"
              onClick={() => actions.change({ kind: 'restore-now' })}
            >
              {t('Przywróć teraz', 'Restore now')}
            </button>
          ) : null}
        </Popover>
      ) : null}
      {menu === 'label' && labelButton.current && actions ? (
        <Popover anchor={labelButton.current} heading={t('ETYKIETA', 'LABEL')} onClose={() => setMenu(null)}>
          {LABELS.map((item) => (
            <button
              key={item}
              type="button"
              role="menuitemradio"
              aria-checked={label === item}
              class="sp-reader-popover-item"
              onClick={() => actions.change({ kind: 'label', label: item })}
            >
              {labelName(item)}
              {label === item ? <Check size={14} aria-hidden="true" /> : null}
            </button>
          ))}
          <button
            type="button"
            role="menuitemradio"
            aria-checked={label === null}
            class="sp-reader-popover-item"
            onClick={() => actions.change({ kind: 'label', label: null })}
          >
            {t('Bez etykiety', 'No label')}
          </button>
        </Popover>
      ) : null}
      {tools.panel}
      {conversation.members.length > 1 ? (
        <div class="sp-e4-reading">
          {content}
          <ReplyList
            memory={replyListMemory}
            conversation={conversation}
            accounts={accounts}
            busy={busy || (actions?.busy ?? false)}
            onChoose={async (next) => {
              // The open reply is kept before another member replaces it; a failed save keeps it open.
              if (actions && handle.current && context.sending !== true) {
                if (!(await actions.saveReply(t('Zapisywanie odpowiedzi…', 'Saving reply…')))) return;
              }
              setMenu(null);
              setPreview(null);
              onChooseMember(next);
            }}
          />
        </div>
      ) : (
        <div class="sp-reader-scroll">{content}</div>
      )}
      {preview ? <AttachmentPreview attachment={preview} onClose={() => setPreview(null)} /> : null}
    </div>
  );
}

function EmptyReader({ onNewMessage }: { onNewMessage: () => void }) {
  return (
    <div class="sp-reader-empty">
      <p class="sp-reader-empty-title">{t('Wybierz wiadomość', 'Select a message')}</p>
      <button type="button" class="sp-button" onClick={onNewMessage}>
        <PenLine size={15} aria-hidden="true" />
        {t('Nowa wiadomość', 'New message')}
      </button>
      <p class="sp-reader-empty-hint">
        <kbd class="sp-hint">J</kbd> <kbd class="sp-hint">K</kbd> {t('przeglądaj ', 'browse ')}·{' '}
        <kbd class="sp-hint">N</kbd> {t('napisz', 'compose')}
      </p>
      <footer class="sp-reader-footer">
        ↑ ↓ · {t('kolejna wiadomość', 'next message')} <kbd class="sp-hint">F</kbd> {t('skupienie', 'focus')}
      </footer>
    </div>
  );
}

const NO_CONTEXT: ReaderContext = {
  visible: [],
  selectedId: null,
  view: 'inbox',
  searching: false,
  focusMode: false,
  onToggleFocus: () => undefined,
  onStep: () => undefined,
  onMarkRead: () => undefined,
  onComposeTo: () => undefined,
  onNotice: () => undefined,
};

/**
 * The reader column: the open message with its toolbar, header, body,
 * attachments and conversation, or the empty reader.
 */
export function MessageReader({
  message: selected,
  messages,
  accounts,
  busy,
  open,
  onClose,
  onNewMessage,
  context = NO_CONTEXT,
}: ReaderSlotProps) {
  // A member chosen in the reply list stays open while the list selection it was chosen from does
  // (also when that selection's record was merged into its server copy meanwhile).
  const [member, setMember] = useState<{ anchor: string; id: string } | null>(null);
  const anchored =
    member !== null &&
    selected !== null &&
    (member.anchor === selected.id || aliasIds(selected).includes(member.anchor));
  const chosen = anchored ? findRecordById(messages, member.id) : undefined;
  const message = open ? (chosen ?? selected) : null;
  // The reader key survives a record replaced by one that counts as the same message.
  const readerKey = useRef<{ key: string; message: MailMessage } | null>(null);
  const replyListMemory = useRef<ReplyListMemory['current']>(null);
  if (message) {
    const previous = readerKey.current;
    if (!previous || (previous.message.id !== message.id && !sameMessage(previous.message, message)))
      readerKey.current = { key: message.id, message };
    else previous.message = message;
  } else {
    readerKey.current = null;
  }
  if (!message || !readerKey.current) return <EmptyReader onNewMessage={onNewMessage} />;
  const conversation = conversationOf(conversationIndexFor(messages), message);
  return (
    <OpenMessage
      key={readerKey.current.key}
      message={message}
      conversation={conversation}
      accounts={accounts}
      busy={busy}
      context={context}
      onClose={onClose}
      onChooseMember={(next) => {
        if (selected) setMember({ anchor: selected.id, id: next.id });
      }}
      onForget={(ids) => setMember((current) => (current && ids.has(current.id) ? null : current))}
      replyListMemory={replyListMemory}
    />
  );
}
