import { currentLocale, t } from '../foundation/language';
import { visibleOr } from '../foundation/outsideText';
import {
  countsAsUnread,
  filterMailbox,
  isImportant,
  selectMailbox,
  sortByAccountAddress,
  type MailboxFilters,
} from '../models/mailbox';
import { previewText } from '../models/rows';
import type { MailAccount, MailMessage } from '../models/types';
import { DEFAULT_FETCH_LIMIT, MAX_FETCH_LIMIT } from '../engine/fetchLimit';
import type { FolderCount } from '../engine/records';

/** Folders that live on the mail servers; switching to one synchronises it. */
export const SERVER_FOLDERS = ['inbox', 'sent', 'archive', 'trash', 'spam'] as const;
/** The sidebar's folder items, in order. */
export const MAIL_FOLDER_ITEMS = ['unread', 'inbox', 'sent', 'drafts', 'archive', 'trash', 'spam'] as const;
export const ORGANISATION_VIEWS = ['important', 'starred', 'snoozed'] as const;
export const LABEL_VIEWS = ['work', 'personal', 'inspiration'] as const;
const ORGANISATION = new Set<string>([...ORGANISATION_VIEWS, ...LABEL_VIEWS]);
const ALL_VIEWS = new Set<string>([...MAIL_FOLDER_ITEMS, ...ORGANISATION]);

export const ROW_HEIGHT = 88;
export const ROW_OVERSCAN = 350;
/** The first request and each "Load older messages" ask for one default batch more, up to the most. */
export const FETCH_STEP = DEFAULT_FETCH_LIMIT;
export const FETCH_LIMIT_MAX = MAX_FETCH_LIMIT;

export type MailboxOrder = 'date' | 'address-asc' | 'address-desc';

export function isServerFolder(view: string): boolean {
  return (SERVER_FOLDERS as readonly string[]).includes(view);
}

export function isOrganisationView(view: string): boolean {
  return ORGANISATION.has(view);
}

export function isKnownView(view: unknown): view is string {
  return typeof view === 'string' && ALL_VIEWS.has(view);
}

export function hasActiveFilters(filters: MailboxFilters): boolean {
  return Boolean(filters.unread || filters.attachments || filters.starred || filters.important);
}

export function activeFilterCount(filters: MailboxFilters): number {
  return [filters.unread, filters.attachments, filters.starred, filters.important].filter(Boolean).length;
}

export interface ListCriteria {
  view: string;
  query: string;
  filters: MailboxFilters;
  scope: string;
  keepId: string | null;
  oldestFirst: boolean;
  order: MailboxOrder;
  /** Account addresses for the mailbox order, in account order. */
  accounts: Array<Pick<MailAccount, 'id' | 'email'>>;
  now: number;
}

/** Spam stays out of the organisation views unless the user searches. */
function leavesOutSpam(view: string, query: string): boolean {
  return isOrganisationView(view) && query.trim() === '';
}

/**
 * The list as shown: the filtered messages newest first (spam left out of the
 * organisation views unless searching), reversed for oldest first, then
 * grouped by account address when that order is chosen.
 */
export function visibleMessages(messages: MailMessage[], criteria: ListCriteria): MailMessage[] {
  let result = filterMailbox(
    messages,
    criteria.view,
    criteria.query,
    criteria.filters,
    criteria.scope,
    criteria.keepId,
    criteria.now,
  );
  if (leavesOutSpam(criteria.view, criteria.query)) {
    result = result.filter((message) => message.folder !== 'spam');
  }
  if (criteria.oldestFirst) result.reverse();
  return sortByAccountAddress(result, criteria.accounts, criteria.order);
}

/**
 * How many unread messages the view lists without search and filters (spam
 * left out of the organisation views as there); no order is needed to count.
 */
export function unreadInView(
  messages: MailMessage[],
  view: string,
  scope: string,
  keepId: string | null,
  now: number,
): number {
  const noSpam = leavesOutSpam(view, '');
  let count = 0;
  for (const message of selectMailbox(messages, view, '', {}, scope, keepId, now)) {
    if (message.unread === true && !(noSpam && message.folder === 'spam')) count += 1;
  }
  return count;
}

