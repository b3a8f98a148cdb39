import { useEffect, useId, useRef, useState } from 'preact/hooks';
import type { Contact } from '../contacts/contactModel';
import { useOptionalContactsStore } from '../contacts/ContactsProvider';
import type { ContactsStore } from '../contacts/contactsStore';
import { useStoreContacts } from '../contacts/useStoreContacts';
import { MessageSubmissionError, type EngineState, type MailEngineClient } from '../engine/client';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { isBlockingSubmission, type SubmissionState } from '../engine/records';
import { errorUiText, WordedError } from '../foundation/errors';
import type { UiText } from '../foundation/language';
import { buildRecord, hasContent, isConnectedSender, type ComposeFields } from './composeRules';
import { removeSlot, storeReference, writeSlot, writeSlotReference, readSlot } from './composeSlot';
import {
  AUTOSAVE_DELAY_MS,
  composerTexts,
  slotValueOf,
  type ComposerProps,
  type ComposerState,
  type SendPhase,
} from './composerState';
import { openComposer, type OpeningResult } from './opening';

export type ComposerPatch = (
  update: Partial<ComposerState> | ((previous: ComposerState) => Partial<ComposerState>),
) => void;

/** The composer's state, the refs its handlers share and the changes every section makes. */
export interface ComposerCore {
  props: ComposerProps;
  engine: MailEngineClient;
  engineState: EngineState;
  contactsStore: ContactsStore | null;
  contacts: Contact[];
  accounts: EngineState['accounts'];
  opening: OpeningResult;
  state: ComposerState;
  current: { current: ComposerState };
  mounted: { current: boolean };
  propsRef: { current: ComposerProps };
  accountsRef: { current: EngineState['accounts'] };
  changeSeq: { current: number };
  checkError: { current: UiText };
  keptError: (previous: ComposerState) => UiText;
  checkPromise: { current: Promise<void> };
  recoveryRuns: { current: Map<string, Promise<void>> };
  addAbort: { current: AbortController | null };
  /** Set while a discard waits for the saves in flight: no new save may start under it. */
  discarding: { current: boolean };
  /** Registers a save until it settles. */
  trackSave: <T>(run: Promise<T>) => Promise<T>;
  /** Settles once no draft save, persisting action or recovery copy of this composer is in flight. */
  savesSettled: () => Promise<void>;
  body: { current: HTMLTextAreaElement | null };
  titleId: string;
  patch: ComposerPatch;
  connected: (fields?: ComposeFields) => boolean;
  reportPhase: (phase: SendPhase) => void;
  clearTimer: () => void;
  storeRecovery: () => Promise<void>;
  enterProtected: (submission: SubmissionState) => void;
  writeSlotFor: (fields: ComposeFields) => boolean;
  change: (update: Partial<ComposeFields>, extra?: Partial<ComposerState>) => void;
  scheduleAutosave: () => void;
}

