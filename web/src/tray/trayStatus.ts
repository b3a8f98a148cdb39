// The quick menu's status record as the page accepts it, and the texts of its
// status line.
import { t, type Locale } from '../foundation/language';

export interface TrayStatus {
  generation: number;
  unreadCount: number | null;
  accountCount: number | null;
  checking: boolean;
  lastCheckedAt: number | null;
  hasSyncError: boolean;
  sound: boolean;
  notifications: boolean;
  version: string;
}

const VERSION = /^\d+\.\d+\.\d+(?:[-+][A-Za-z0-9.-]+)?$/;

export const isWholeNumber = (value: unknown): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value);

const count = (value: unknown): number | null => (isWholeNumber(value) && value >= 0 ? value : null);

const time = (value: unknown): number | null => {
  const ms = count(value);
  return ms !== null && !Number.isNaN(new Date(ms).getTime()) ? ms : null;
};

/** The record, or null when a required field breaks its rule. */
export function validateTrayStatus(value: unknown): TrayStatus | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (!isWholeNumber(v['generation']) || v['generation'] <= 0) return null;
  for (const key of ['checking', 'hasSyncError', 'sound', 'notifications'])
    if (typeof v[key] !== 'boolean') return null;
  const version = v['version'];
  if (typeof version !== 'string' || version.length > 48 || !VERSION.test(version)) return null;
  return {
    generation: v['generation'],
    unreadCount: count(v['unreadCount']),
    accountCount: count(v['accountCount']),
    checking: v['checking'] as boolean,
    lastCheckedAt: time(v['lastCheckedAt']),
    hasSyncError: v['hasSyncError'] as boolean,
    sound: v['sound'] as boolean,
    notifications: v['notifications'] as boolean,
    version,
  };
}

/** "1 account", "22 konta", "12 kont". */
export function accountsText(n: number): string {
  if (n === 1) return t('1 konto', '1 account');
  const tens = n % 100;
  const few = n % 10 >= 2 && n % 10 <= 4 && (tens < 12 || tens > 14);
  return t(`${n} ${few ? 'konta' : 'kont'}`, `${n} accounts`);
}

const sameDay = (a: Date, b: Date): boolean =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** The one line above the actions. */
export function statusLineText(record: TrayStatus | null, error: string | null, now: Date, locale: Locale): string {
  if (error) return error;
  if (!record) return t('Odczytywanie stanu poczty…', 'Reading mail status…');
  if (record.checking) return t('Sprawdzanie poczty…', 'Checking mail…');
  if (record.hasSyncError) return t('Sprawdzenie poczty nie powiodło się', 'Mail check failed');
  if (record.accountCount === 0) return t('Dodaj konto w ustawieniach', 'Add an account in settings');
  const prefix = record.accountCount === null ? '' : `${accountsText(record.accountCount)} · `;
  if (record.lastCheckedAt === null) return prefix + t('gotowa do sprawdzenia', 'ready to check');
  const checked = new Date(record.lastCheckedAt);
  const day = sameDay(checked, now)
    ? ''
    : `${checked.toLocaleDateString(locale, { day: '2-digit', month: '2-digit' })}, `;
  const clock = checked.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  return `${prefix}${t('sprawdzono ', 'checked ')}${day}${clock}`;
}
