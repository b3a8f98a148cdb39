import { emit, invoke, listen, type Unlisten } from '../bridge/bridge';
import { isRecord } from '../foundation/errors';
import { t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { CONTACTS_KEY, readJson, storageSet } from '../foundation/storageKeys';
import { CONTACTS_MESSAGE, isOwnMessage, windowSource } from '../foundation/windowMessages';
import {
  addressKey,
  applyRecordUse,
  applySaveContact,
  applyToggleFavorite,
  DuplicateContactError,
  isContactList,
  normaliseContactList,
  withoutSamples,
  type Contact,
} from './contactModel';

export interface ContactsState {
  ready: boolean;
  contacts: Contact[];
  error: string;
}

export interface ContactsStoreOptions {
  /** Whether the command bridge is there; the browser preview keeps the list in local storage only. */
  app?: boolean;
  now?: () => number;
}

export const MAX_SAVE_ROUNDS = 5;

export const contactTexts = {
  duplicate: (): string =>
    t('Ten adres jest już w Twojej książce kontaktów.', 'This address is already in your address book.'),
  saveFailed: (): string =>
    t(
      'Nie udało się zapisać zmian kontaktów. Spróbuj ponownie.',
      'Contact changes could not be saved. Please try again.',
    ),
  noSpace: (): string => t('Brak miejsca na lokalny zapis kontaktów.', 'There is no space to save contacts locally.'),
  othersNotTold: (): string =>
    t(
      'Kontakty zapisano na urządzeniu, ale nie udało się odświeżyć innych okien.',
      'Contacts were saved on this device, but other windows could not be refreshed.',
    ),
  refreshFailed: (): string =>
    t(
      'Nie udało się odświeżyć kontaktów. Zapisane dane pozostają na urządzeniu.',
      'Contacts could not be refreshed. Saved data remains on this device.',
    ),
  firstReadFailed: (): string =>
    t(
      'Nie udało się odczytać książki z dysku. Kontakty lokalne nadal są dostępne.',
      'The address book could not be read from disk. Local contacts remain available.',
    ),
};

interface SaveResult {
  status: 'saved' | 'conflict';
  contacts: Contact[];
}

function parseSaveResult(value: unknown): SaveResult | undefined {
  if (!isRecord(value) || value['schemaVersion'] !== 1) return undefined;
  const status = value['status'];
  if ((status !== 'saved' && status !== 'conflict') || !isContactList(value['contacts'])) return undefined;
  return { status, contacts: value['contacts'] };
}

function readLocalList(): Contact[] {
  const stored = readJson(CONTACTS_KEY);
  return isContactList(stored) ? withoutSamples(normaliseContactList(stored)) : [];
}

interface WebLocks {
  request<T>(name: string, callback: () => Promise<T>): Promise<T>;
}

function webLocks(): WebLocks | undefined {
  const locks = (globalThis.navigator as { locks?: WebLocks } | undefined)?.locks;
  return locks && typeof locks.request === 'function' ? locks : undefined;
}

/**
 * The window's address book. Every change re-reads the contacts file and
 * saves with the list it read as the expectation, so a change made by another
 * window in between ends in "conflict" and another round on the fresh list.
 */
export class ContactsStore {
  private readonly app: boolean;
  private readonly now: () => number;
  private state: ContactsState;
  private readonly listeners = new Set<(state: ContactsState) => void>();

  private chain: Promise<void> = Promise.resolve();
  private changeCounter = 0;
  private queued = 0;
  private refreshRequested = false;
  private refreshing = false;
  private mounted = false;
  private stopEvent: Unlisten | null = null;

  constructor(options: ContactsStoreOptions = {}) {
    this.app = options.app ?? isApp;
    this.now = options.now ?? Date.now;
    this.state = { ready: !this.app, contacts: readLocalList(), error: '' };
  }

  getState(): ContactsState {
    return this.state;
  }

  subscribe(listener: (state: ContactsState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<ContactsState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  // ---- life cycle ---------------------------------------------------------------------------

  private readonly onStorage = (event: StorageEvent): void => {
    if (event.key === CONTACTS_KEY || event.key === null) this.requestRefresh();
  };

  start(): void {
    if (this.mounted) return;
    this.mounted = true;
    storageSet(CONTACTS_KEY, JSON.stringify(this.state.contacts));
    window.addEventListener('storage', this.onStorage);
    if (!this.app) return;
    const counter = this.changeCounter;
    void (async () => {
      // Without the other windows' changes the list read now could fall behind unnoticed, so a
      // failed subscription is reported like a failed read (the local list stays in use).
      try {
        const stop = await listen(CONTACTS_MESSAGE, (event) => {
          if (!isOwnMessage(event.payload)) this.requestRefresh();
        });
        if (this.mounted) this.stopEvent = stop;
        else stop();
        const answer = await invoke('read_contacts');
        if (this.mounted && answer !== null && counter === this.changeCounter && this.queued === 0)
          this.applyList(answer);
      } catch {
        if (this.mounted) this.update({ error: contactTexts.firstReadFailed() });
      }
      if (this.mounted) this.update({ ready: true });
    })();
  }

  dispose(): void {
    this.mounted = false;
    window.removeEventListener('storage', this.onStorage);
    this.stopEvent?.();
    this.stopEvent = null;
  }

  // ---- lists from outside --------------------------------------------------------------------

  /** Shows a list read from the file or another window; a list that still held samples is saved clean. */
  private applyList(value: unknown): void {
    if (!isContactList(value)) return;
    const normalised = normaliseContactList(value);
    const cleaned = withoutSamples(normalised);
    this.changeCounter += 1;
    this.update({ contacts: cleaned });
    storageSet(CONTACTS_KEY, JSON.stringify(cleaned));
    if (cleaned.length !== normalised.length && this.app) this.change((list) => list).catch(() => undefined);
  }

  private requestRefresh(): void {
    this.refreshRequested = true;
    void this.runRefresh();
  }

  private async runRefresh(): Promise<void> {
    if (this.refreshing || this.queued > 0 || !this.mounted) return;
    this.refreshing = true;
    try {
      while (this.refreshRequested && this.mounted) {
        this.refreshRequested = false;
        const counter = this.changeCounter;
        let answer: unknown;
        try {
          answer = this.app ? await invoke('read_contacts') : readJson(CONTACTS_KEY);
        } catch {
          this.update({ error: contactTexts.refreshFailed() });
          continue;
        }
        if (this.app && answer === null) continue;
        if (this.queued > 0) {
          // The change's own save brings the newest list; the refresh runs again once the queue is empty.
          this.refreshRequested = true;
          break;
        }
        if (counter !== this.changeCounter) {
          this.refreshRequested = true;
          continue;
        }
        this.applyList(answer);
      }
    } finally {
      this.refreshing = false;
    }
  }

  // ---- changes -------------------------------------------------------------------------------

  private async saveToFile(apply: (list: Contact[]) => Contact[]): Promise<Contact[]> {
    for (let round = 0; round < MAX_SAVE_ROUNDS; round += 1) {
      const stored = await invoke('read_contacts');
      let base: Contact[];
      if (stored === null) base = this.state.contacts;
      else if (isContactList(stored)) base = normaliseContactList(stored);
      else throw new Error('Invalid contact book');
      const next = apply(withoutSamples(base));
      const result = parseSaveResult(
        await invoke('save_contacts', { contacts: next, expectedContacts: stored === null ? [] : stored }),
      );
      if (!result) throw new Error('Invalid contact write result');
      if (result.status === 'saved') return normaliseContactList(result.contacts);
    }
    throw new Error('Contact book changed during save');
  }

  private async saveToLocalStorage(apply: (list: Contact[]) => Contact[]): Promise<Contact[]> {
    const run = async (): Promise<Contact[]> => {
      const next = apply(readLocalList());
      if (!storageSet(CONTACTS_KEY, JSON.stringify(next))) throw new Error('');
      return next;
    };
    const locks = webLocks();
    return locks ? locks.request('velmora:contacts', run) : run();
  }

  private publish(list: Contact[]): void {
    this.update({ contacts: list, error: '' });
    const stored = storageSet(CONTACTS_KEY, JSON.stringify(list));
    if (!stored) this.update({ error: contactTexts.noSpace() });
    if (!this.app) return;
    emit(CONTACTS_MESSAGE, { source: windowSource, contacts: list }).catch(() => {
      if (stored) this.update({ error: contactTexts.othersNotTold() });
    });
  }

  private change(apply: (list: Contact[]) => Contact[]): Promise<void> {
    this.changeCounter += 1;
    this.queued += 1;
    const counter = this.changeCounter;
    const run = this.chain.then(async () => {
      try {
        const saved = this.app ? await this.saveToFile(apply) : await this.saveToLocalStorage(apply);
        if (counter === this.changeCounter) this.publish(saved);
      } catch (error) {
        this.refreshRequested = true;
        const text = error instanceof DuplicateContactError ? contactTexts.duplicate() : contactTexts.saveFailed();
        this.update({ error: text });
        throw error instanceof DuplicateContactError ? new DuplicateContactError(text) : new Error(text);
      } finally {
        this.queued -= 1;
        if (this.queued === 0 && this.refreshRequested) void this.runRefresh();
      }
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  saveContact(contact: Contact): Promise<void> {
    return this.change((list) => applySaveContact(list, contact));
  }

  toggleFavorite(id: string): Promise<void> {
    return this.change((list) => applyToggleFavorite(list, id));
  }

  recordUse(recipients: readonly { email?: unknown }[]): Promise<void> {
    const now = this.now();
    const used = new Set(
      recipients.map((recipient) => (typeof recipient.email === 'string' ? addressKey(recipient.email) : '')),
    );
    // Nobody written to is in the address book: nothing to count, nothing to write.
    if (!this.state.contacts.some((contact) => used.has(addressKey(contact.email)))) return Promise.resolve();
    return this.change((list) => applyRecordUse(list, recipients, now));
  }

  /** Resolves once every queued change has been saved or has failed. */
  async settled(): Promise<void> {
    for (;;) {
      const chain = this.chain;
      await chain;
      if (chain === this.chain) return;
    }
  }
}
