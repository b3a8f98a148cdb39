// The new-mail popup's record as the shell sends it, checked and cleaned: the
// page trusts nothing it receives, and a record that breaks a required rule is
// ignored as a whole.
import { visibleText } from '../foundation/outsideText';
import { isAvatarDataUrl } from '../models/avatar-model';

export type PopupEdge = 'top' | 'bottom' | 'left' | 'right';

export interface PopupEntry {
  id: string;
  sender: string;
  email: string;
  subject: string;
  time: string;
  contact: boolean;
  avatar?: string;
}

export interface MailPopupRecord {
  count: number;
  generation: number;
  preview: boolean;
  edge: PopupEdge;
  durationMs: number;
  message?: PopupEntry;
  messages?: PopupEntry[];
}

const EDGES: readonly string[] = ['top', 'bottom', 'left', 'right'];
const TIME = /^(?:[01]\d|2[0-3]):[0-5]\d$/;
const MAX_READ = 64;
const MAX_SENDERS = 3;

/**
 * NFC, controls and characters that draw nothing as spaces, white space collapsed and trimmed, cut to
 * `limit` characters: the interface's one rule for what of an outside text shows.
 */
export function cleanPopupText(text: string, limit: number): string {
  const cleaned = visibleText(text.normalize('NFC'), ' ');
  return Array.from(cleaned).slice(0, limit).join('');
}

const isWhole = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value);
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function readPopupEntry(value: unknown): PopupEntry | null {
  if (!isObject(value)) return null;
  const { id, sender, email, subject, time, avatar, contact } = value;
  // An empty id is a clean text too: the settings' preview sends its samples without one.
  if (typeof id !== 'string' || Array.from(id).length > 256 || cleanPopupText(id, 256) !== id) return null;
  if (typeof sender !== 'string' || typeof email !== 'string' || typeof subject !== 'string') return null;
  if (typeof time !== 'string' || !TIME.test(time)) return null;
  const cleanEmail = cleanPopupText(email, 254);
  const entry: PopupEntry = {
    id,
    sender: cleanPopupText(sender, 120) || cleanPopupText(cleanEmail, 120),
    email: cleanEmail,
    subject: cleanPopupText(subject, 240),
    time,
    contact: contact === true,
  };
  if (isAvatarDataUrl(avatar)) entry.avatar = avatar;
  return entry;
}

/** Contacts first, one entry per sender (by address, else by name), at most three. */
export function distinctSenders(entries: readonly PopupEntry[]): PopupEntry[] {
  const ordered = [...entries.filter((e) => e.contact), ...entries.filter((e) => !e.contact)];
  const seen = new Set<string>();
  const out: PopupEntry[] = [];
  for (const entry of ordered) {
    const key = (entry.email.trim() || entry.sender.trim()).normalize('NFC').toLocaleLowerCase('pl-PL');
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(entry);
    if (out.length === MAX_SENDERS) break;
  }
  return out;
}

export function readMailPopupRecord(value: unknown): MailPopupRecord | null {
  if (!isObject(value)) return null;
  const { count, generation, preview, edge, durationMs } = value;
  if (!isWhole(count) || count <= 0) return null;
  if (!isWhole(generation) || generation < 0) return null;
  if (typeof preview !== 'boolean') return null;
  if (typeof edge !== 'string' || !EDGES.includes(edge)) return null;
  if (typeof durationMs !== 'number' || !Number.isFinite(durationMs)) return null;
  const record: MailPopupRecord = {
    count,
    generation,
    preview,
    edge: edge as PopupEdge,
    durationMs: Math.min(30_000, Math.max(1_000, durationMs)),
  };
  const message = readPopupEntry(value['message']);
  if (message) record.message = message;
  const list = value['messages'];
  if (Array.isArray(list)) {
    const valid = list
      .slice(0, MAX_READ)
      .map(readPopupEntry)
      .filter((entry): entry is PopupEntry => entry !== null);
    const messages = distinctSenders(valid).slice(0, count);
    if (messages.length > 0) record.messages = messages;
  }
  return record;
}

/** The senders the popup lists. */
export function shownEntries(record: MailPopupRecord): PopupEntry[] {
  const source = record.messages ?? (record.message ? [record.message] : []);
  return distinctSenders(source).slice(0, record.count);
}

/** 2 to 4, but not 12 to 14: the Polish "few" form. */
export const isPolishFew = (n: number): boolean => n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14);
