import { currentLocale, getUiLanguage, t } from '../foundation/language';
import { toneOf } from '../models/avatar-model';
import { countsAsUnread } from '../models/mailbox';
import type { MailAccount, MailMessage } from '../models/types';

export const ACCOUNT_SORTS = ['most-used', 'recent', 'unread', 'address-asc', 'address-desc'] as const;
export type AccountSort = (typeof ACCOUNT_SORTS)[number];

export interface AccountUsage {
  visits: number;
  lastUsed: number;
}

export interface AccountPreferences {
  sort: AccountSort;
  /** Keyed by account id; a map without prototype, so any id is an ordinary key. */
  usage: Record<string, AccountUsage>;
}

export const USAGE_LIMIT = 1024;
const COUNT_CAP = Number.MAX_SAFE_INTEGER;

function wholeCount(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return 0;
  return Math.min(COUNT_CAP, Math.floor(value));
}

function emptyUsage(): Record<string, AccountUsage> {
  return Object.create(null) as Record<string, AccountUsage>;
}

function isUsageKey(key: string): boolean {
  return key.trim() !== '' && key !== 'all';
}

/** Keeps the 1024 most recently used entries; `first` (a visit being recorded) always stays, in front. */
function trimUsage(entries: Array<[string, AccountUsage]>, first?: string): Record<string, AccountUsage> {
  let kept = entries;
  if (entries.length > USAGE_LIMIT) {
    kept = [...entries].sort(([keyA, a], [keyB, b]) => {
      if (first !== undefined && (keyA === first) !== (keyB === first)) return keyA === first ? -1 : 1;
      return b.lastUsed - a.lastUsed || b.visits - a.visits || (keyA < keyB ? -1 : keyA > keyB ? 1 : 0);
    });
    kept = kept.slice(0, USAGE_LIMIT);
  }
  const usage = emptyUsage();
  for (const [key, entry] of kept) usage[key] = entry;
  return usage;
}

/** Reads stored account preferences; anything unusable falls back to the defaults. */
export function normaliseAccountPreferences(value: unknown): AccountPreferences {
  if (value === null || typeof value !== 'object' || Array.isArray(value))
    return { sort: 'most-used', usage: emptyUsage() };
  const record = value as Record<string, unknown>;
  const sort = (ACCOUNT_SORTS as readonly unknown[]).includes(record['sort'])
    ? (record['sort'] as AccountSort)
    : 'most-used';
  const stored = record['usage'];
  const entries: Array<[string, AccountUsage]> = [];
  if (stored !== null && typeof stored === 'object' && !Array.isArray(stored)) {
    for (const key of Object.keys(stored)) {
      if (!isUsageKey(key) || !Object.prototype.hasOwnProperty.call(stored, key)) continue;
      const entry = (stored as Record<string, unknown>)[key];
      const fields = entry !== null && typeof entry === 'object' ? (entry as Record<string, unknown>) : {};
      entries.push([key, { visits: wholeCount(fields['visits']), lastUsed: wholeCount(fields['lastUsed']) }]);
    }
  }
  return { sort, usage: trimUsage(entries) };
}

/** One more visit of an account, now. */
export function recordVisit(
  preferences: AccountPreferences,
  accountId: string,
  now: number = Date.now(),
): AccountPreferences {
  if (!isUsageKey(accountId)) return preferences;
  const previous = preferences.usage[accountId];
  const entry: AccountUsage = {
    visits: Math.min(COUNT_CAP, (previous?.visits ?? 0) + 1),
    lastUsed: wholeCount(now),
  };
  const entries: Array<[string, AccountUsage]> = [[accountId, entry]];
  for (const key of Object.keys(preferences.usage)) {
    if (key !== accountId) entries.push([key, preferences.usage[key] as AccountUsage]);
  }
  return { sort: preferences.sort, usage: trimUsage(entries, accountId) };
}