function snoozedUntil(message: MailMessage): number {
  const value = message.snoozedUntil;
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Date.parse(value);
  return Number.NaN;
}

export type SidebarCounts = Record<
  | 'unread'
  | 'inbox'
  | 'sent'
  | 'drafts'
  | 'archive'
  | 'trash'
  | 'spam'
  | 'important'
  | 'starred'
  | 'snoozed'
  | 'work'
  | 'personal'
  | 'inspiration',
  number
>;

/**
 * Counts of the sidebar items within the account scope, in one pass (the
 * list may hold tens of thousands of messages). Each organisation view counts
 * what its list shows without search and filters.
 */
export function sidebarCounts(messages: MailMessage[], scope: string, now: number): SidebarCounts {
  const counts: SidebarCounts = {
    unread: 0,
    inbox: 0,
    sent: 0,
    drafts: 0,
    archive: 0,
    trash: 0,
    spam: 0,
    important: 0,
    starred: 0,
    snoozed: 0,
    work: 0,
    personal: 0,
    inspiration: 0,
  };
  for (const message of messages) {
    if (scope !== 'all' && message.account !== scope) continue;
    const folder = message.folder ?? '';
    const snoozed = snoozedUntil(message) > now;
    const trash = folder === 'trash';
    const spam = folder === 'spam';
    if (countsAsUnread(message)) {
      counts.unread += 1;
      if (folder === 'inbox' && !snoozed) counts.inbox += 1;
    }
    if (folder === 'sent' || folder === 'drafts' || folder === 'archive' || trash || spam) counts[folder] += 1;
    if (spam) continue;
    if (isImportant(message)) counts.important += 1;
    if (trash) continue;
    if (message.starred === true) counts.starred += 1;
    if (snoozed) counts.snoozed += 1;
    const label = message.label;
    if (label === 'work' || label === 'personal' || label === 'inspiration') counts[label] += 1;
  }
  return counts;
}

/** Whether "Load older messages" is offered for the view and the accounts in scope. */
export function canLoadOlder(
  view: string,
  limit: number,
  folderCounts: Record<string, FolderCount[]>,
  accountIds: string[],
): boolean {
  if (!isServerFolder(view) || limit >= FETCH_LIMIT_MAX) return false;
  return accountIds.some((id) =>
    (folderCounts[id] ?? []).some((count) => count.folder === view && count.total > count.loaded),
  );
}

/** Rows overlapping the viewport widened by the overscan above and below: [start, end). */
export function windowRange(
  count: number,
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number = ROW_HEIGHT,
  overscan: number = ROW_OVERSCAN,
): { start: number; end: number } {
  const low = scrollTop - overscan;
  const high = scrollTop + Math.max(0, viewportHeight) + overscan;
  const start = Math.min(count, Math.max(0, Math.floor(low / rowHeight)));
  const end = Math.min(count, Math.max(start, Math.ceil(high / rowHeight)));
  return { start, end };
}

/**
 * The scroll position that brings a row into view: a row above the viewport
 * is aligned to the top, one below to the bottom; undefined when it is visible.
 */
export function scrollToReveal(
  rowTop: number,
  rowHeight: number,
  scrollTop: number,
  viewportHeight: number,
): number | undefined {
  if (rowTop < scrollTop) return rowTop;
  if (rowTop + rowHeight > scrollTop + viewportHeight) return Math.max(0, rowTop + rowHeight - viewportHeight);
  return undefined;
}

/**
 * The selection after the list changed. When the view, search, filters,
 * scope or order changed, the selection stays if visible, else the newest
 * message is taken; on other changes a vanished selection moves to the first
 * visible message outside Drafts (the first of all in the "important" view).
 */
export function upkeepSelection(
  visible: MailMessage[],
  selectedId: string | null,
  options: { criteriaChanged: boolean; view: string; newestId: string | null },
): string | null {
  if (selectedId !== null && visible.some((message) => message.id === selectedId)) return selectedId;
  if (options.criteriaChanged) return options.newestId;
  if (options.view === 'important') return visible[0]?.id ?? null;
  return visible.find((message) => message.folder !== 'drafts')?.id ?? null;
}

// ---- dates ---------------------------------------------------------------

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/;

