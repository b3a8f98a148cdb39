import type { ComponentChildren } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t, useUiLanguage, type Language } from '../foundation/language';
import { isDesktopApp } from '../foundation/runMode';
import { sendToKivo } from '../kivo/kivoRules';
import { isImportant } from '../models/mailbox';
import { buildMailRows, mailRowOffset } from '../models/rows';
import { isSynchronisedMessage } from '../models/localMessages';
import type { MailMessage } from '../models/types';
import type { AccountIdentity } from '../components/accountScope';
import { Check, CircleAlert, Ellipsis, Mail, Paperclip, Pin, Star, Vault } from './icons';
import {
  ROW_HEIGHT,
  rowDateLabel,
  rowDateTitle,
  rowExcerpt,
  rowLabel,
  rowMoment,
  rowSender,
  rowSubject,
  scrollToReveal,
  windowRange,
} from '../components/listRules';
import { SenderAvatar } from '../components/SenderAvatar';

const ROW_OPTIONS = { rowHeight: ROW_HEIGHT, dateGroups: false } as const;

export interface ListControl {
  scrollToTop(): void;
  reveal(id: string): void;
}

interface RowProps {
  message: MailMessage;
  top: number;
  selected: boolean;
  checked: boolean;
  identity: AccountIdentity | undefined;
  showAccounts: boolean;
  pinned: boolean;
  now: Date;
  /**
   * The interface language. The row reads its texts (placeholders, labels,
   * the date) from it, so it is part of what decides whether a row is drawn
   * again: without it a switch would leave the rows already drawn as they were.
   */
  language: Language;
  onOpen: (message: MailMessage) => void;
  onToggleCheck: (id: string) => void;
  onMove: (id: string, step: 1 | -1) => void;
  onImportance?: ((id: string) => void) | undefined;
  onMenu?: ((id: string, opener: HTMLElement) => void) | undefined;
  onPin?: ((id: string) => void) | undefined;
}

const LABEL_TEXTS: Record<string, [string, string]> = {
  work: ['Praca', 'Work'],
  personal: ['Osobiste', 'Personal'],
  inspiration: ['Inspiracje', 'Inspiration'],
};

