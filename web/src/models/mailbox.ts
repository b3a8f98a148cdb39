import { currentLocale, t } from '../foundation/language';
import { todayIso } from './localMessages';
import type { MailAccount, MailMessage } from './types';

export type FolderKey =
  | 'unread'
  | 'important'
  | 'inbox'
  | 'starred'
  | 'snoozed'
  | 'sent'
  | 'drafts'
  | 'archive'
  | 'trash'
  | 'spam'
  | 'work'
  | 'personal'
  | 'inspiration';

const FOLDER_TEXTS: Record<FolderKey, [string, string]> = {
  unread: ['Nieprzeczytane', 'Unread'],
  important: ['Ważne', 'Important'],
  inbox: ['Odebrane', 'Inbox'],
  starred: ['Oznaczone', 'Starred'],
  snoozed: ['Odłożone', 'Snoozed'],
  sent: ['Wysłane', 'Sent'],
  drafts: ['Wersje robocze', 'Drafts'],
  archive: ['Archiwum', 'Archive'],
  trash: ['Kosz', 'Trash'],
  spam: ['Spam', 'Spam'],
  work: ['Praca', 'Work'],
  personal: ['Osobiste', 'Personal'],
  inspiration: ['Inspiracje', 'Inspiration'],
};

/** Folder and view labels in the current interface language. */
export function folderLabels(): Record<FolderKey, string> {
  const labels = {} as Record<FolderKey, string>;
  for (const [key, [polish, english]] of Object.entries(FOLDER_TEXTS)) {
    labels[key as FolderKey] = t(polish, english);
  }
  return labels;
}

export function isImportant(message: MailMessage): boolean {
  return message.important === true && message.folder !== 'trash';
}

export function setImportance(messages: MailMessage[], ids: Iterable<string>, value: boolean): MailMessage[] {
  const wanted = new Set(ids);
  return messages.map((message) => (wanted.has(message.id) ? { ...message, important: value } : message));
}

export function applyImportance(
  messages: MailMessage[],
  changes: Array<{ id: string; important: boolean }>,
): MailMessage[] {
  const byId = new Map(changes.map((change) => [change.id, change.important]));
  return messages.map((message) => {
    const important = byId.get(message.id);
    return important === undefined ? message : { ...message, important };
  });
}

export function putMessageFirst(messages: MailMessage[], message: MailMessage): MailMessage[] {
  const stored = messages.find((item) => item.id === message.id);
  const important =
    typeof message.important === 'boolean'
      ? message.important
      : typeof stored?.important === 'boolean'
        ? stored.important
        : false;
  return [{ ...message, important }, ...messages.filter((item) => item.id !== message.id)];
}

const NOT_UNREAD_FOLDERS = new Set(['trash', 'drafts', 'sent', 'spam']);

export function countsAsUnread(message: MailMessage): boolean {
  return message.unread === true && !NOT_UNREAD_FOLDERS.has(message.folder ?? '');
}

function snoozeTime(value: unknown): number {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Date.parse(value);
  return Number.NaN;
}

function isSnoozedIntoFuture(message: MailMessage, now: number): boolean {
  const until = snoozeTime(message.snoozedUntil);
  return Number.isFinite(until) && until > now;
}

const lowerPolish = (text: string): string => text.toLocaleLowerCase('pl-PL');

export interface MailboxFilters {
  unread?: boolean;
  attachments?: boolean;
  starred?: boolean;
  important?: boolean;
}

function searchText(message: MailMessage): string {
  const parts = [
    message.sender ?? '',
    message.email ?? '',
    message.subject ?? '',
    message.preview ?? '',
    ...(Array.isArray(message.body) ? message.body : []),
    ...(Array.isArray(message.attachments)
      ? message.attachments.map((a) => (typeof a.name === 'string' ? a.name : ''))
      : []),
  ];
  return lowerPolish(parts.join(' '));
}

function sortKey(message: MailMessage): string {
  return `${message.date ?? ''} ${message.time ?? ''}`;
}

export function filterMailbox(...args: Parameters<typeof selectMailbox>): MailMessage[] {
  return selectMailbox(...args)
    .map((message, index) => ({ message, index, key: sortKey(message) }))
    .sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : a.index - b.index))
    .map((entry) => entry.message);
}

/** What `filterMailbox` lists, in the order of `messages`. */
export function selectMailbox(
  messages: MailMessage[],
  view: string,
  query: string,
  filters: MailboxFilters,
  accountId: string,
  keepId?: string | null,
  now: number = Date.now(),
): MailMessage[] {
  let result = accountId !== 'all' ? messages.filter((m) => m.account === accountId) : messages.slice();
  const words = lowerPolish(query).split(/\s+/).filter(Boolean);
  if (words.length > 0) {
    result = result.filter((m) => m.folder !== 'trash');
  } else {
    const outsideTrash = (m: MailMessage): boolean => m.folder !== 'trash';
    switch (view) {
      case 'unread':
        result = result.filter(
          (m) =>
            countsAsUnread(m) ||
            (keepId != null && m.id === keepId && !['trash', 'drafts', 'sent'].includes(m.folder ?? '')),
        );
        break;
      case 'starred':
        result = result.filter((m) => m.starred === true && outsideTrash(m));
        break;
      case 'important':
        result = result.filter(isImportant);
        break;
      case 'snoozed':
        result = result.filter((m) => isSnoozedIntoFuture(m, now) && outsideTrash(m));
        break;
      case 'work':
      case 'personal':
      case 'inspiration':
        result = result.filter((m) => m.label === view && outsideTrash(m));
        break;
      default:
        result = result.filter((m) => m.folder === view && (view !== 'inbox' || !isSnoozedIntoFuture(m, now)));
    }
  }
  if (filters.unread) result = result.filter((m) => m.unread === true || (keepId != null && m.id === keepId));
  if (filters.attachments) result = result.filter((m) => Array.isArray(m.attachments) && m.attachments.length > 0);
  if (filters.starred) result = result.filter((m) => m.starred === true);
  if (filters.important) result = result.filter(isImportant);
  if (words.length > 0) {
    result = result.filter((m) => {
      const text = searchText(m);
      return words.every((word) => text.includes(word));
    });
  }
  return result;
}

export function sortByAccountAddress(
  messages: MailMessage[],
  accounts: Array<Pick<MailAccount, 'id' | 'email'>>,
  order: string,
): MailMessage[] {
  if (order !== 'address-asc' && order !== 'address-desc') return messages;
  const addresses = new Map(accounts.map((account) => [account.id, account.email.trim().toLowerCase()]));
  const collator = new Intl.Collator('pl', { numeric: true, sensitivity: 'base' });
  const direction = order === 'address-desc' ? -1 : 1;
  return messages
    .map((message, index) => ({ message, index, address: addresses.get(message.account ?? '') }))
    .sort((a, b) => {
      if (a.address === undefined || b.address === undefined) {
        if (a.address === b.address) return a.index - b.index;
        return a.address === undefined ? 1 : -1;
      }
      return collator.compare(a.address, b.address) * direction || a.index - b.index;
    })
    .map((entry) => entry.message);
}

export function dateGroupLabel(date: string, now: Date = new Date()): string {
  if (date === todayIso(now)) return t('Dzisiaj', 'Today');
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
  if (date === todayIso(yesterday)) return t('Wczoraj', 'Yesterday');
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!match) return date;
  const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), 12);
  if (Number.isNaN(day.getTime())) return date;
  return new Intl.DateTimeFormat(currentLocale(), { day: 'numeric', month: 'long' }).format(day);
}