function localMoment(
  year: number,
  month: number,
  day: number,
  hours: number,
  minutes: number,
  seconds: number,
): Date | null {
  const moment = new Date(year, month - 1, day, hours, minutes, seconds);
  if (
    Number.isNaN(moment.getTime()) ||
    moment.getFullYear() !== year ||
    moment.getMonth() !== month - 1 ||
    moment.getDate() !== day ||
    moment.getHours() !== hours ||
    moment.getMinutes() !== minutes
  ) {
    return null;
  }
  return moment;
}

function parsedSentAt(message: MailMessage): Date | null {
  const value = message['sentAt'];
  if (typeof value !== 'string' || value.trim() === '') return null;
  const time = Date.parse(value);
  return Number.isFinite(time) ? new Date(time) : null;
}

/** The moment of a row: its local date and time, else `sentAt`; null when none is usable. */
export function rowMoment(message: MailMessage): Date | null {
  const date = typeof message.date === 'string' ? DATE.exec(message.date) : null;
  if (!date) return parsedSentAt(message);
  const [year, month, day] = [Number(date[1]), Number(date[2]), Number(date[3])];
  const timeText = typeof message.time === 'string' ? message.time.trim() : '';
  if (timeText === '') {
    if (!localMoment(year, month, day, 12, 0, 0)) return null;
    return parsedSentAt(message) ?? localMoment(year, month, day, 12, 0, 0);
  }
  const time = TIME.exec(timeText);
  if (!time) return null;
  const [hours, minutes, seconds] = [Number(time[1]), Number(time[2]), Number(time[3] ?? 0)];
  if (hours > 23 || minutes > 59 || seconds > 59) return null;
  return localMoment(year, month, day, hours, minutes, seconds);
}

/** The row's date label: the time today, else day and short month (with the year when it differs). */
export function rowDateLabel(message: MailMessage, now: Date = new Date()): string {
  const moment = rowMoment(message);
  if (!moment) return '—';
  const locale = currentLocale();
  if (
    moment.getFullYear() === now.getFullYear() &&
    moment.getMonth() === now.getMonth() &&
    moment.getDate() === now.getDate()
  ) {
    return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(moment);
  }
  const options: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
  if (moment.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return new Intl.DateTimeFormat(locale, options).format(moment);
}

/** The stored date and time joined by a space (the row's time title). */
export function rowDateTitle(message: MailMessage): string {
  return [message.date, message.time].filter((part) => typeof part === 'string' && part !== '').join(' ');
}

// ---- texts of a row -------------------------------------------------------

function fallbacks(message: MailMessage): Record<string, unknown> {
  const value = message['uiFallbacks'];
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** The sender's name; a name that shows nothing gives way to the address, as an empty one does in the back end. */
export function rowSender(message: MailMessage): string {
  const unknown = t('Nieznany nadawca', 'Unknown sender');
  return fallbacks(message)['sender'] === true ? unknown : visibleOr(message.sender, visibleOr(message.email, unknown));
}

export function rowSubject(message: MailMessage): string {
  const none = t('(bez tematu)', '(no subject)');
  return fallbacks(message)['subject'] === true ? none : visibleOr(message.subject, none);
}

/** The excerpt of a row; a body the back end marked as a placeholder shows the reader's fallback text. */
export function rowExcerpt(message: MailMessage): string {
  const marker = fallbacks(message)['text'];
  if (marker === 'empty') return t('Wiadomość nie zawiera treści tekstowej.', 'This message has no text content.');
  if (marker === 'html-unavailable') {
    return t(
      'Nie udało się przygotować tekstowego podglądu HTML. Otwórz oryginał wiadomości.',
      'Could not prepare a text preview of the HTML. Open the original message.',
    );
  }
  return previewText(message);
}

/** The accessible label of a row's main button. */
export function rowLabel(message: MailMessage, accountAddress: string | null): string {
  const unread = message.unread === true ? t('Nieprzeczytana. ', 'Unread. ') : '';
  const account = accountAddress ? `. ${accountAddress}` : '';
  return `${unread}${rowSender(message)}: ${rowSubject(message)}${account}`;
}

/** The locale's number form of a count (the sidebar and headings). */
export function formatCount(value: number): string {
  return new Intl.NumberFormat(currentLocale()).format(value);
}