/** The form kept in the view state (a plain object, so it survives JSON). */
export function storedAccountPreferences(preferences: AccountPreferences): {
  sort: AccountSort;
  usage: Record<string, AccountUsage>;
} {
  const usage: Record<string, AccountUsage> = {};
  for (const key of Object.keys(preferences.usage)) {
    Object.defineProperty(usage, key, {
      value: preferences.usage[key],
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  return { sort: preferences.sort, usage };
}

function addressCollator(): Intl.Collator {
  return new Intl.Collator(currentLocale(), { sensitivity: 'base', numeric: true });
}

const plain = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

/** Unread counts per account (messages counted unread). */
export function unreadByAccount(messages: MailMessage[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const message of messages) {
    if (typeof message.account !== 'string' || !countsAsUnread(message)) continue;
    counts.set(message.account, (counts.get(message.account) ?? 0) + 1);
  }
  return counts;
}

/** The accounts in the chosen order of the "Your accounts" panel. */
export function orderAccounts<A extends Pick<MailAccount, 'id' | 'email'>>(
  accounts: A[],
  preferences: AccountPreferences,
  unread: Map<string, number> = new Map(),
): A[] {
  const collator = addressCollator();
  const byAddress = (a: A, b: A): number => collator.compare(a.email.trim(), b.email.trim()) || plain(a.id, b.id);
  const usage = (account: A): AccountUsage => preferences.usage[account.id] ?? { visits: 0, lastUsed: 0 };
  const compare: Record<AccountSort, (a: A, b: A) => number> = {
    'address-asc': byAddress,
    'address-desc': (a, b) => collator.compare(b.email.trim(), a.email.trim()) || plain(a.id, b.id),
    unread: (a, b) => (unread.get(b.id) ?? 0) - (unread.get(a.id) ?? 0) || byAddress(a, b),
    'most-used': (a, b) =>
      usage(b).visits - usage(a).visits || usage(b).lastUsed - usage(a).lastUsed || byAddress(a, b),
    recent: (a, b) => usage(b).lastUsed - usage(a).lastUsed || byAddress(a, b),
  };
  return [...accounts].sort(compare[preferences.sort]);
}

function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

/** The colour that marks an account in rows, chips and the reader. */
export function identityColour(accountId: string): string {
  const hash = fnv1a(accountId);
  const hue = hash % 360;
  const saturation = 55 + ((hash >>> 10) % 12);
  const lightness = 44 + ((hash >>> 20) % 7);
  return `hsl(${hue} ${saturation}% ${lightness}%)`;
}

export interface AccountIdentity {
  id: string;
  email: string;
  color: string;
}

/** One identity per account, in the given order, without repeated ids. */
export function accountIdentities(accounts: Array<Pick<MailAccount, 'id' | 'email'>>): AccountIdentity[] {
  const seen = new Set<string>();
  const identities: AccountIdentity[] = [];
  for (const account of accounts) {
    if (seen.has(account.id)) continue;
    seen.add(account.id);
    identities.push({ id: account.id, email: account.email.trim(), color: identityColour(account.id) });
  }
  return identities;
}

/** The name shown for an account: its address before the at sign, else its provider. */
export function accountName(account: Pick<MailAccount, 'email' | 'provider'>): string {
  const email = account.email.trim();
  const at = email.indexOf('@');
  const local = at >= 0 ? email.slice(0, at) : email;
  return local || (typeof account.provider === 'string' ? account.provider : '');
}

export function accountTone(account: Pick<MailAccount, 'id'>): 0 | 1 | 2 {
  return toneOf(account.id);
}

/** The account the scope names, or the only account when there is exactly one. */
export function scopedAccount<A extends Pick<MailAccount, 'id'>>(accounts: A[], scope: string): A | undefined {
  const named = scope !== 'all' ? accounts.find((account) => account.id === scope) : undefined;
  if (named) return named;
  return accounts.length === 1 ? accounts[0] : undefined;
}

export function scopeName(accounts: Array<Pick<MailAccount, 'id' | 'email'>>, scope: string): string {
  if (accounts.length === 0) return t('Twoja poczta', 'Your mail');
  if (scope === 'all') return t('Wszystkie konta', 'All accounts');
  const account = scopedAccount(accounts, scope);
  return account ? account.email.trim() : t('Wybrane konto', 'Selected account');
}

/** "{n} connected mailboxes" with the plural forms of the interface language. */
export function connectedCountText(count: number): string {
  if (getUiLanguage().language === 'en') return `${count} connected ${count === 1 ? 'mailbox' : 'mailboxes'}`;
  const form = new Intl.PluralRules('pl-PL').select(count);
  if (form === 'one') return `${count} połączona skrzynka`;
  if (form === 'few') return `${count} połączone skrzynki`;
  return `${count} połączonych skrzynek`;
}

/** Accounts whose name or address contains the query (lower-cased). */
export function matchAccounts<A extends Pick<MailAccount, 'email' | 'provider'>>(accounts: A[], query: string): A[] {
  const needle = query.trim().toLowerCase();
  if (needle === '') return accounts;
  return accounts.filter(
    (account) => accountName(account).toLowerCase().includes(needle) || account.email.toLowerCase().includes(needle),
  );
}

/** The account ids a synchronisation of the scope covers; none means all accounts. */
export function syncTarget(accounts: Array<Pick<MailAccount, 'id'>>, scope: string): string | null {
  return scope !== 'all' && scope.startsWith('live:') && accounts.some((account) => account.id === scope)
    ? scope
    : null;
}
