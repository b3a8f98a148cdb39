import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Recipient } from '../contacts/contactModel';
import { useMailEngine } from '../engine/provider';
import type { SubmissionState } from '../engine/records';
import { errorUiText, WordedError } from '../foundation/errors';
import { currentLocale, shown, t, type UiText } from '../foundation/language';
import type { MailMessage } from '../models/types';
import { buildRecord, isConnectedSender, recipientList, splitPresentation } from './composeRules';
import { listReferences, moveSlotReference, readReference, readSlot, type RecoveryReference } from './composeSlot';
import type { ComposerProps } from './Composer';
import { DialogFrame } from './DialogFrame';
import { toComposeAttachments } from './opening';
import { initialFrame } from './writing';

export interface GateRequest {
  intent: 'fresh' | 'continue';
  draft: MailMessage | null;
  initialRecipients: Recipient[];
  accountId: string | null;
}

/** What the gate adds to the composer it opens. */
export type GateProps = Pick<
  ComposerProps,
  | 'draft'
  | 'accountId'
  | 'initialRecipients'
  | 'recoverySubmission'
  | 'ignoreStored'
  | 'recoveryCount'
  | 'onStartFresh'
  | 'onOpenRecoveries'
  | 'coveredByModal'
>;

type Phase =
  | { kind: 'idle' }
  | { kind: 'working'; title: 'new' | 'recovery' }
  | { kind: 'failed'; title: 'new' | 'recovery'; text: UiText; retry: () => void; fresh: boolean }
  | { kind: 'ready'; props: GateProps; key: number };

const titles = {
  new: (): string => t('Nowa wiadomość', 'New message'),
  recovery: (): string => t('Kopia do odzyskania', 'Recovery copy'),
};

const preserveFailed = (): string =>
  t(
    'Nie można zachować poprzedniego szkicu. Otwórz go ponownie przed rozpoczęciem nowej wiadomości.',
    'The previous draft could not be preserved. Reopen it before starting a new message.',
  );
const copyUnreadable = (): string =>
  t(
    'Nie udało się odczytać zachowanej kopii. Nie wysyłamy wiadomości ponownie.',
    'Could not read the saved recovery copy. The message will not be sent again.',
  );

function savedAtText(savedAt: string): string {
  const date = new Date(savedAt);
  return Number.isNaN(date.getTime()) ? savedAt : date.toLocaleString(currentLocale());
}

/**
 * In front of every composer: preserves the previous message before a fresh
 * one starts, and reopens a message whose sending result is open from its
 * recovery copy instead of from local storage.
 */