const MailRow = memo(function MailRow({
  message,
  top,
  selected,
  checked,
  identity,
  showAccounts,
  pinned,
  now,
  onOpen,
  onToggleCheck,
  onMove,
  onImportance,
  onMenu,
  onPin,
}: RowProps) {
  const sender = rowSender(message);
  const subject = rowSubject(message);
  const unread = message.unread === true;
  const important = isImportant(message);
  const moment = rowMoment(message);
  const attachments = Array.isArray(message.attachments) && message.attachments.length > 0;
  const label = typeof message.label === 'string' ? LABEL_TEXTS[message.label] : undefined;
  const classes = [
    'sp-mail-row',
    selected ? 'current is-open' : '',
    checked ? 'selected is-checked' : '',
    unread ? 'unread' : 'read',
    important ? 'important is-important' : '',
  ]
    .filter(Boolean)
    .join(' ');
  return (
    <div class={classes} role="listitem" data-id={message.id} style={{ top: `${top}px`, height: `${ROW_HEIGHT}px` }}>
      <input
        type="checkbox"
        class="sp-row-check"
        checked={checked}
        tabIndex={-1}
        aria-label={t(`Zaznacz: ${subject}`, `Select: ${subject}`)}
        onChange={() => onToggleCheck(message.id)}
      />
      <button
        type="button"
        class="sp-row-avatar"
        tabIndex={-1}
        aria-label={t(`Zaznacz wiadomość od ${sender}`, `Select message from ${sender}`)}
        onClick={() => onToggleCheck(message.id)}
      >
        <SenderAvatar
          name={sender}
          email={typeof message.email === 'string' ? message.email : ''}
          toneKey={message.account ?? message.email ?? ''}
          allowDomain={isSynchronisedMessage(message)}
        />
        {checked ? (
          <span class="sp-row-avatar-check" aria-hidden="true">
            <Check size={14} />
          </span>
        ) : unread ? (
          <span class="sp-row-avatar-badge" aria-hidden="true">
            <Mail size={10} />
          </span>
        ) : null}
      </button>
      <button
        type="button"
        class="sp-row-main"
        tabIndex={selected ? 0 : -1}
        aria-current={selected ? 'true' : undefined}
        aria-label={rowLabel(message, showAccounts && identity ? identity.email : null)}
        onClick={() => onOpen(message)}
        onKeyDown={(event) => {
          if (event.key === ' ') {
            event.preventDefault();
            onToggleCheck(message.id);
          } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            onMove(message.id, event.key === 'ArrowDown' ? 1 : -1);
          }
        }}
      >
        <span class="sp-row-line sp-row-top">
          <bdi class="sp-row-sender">{sender}</bdi>
          {important ? (
            <span class="sp-row-important">
              <span aria-hidden="true">! </span>
              {t('Ważne', 'Important')}
            </span>
          ) : null}
          <time class="sp-row-date" dateTime={moment ? moment.toISOString() : undefined} title={rowDateTitle(message)}>
            {rowDateLabel(message, now)}
          </time>
        </span>
        <span class="sp-row-line sp-row-subject">
          {message.folder === 'drafts' ? <span class="sp-row-draft">{t('Wersja robocza', 'Draft')} · </span> : null}
          <bdi>{subject}</bdi>
        </span>
        <span class="sp-row-line sp-row-bottom">
          {showAccounts && identity ? (
            <span class="sp-account-chip" title={t(`Skrzynka: ${identity.email}`, `Mailbox: ${identity.email}`)}>
              <span class="sp-account-dot" style={{ background: identity.color }} aria-hidden="true" />
              {identity.email}
            </span>
          ) : (
            <span class="sp-row-dot" aria-hidden="true" />
          )}
          <bdi class="sp-row-excerpt">{rowExcerpt(message)}</bdi>
          {attachments ? <Paperclip size={13} aria-hidden="true" class="sp-row-icon" /> : null}
          {pinned ? <Pin size={13} aria-hidden="true" class="sp-row-icon" /> : null}
          {message.starred === true ? <Star size={13} aria-hidden="true" class="sp-row-icon is-starred" /> : null}
          {label ? (
            <span class={`sp-row-label label-${message.label as string}`} title={t(label[0], label[1])} />
          ) : null}
        </span>
      </button>
      {onImportance || onMenu || onPin ? (
        <span class="sp-row-actions">
          {onPin ? (
            <button
              type="button"
              class={`sp-row-action${pinned ? ' is-active' : ''}`}
              tabIndex={-1}
              aria-pressed={pinned}
              aria-label={
                pinned ? t(`Odepnij: ${subject}`, `Unpin: ${subject}`) : t(`Przypnij: ${subject}`, `Pin: ${subject}`)
              }
              title={pinned ? t('Odepnij', 'Unpin') : t('Przypnij', 'Pin')}
              onClick={() => onPin(message.id)}
            >
              <Pin size={14} aria-hidden="true" />
            </button>
          ) : null}
          {onImportance ? (
            <button
              type="button"
              class={`sp-row-action${important ? ' is-active' : ''}`}
              tabIndex={-1}
              aria-pressed={important}
              aria-label={
                important
                  ? t(`Usuń oznaczenie ważności: ${subject}`, `Remove importance: ${subject}`)
                  : t(`Oznacz jako ważną: ${subject}`, `Mark as important: ${subject}`)
              }
              title={
                important
                  ? t('Usuń oznaczenie ważności', 'Remove importance')
                  : t('Oznacz jako ważną', 'Mark as important')
              }
              onClick={() => onImportance(message.id)}
            >
              <CircleAlert size={14} aria-hidden="true" />
            </button>
          ) : null}
          {isDesktopApp ? (
            <button
              type="button"
              class="sp-row-action"
              tabIndex={-1}
              aria-label={t(`Wyślij do Kivo: ${subject}`, `Send to Kivo: ${subject}`)}
              title={t('Wyślij do Kivo', 'Send to Kivo')}
              onClick={() => sendToKivo(message, 'message', false)}
            >
              <Vault size={14} aria-hidden="true" />
            </button>
          ) : null}
          {onMenu ? (
            <button
              type="button"
              class="sp-row-action"
              tabIndex={-1}
              aria-haspopup="menu"
              aria-label={t(`Akcje wiadomości: ${subject}`, `Message actions: ${subject}`)}
              title={t('Akcje wiadomości', 'Message actions')}
              onClick={(event) => onMenu(message.id, event.currentTarget)}
            >
              <Ellipsis size={14} aria-hidden="true" />
            </button>
          ) : null}
        </span>
      ) : null}
    </div>
  );
});

