import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { unsavedAddresses, type Recipient } from '../contacts/contactModel';
import { ContactsPanel } from '../contacts/ContactsPanel';
import { useOptionalContactsStore } from '../contacts/ContactsProvider';
import { RecipientField } from '../contacts/RecipientField';
import { useStoreContacts } from '../contacts/useStoreContacts';
import { MessageSubmissionError, type OutgoingMail } from '../engine/client';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { isBlockingSubmission, type SubmissionState } from '../engine/records';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { openComposeWindow } from '../engine/viewState';
import type { MailAttachment, MailMessage } from '../models/types';
import { AttachmentPreview } from '../reader/Attachments';
import { registerFlushHook } from '../components/exitGuard';
import { addFiles, attachmentTexts, readAsDataUrl, sizeText, totalDecodedSize, type ComposeAttachment } from './attachments';
import {
  buildRecord,
  checkBeforeSend,
  composeTitle,
  hasContent,
  isConnectedSender,
  newMessageId,
  quotedPart,
  quoteHeaderLength,
  wholeText,
  type ComposeFields,
} from './composeRules';
import { referenceSlotValue, removeSlot, storeReference, writeSlot, writeSlotReference, readSlot } from './composeSlot';
import { DialogFrame, type FrameMode } from './DialogFrame';
import { ChevronDown, ChevronUp, CircleAlert, ExternalLink, File, FileText, History, Image, LoaderCircle, Maximize2, Minimize2, Paperclip, PenLine, Send, ShieldAlert, Trash2, UserPlus, X } from './icons';
import { openComposer } from './opening';
import { caretAfterChoice, chooseGreeting, frameAfterTyping, matchClosingToGreeting, setClosing, type ClosingId, type GreetingId, type WritingChange } from './writing';
import { ClosingChooser, GreetingChooser } from './WritingControls';

export const AUTOSAVE_DELAY_MS = 800;

export type SendPhase = 'saving' | 'sending' | null;
export type SaveStatus = 'local' | 'saving' | 'saved' | 'error' | 'sent' | 'protected';

/** What the reader holds of an inline composer. */
export interface ComposerHandle {
  save(): Promise<boolean>;
  focus(): void;
  appendQuote(quote: string): void;
}

export interface ComposerProps {
  draft?: MailMessage | null;
  accountId?: string | null;
  /** Local drafts and sent records, kept in the view state rather than by the engine. */
  localMessages?: readonly MailMessage[];
  initialRecipients?: Recipient[];
  standalone?: boolean;
  inlineHost?: HTMLElement | null;
  /** An inline composer shown as the dialog for now. */
  expanded?: boolean;
  onToggleExpanded?: () => void;
  editorRef?: { current: ComposerHandle | null };
  /** Compose window: filled with the composer's close, which a close request of the window runs. */
  closeRef?: { current: (() => void) | null };
  minimized?: boolean;
  coveredByModal?: boolean;
  initialError?: string;
  recoverySubmission?: SubmissionState | null;
  ignoreStored?: boolean;
  recoveryCount?: number;
  onClose: () => void;
  onSend: (record: MailMessage) => void | Promise<void>;
  onDraft: (record: OutgoingMail) => Promise<void>;
  onDiscard: (id: string) => void | Promise<void>;
  onSendingChange?: (phase: SendPhase) => void;
  onStartFresh?: () => void;
  onOpenRecoveries?: () => void;
}

interface ComposerState {
  fields: ComposeFields;
  ccShown: boolean;
  status: SaveStatus;
  phase: SendPhase;
  savesInFlight: number;
  sending: boolean;
  sent: boolean;
  adding: boolean;
  persisting: boolean;
  checking: boolean;
  submission: SubmissionState | null;
  recoverySaved: boolean;
  error: string;
  retrySave: boolean;
  confirm: null | 'discard' | 'saveFailed' | 'chooseContact';
  picker: null | 'to' | 'cc';
  savingContact: Recipient | null;
  contactBusy: boolean;
  progress: { done: number; total: number; name: string } | null;
  addErrors: string[];
  quoteOpen: boolean;
  preview: ComposeAttachment | null;
}

export const composerTexts = {
  sending: (): string => t('Trwa wysyłanie wiadomości. Poczekaj na zakończenie wysyłki.', 'A message is being sent. Wait until sending is complete.'),
  adding: (): string => t('Trwa dodawanie załączników. Poczekaj na zakończenie.', 'Attachments are being added. Please wait.'),
  savingDraft: (): string => t('Trwa zapisywanie szkicu. Poczekaj na zakończenie.', 'The draft is being saved. Please wait.'),
  contactSaving: (): string => t('Trwa zapisywanie kontaktu. Poczekaj na zakończenie.', 'A contact is being saved. Please wait.'),
  slotNotWritten: (): string => t('Nie udało się zapisać szkicu.', 'Could not save the draft.'),
  referenceNotStored: (): string =>
    t(
      'Kopia jest zapisana na urządzeniu, ale nie udało się zapamiętać odnośnika do jej przywrócenia. Ponów zamknięcie.',
      'The recovery copy is saved on this device, but its restore reference could not be saved. Try closing again.',
    ),
  failed: (): string => t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.'),
};

function statusLine(state: ComposerState, inDrafts: boolean): string {
  if (state.status === 'protected') {
    if (state.submission?.active) return t('Oczekiwanie na wynik wysyłki', 'Waiting for the sending result');
    return state.recoverySaved
      ? t('Kopia do odzyskania zapisana na urządzeniu', 'Recovery copy saved on this device')
      : t('Zachowywanie kopii do odzyskania…', 'Saving a recovery copy…');
  }
  if (state.sent || state.status === 'sent') return t('Wiadomość wysłana', 'Message sent');
  if (state.savesInFlight > 0) return t('Zapisywanie…', 'Saving…');
  if (state.status === 'error') return t('Treść zachowana w edytorze', 'Content retained in the editor');
  if (state.status === 'saved') return t('Wersja robocza zapisana', 'Draft saved');
  if (state.status === 'saving') return t('Niezapisane zmiany', 'Unsaved changes');
  if (inDrafts) return t('Lokalny szkic zapisany', 'Local draft saved');
  if (hasContent(state.fields)) return t('Niezapisane zmiany', 'Unsaved changes');
  return t('Nowy szkic', 'New draft');
}