export function RecoveryGate({
  request,
  standalone = false,
  onCancel,
  children,
}: {
  request: GateRequest;
  standalone?: boolean;
  /** Leaves the gate without a composer. */
  onCancel: () => void;
  children: (props: GateProps) => preact.ComponentChildren;
}) {
  const engine = useMailEngine();
  // Nothing is shown until there is something to wait for: most composers open at once.
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const [references, setReferences] = useState<RecoveryReference[]>([]);
  const [listOpen, setListOpen] = useState(false);
  const run = useRef(0);
  const key = useRef(0);
  const mounted = useRef(true);

  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const live = (id: number): boolean => mounted.current && run.current === id;

  const loadReferences = (): RecoveryReference[] => {
    const list = listReferences();
    setReferences(list);
    return list;
  };

  const ready = (
    props: Omit<GateProps, 'recoveryCount' | 'onStartFresh' | 'onOpenRecoveries'>,
    count: number,
  ): void => {
    key.current += 1;
    setPhase({
      kind: 'ready',
      key: key.current,
      props: { ...props, recoveryCount: count, onStartFresh: startFresh, onOpenRecoveries: openList },
    });
  };

  /** The list as it is now: the composer may have stored its own reference since it opened. */
  function openList(): void {
    loadReferences();
    setListOpen(true);
  }

  /** Opens a composer from a reference's recovery copy, protected from the start. */
  const openReference = (
    reference: RecoveryReference | { id: string; accountId?: string; submission: SubmissionState },
    count: number,
  ): void => {
    const id = ++run.current;
    setListOpen(false);
    setPhase({ kind: 'working', title: 'recovery' });
    const retry = (): void => openReference(reference, count);
    engine.readRecovery(reference.id).then(
      (copy) => {
        if (!live(id)) return;
        if (!copy) {
          setPhase({ kind: 'failed', title: 'recovery', text: copyUnreadable, retry, fresh: true });
          return;
        }
        ready(
          {
            draft: copy,
            accountId: typeof copy.account === 'string' ? copy.account : (reference.accountId ?? null),
            recoverySubmission: reference.submission,
            ignoreStored: true,
          },
          count,
        );
      },
      () => {
        if (live(id)) setPhase({ kind: 'failed', title: 'recovery', text: copyUnreadable, retry, fresh: true });
      },
    );
  };

  /** "New message": the slot's reference goes under its own key and an empty composer starts. */
  function startFresh(): void {
    const id = ++run.current;
    setPhase({ kind: 'working', title: 'new' });
    try {
      moveSlotReference();
      const list = loadReferences();
      if (live(id))
        ready({ draft: null, accountId: request.accountId, initialRecipients: [], ignoreStored: true }, list.length);
    } catch (error) {
      if (live(id))
        setPhase({
          kind: 'failed',
          title: 'new',
          text: errorUiText(error, preserveFailed),
          retry: startFresh,
          fresh: false,
        });
    }
  }

  /** The previous message's unsaved content, kept as a server draft of its account. */
  const preserveSlotContent = async (): Promise<void> => {
    const slot = readSlot();
    if (slot.kind !== 'content') return;
    const content = slot.content;
    if (content.body === '' && content.subject === '' && content.attachments.length === 0) return;
    const accounts = engine.getState().accounts;
    if (!isConnectedSender(content.accountId, accounts)) throw new WordedError(preserveFailed);
    const split = splitPresentation(content.body, content.composePresentation);
    const own = split ? split.own : content.body;
    const record = buildRecord(
      {
        id: content.id,
        accountId: content.accountId,
        to: recipientList(content.to),
        toQuery: content.toQuery,
        cc: recipientList(content.cc),
        ccQuery: content.ccQuery,
        subject: content.subject,
        own,
        quoted: split?.quoted ?? '',
        presentation: split?.presentation ?? null,
        attachments: toComposeAttachments(content.attachments),
        writing: initialFrame(own, content.writing),
        ...(content.inReplyTo !== undefined ? { inReplyTo: content.inReplyTo } : {}),
        ...(content.references !== undefined ? { references: content.references } : {}),
        ...(content.outgoingMessageId !== undefined ? { outgoingMessageId: content.outgoingMessageId } : {}),
      },
      true,
    );
    try {
      await engine.saveDraft(record);
    } catch {
      throw new WordedError(preserveFailed);
    }
  };

  const begin = (): void => {
    const id = ++run.current;
    const fresh = request.intent === 'fresh' && !request.draft;
    setPhase((previous) =>
      previous.kind === 'idle' ? previous : { kind: 'working', title: fresh ? 'new' : 'recovery' },
    );
    void (async () => {
      try {
        const list = loadReferences();
        const slot = readSlot();
        const slotReference = slot.kind === 'recovery' ? slot.reference : null;
        if (fresh) {
          const moved = moveSlotReference();
          if (!moved && request.initialRecipients.length > 0) {
            const held = readSlot();
            if (held.kind === 'content' && held.content.id !== '') {
              setPhase({ kind: 'working', title: 'new' });
              await preserveSlotContent();
            }
          }
          if (!live(id)) return;
          const count = moved ? loadReferences().length : list.length;
          ready(
            {
              draft: null,
              accountId: request.accountId,
              initialRecipients: request.initialRecipients,
              ignoreStored: moved || request.initialRecipients.length > 0,
            },
            count,
          );
          return;
        }
        let reference: RecoveryReference | { id: string; accountId?: string; submission: SubmissionState } | null =
          null;
        if (request.draft) {
          reference =
            readReference(request.draft.id) ?? (slotReference?.id === request.draft.id ? slotReference : null);
        } else {
          reference = slotReference;
        }
        if (!live(id)) return;
        if (reference) {
          openReference(reference, list.length);
          return;
        }
        ready(
          { draft: request.draft, accountId: request.accountId, initialRecipients: request.initialRecipients },
          list.length,
        );
      } catch (error) {
        if (live(id))
          setPhase({
            kind: 'failed',
            title: fresh ? 'new' : 'recovery',
            text: errorUiText(error, preserveFailed),
            retry: begin,
            fresh: false,
          });
      }
    })();
  };

  useEffect(() => {
    begin();
  }, []);

  const mode = standalone ? 'window' : 'modal';

  if (phase.kind === 'ready') {
    return (
      <>
        {/* The list of saved messages lies over the composer: its keys pause meanwhile. */}
        <Fragment key={phase.key}>{children({ ...phase.props, coveredByModal: listOpen })}</Fragment>
        {listOpen ? savedList() : null}
      </>
    );
  }

  if (phase.kind === 'idle') return null;
  const title = titles[phase.title]();
  return (
    <DialogFrame
      mode={mode}
      title={title}
      className="sp-recovery-dialog"
      alert={phase.kind === 'failed'}
      onClose={onCancel}
      onEscape={onCancel}
    >
      {phase.kind === 'working' ? (
        <p role="status">
          {phase.title === 'new'
            ? t('Zachowywanie poprzedniej wiadomości…', 'Preserving the previous message…')
            : t('Otwieranie zachowanej treści i załączników…', 'Opening the saved message and attachments…')}
        </p>
      ) : (
        <>
          <p role="alert">{shown(phase.text)}</p>
          <div class="sp-dialog-buttons">
            <button type="button" class="sp-button" data-autofocus onClick={phase.retry}>
              {t('Ponów', 'Retry')}
            </button>
            {phase.fresh ? (
              <button type="button" class="sp-button is-quiet" onClick={startFresh}>
                {t('Nowa wiadomość', 'New message')}
              </button>
            ) : null}
          </div>
        </>
      )}
    </DialogFrame>
  );

  function savedList() {
    return (
      <DialogFrame
        mode="modal"
        title={t('Zachowane wiadomości', 'Saved messages')}
        onEscape={() => setListOpen(false)}
        onClose={() => setListOpen(false)}
        className="sp-recovery-dialog"
      >
        <p>
          {t(
            'Zachowane kopie mają osobny wynik wysyłki. Otwarcie kopii nie wysyła jej ponownie.',
            'Each saved copy retains its own sending result. Opening a copy does not send it again.',
          )}
        </p>
        <ul class="sp-recovery-list">
          {references.map((reference, index) => (
            <li key={reference.id}>
              <button
                type="button"
                class="sp-button is-quiet"
                data-autofocus={index === 0 ? true : undefined}
                onClick={() => openReference(reference, references.length)}
              >
                {t('Zachowana wiadomość', 'Saved message')} {index + 1} · {savedAtText(reference.savedAt)}
              </button>
            </li>
          ))}
        </ul>
      </DialogFrame>
    );
  }
}
