/** An address of a message ({name, email}). */
export interface MailAddress {
  name?: string;
  email?: string;
  [key: string]: unknown;
}

export interface MailAttachment {
  name?: string;
  type?: string;
  size?: number;
  data?: string;
  [key: string]: unknown;
}

/**
 * A message record as the views use it. Keys that a view does not know are
 * carried unchanged.
 */
export interface MailMessage {
  id: string;
  account?: string;
  folder?: string;
  sender?: string;
  email?: string;
  subject?: string;
  preview?: string;
  body?: string[];
  date?: string;
  time?: string;
  unread?: boolean;
  starred?: boolean;
  important?: boolean;
  featured?: boolean;
  label?: string | null;
  snoozedUntil?: string | number | null;
  attachments?: MailAttachment[];
  recipients?: MailAddress[];
  cc?: MailAddress[];
  remote?: Record<string, unknown> | null;
  trashOrigin?: unknown;
  pendingMove?: unknown;
  [key: string]: unknown;
}

export interface MailAccount {
  id: string;
  email: string;
  provider?: string;
  [key: string]: unknown;
}

function optionalType(record: Record<string, unknown>, key: string, check: (value: unknown) => boolean): boolean {
  return !(key in record) || record[key] === undefined || check(record[key]);
}

const isText = (value: unknown): boolean => typeof value === 'string';
const isTextOrNull = (value: unknown): boolean => value === null || typeof value === 'string';
const isFlag = (value: unknown): boolean => typeof value === 'boolean';
const isList = (value: unknown): boolean => Array.isArray(value);
const isObjectOrNull = (value: unknown): boolean =>
  value === null || (typeof value === 'object' && !Array.isArray(value));

/**
 * Checks a message record field by field; a record that fails any check is
 * ignored as a whole by the caller.
 */
export function isMailMessage(value: unknown): value is MailMessage {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  if (typeof record['id'] !== 'string' || record['id'] === '') return false;
  const checks: Array<[string, (value: unknown) => boolean]> = [
    ['account', isText],
    ['folder', isText],
    ['sender', isText],
    ['email', isText],
    ['subject', isText],
    ['preview', isText],
    ['date', isText],
    ['time', isText],
    ['unread', isFlag],
    ['starred', isFlag],
    ['important', isFlag],
    ['label', isTextOrNull],
    ['snoozedUntil', (v) => v === null || typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v))],
    ['body', (v) => Array.isArray(v) && v.every((p) => typeof p === 'string')],
    ['attachments', (v) => Array.isArray(v) && v.every((a) => a !== null && typeof a === 'object')],
    ['recipients', isList],
    ['cc', isList],
    ['remote', isObjectOrNull],
  ];
  return checks.every(([key, check]) => optionalType(record, key, check));
}

export function isMailAccount(value: unknown): value is MailAccount {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record['id'] === 'string' &&
    record['id'] !== '' &&
    typeof record['email'] === 'string' &&
    optionalType(record, 'provider', isText)
  );
}