export interface MessageListProps {
  messages: MailMessage[];
  selectedId: string | null;
  checked: ReadonlySet<string>;
  identities: Map<string, AccountIdentity>;
  showAccounts: boolean;
  pinnedIds?: ReadonlySet<string>;
  now: Date;
  control: { current: ListControl | null };
  onOpen: (message: MailMessage) => void;
  onToggleCheck: (id: string) => void;
  onMove: (id: string, step: 1 | -1) => void;
  /** Marks the message important or takes the mark away (the row's "!" button). */
  onImportance?: (id: string) => void;
  /** Opens the message's actions menu beside the given button. */
  onMenu?: (id: string, opener: HTMLElement) => void;
  /** Pins the message or takes its pin away (the row's pin button). */
  onPin?: (id: string) => void;
  children?: ComponentChildren;
}

const NO_PINS: ReadonlySet<string> = new Set();

/**
 * The message list. Rows have a fixed height and only those that overlap the
 * viewport widened by 350 pixels above and below are in the document, so a
 * mailbox of tens of thousands of messages scrolls as lightly as a short one.
 */
export function MessageList({
  messages,
  selectedId,
  checked,
  identities,
  showAccounts,
  pinnedIds = NO_PINS,
  now,
  control,
  onOpen,
  onToggleCheck,
  onMove,
  onImportance,
  onMenu,
  onPin,
}: MessageListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  const frame = useRef(0);
  const { language } = useUiLanguage();
  const layout = useMemo(() => buildMailRows(messages, () => '', ROW_OPTIONS), [messages]);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return undefined;
    const measure = (): void => setViewport(element.clientHeight);
    measure();
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(measure);
      observer.observe(element);
      return () => observer.disconnect();
    }
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, []);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  control.current = {
    scrollToTop() {
      const element = scroller.current;
      if (element) element.scrollTop = 0;
      setScrollTop(0);
    },
    reveal(id) {
      const element = scroller.current;
      if (!element || !messages.some((message) => message.id === id)) return;
      const top = mailRowOffset(messages, id, ROW_OPTIONS);
      const next = scrollToReveal(top, ROW_HEIGHT, element.scrollTop, element.clientHeight);
      if (next === undefined) return;
      element.scrollTop = next;
      setScrollTop(next);
    },
  };

  const onScroll = (): void => {
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      const element = scroller.current;
      if (element) setScrollTop(element.scrollTop);
    });
  };

  // Keeps the keyboard focus on the selected row when the selection moves by keyboard.
  useEffect(() => {
    const element = scroller.current;
    if (!element || selectedId === null || !element.contains(document.activeElement)) return;
    const row = [...element.querySelectorAll<HTMLElement>('.sp-mail-row')].find(
      (item) => item.dataset['id'] === selectedId,
    );
    row?.querySelector<HTMLElement>('.sp-row-main')?.focus({ preventScroll: true });
  }, [selectedId]);

  const { start, end } = windowRange(layout.rows.length, scrollTop, viewport);
  const shown = layout.rows.slice(start, end);
  return (
    <div class="sp-list-scroll" ref={scroller} onScroll={onScroll}>
      <div
        class="sp-list-rows"
        role="list"
        aria-label={t('Wiadomości', 'Messages')}
        style={{ height: `${layout.height}px` }}
      >
        {shown.map((row) =>
          row.type === 'mail' ? (
            <MailRow
              key={row.mail.id}
              message={row.mail}
              top={row.top}
              selected={row.mail.id === selectedId}
              checked={checked.has(row.mail.id)}
              identity={identities.get(row.mail.account ?? '')}
              showAccounts={showAccounts}
              pinned={pinnedIds.has(row.mail.id)}
              now={now}
              language={language}
              onOpen={onOpen}
              onToggleCheck={onToggleCheck}
              onMove={onMove}
              onImportance={onImportance}
              onMenu={onMenu}
              onPin={onPin}
            />
          ) : null,
        )}
      </div>
    </div>
  );
}

export function SkeletonRows() {
  return (
    <div class="sp-list-skeleton" role="status" aria-label={t('Wczytywanie wiadomości', 'Loading messages')}>
      {Array.from({ length: 7 }, (_, index) => (
        <div key={index} class="sp-skeleton-row" aria-hidden="true">
          <span class="sp-skeleton-avatar" />
          <span class="sp-skeleton-lines">
            <span />
            <span />
            <span />
          </span>
        </div>
      ))}
    </div>
  );
}