function protectedText(submission: SubmissionState): string {
  if (submission.state === 'accepted') {
    return t(
      'Wcześniejsza wersja tej wiadomości została wysłana. Bieżąca treść nie jest potwierdzona jako wysłana.',
      'An earlier version of this message was sent. The current content is not confirmed as sent.',
    );
  }
  if (submission.active) return t('Wysyłka nadal trwa. Nie wysyłamy tej wiadomości ponownie.', 'Sending is still in progress. This message will not be sent again.');
  return t(
    'Nie można potwierdzić wyniku wysyłki. Sprawdź Wysłane u dostawcy przed ponownym wysłaniem.',
    'The sending result is uncertain. Check Sent with your provider before sending again.',
  );
}

function slotValueOf(fields: ComposeFields, connected: boolean): { id: string } & Record<string, unknown> {
  if (connected) return { id: fields.id, accountId: fields.accountId };
  return {
    id: fields.id,
    accountId: fields.accountId,
    to: fields.to,
    toQuery: fields.toQuery,
    cc: fields.cc,
    ccQuery: fields.ccQuery,
    subject: fields.subject,
    body: wholeText(fields),
    attachments: fields.attachments,
    writing: fields.writing,
    ...(fields.presentation ? { composePresentation: { ...fields.presentation, ownLength: fields.own.length } } : {}),
    ...(fields.inReplyTo !== undefined ? { inReplyTo: fields.inReplyTo } : {}),
    ...(fields.references !== undefined ? { references: fields.references } : {}),
    ...(fields.outgoingMessageId !== undefined ? { outgoingMessageId: fields.outgoingMessageId } : {}),
  };
}

/**
 * Writes new messages, replies and forwards. Every change goes to the compose
 * slot at once and, for a connected sender, to a server draft 800 ms after
 * the last change; a message whose earlier sending result is open is never
 * sent again and is kept as a recovery copy instead.
 */