export function useComposerCore(props: ComposerProps): ComposerCore {
  const engine = useMailEngine();
  const engineState = useMailEngineState();
  const contactsStore = useOptionalContactsStore();
  const contacts = useStoreContacts();
  const accounts = engineState.accounts;

  const [opening] = useState(() =>
    openComposer({
      draft: props.draft ?? null,
      accountId: props.accountId ?? null,
      initialRecipients: props.initialRecipients ?? [],
      ignoreStored: props.ignoreStored ?? false,
      resuming: Boolean(props.recoverySubmission),
      accounts: engine.getState().accounts,
      messages: engine.getState().messages,
      readSlot,
    }),
  );
  const [state, setState] = useState<ComposerState>(() => ({
    fields: opening.fields,
    ccShown: opening.fields.cc.length > 0 || opening.fields.ccQuery !== '',
    status: 'local',
    phase: null,
    savesInFlight: 0,
    sending: false,
    sent: false,
    adding: false,
    persisting: false,
    checking: false,
    submission: null,
    recoverySaved: false,
    error: props.initialError || opening.slotError,
    retrySave: false,
    confirm: null,
    picker: null,
    savingContact: null,
    contactBusy: false,
    progress: null,
    addErrors: [],
    quoteOpen: false,
    preview: null,
  }));
  const current = useRef(state);
  const mounted = useRef(true);
  const propsRef = useRef(props);
  propsRef.current = props;
  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;
  const changeSeq = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The text of the last refused send: it stays until the user changes the message, whatever a save does meanwhile.
  const checkError = useRef<UiText>('');
  const keptError = (previous: ComposerState): UiText =>
    previous.error !== '' && previous.error === checkError.current ? previous.error : '';
  const checkPromise = useRef<Promise<void>>(Promise.resolve());
  const recoveryRuns = useRef(new Map<string, Promise<void>>());
  const addAbort = useRef<AbortController | null>(null);
  const discarding = useRef(false);
  const saveRuns = useRef(new Set<Promise<unknown>>());
  const body = useRef<HTMLTextAreaElement>(null);
  const titleId = useId();

  const patch = (update: Partial<ComposerState> | ((previous: ComposerState) => Partial<ComposerState>)): void => {
    if (!mounted.current) return;
    const previous = current.current;
    const next = { ...previous, ...(typeof update === 'function' ? update(previous) : update) };
    current.current = next;
    setState(next);
  };

  const connected = (fields: ComposeFields = current.current.fields): boolean =>
    isConnectedSender(fields.accountId, accountsRef.current);
  const reportPhase = (phase: SendPhase): void => {
    patch({ phase });
    propsRef.current.onSendingChange?.(phase);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (timer.current !== null) clearTimeout(timer.current);
      addAbort.current?.abort();
    };
  }, []);

  const trackSave = <T>(run: Promise<T>): Promise<T> => {
    saveRuns.current.add(run);
    const forget = (): void => {
      saveRuns.current.delete(run);
    };
    run.then(forget, forget);
    return run;
  };
  // A save may start another one as it ends (a submission error stores a recovery copy), so wait until none is left.
  const savesSettled = async (): Promise<void> => {
    while (saveRuns.current.size > 0) await Promise.allSettled([...saveRuns.current]);
  };

  const clearTimer = (): void => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  // ---- protected mode ------------------------------------------------------------------------

  const storeRecovery = async (): Promise<void> => {
    const start = current.current;
    const id = start.fields.id;
    if (start.submission?.active) throw new WordedError(composerTexts.sending);
    let run = recoveryRuns.current.get(id);
    if (!run) {
      const created = trackSave(engine.saveRecovery(buildRecord(start.fields, true)));
      run = created;
      recoveryRuns.current.set(id, created);
      created.catch(() => {
        if (recoveryRuns.current.get(id) === created) recoveryRuns.current.delete(id);
      });
    }
    await run;
    const now = current.current;
    if (!mounted.current || now.fields.id !== id || now.sent || !now.submission) return;
    patch({ recoverySaved: true });
    const reference = {
      id,
      ...(now.fields.accountId ? { accountId: now.fields.accountId } : {}),
      submission: now.submission,
    };
    try {
      storeReference(reference);
      writeSlotReference(reference);
    } catch {
      throw new WordedError(composerTexts.referenceNotStored);
    }
  };

  const enterProtected = (submission: SubmissionState): void => {
    if (!isBlockingSubmission(submission)) return;
    clearTimer();
    const id = current.current.fields.id;
    if (submission.state === 'accepted' && submission.matchesContent === true) {
      patch({ sent: true, status: 'sent', submission: null });
      try {
        removeSlot(id);
      } catch {
        /* the slot is checked again on the next opening */
      }
      return;
    }
    patch({ submission, status: 'protected', error: '', retrySave: false, picker: null });
    if (!submission.active)
      storeRecovery().catch((error: unknown) => patch({ error: errorUiText(error, composerTexts.failed) }));
  };

  // ---- changes and the autosave ---------------------------------------------------------------

  const writeSlotFor = (fields: ComposeFields): boolean => {
    try {
      writeSlot(slotValueOf(fields, connected(fields)));
      return true;
    } catch {
      patch({ error: composerTexts.slotNotWritten });
      return false;
    }
  };

  const autosave = (): void => {
    timer.current = null;
    const seq = changeSeq.current;
    const start = current.current;
    if (
      discarding.current ||
      start.sending ||
      start.sent ||
      start.adding ||
      start.status === 'protected' ||
      !connected(start.fields)
    )
      return;
    const record = buildRecord(start.fields, true);
    patch((previous) => ({ savesInFlight: previous.savesInFlight + 1 }));
    const fresh = (): boolean => {
      const now = current.current;
      return seq === changeSeq.current && !now.sending && !now.sent && now.status !== 'protected';
    };
    trackSave(engine.saveDraft(record)).then(
      () => {
        patch((previous) => ({ savesInFlight: previous.savesInFlight - 1 }));
        if (fresh()) patch((previous) => ({ status: 'saved', error: keptError(previous), retrySave: false }));
      },
      (error: unknown) => {
        patch((previous) => ({ savesInFlight: previous.savesInFlight - 1 }));
        if (!fresh()) return;
        if (error instanceof MessageSubmissionError) enterProtected(error.submission);
        else patch({ status: 'error', error: errorUiText(error, composerTexts.failed), retrySave: true });
      },
    );
  };

  const change = (update: Partial<ComposeFields>, extra: Partial<ComposerState> = {}): void => {
    const now = current.current;
    if (now.sent) return;
    const fields = { ...now.fields, ...update };
    if (now.status === 'protected') {
      patch({ fields, ...extra });
      if (!now.submission?.active)
        storeRecovery().catch((error: unknown) => patch({ error: errorUiText(error, composerTexts.failed) }));
      return;
    }
    changeSeq.current += 1;
    // A change answers the refused send's text: the user is mending what it named.
    const answered = now.error !== '' && now.error === checkError.current ? { error: '' } : {};
    patch({ fields, ...answered, ...extra });
    writeSlotFor(fields);
    scheduleAutosave();
  };

  /** Starts the autosave timer again for changes that are not saved yet. */
  const scheduleAutosave = (): void => {
    const after = current.current;
    if (
      !discarding.current &&
      connected(after.fields) &&
      !after.sending &&
      !after.adding &&
      !after.checking &&
      hasContent(after.fields)
    ) {
      patch({ status: 'saving' });
      clearTimer();
      timer.current = setTimeout(autosave, AUTOSAVE_DELAY_MS);
    }
  };

  return {
    props,
    engine,
    engineState,
    contactsStore,
    contacts,
    accounts,
    opening,
    state,
    current,
    mounted,
    propsRef,
    accountsRef,
    changeSeq,
    checkError,
    keptError,
    checkPromise,
    recoveryRuns,
    addAbort,
    discarding,
    trackSave,
    savesSettled,
    body,
    titleId,
    patch,
    connected,
    reportPhase,
    clearTimer,
    storeRecovery,
    enterProtected,
    writeSlotFor,
    change,
    scheduleAutosave,
  };
}
