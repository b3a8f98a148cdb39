import type { MailAttachment, MailMessage } from './types';

/** The built-in sample draft of the demonstration mailbox. */
export const SAMPLE_DRAFT = Object.freeze({
  id: 'draft-1',
  email: 'anna.nowak@example.com',
  subject: 'Plan spotkania w czwartek',
  body: Object.freeze(['Cześć Anno, przesyłam krótki plan czwartkowego spotkania.']),
});

const DEMO_ID = /^(?:mail-\d+|older-\d+|sent-1|draft-1|demo-space:\d{2}:\d+)$/;

export function isSynchronisedMessage(message: Pick<MailMessage, 'account'> | null | undefined): boolean {
  return typeof message?.account === 'string' && message.account.startsWith('live:');
}

export function isDemoMessageId(id: unknown): boolean {
  return typeof id === 'string' && DEMO_ID.test(id);
}

function isEmptyList(value: unknown): boolean {
  return value === undefined || value === null || (Array.isArray(value) && value.length === 0);
}

function isBeingWritten(message: MailMessage): boolean {
  return message['writing'] === true;
}

function isUntouchedSampleDraft(message: MailMessage): boolean {
  const body = message.body;
  const blank = (value: unknown): boolean =>
    value === undefined || value === null || (typeof value === 'string' && value.trim() === '');
  return (
    message.email === SAMPLE_DRAFT.email &&
    message.subject === SAMPLE_DRAFT.subject &&
    Array.isArray(body) &&
    body.length === 1 &&
    body[0] === SAMPLE_DRAFT.body[0] &&
    isEmptyList(message.attachments) &&
    !isBeingWritten(message) &&
    isEmptyList(message.recipients) &&
    isEmptyList(message.cc) &&
    blank(message['recipientQuery']) &&
    blank(message['ccQuery'])
  );
}

export function isDemoMessage(message: MailMessage | null | undefined): boolean {
  if (!message || isSynchronisedMessage(message) || !isDemoMessageId(message.id)) return false;
  if (message.id === SAMPLE_DRAFT.id) return isUntouchedSampleDraft(message);
  return message.folder !== 'drafts' && !isBeingWritten(message);
}

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

export function todayIso(now: Date = new Date()): string {
  return `${now.getFullYear()}-${twoDigits(now.getMonth() + 1)}-${twoDigits(now.getDate())}`;
}

function newId(): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const hex = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16)).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-a${hex.slice(17, 20)}-${hex.slice(20)}`;
}

export function makeLocalMessage(
  email: string,
  subject: string,
  text: string,
  attachments: MailAttachment[],
  asDraft: boolean,
  id?: string,
  now: Date = new Date(),
): MailMessage {
  return {
    id: id ?? newId(),
    sender: (asDraft ? 'Do: ' : 'Ja → ') + email,
    email,
    initials: 'KM',
    color: 'purple',
    subject: subject || '(bez tematu)',
    preview: text.slice(0, 120),
    body: [text],
    time: `${twoDigits(now.getHours())}:${twoDigits(now.getMinutes())}`,
    date: todayIso(now),
    unread: false,
    starred: false,
    folder: asDraft ? 'drafts' : 'sent',
    attachments,
    account: 'work',
  };
}

/** Local messages (not demo, not synchronised) moved to an account as drafts. */
export function toLocalDrafts(messages: MailMessage[], accountId: string): MailMessage[] {
  return messages
    .filter((message) => !isDemoMessage(message) && !isSynchronisedMessage(message))
    .map((message) => {
      const { remote: _remote, ...rest } = message;
      void _remote;
      return { ...rest, account: accountId, folder: 'drafts', unread: false, featured: false };
    });
}

export const CHANGE_KEYS = ['unread', 'starred', 'important', 'label', 'snoozedUntil', 'folder'] as const;
export type ChangeKey = (typeof CHANGE_KEYS)[number];

export type LocalEdit =
  { id: string; draft: MailMessage } | { id: string; changes: Partial<Record<ChangeKey, unknown>> };

function valueOf(message: MailMessage, key: ChangeKey): unknown {
  const value = message[key];
  return value === undefined ? null : value;
}

function isDraft(message: MailMessage | undefined): boolean {
  return message?.folder === 'drafts';
}

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  return JSON.stringify(a) === JSON.stringify(b);
}

/** The batch of changes that turns one message list into another. */
export function diffLocalMessages(
  before: MailMessage[],
  after: MailMessage[],
): { edits: LocalEdit[]; removed: string[] } {
  const previous = new Map(before.map((message) => [message.id, message]));
  const edits: LocalEdit[] = [];
  for (const message of after) {
    const old = previous.get(message.id);
    if (isDraft(message) && (!old || isDraft(old))) {
      if (!old || JSON.stringify(old) !== JSON.stringify(message)) edits.push({ id: message.id, draft: message });
      continue;
    }
    if (!old) continue;
    const changes: Partial<Record<ChangeKey, unknown>> = {};
    for (const key of CHANGE_KEYS) {
      const value = valueOf(message, key);
      if (!sameValue(valueOf(old, key), value)) changes[key] = value;
    }
    if (Object.keys(changes).length > 0) edits.push({ id: message.id, changes });
  }
  const present = new Set(after.map((message) => message.id));
  const removed = before
    .filter((message) => isDraft(message) && !message.remote && !present.has(message.id))
    .map((message) => message.id);
  return { edits, removed };
}