export function Composer(props: ComposerProps) {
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
  const checkError = useRef('');
  const keptError = (previous: ComposerState): string => (previous.error !== '' && previous.error === checkError.current ? previous.error : '');
  const checkPromise = useRef<Promise<void>>(Promise.resolve());
  const recoveryRuns = useRef(new Map<string, Promise<void>>());
  const addRun = useRef(0);
  const addAbort = useRef<AbortController | null>(null);
  const pickerOpen = useRef(false);
  const replacing = useRef<string | null>(null);
  const body = useRef<HTMLTextAreaElement>(null);
  const pendingCaret = useRef<number | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const photoInput = useRef<HTMLInputElement>(null);
  const titleId = useId();

  const patch = (update: Partial<ComposerState> | ((previous: ComposerState) => Partial<ComposerState>)): void => {
    if (!mounted.current) return;
    const previous = current.current;
    const next = { ...previous, ...(typeof update === 'function' ? update(previous) : update) };
    current.current = next;
    setState(next);
  };

  const connected = (fields: ComposeFields = current.current.fields): boolean => isConnectedSender(fields.accountId, accountsRef.current);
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

  const clearTimer = (): void => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  // ---- protected mode ------------------------------------------------------------------------

  const storeRecovery = async (): Promise<void> => {
    const start = current.current;
    const id = start.fields.id;
    if (start.submission?.active) throw new Error(composerTexts.sending());
    let run = recoveryRuns.current.get(id);
    if (!run) {
      const created = engine.saveRecovery(buildRecord(start.fields, true));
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
      throw new Error(composerTexts.referenceNotStored());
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
    if (!submission.active) storeRecovery().catch((error: unknown) => patch({ error: errorText(error, composerTexts.failed()) }));
  };

  // ---- changes and the autosave ---------------------------------------------------------------

  const writeSlotFor = (fields: ComposeFields): boolean => {
    try {
      writeSlot(slotValueOf(fields, connected(fields)));
      return true;
    } catch {
      patch({ error: composerTexts.slotNotWritten() });
      return false;
    }
  };

  const autosave = (): void => {
    timer.current = null;
    const seq = changeSeq.current;
    const start = current.current;
    if (start.sending || start.sent || start.adding || start.status === 'protected' || !connected(start.fields)) return;
    const record = buildRecord(start.fields, true);
    patch((previous) => ({ savesInFlight: previous.savesInFlight + 1 }));
    const fresh = (): boolean => {
      const now = current.current;
      return seq === changeSeq.current && !now.sending && !now.sent && now.status !== 'protected';
    };
    engine.saveDraft(record).then(
      () => {
        patch((previous) => ({ savesInFlight: previous.savesInFlight - 1 }));
        if (fresh()) patch((previous) => ({ status: 'saved', error: keptError(previous), retrySave: false }));
      },
      (error: unknown) => {
        patch((previous) => ({ savesInFlight: previous.savesInFlight - 1 }));
        if (!fresh()) return;
        if (error instanceof MessageSubmissionError) enterProtected(error.submission);
        else patch({ status: 'error', error: errorText(error, composerTexts.failed()), retrySave: true });
      },
    );
  };

  const change = (update: Partial<ComposeFields>, extra: Partial<ComposerState> = {}): void => {
    const now = current.current;
    if (now.sent) return;
    const fields = { ...now.fields, ...update };
    if (now.status === 'protected') {
      patch({ fields, ...extra });
      if (!now.submission?.active) storeRecovery().catch((error: unknown) => patch({ error: errorText(error, composerTexts.failed()) }));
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
    if (connected(after.fields) && !after.sending && !after.adding && !after.checking && hasContent(after.fields)) {
      patch({ status: 'saving' });
      clearTimer();
      timer.current = setTimeout(autosave, AUTOSAVE_DELAY_MS);
    }
  };

  // ---- the start check --------------------------------------------------------------------------

  useEffect(() => {
    const fields = current.current.fields;
    const resume = props.recoverySubmission;
    if (resume) {
      enterProtected(resume);
      checkPromise.current = engine
        .readSubmission(fields.id, buildRecord(fields, true))
        .then((answer) => {
          if (!isBlockingSubmission(answer)) patch({ status: 'local', submission: null, recoverySaved: false });
          // The newer state decides, down to a send of exactly this content.
          else if (current.current.status === 'protected') enterProtected(answer);
        })
        .catch(() => undefined);
      return;
    }
    if (!opening.existing || !connected(fields)) return;
    patch({ checking: true });
    checkPromise.current = engine
      .readSubmission(fields.id, buildRecord(fields, true))
      .then((answer) => enterProtected(answer))
      .catch((error: unknown) => patch({ error: errorText(error, composerTexts.failed()) }))
      .finally(() => patch({ checking: false }));
  }, []);

  // Accounts that appear after opening give the sender.
  useEffect(() => {
    if (current.current.fields.accountId === null && accounts[0]) change({ accountId: accounts[0].id });
  }, [accounts]);

  // ---- persisting -------------------------------------------------------------------------------

  const persist = async (): Promise<void> => {
    await checkPromise.current;
    const start = current.current;
    if (start.sent) return;
    clearTimer();
    if (start.status === 'protected') {
      if (start.submission?.active) {
        const answer = await engine.readSubmission(start.fields.id, buildRecord(start.fields, true));
        if (isBlockingSubmission(answer) && answer.active) throw new Error(composerTexts.sending());
        if (isBlockingSubmission(answer)) enterProtected(answer);
        // The send ended without a result that blocks changes: an ordinary draft again.
        else patch({ status: 'local', submission: null, recoverySaved: false });
      }
      const after = current.current;
      if (after.sent) return;
      if (after.status === 'protected') {
        await storeRecovery();
        return;
      }
    }
    const fields = current.current.fields;
    if (!connected(fields)) {
      writeSlot(slotValueOf(fields, false));
      return;
    }
    if (!hasContent(fields)) return;
    try {
      await propsRef.current.onDraft(buildRecord(fields, true));
      patch((previous) => ({ status: 'saved', error: keptError(previous), retrySave: false }));
    } catch (error) {
      if (error instanceof MessageSubmissionError) {
        enterProtected(error.submission);
        if (current.current.status === 'protected') await storeRecovery();
        return;
      }
      throw error;
    }
  };

  /** One persisting action at a time. */
  const persistGuarded = async (): Promise<void> => {
    if (current.current.persisting) throw new Error(composerTexts.savingDraft());
    patch({ persisting: true });
    try {
      await persist();
    } finally {
      patch({ persisting: false });
    }
  };

  const finishClose = (): void => {
    const now = current.current;
    if (now.status !== 'protected' && connected(now.fields)) {
      try {
        removeSlot(now.fields.id);
      } catch {
        /* kept for the next opening */
      }
    }
    propsRef.current.onClose();
  };

  const close = async (): Promise<void> => {
    const now = current.current;
    if (now.sending || now.persisting) {
      // The compose window says why it stays open; the dialog just ignores the request.
      if (propsRef.current.standalone && now.sending) patch({ error: composerTexts.sending() });
      return;
    }
    if (now.contactBusy) {
      patch({ error: composerTexts.contactSaving() });
      return;
    }
    if (now.adding) {
      patch({ error: composerTexts.adding() });
      return;
    }
    if (now.sent) {
      propsRef.current.onClose();
      return;
    }
    try {
      await persistGuarded();
    } catch (error) {
      // A protected message's dialog offers only the way back to it.
      patch({ error: errorText(error, composerTexts.slotNotWritten()), confirm: 'saveFailed' });
      return;
    }
    finishClose();
  };
  const latestClose = useRef(close);
  latestClose.current = close;

  useEffect(() => {
    const ref = props.closeRef;
    if (!ref) return undefined;
    const run = (): void => void latestClose.current();
    ref.current = run;
    return () => {
      if (ref.current === run) ref.current = null;
    };
  }, [props.closeRef]);

  const closeWithoutSaving = (): void => {
    const now = current.current;
    if (now.sending || now.adding || now.status === 'protected') return;
    clearTimer();
    propsRef.current.onClose();
  };

  const discard = async (): Promise<void> => {
    const now = current.current;
    if (now.sending || now.persisting || now.status === 'protected') return;
    clearTimer();
    const id = now.fields.id;
    patch({ confirm: null });
    try {
      await propsRef.current.onDiscard(id);
    } catch (error) {
      patch({ error: errorText(error, composerTexts.failed()) });
      return;
    }
    try {
      removeSlot(id);
    } catch {
      /* checked again on the next opening */
    }
    propsRef.current.onClose();
  };

  // ---- sending ----------------------------------------------------------------------------------

  const send = async (): Promise<void> => {
    const now = current.current;
    const p = propsRef.current;
    if (now.sending || now.checking || now.sent || now.status === 'protected' || now.persisting || p.minimized || now.picker) return;
    const problem = checkBeforeSend(now.fields, { adding: now.adding, connected: connected(now.fields), accounts: accountsRef.current.length });
    if (problem) {
      checkError.current = problem.error;
      patch({ error: problem.error, retrySave: false });
      if (problem.focusBody) body.current?.focus();
      return;
    }
    clearTimer();
    const fields = now.fields;
    patch({ sending: true, error: '', retrySave: false });
    reportPhase('saving');
    let sentRecord: MailMessage;
    try {
      await engine.saveDraft(buildRecord(fields, true));
      patch({ status: 'saved' });
      reportPhase('sending');
      sentRecord = await engine.send(buildRecord(fields, false));
    } catch (error) {
      patch({ sending: false });
      reportPhase(null);
      if (error instanceof MessageSubmissionError) enterProtected(error.submission);
      else patch({ error: errorText(error, composerTexts.failed()) });
      return;
    }
    patch({ sending: false, sent: true });
    reportPhase(null);
    const problems: string[] = [];
    try {
      removeSlot(fields.id);
    } catch {
      problems.push(t('Nie udało się wyczyścić lokalnego wskaźnika szkicu.', 'Could not clear the local draft reference.'));
    }
    if (contactsStore) {
      try {
        await contactsStore.recordUse([...(sentRecord.recipients ?? fields.to), ...(sentRecord.cc ?? fields.cc)]);
      } catch {
        problems.push(t('Nie udało się zaktualizować kontaktów.', 'Could not update contacts.'));
      }
    }
    try {
      await propsRef.current.onSend(sentRecord);
    } catch {
      problems.push(t('Nie udało się zamknąć widoku po wysłaniu.', 'Could not close the view after sending.'));
    }
    patch({ status: 'sent' });
    if (problems.length > 0) {
      const list = problems.join(' ');
      patch({ error: t(`Wiadomość została wysłana. ${list}`, `The message was sent. ${list}`) });
    }
  };

  // ---- attachments ------------------------------------------------------------------------------

  const addFileList = async (files: File[]): Promise<void> => {
    const now = current.current;
    if (files.length === 0 || now.adding || now.persisting || now.sending || now.sent || now.status === 'protected') return;
    const run = ++addRun.current;
    const abort = new AbortController();
    addAbort.current = abort;
    const replaced = replacing.current;
    replacing.current = null;
    clearTimer();
    patch({ adding: true, progress: { done: 0, total: files.length, name: files[0]?.name ?? '' }, addErrors: [] });
    const result = await addFiles(files, now.fields.attachments, {
      connected: connected(now.fields),
      read: (file) => readAsDataUrl(file, abort.signal),
      current: () => mounted.current && addRun.current === run,
      progress: (done, total, name) => {
        if (addRun.current === run) patch({ progress: { done, total, name } });
      },
    });
    if (result.cancelled || addRun.current !== run) return;
    addAbort.current = null;
    let attachments = result.attachments;
    if (replaced !== null && attachments.length > current.current.fields.attachments.length) {
      const index = attachments.findIndex((attachment) => attachment.name === replaced && !attachment.data);
      if (index >= 0) attachments = attachments.filter((_, position) => position !== index);
    }
    patch({ adding: false, progress: null, addErrors: result.errors });
    change({ attachments });
  };

  const cancelAdding = (): void => {
    addRun.current += 1;
    addAbort.current?.abort();
    addAbort.current = null;
    patch({ adding: false, progress: null });
    // The run stopped the timer of changes typed before it; they still need saving.
    if (current.current.status === 'saving') scheduleAutosave();
  };

  const openPicker = (input: HTMLInputElement | null): void => {
    const now = current.current;
    if (!input || pickerOpen.current || now.adding || now.persisting || now.sending || now.sent || now.status === 'protected') return;
    pickerOpen.current = true;
    const done = (): void => {
      pickerOpen.current = false;
      window.removeEventListener('focus', done);
    };
    window.addEventListener('focus', done);
    try {
      input.value = '';
      input.click();
    } catch {
      done();
      patch({ error: attachmentTexts.pickerFailed() });
    }
  };

  const onFilesChosen = (event: Event): void => {
    pickerOpen.current = false;
    const input = event.currentTarget as HTMLInputElement;
    const files = input.files ? [...input.files] : [];
    // Emptied, so that choosing the same file again (after removing it) is a change too.
    input.value = '';
    void addFileList(files);
  };

  const removeAttachment = (index: number): void => {
    const now = current.current;
    if (now.adding || now.persisting || now.sending || now.sent || now.status === 'protected') return;
    change({ attachments: now.fields.attachments.filter((_, position) => position !== index) });
  };

  // ---- the rest of the actions --------------------------------------------------------------------

  const openSeparateWindow = async (): Promise<void> => {
    const now = current.current;
    if (!isApp || !connected(now.fields) || now.sending || now.persisting || now.adding) return;
    try {
      await persistGuarded();
    } catch (error) {
      patch({ error: errorText(error, composerTexts.slotNotWritten()) });
      return;
    }
    // The compose window continues whatever the slot names, which is only
    // this message once it has been changed here: name it now. A protected
    // message is named by its recovery reference, so the window reopens it
    // from the recovery copy.
    const after = current.current;
    try {
      writeSlot(
        after.status === 'protected' && after.submission
          ? referenceSlotValue({
              id: after.fields.id,
              ...(after.fields.accountId ? { accountId: after.fields.accountId } : {}),
              submission: after.submission,
            })
          : slotValueOf(after.fields, true),
      );
    } catch (error) {
      patch({ error: errorText(error, composerTexts.slotNotWritten()) });
      return;
    }
    try {
      const opened = await openComposeWindow();
      if (!opened) {
        patch({ error: t('Przeglądarka zablokowała okno. Zezwól na wyskakujące okna dla tej strony.', 'The browser blocked the window. Allow pop-ups for this site.') });
        return;
      }
    } catch {
      patch({ error: t('Nie udało się otworzyć osobnego okna. Możesz pisać tutaj.', 'Could not open a separate window. You can keep writing here.') });
      return;
    }
    propsRef.current.onClose();
  };

  const separateDraft = async (): Promise<void> => {
    const now = current.current;
    if (now.status !== 'protected' || !now.submission || now.submission.state !== 'accepted' || now.submission.active || now.persisting) return;
    const oldId = now.fields.id;
    const { outgoingMessageId: _dropped, ...rest } = now.fields;
    void _dropped;
    const fields: ComposeFields = { ...rest, id: newMessageId() };
    patch({ persisting: true });
    try {
      await engine.saveDraft(buildRecord(fields, true));
    } catch (error) {
      patch({ persisting: false, error: errorText(error, composerTexts.failed()) });
      return;
    }
    recoveryRuns.current.delete(oldId);
    changeSeq.current += 1;
    patch({ persisting: false, fields, status: 'saved', submission: null, recoverySaved: false, error: '' });
    writeSlotFor(fields);
  };

  const startFresh = async (): Promise<void> => {
    try {
      await persistGuarded();
    } catch (error) {
      patch({ error: errorText(error, composerTexts.failed()) });
      return;
    }
    propsRef.current.onStartFresh?.();
  };

  const openRecoveries = async (): Promise<void> => {
    try {
      await persistGuarded();
    } catch (error) {
      patch({ error: errorText(error, composerTexts.failed()) });
      return;
    }
    try {
      propsRef.current.onOpenRecoveries?.();
    } catch (error) {
      patch({ error: errorText(error, composerTexts.failed()) });
    }
  };

  const retrySave = async (): Promise<void> => {
    try {
      await persistGuarded();
    } catch (error) {
      patch({ status: 'error', error: errorText(error, composerTexts.failed()), retrySave: true });
    }
  };

  // ---- the handle, exit and keyboard ---------------------------------------------------------------

  useEffect(() => {
    const ref = props.editorRef;
    if (!ref) return undefined;
    const handle: ComposerHandle = {
      async save() {
        const now = current.current;
        if (now.sending || now.adding || now.persisting) return false;
        try {
          await persistGuarded();
        } catch (error) {
          patch({ error: errorText(error, composerTexts.failed()) });
          return false;
        }
        const after = current.current;
        if (after.status !== 'protected' && connected(after.fields)) {
          try {
            removeSlot(after.fields.id);
          } catch {
            /* kept for the next opening */
          }
        }
        return true;
      },
      focus() {
        body.current?.focus();
      },
      appendQuote(quote: string) {
        const now = current.current;
        if (now.status === 'protected' || now.sending || !now.fields.presentation) return;
        change({ quoted: quotedPart(now.fields.presentation.source, quote) });
        body.current?.focus();
      },
    };
    ref.current = handle;
    return () => {
      if (ref.current === handle) ref.current = null;
    };
  }, [props.editorRef]);

  useEffect(
    () =>
      registerFlushHook(async () => {
        const now = current.current;
        if (now.sending) throw new Error(composerTexts.sending());
        if (now.adding) throw new Error(composerTexts.adding());
        if (now.persisting) throw new Error(composerTexts.savingDraft());
        await persistGuarded();
      }, 0),
    [],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      const p = propsRef.current;
      if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || p.minimized || p.coveredByModal) return;
      event.preventDefault();
      void send();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const [closePreview] = useState(() => () => patch({ preview: null }));

  const onEscape = (): void => {
    const p = propsRef.current;
    const now = current.current;
    if (p.minimized || p.coveredByModal || now.sending) return;
    if (now.preview) patch({ preview: null });
    else if (now.picker) patch({ picker: null });
    else if (now.savingContact) {
      if (!now.contactBusy) patch({ savingContact: null });
    } else if (now.confirm) patch({ confirm: null });
    else void close();
  };

  // ---- writing ------------------------------------------------------------------------------------

  const applyWriting = (before: WritingChange, after: WritingChange): void => {
    const caret = body.current?.selectionStart ?? before.text.length;
    pendingCaret.current = caretAfterChoice(caret, before, after);
    change({ own: after.text, writing: after.frame });
  };

  useLayoutEffect(() => {
    const caret = pendingCaret.current;
    if (caret === null || !body.current) return;
    pendingCaret.current = null;
    body.current.focus({ preventScroll: true });
    body.current.setSelectionRange(caret, caret);
  });

  const onGreeting = (id: GreetingId | null): void => {
    const f = current.current.fields;
    const before = { text: f.own, frame: f.writing };
    applyWriting(before, chooseGreeting(f.own, f.writing, id));
  };
  const onClosing = (id: ClosingId | null): void => {
    const f = current.current.fields;
    applyWriting({ text: f.own, frame: f.writing }, setClosing(f.own, f.writing, id, false));
  };
  const onMatchClosing = (): void => {
    const f = current.current.fields;
    applyWriting({ text: f.own, frame: f.writing }, matchClosingToGreeting(f.own, f.writing));
  };

  // ---- view ---------------------------------------------------------------------------------------

  const { fields } = state;
  const isConnected = isConnectedSender(fields.accountId, accounts);
  const isProtected = state.status === 'protected';
  const locked = state.sending || state.sent || state.adding || state.persisting || state.checking || isProtected;
  const isThisDraft = (message: MailMessage): boolean => message.id === fields.id && message.folder === 'drafts';
  const inDrafts = engineState.messages.some(isThisDraft) || (props.localMessages ?? []).some(isThisDraft);
  const kind = fields.presentation?.kind ?? opening.kind;
  const unsaved = useMemo(
    () =>
      contactsStore
        ? unsavedAddresses(contacts, [
            { recipients: fields.to, query: fields.toQuery },
            { recipients: fields.cc, query: fields.ccQuery },
          ])
        : [],
    [contactsStore, contacts, fields.to, fields.toQuery, fields.cc, fields.ccQuery],
  );
  const inline = Boolean(props.inlineHost) && !props.expanded;
  // A reply under the message keeps the writing in its text, also when it is expanded into the dialog.
  const replyingInline = Boolean(props.inlineHost);
  const mode: FrameMode = props.standalone ? 'window' : inline ? 'inline' : 'modal';
  const total = totalDecodedSize(fields.attachments);
  const sendLabel =
    state.phase === 'saving'
      ? t('Zapisywanie szkicu…', 'Saving draft…')
      : state.phase === 'sending' || state.sending
        ? t('Wysyłanie…', 'Sending…')
        : state.sent
          ? t('Wysłano', 'Sent')
          : t('Wyślij', 'Send');

  const saveContactButton =
    unsaved.length > 0 && !locked ? (
      <button
        type="button"
        class="sp-button is-quiet sp-compose-save-contact"
        aria-label={
          unsaved.length === 1
            ? t('Nowy adres — zapisz w kontaktach', 'New address — save to contacts')
            : t(`Nowe adresy (${unsaved.length}) — wybierz kontakt do zapisania`, `New addresses (${unsaved.length}) — choose a contact to save`)
        }
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => {
          if (unsaved.length === 1) patch({ savingContact: unsaved[0] ?? null });
          else patch({ confirm: 'chooseContact' });
        }}
      >
        <UserPlus size={14} aria-hidden="true" />
        {unsaved.length === 1 ? t('Zapisać kontakt?', 'Save contact?') : t(`Zapisać kontakty? (${unsaved.length})`, `Save contacts? (${unsaved.length})`)}
      </button>
    ) : null;

  const headerActions = (
    <>
      {isProtected && props.onStartFresh ? (
        <button type="button" class="sp-button is-quiet" disabled={state.persisting} onClick={() => void startFresh()}>
          <PenLine size={14} aria-hidden="true" />
          {t('Nowa wiadomość', 'New message')}
        </button>
      ) : null}
      {(props.recoveryCount ?? 0) > 0 && props.onOpenRecoveries ? (
        <button type="button" class="sp-button is-quiet" disabled={state.persisting || state.sending} onClick={() => void openRecoveries()}>
          <History size={14} aria-hidden="true" />
          {t('Zachowane wiadomości', 'Saved messages')}
        </button>
      ) : null}
      {props.inlineHost && props.onToggleExpanded ? (
        <button
          type="button"
          class="sp-icon-button"
          aria-label={props.expanded ? t('Edytuj obok wiadomości', 'Edit beside message') : t('Rozwiń edytor', 'Expand composer')}
          title={props.expanded ? t('Edytuj obok wiadomości', 'Edit beside message') : t('Rozwiń edytor', 'Expand composer')}
          onClick={props.onToggleExpanded}
        >
          {props.expanded ? <Minimize2 size={15} aria-hidden="true" /> : <Maximize2 size={15} aria-hidden="true" />}
        </button>
      ) : null}
      {!props.standalone && isApp && isConnected ? (
        <button
          type="button"
          class="sp-icon-button"
          aria-label={t('Otwórz w osobnym oknie', 'Open in a separate window')}
          title={t('Otwórz w osobnym oknie', 'Open in a separate window')}
          disabled={state.sending || state.persisting || state.adding}
          onClick={() => void openSeparateWindow()}
        >
          <ExternalLink size={15} aria-hidden="true" />
        </button>
      ) : null}
    </>
  );

  const quoteBody = fields.presentation ? fields.quoted.slice(Math.min(fields.quoted.length, quoteHeaderLength(fields.presentation.source))) : '';

  return (
    <DialogFrame
      mode={mode}
      host={props.inlineHost ?? null}
      hidden={props.minimized}
      className="sp-compose-dialog sp-e4-composer"
      labelId={titleId}
      title={composeTitle(kind)}
      actions={headerActions}
      onEscape={onEscape}
      onClose={() => void close()}
      closeLabel={t('Zamknij i zapisz szkic', 'Close and save draft')}
      closeDisabled={state.sending && !props.standalone}
    >
      <form
        class="sp-compose-form"
        noValidate
        onSubmit={(event) => event.preventDefault()}
        onDragOver={(event) => {
          if (event.dataTransfer?.types?.includes('Files')) event.preventDefault();
        }}
        onDrop={(event) => {
          const files = event.dataTransfer?.files ? [...event.dataTransfer.files] : [];
          if (files.length === 0) return;
          event.preventDefault();
          void addFileList(files);
        }}
      >
        {isProtected && state.submission ? (
          <div class="sp-compose-protected" role="status">
            <ShieldAlert size={16} aria-hidden="true" />
            <div>
              <p class="sp-compose-protected-title">{t('Sprawdź wynik wysyłki', 'Check the sending result')}</p>
              <p>{protectedText(state.submission)}</p>
              {state.submission.state === 'accepted' && !state.submission.active ? (
                <button type="button" class="sp-button is-quiet" disabled={state.persisting} onClick={() => void separateDraft()}>
                  {t('Utwórz osobny szkic z tej treści', 'Create a separate draft from this content')}
                </button>
              ) : null}
            </div>
          </div>
        ) : null}

        <div class="sp-compose-row">
          <label class="sp-compose-label" for={`${titleId}-from`}>
            {t('Od', 'From')}
          </label>
          <select
            id={`${titleId}-from`}
            aria-label={t('Konto nadawcy', 'Sender account')}
            value={isConnected ? fields.accountId ?? '' : ''}
            disabled={locked}
            onChange={(event) => change({ accountId: (event.currentTarget as HTMLSelectElement).value })}
          >
            {!isConnected ? (
              <option value="" disabled>
                {accounts.length > 0 ? t('Wybierz połączone konto', 'Select a connected account') : t('Najpierw dodaj konto pocztowe', 'Add a mail account first')}
              </option>
            ) : null}
            {accounts.map((account) => (
              <option key={account.id} value={account.id}>
                {account.email}
              </option>
            ))}
          </select>
        </div>

        <RecipientField
          label={t('Do', 'To')}
          name="to"
          recipients={fields.to}
          query={fields.toQuery}
          disabled={locked}
          autoFocus={!replyingInline || kind === 'forward'}
          suspendCommit={state.picker !== null}
          onQuery={(toQuery) => change({ toQuery })}
          onChange={(to) => change({ to })}
          onOpenContacts={() => patch({ picker: 'to' })}
          saveAction={saveContactButton}
          trailing={
            !state.ccShown ? (
              <button type="button" class="sp-link-button sp-compose-cc-toggle" disabled={locked} onClick={() => patch({ ccShown: true })}>
                {t('Pokaż pole DW', 'Show Cc field')}
              </button>
            ) : null
          }
        />
        {state.ccShown ? (
          <RecipientField
            label={t('DW', 'Cc')}
            name="cc"
            recipients={fields.cc}
            query={fields.ccQuery}
            disabled={locked}
            suspendCommit={state.picker !== null}
            onQuery={(ccQuery) => change({ ccQuery })}
            onChange={(cc) => change({ cc })}
            onOpenContacts={() => patch({ picker: 'cc' })}
          />
        ) : null}

        <div class="sp-compose-row">
          <label class="sp-compose-label" for={`${titleId}-subject`}>
            {t('Temat', 'Subject')}
          </label>
          <input
            id={`${titleId}-subject`}
            type="text"
            class="sp-compose-subject"
            placeholder={t('Dodaj temat', 'Add a subject')}
            value={fields.subject}
            disabled={locked}
            onInput={(event) => change({ subject: (event.currentTarget as HTMLInputElement).value })}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey && !event.isComposing) {
                event.preventDefault();
                body.current?.focus();
              }
            }}
          />
        </div>

        <GreetingChooser frame={fields.writing} disabled={locked} onChoose={onGreeting} />
        <textarea
          ref={body}
          class="sp-compose-body"
          aria-label={t('Treść wiadomości', 'Message body')}
          placeholder={t('Napisz wiadomość…', 'Write a message…')}
          value={fields.own}
          readOnly={isProtected}
          disabled={locked && !isProtected}
          data-autofocus={replyingInline && kind === 'reply' ? true : undefined}
          onInput={(event) => {
            const own = (event.currentTarget as HTMLTextAreaElement).value;
            change({ own, writing: frameAfterTyping(own, current.current.fields.writing) });
          }}
        />
        <ClosingChooser frame={fields.writing} disabled={locked} onSet={onClosing} onMatch={onMatchClosing} />

        {fields.presentation && fields.quoted !== '' ? (
          <div class="sp-compose-quote">
            <button type="button" class="sp-compose-quote-toggle" aria-expanded={state.quoteOpen} onClick={() => patch({ quoteOpen: !state.quoteOpen })}>
              {state.quoteOpen ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
              <span>{fields.presentation.kind === 'forward' ? t('Przekazywana wiadomość', 'Forwarded message') : t('Cytowana wiadomość', 'Quoted message')}</span>
              <span class="sp-compose-quote-sender">{fields.presentation.source.sender}</span>
            </button>
            {state.quoteOpen ? (
              <div class="sp-compose-quote-body">
                <p class="sp-compose-quote-meta">{fields.presentation.source.subject}</p>
                <p class="sp-compose-quote-meta">{fields.presentation.source.date}</p>
                <pre>{quoteBody}</pre>
              </div>
            ) : null}
          </div>
        ) : null}

        {fields.attachments.length > 0 ? (
          <section class="sp-compose-attachments" aria-label={t('Załączniki', 'Attachments')}>
            <p class="sp-compose-attachments-heading">
              {t('Załączniki', 'Attachments')} <span>{fields.attachments.length}</span> · <span>{sizeText(total)}</span>
            </p>
            <ul>
              {fields.attachments.map((attachment: ComposeAttachment, index) => (
                <li key={`${index}:${attachment.name}`} class="sp-attachment-card">
                  {attachment.type === 'image' ? <Image size={15} aria-hidden="true" /> : attachment.type === 'pdf' ? <FileText size={15} aria-hidden="true" /> : <File size={15} aria-hidden="true" />}
                  <button
                    type="button"
                    class="sp-attachment-name"
                    title={attachment.name}
                    aria-label={t(`Podgląd załącznika: ${attachment.name}`, `Preview attachment: ${attachment.name}`)}
                    onClick={() => patch({ preview: attachment })}
                  >
                    {attachment.name}
                  </button>
                  <span class="sp-attachment-size">{attachment.size}</span>
                  {!attachment.data ? (
                    <button
                      type="button"
                      class="sp-link-button"
                      disabled={locked}
                      onClick={() => {
                        replacing.current = attachment.name;
                        openPicker(fileInput.current);
                      }}
                    >
                      {t('Dołącz ponownie', 'Attach again')}
                    </button>
                  ) : null}
                  <button
                    type="button"
                    class="sp-icon-button"
                    aria-label={t(`Usuń załącznik: ${attachment.name}`, `Remove attachment: ${attachment.name}`)}
                    disabled={locked}
                    onClick={() => removeAttachment(index)}
                  >
                    <X size={13} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        {state.progress ? (
          <p class="sp-compose-progress" role="status">
            <LoaderCircle size={14} aria-hidden="true" class="is-spinning" />
            {t('Dodawanie…', 'Adding…')} {state.progress.name} · {state.progress.done} / {state.progress.total}
            <button type="button" class="sp-link-button" onClick={cancelAdding}>
              {t('Anuluj', 'Cancel')}
            </button>
          </p>
        ) : null}
        {state.addErrors.length > 0 ? (
          <p class="sp-field-error" role="alert">
            {state.addErrors.join(' ')}
          </p>
        ) : null}

        {!isConnected ? (
          <p class="sp-compose-notice" role="note">
            {accounts.length > 0
              ? t(
                  'Wybierz połączone konto nadawcy. Wiadomość zostanie zachowana w lokalnym szkicu.',
                  'Select a connected sender account. Your message will be kept in a local draft.',
                )
              : t(
                  'Najpierw dodaj konto pocztowe. Wiadomość zostanie zachowana w lokalnym szkicu.',
                  'Add a mail account first. Your message will be kept in a local draft.',
                )}
          </p>
        ) : null}
        {state.error ? (
          <p class="sp-compose-error" role="alert">
            <CircleAlert size={14} aria-hidden="true" />
            <span>{state.error}</span>
            {state.retrySave ? (
              <button type="button" class="sp-link-button" disabled={state.persisting} onClick={() => void retrySave()}>
                {t('Ponów zapis', 'Retry save')}
              </button>
            ) : null}
          </p>
        ) : null}

        <footer class="sp-compose-footer">
          <input ref={fileInput} type="file" multiple hidden onChange={onFilesChosen} />
          <input ref={photoInput} type="file" accept="image/*" multiple hidden onChange={onFilesChosen} />
          <button type="button" class="sp-button is-quiet" title={attachmentTexts.limitsHint()} disabled={locked} onClick={() => openPicker(fileInput.current)}>
            <Paperclip size={14} aria-hidden="true" />
            {t('Dodaj pliki', 'Add files')}
          </button>
          <button type="button" class="sp-button is-quiet" disabled={locked} onClick={() => openPicker(photoInput.current)}>
            <Image size={14} aria-hidden="true" />
            {t('Dodaj zdjęcia', 'Add photos')}
          </button>
          <span class="sp-compose-status" role="status">
            {statusLine(state, inDrafts)}
          </span>
          <button
            type="button"
            class="sp-button is-quiet sp-compose-discard"
            disabled={state.sending || state.sent || state.persisting}
            onClick={() => patch({ confirm: 'discard' })}
          >
            <Trash2 size={14} aria-hidden="true" />
            {t('Odrzuć wiadomość', 'Discard message')}
          </button>
          <button
            type="button"
            class="sp-button is-primary sp-compose-send"
            disabled={!isConnected || state.sending || state.sent || isProtected || state.checking || state.persisting}
            onClick={() => void send()}
          >
            <Send size={14} aria-hidden="true" />
            {sendLabel}
            <kbd class="sp-hint">Ctrl ↵</kbd>
          </button>
        </footer>
      </form>

      {state.confirm === 'discard' ? (
        <DialogFrame mode="modal" alert title={t('Odrzucić wiadomość?', 'Discard message?')} onEscape={() => patch({ confirm: null })} onClose={() => patch({ confirm: null })}>
          <p>{t('Treść i dołączone pliki zostaną usunięte z tego szkicu.', 'The content and attached files will be removed from this draft.')}</p>
          <div class="sp-dialog-buttons">
            <button type="button" class="sp-button is-quiet" data-autofocus onClick={() => patch({ confirm: null })}>
              {t('Wróć do wiadomości', 'Return to message')}
            </button>
            {!isProtected ? (
              <button type="button" class="sp-button is-danger" onClick={() => void discard()}>
                {t('Odrzuć szkic', 'Discard draft')}
              </button>
            ) : null}
          </div>
        </DialogFrame>
      ) : null}
      {state.confirm === 'saveFailed' ? (
        <DialogFrame mode="modal" alert title={t('Nie udało się zapisać szkicu', 'The draft could not be saved')} onEscape={() => patch({ confirm: null })} onClose={() => patch({ confirm: null })}>
          <p>
            {t(
              'Zapis się nie powiódł. Możesz wrócić do treści albo zamknąć bez zapisywania ostatnich zmian.',
              'Saving failed. Return to the editor or close without saving the latest changes.',
            )}
          </p>
          <div class="sp-dialog-buttons">
            <button type="button" class="sp-button is-quiet" data-autofocus onClick={() => patch({ confirm: null })}>
              {t('Wróć do wiadomości', 'Return to message')}
            </button>
            {!isProtected ? (
              <button type="button" class="sp-button is-danger" onClick={closeWithoutSaving}>
                {t('Zamknij bez zapisywania', 'Close without saving')}
              </button>
            ) : null}
          </div>
        </DialogFrame>
      ) : null}
      {state.confirm === 'chooseContact' ? (
        <DialogFrame mode="modal" title={t('Zapisz kontakt', 'Save contact')} onEscape={() => patch({ confirm: null })} onClose={() => patch({ confirm: null })}>
          <p>{t('Który adres chcesz zapisać?', 'Which address would you like to save?')}</p>
          <ul class="sp-compose-address-choice">
            {unsaved.map((recipient, index) => (
              <li key={recipient.email}>
                <button
                  type="button"
                  class="sp-button is-quiet"
                  data-autofocus={index === 0 ? true : undefined}
                  onClick={() => patch({ confirm: null, savingContact: recipient })}
                >
                  {recipient.name && recipient.name !== recipient.email ? `${recipient.name} <${recipient.email}>` : recipient.email}
                </button>
              </li>
            ))}
          </ul>
        </DialogFrame>
      ) : null}
      {state.preview ? <AttachmentPreview attachment={state.preview as unknown as MailAttachment} onClose={closePreview} /> : null}
      {state.picker && contactsStore ? (
        <ContactsPanel
          picking
          selected={state.picker === 'to' ? fields.to : fields.cc}
          onClose={() => patch({ picker: null })}
          onChoose={(recipient) => {
            const now = current.current.fields;
            if (current.current.picker === 'cc') change({ cc: [...now.cc, recipient] });
            else change({ to: [...now.to, recipient] });
          }}
        />
      ) : null}
      {state.savingContact && contactsStore ? (
        <ContactsPanel
          saveOnly
          initialRecipient={state.savingContact}
          onBusy={(busy) => patch({ contactBusy: busy })}
          onClose={() => patch({ savingContact: null, contactBusy: false })}
        />
      ) : null}
    </DialogFrame>
  );
}
