import { t } from '../foundation/language';
import type { MailAccount, MailMessage } from '../models/types';

export const MAX_NOTES = 200;
export const MAX_NOTE_KEY_CHARS = 1024;
export const MAX_NOTE_CHARS = 4000;
export const MAX_COUNTERPARTS = 100;
export const CORRESPONDENCE_PAGE = 80;
/** The longest passage the quote button takes. */
export const MAX_QUOTE_CHARS = 4000;

export type Notes = Readonly<Record<string, string>>;

/** What the mailbox lends the reader's tools. */
export interface NotesLink {
  notes: Notes;
  /** The view state that holds the notes: still loading, unreadable, or ready. */
  status: 'loading' | 'failed' | 'ready';
  storageAvailable: boolean;
  /** Saves one note (an empty text removes it); false when refused or not saved. */
  save(key: string, text: string): Promise<boolean>;
  /** A text typed in a panel that went away unsaved: saved when the program quits. */
  keepUnsaved(key: string, text: string | null): void;
  messages: MailMessage[];
  accounts: MailAccount[];
  /** Opens a message of the correspondence in the reader. */
  open(message: MailMessage): void;
}

export const noteTexts = {
  saveFailed: (): string =>
    t(
      'Nie udało się zapisać notatki. Jej treść pozostaje w tym oknie.',
      'Could not save the note. Your text remains in this window.',
    ),
  noStorage: (): string =>
    t(
      'Zapis lokalny niedostępny. Treść pozostaje w tym oknie.',
      'Local storage is unavailable. Your text remains in this window.',
    ),
  exitFailed: (): string =>
    t('Nie udało się zapisać notatki. Velmora pozostaje otwarta.', 'Could not save the note. Velmora will stay open.'),
};

const chars = (text: string): number => [...text].length;

/** The note key of a message: the JSON text of [account, id]. */
export function noteKey(message: Pick<MailMessage, 'account' | 'id'>): string {
  return JSON.stringify([message.account ?? '', message.id]);
}

/** The stored notes: the first 200 entries, each with a key of at most 1024 and a text of at most 4000 characters. */
export function readNotes(value: unknown): Record<string, string> {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return {};
  const notes: Record<string, string> = {};
  for (const [key, text] of Object.entries(value as Record<string, unknown>).slice(0, MAX_NOTES)) {
    if (chars(key) <= MAX_NOTE_KEY_CHARS && typeof text === 'string' && chars(text) <= MAX_NOTE_CHARS)
      notes[key] = text;
  }
  return notes;
}

/** The notes with one note changed; undefined when a limit refuses it. An empty text removes the note. */
export function withNote(notes: Notes, key: string, text: string): Record<string, string> | undefined {
  if (chars(text) > MAX_NOTE_CHARS || chars(key) > MAX_NOTE_KEY_CHARS) return undefined;
  const next: Record<string, string> = { ...notes };
  if (text === '') {
    delete next[key];
    return next;
  }
  if (!(key in notes) && Object.keys(notes).length >= MAX_NOTES) return undefined;
  next[key] = text;
  return next;
}

/** A trimmed, lower-case address when it has the form of one: no white space, one "@", a dot after it. */
export function addressForm(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const address = value.trim().toLowerCase();
  const at = address.indexOf('@');
  if (address === '' || /\s/.test(address) || at <= 0 || address.indexOf('@', at + 1) >= 0) return null;
  return address.indexOf('.', at) > at + 1 ? address : null;
}

const addressesOf = (list: unknown): unknown[] =>
  Array.isArray(list)
    ? list.map((item) => (item && typeof item === 'object' ? (item as { email?: unknown }).email : null))
    : [];

export function ownAddresses(accounts: readonly MailAccount[]): Set<string> {
  return new Set(accounts.map((account) => addressForm(account.email)).filter((item): item is string => item !== null));
}

/** The people the message was exchanged with, the user's own accounts left out; at most 100. */
export function counterpartAddresses(message: MailMessage, own: ReadonlySet<string>): string[] {
  const candidates =
    message.folder === 'sent'
      ? [...addressesOf(message.recipients), message.email]
      : [
          message.email,
          ...addressesOf(message['replyTo']),
          ...addressesOf(message.recipients),
          ...addressesOf(message.cc),
        ];
  const found: string[] = [];
  for (const candidate of candidates) {
    const address = addressForm(candidate);
    if (address === null || own.has(address) || found.includes(address)) continue;
    found.push(address);
    if (found.length === MAX_COUNTERPARTS) break;
  }
  return found;
}

function sentAtTime(message: MailMessage): number {
  const value = message['sentAt'];
  const time = typeof value === 'string' ? Date.parse(value) : Number.NaN;
  return Number.isFinite(time) ? time : 0;
}

const EXCLUDED_FOLDERS = new Set(['drafts', 'spam', 'trash']);

/** The messages exchanged with an address outside drafts, spam and Trash, newest first. */
export function correspondenceWith(messages: readonly MailMessage[], address: string): MailMessage[] {
  const wanted = addressForm(address);
  if (wanted === null) return [];
  const matches = (value: unknown): boolean => addressForm(value) === wanted;
  return messages
    .filter(
      (message) =>
        !EXCLUDED_FOLDERS.has(message.folder ?? '') &&
        (matches(message.email) ||
          addressesOf(message.recipients).some(matches) ||
          addressesOf(message.cc).some(matches)),
    )
    .map((message, index) => ({ message, index, time: sentAtTime(message) }))
    .sort((a, b) => b.time - a.time || a.index - b.index)
    .map((entry) => entry.message);
}

/** A message the user sent: in Sent, carrying an outgoing Message-ID, or from one of the user's own addresses. */
export function isOwnMessage(message: MailMessage, own: ReadonlySet<string>): boolean {
  if (message.folder === 'sent' || typeof message['outgoingMessageId'] === 'string') return true;
  const sender = addressForm(message.email);
  return sender !== null && own.has(sender);
}

/** How many entries the list shows after "Show next": 80 more, at most all. */
export function nextPage(shown: number, total: number): number {
  return Math.min(total, shown + CORRESPONDENCE_PAGE);
}
