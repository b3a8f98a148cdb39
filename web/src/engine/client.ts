import { invoke, invokeText, listen, type Unlisten } from '../bridge/bridge';
import { errorText, isRecord } from '../foundation/errors';
import { t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { diffLocalMessages } from '../models/localMessages';
import { isSynchronisedMessage } from '../models/localMessages';
import { putMessageFirst } from '../models/mailbox';
import { isMailMessage, type MailAccount, type MailMessage } from '../models/types';
import {
  isBlockingSubmission,
  keepUnchangedRecords,
  parseRestoreAnswer,
  parseSnapshot,
  parseSubmissionState,
  parseSyncEvent,
  parseSyncResult,
  type FolderCount,
  type RestoreAnswer,
  type SubmissionState,
} from './records';
import { DEFAULT_FETCH_LIMIT } from './fetchLimit';
import { SnapshotText } from './snapshotText';

/** A message as the composer holds it; the same shape as a stored record. */
export type OutgoingMail = MailMessage & { account: string };

export interface EngineState {
  accounts: MailAccount[];
  messages: MailMessage[];
  ready: boolean;
  startupError: string;
  busy: boolean;
  error: string;
  cacheWarning: string;
  folderCounts: Record<string, FolderCount[]>;
  lastFullSync: { accountId: string; epoch: number } | null;
  /** Ready with the first records of the first read only; the rest is still arriving. */
  partial?: boolean;
}

/** A send or draft save refused because of the message's submission state. */
export class MessageSubmissionError extends Error {
  readonly submission: SubmissionState;

  constructor(message: string, submission: SubmissionState) {
    super(message);
    this.name = 'MessageSubmissionError';
    this.submission = submission;
  }
}

export const REREAD_DELAY_MS = 200;
/** How many records the first read shows before the rest has arrived: more than a screen of rows. */
export const FIRST_SCREEN_RECORDS = 200;
export const FIRST_READ_RETRY_MS = [1000, 2000, 5000, 10000, 30000] as const;

const SENDING_STATE: SubmissionState = { state: 'sending', active: true, draftStored: false, matchesContent: false };
const UNKNOWN_STATE: SubmissionState = { state: 'unknown', active: false, draftStored: false, matchesContent: false };

const genericFailure = (): string => t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.');

function failure(error: unknown): Error {
  return new Error(errorText(error, genericFailure()));
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function rememberedStateError(state: SubmissionState): MessageSubmissionError {
  const text =
    state.state === 'accepted'
      ? t(
          'Ten identyfikator wiadomości ma już potwierdzoną wysyłkę. Sprawdź Wysłane; bieżąca treść nie zostanie wysłana ponownie.',
          'This message ID already has a confirmed submission. Check Sent; the current content will not be sent again.',
        )
      : t(
          'Nie można bezpiecznie zmienić tej wiadomości przed sprawdzeniem wyniku wysyłki.',
          'Check the sending result before changing this message.',
        );
  return new MessageSubmissionError(text, state);
}

const REMOVED = Symbol('removed');

interface Override {
  revision: number;
  value: MailMessage | typeof REMOVED;
}

interface PendingRead {
  target: number;
  done: boolean;
  promise: Promise<void>;
}

interface SubmissionMemory {
  payload: string;
  state: SubmissionState;
  sent?: MailMessage;
}

export interface EngineOptions {
  /** Whether the command bridge is there; the browser preview has none. */
  app?: boolean;
}

/**
 * The one way a window's mail views reach the mail commands. Engine work runs
 * through one queue, every change is followed by a re-read of the snapshot,
 * and a read generation keeps late answers from overwriting newer state.
 */
export class MailEngineClient {
  private readonly app: boolean;
  private state: EngineState;
  private readonly listeners = new Set<(state: EngineState) => void>();

  private readGeneration = 0;
  private coveredGeneration = -1;
  private hasRead = false;
  private pendingRead: PendingRead | null = null;
  private tail: Promise<unknown> = Promise.resolve();
  private readonly overrides = new Map<string, Override>();
  private revision = 0;

  private readonly draftSaves = new Map<string, Promise<void>>();
  private readonly recoverySaves = new Map<string, Promise<void>>();
  private readonly sends = new Map<string, { payload: string; promise: Promise<MailMessage> }>();
  private readonly memory = new Map<string, SubmissionMemory>();

  private changeTimer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retryCount = 0;
  private unlisteners: Unlisten[] = [];
  private started = false;
  private disposed = false;

  constructor(options: EngineOptions = {}) {
    this.app = options.app ?? isApp;
    this.state = {
      accounts: [],
      messages: [],
      ready: !this.app,
      startupError: '',
      busy: false,
      error: '',
      cacheWarning: '',
      folderCounts: {},
      lastFullSync: null,
    };
  }

  getState(): EngineState {
    return this.state;
  }

  subscribe(listener: (state: EngineState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<EngineState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  // ---- life cycle -------------------------------------------------------

  /** Subscribes to the engine's events and performs the first read (with its retries). */
  start(): void {
    if (this.started || !this.app) return;
    this.started = true;
    this.subscribe_events();
    this.firstRead();
  }

  dispose(): void {
    this.disposed = true;
    for (const stop of this.unlisteners) stop();
    this.unlisteners = [];
    if (this.changeTimer !== null) clearTimeout(this.changeTimer);
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.changeTimer = null;
    this.retryTimer = null;
    this.listeners.clear();
  }

  private subscribe_events(): void {
    const keep = (promise: Promise<Unlisten>): void => {
      promise
        .then((stop) => {
          if (this.disposed) stop();
          else this.unlisteners.push(stop);
        })
        .catch((error: unknown) => this.update({ error: errorText(error, genericFailure()) }));
    };
    keep(listen('quon:real-mail-changed', () => this.onMailChanged()));
    keep(listen('velmra:mail-sync', (event) => this.onMailSync(event.payload)));
    keep(
      listen('velmra:sync-error', (event) => {
        if (typeof event.payload === 'string') this.update({ error: event.payload });
      }),
    );
  }

  private firstRead(): void {
    this.reload().catch(() => {
      if (this.disposed || this.hasRead) return;
      const delay = FIRST_READ_RETRY_MS[Math.min(this.retryCount, FIRST_READ_RETRY_MS.length - 1)] ?? 30000;
      this.retryCount += 1;
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        if (!this.disposed && !this.hasRead) this.firstRead();
      }, delay);
    });
  }

  private onMailChanged(): void {
    this.readGeneration += 1;
    const target = this.readGeneration;
    if (this.changeTimer !== null) clearTimeout(this.changeTimer);
    this.changeTimer = setTimeout(() => {
      this.changeTimer = null;
      this.requestRead(target).catch(() => undefined);
    }, REREAD_DELAY_MS);
  }

  private onMailSync(payload: unknown): void {
    const event = parseSyncEvent(payload);
    if (!event) return;
    this.update({
      folderCounts: { ...this.state.folderCounts, [event.accountId]: event.folders },
      error: event.warnings.join(' '),
      ...(event.full ? { lastFullSync: { accountId: event.accountId, epoch: event.epoch } } : {}),
    });
    this.readGeneration += 1;
    this.requestRead(this.readGeneration).catch(() => undefined);
  }

  // ---- queue and reads --------------------------------------------------

  private enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.tail.then(task);
    this.tail = run.catch(() => undefined);
    return run;
  }

  /** Reads the snapshot; false when a newer request made the answer stale. */
  private async readSnapshot(): Promise<boolean> {
    const generation = this.readGeneration;
    let snapshot;
    try {
      snapshot = await this.fetchSnapshot(generation);
      if (!snapshot) throw new Error('');
    } catch (error) {
      const text = errorText(error, genericFailure());
      if (this.hasRead) {
        this.update({
          cacheWarning: t(`Nie udało się odświeżyć widoku poczty. ${text}`, `Could not refresh the mailbox. ${text}`),
        });
      } else if (this.state.partial) {
        // The first records were shown, but the read has not succeeded: the
        // mailbox is not ready, as after any failed first read.
        this.update({ accounts: [], messages: [], ready: false, partial: false, startupError: text });
      } else {
        this.update({ startupError: text });
      }
      throw new Error(text);
    }
    if (generation !== this.readGeneration) return false;
    const byId = new Map(
      keepUnchangedRecords(this.state.messages, snapshot.messages).map((message) => [message.id, message]),
    );
    for (const [id, override] of this.overrides) {
      if (override.value === REMOVED) byId.delete(id);
      else byId.set(id, override.value);
    }
    this.coveredGeneration = Math.max(this.coveredGeneration, generation);
    this.hasRead = true;
    const messages = [...byId.values()];
    const current = this.state.messages;
    const unchanged =
      messages.length === current.length && messages.every((message, index) => message === current[index]);
    this.update({
      accounts: snapshot.accounts,
      // An unchanged list keeps its identity: nothing derived from it is computed again.
      messages: unchanged ? current : messages,
      ready: true,
      startupError: '',
      cacheWarning: '',
      ...(this.state.partial ? { partial: false } : {}),
    });
    return true;
  }

  /**
   * The snapshot, taken record by record from the page's own origin; where the
   * shell does not offer that, or the text breaks off, the plain answer. The
   * first read shows its first records as soon as they are there.
   */
  private async fetchSnapshot(generation: number): Promise<ReturnType<typeof parseSnapshot>> {
    const text = new SnapshotText();
    const early = !this.hasRead;
    let shown = false;
    try {
      await invokeText('read_real_mail', {}, (piece) => {
        const count = text.push(piece);
        if (early && !shown && count >= FIRST_SCREEN_RECORDS) {
          shown = true;
          this.showFirstRecords(text, generation);
        }
      });
      return parseSnapshot(text.end());
    } catch {
      return parseSnapshot(await invoke('read_real_mail'));
    }
  }

  private showFirstRecords(text: SnapshotText, generation: number): void {
    const head = text.head();
    if (!head || this.disposed || this.hasRead || generation !== this.readGeneration) return;
    const first = parseSnapshot({ ...head, messages: text.messages });
    if (!first) return;
    this.update({
      accounts: first.accounts,
      messages: first.messages,
      ready: true,
      startupError: '',
      cacheWarning: '',
      partial: true,
    });
  }

  /** One queued task reads until a read covering `target` has been applied. */
  private requestRead(target: number): Promise<void> {
    const pending = this.pendingRead;
    if (pending && !pending.done) {
      pending.target = Math.max(pending.target, target);
      return pending.promise;
    }
    const record: PendingRead = { target, done: false, promise: Promise.resolve() };
    record.promise = this.enqueue(async () => {
      try {
        while (this.coveredGeneration < record.target && !this.disposed) {
          await this.readSnapshot();
        }
      } finally {
        record.done = true;
        if (this.pendingRead === record) this.pendingRead = null;
      }
    });
    this.pendingRead = record;
    return record.promise;
  }

  /** Asks for a fresh snapshot; resolves when a read covering the request was applied. */
  reload(): Promise<void> {
    if (!this.app) return Promise.resolve();
    this.readGeneration += 1;
    return this.requestRead(this.readGeneration);
  }

  // ---- queued operations ------------------------------------------------

  async refresh(accountId?: string | null, folder?: string | null, limit = DEFAULT_FETCH_LIMIT): Promise<boolean> {
    if (!this.app) return true;
    this.update({ busy: true, error: '' });
    try {
      if (!this.hasRead) await this.reload();
      const ids = accountId ? [accountId] : this.state.accounts.map((account) => account.id);
      let clean = true;
      for (const id of ids) {
        await this.enqueue(async () => {
          const result = parseSyncResult(
            await invoke('sync_real_mail', { accountId: id, folder: folder ?? null, limit }),
          );
          if (!result) throw new Error(genericFailure());
          const patch: Partial<EngineState> = {
            folderCounts: { ...this.state.folderCounts, [id]: result.folders },
          };
          if (result.warnings.length > 0) {
            patch.error = result.warnings.join(' ');
            clean = false;
          }
          if (!folder) patch.lastFullSync = { accountId: id, epoch: Date.now() };
          this.update(patch);
          this.readGeneration += 1;
          await this.readSnapshot().catch(() => undefined);
        });
      }
      return clean;
    } catch (error) {
      const wrapped = failure(error);
      this.update({ error: wrapped.message });
      throw wrapped;
    } finally {
      this.update({ busy: false });
    }
  }

  async connect(setup: unknown, password: string): Promise<string> {
    const id = await this.enqueue(async () => {
      let answer: unknown;
      try {
        answer = await invoke('connect_real_account', { setup, password });
      } catch (error) {
        throw failure(error);
      }
      if (typeof answer !== 'string' || answer === '') throw new Error(genericFailure());
      this.readGeneration += 1;
      await this.readSnapshot().catch(() => undefined);
      return answer;
    });
    await this.refresh(id, null, DEFAULT_FETCH_LIMIT);
    return id;
  }

  fetchMessage(id: string): Promise<MailMessage> {
    return this.enqueue(async () => {
      let answer: unknown;
      try {
        answer = await invoke('fetch_real_message', { id });
      } catch (error) {
        throw failure(error);
      }
      if (!isMailMessage(answer)) throw new Error(genericFailure());
      this.readGeneration += 1;
      await this.readSnapshot().catch(() => undefined);
      return answer;
    });
  }

  importDrafts(accountId: string, messages: MailMessage[]): Promise<void> {
    return this.enqueue(async () => {
      try {
        await invoke('import_real_drafts', { accountId, messages });
      } catch (error) {
        throw failure(error);
      }
      this.readGeneration += 1;
      await this.readSnapshot().catch(() => undefined);
    });
  }

  /** Applies a change at once and confirms it with the back end; a refused batch rolls back on the re-read. */
  updateMessages(change: (messages: MailMessage[]) => MailMessage[]): Promise<boolean> {
    const current = this.state.messages;
    const wanted = change(current).filter((message) => isSynchronisedMessage(message));
    const { edits, removed } = diffLocalMessages(current, wanted);
    if (edits.length === 0 && removed.length === 0) return Promise.resolve(true);
    const revision = ++this.revision;
    const wantedById = new Map(wanted.map((message) => [message.id, message]));
    for (const edit of edits) {
      const value = wantedById.get(edit.id);
      if (value) this.overrides.set(edit.id, { revision, value });
    }
    for (const id of removed) this.overrides.set(id, { revision, value: REMOVED });
    this.update({ messages: wanted });
    return this.enqueue(async () => {
      let confirmed = false;
      try {
        await invoke('edit_real_messages', { edits, removed });
        confirmed = true;
        this.readGeneration += 1;
        this.update({ error: '' });
      } catch (error) {
        this.update({ error: errorText(error, genericFailure()) });
      }
      for (const [id, override] of [...this.overrides]) {
        if (override.revision === revision) this.overrides.delete(id);
      }
      await this.readSnapshot().catch(() => undefined);
      return confirmed;
    });
  }

  private async confirmedRefresh(
    label: string,
    applyLocally: (messages: MailMessage[]) => MailMessage[],
  ): Promise<void> {
    this.readGeneration += 1;
    try {
      if (await this.readSnapshot()) return;
      this.update({ messages: applyLocally(this.state.messages) });
    } catch (error) {
      const text = errorText(error, genericFailure());
      this.update({
        messages: applyLocally(this.state.messages),
        cacheWarning: t(
          `${label} Nie udało się odświeżyć widoku. ${text}`,
          `${label} Could not refresh the view. ${text}`,
        ),
      });
    }
  }

  restoreTrash(id: string): Promise<RestoreAnswer> {
    return this.enqueue(async () => {
      let answer: RestoreAnswer | undefined;
      try {
        answer = parseRestoreAnswer(await invoke('restore_real_message', { id }));
        if (!answer) throw new Error('');
      } catch (error) {
        const text = errorText(error, genericFailure());
        this.update({ error: text });
        throw new Error(text);
      }
      this.update({ error: '' });
      const folder = answer.folder;
      await this.confirmedRefresh(
        t('Przywrócenie wiadomości zostało potwierdzone.', 'Message restoration confirmed.'),
        (messages) =>
          messages.map((message) => {
            if (message.id !== id) return message;
            const { trashOrigin: _origin, ...rest } = message;
            void _origin;
            return { ...rest, folder };
          }),
      );
      return answer;
    });
  }

  purgeTrash(id: string): Promise<void> {
    return this.enqueue(async () => {
      try {
        await invoke('purge_real_message', { id });
      } catch (error) {
        const text = errorText(error, genericFailure());
        this.update({ error: text });
        throw new Error(text);
      }
      this.update({ error: '' });
      await this.confirmedRefresh(
        t('Trwałe usunięcie zostało potwierdzone.', 'Permanent deletion confirmed.'),
        (messages) => messages.filter((message) => message.id !== id),
      );
    });
  }

  clearError(): void {
    this.update({ error: '' });
  }

  // ---- sending, drafts, submissions, recovery copies -----------------------

  private remember(id: string, payload: string, state: SubmissionState): void {
    if (this.memory.get(id)?.sent) return;
    if (isBlockingSubmission(state)) this.memory.set(id, { payload, state });
    else this.memory.delete(id);
  }

  private async askSubmission(id: string, mail: unknown): Promise<SubmissionState | undefined> {
    try {
      return parseSubmissionState(await invoke('read_message_submission', { id, mail }));
    } catch {
      return undefined;
    }
  }

  send(mail: OutgoingMail): Promise<MailMessage> {
    const payload = JSON.stringify(mail);
    const copy = JSON.parse(payload) as OutgoingMail;
    const id = copy.id;
    const running = this.sends.get(id);
    if (running) {
      if (running.payload === payload) return running.promise;
      return Promise.reject(
        new MessageSubmissionError(
          t(
            'Trwa już wysyłanie tej wiadomości. Poczekaj na jego zakończenie.',
            'This message is already being sent. Wait until sending is complete.',
          ),
          { ...SENDING_STATE },
        ),
      );
    }
    const remembered = this.memory.get(id);
    if (remembered) {
      if (remembered.sent && remembered.payload === payload) return Promise.resolve(clone(remembered.sent));
      return Promise.reject(
        rememberedStateError({
          ...remembered.state,
          matchesContent: remembered.payload === payload && remembered.state.matchesContent === true,
        }),
      );
    }
    const draft = this.draftSaves.get(id);
    const promise = (async (): Promise<MailMessage> => {
      if (draft) await draft;
      let answer: unknown;
      try {
        answer = await invoke('send_real_message', { accountId: copy.account, mail: copy });
      } catch (error) {
        const text = errorText(error, genericFailure());
        const state = (await this.askSubmission(id, copy)) ?? { ...UNKNOWN_STATE };
        this.remember(id, payload, state);
        if (isBlockingSubmission(state)) throw new MessageSubmissionError(text, state);
        throw new Error(text);
      }
      const accepted: SubmissionState = { state: 'accepted', active: false, draftStored: false, matchesContent: true };
      if (!isMailMessage(answer)) {
        // The server took the message; never offer to send it again.
        this.memory.set(id, { payload, state: accepted });
        this.readGeneration += 1;
        this.requestRead(this.readGeneration).catch(() => undefined);
        throw rememberedStateError(accepted);
      }
      this.memory.set(id, { payload, state: accepted, sent: clone(answer) });
      this.update({ messages: putMessageFirst(this.state.messages, answer) });
      this.readGeneration += 1;
      this.requestRead(this.readGeneration).catch((error: unknown) => {
        const text = errorText(error, genericFailure());
        this.update({
          cacheWarning: t(
            `Serwer potwierdził wysłanie wiadomości. Nie udało się odświeżyć widoku. ${text}`,
            `The server confirmed that the message was sent. Could not refresh the view. ${text}`,
          ),
        });
      });
      return answer;
    })();
    const entry = { payload, promise };
    this.sends.set(id, entry);
    promise
      .finally(() => {
        if (this.sends.get(id) === entry) this.sends.delete(id);
      })
      .catch(() => undefined);
    return promise;
  }

  saveDraft(mail: OutgoingMail): Promise<void> {
    const payload = JSON.stringify(mail);
    const copy = JSON.parse(payload) as OutgoingMail;
    const id = copy.id;
    if (this.sends.has(id)) {
      return Promise.reject(
        new MessageSubmissionError(
          t(
            'Trwa wysyłanie wiadomości. Poczekaj na zakończenie wysyłki.',
            'A message is being sent. Wait until sending is complete.',
          ),
          { ...SENDING_STATE },
        ),
      );
    }
    const remembered = this.memory.get(id);
    if (remembered) return Promise.reject(rememberedStateError(remembered.state));
    const previous = this.draftSaves.get(id);
    const run = (async (): Promise<void> => {
      if (previous) await previous.catch(() => undefined);
      const now = this.memory.get(id);
      if (now) throw rememberedStateError(now.state);
      try {
        await invoke('save_real_draft', { mail: copy });
      } catch (error) {
        const text = errorText(error, genericFailure());
        const state = await this.askSubmission(id, copy);
        if (state && isBlockingSubmission(state)) {
          this.remember(id, payload, state);
          throw new MessageSubmissionError(text, state);
        }
        throw new Error(text);
      }
      this.readGeneration += 1;
      this.update({ messages: putMessageFirst(this.state.messages, copy) });
    })();
    this.draftSaves.set(id, run);
    run
      .finally(() => {
        if (this.draftSaves.get(id) === run) this.draftSaves.delete(id);
      })
      .catch(() => undefined);
    return run;
  }

  async readSubmission(id: string, mail: OutgoingMail): Promise<SubmissionState> {
    if (id !== mail.id) throw new Error(t('Nieprawidłowy identyfikator wiadomości.', 'Invalid message ID.'));
    const payload = JSON.stringify(mail);
    const running = this.sends.get(id);
    if (running)
      return { state: 'sending', active: true, draftStored: false, matchesContent: running.payload === payload };
    const fromMemory = (): SubmissionState | undefined => {
      const entry = this.memory.get(id);
      return entry?.sent ? { ...entry.state, matchesContent: entry.payload === payload } : undefined;
    };
    const known = fromMemory();
    if (known) return known;
    let answer: unknown;
    try {
      answer = await invoke('read_message_submission', { id, mail: JSON.parse(payload) as unknown });
    } catch (error) {
      const late = fromMemory();
      if (late) return late;
      throw failure(error);
    }
    const state = parseSubmissionState(answer);
    if (!state) throw new Error(t('Nie udało się potwierdzić stanu wysyłki.', 'Could not confirm the sending state.'));
    if (!this.memory.get(id)?.sent) this.remember(id, payload, state);
    return state;
  }

  saveRecovery(mail: OutgoingMail): Promise<void> {
    const copy = clone(mail);
    const id = copy.id;
    const previous = this.recoverySaves.get(id);
    const run = (async (): Promise<void> => {
      if (previous) await previous.catch(() => undefined);
      try {
        await invoke('save_message_recovery', { id, mail: copy });
      } catch (error) {
        throw failure(error);
      }
    })();
    this.recoverySaves.set(id, run);
    run
      .finally(() => {
        if (this.recoverySaves.get(id) === run) this.recoverySaves.delete(id);
      })
      .catch(() => undefined);
    return run;
  }

  async readRecovery(id: string): Promise<OutgoingMail | null> {
    const saving = this.recoverySaves.get(id);
    if (saving) await saving;
    let answer: unknown;
    try {
      answer = await invoke('read_message_recovery', { id });
    } catch (error) {
      throw failure(error);
    }
    if (answer === null) return null;
    if (!isRecord(answer))
      throw new Error(t('Nie udało się odczytać kopii wiadomości.', 'Could not read the message recovery copy.'));
    const valid =
      answer['id'] === id &&
      typeof answer['account'] === 'string' &&
      typeof answer['subject'] === 'string' &&
      Array.isArray(answer['body']) &&
      answer['body'].every((paragraph) => typeof paragraph === 'string') &&
      Array.isArray(answer['attachments']);
    if (!valid) {
      throw new Error(
        t(
          'Nieprawidłowa kopia wiadomości. Zachowaj ją do ponownego odczytu.',
          'The message recovery copy is invalid. Keep it for another read attempt.',
        ),
      );
    }
    return answer as OutgoingMail;
  }

  /** Resolves when the queue is idle and no draft save, recovery save or send is in flight. */
  async flush(): Promise<void> {
    for (;;) {
      const tail = this.tail;
      const running: Promise<unknown>[] = [
        tail,
        ...this.draftSaves.values(),
        ...this.recoverySaves.values(),
        ...[...this.sends.values()].map((entry) => entry.promise),
      ];
      await Promise.allSettled(running);
      if (this.tail === tail && this.draftSaves.size === 0 && this.recoverySaves.size === 0 && this.sends.size === 0) {
        return;
      }
    }
  }
}
