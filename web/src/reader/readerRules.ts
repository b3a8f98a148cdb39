import { currentLocale, t } from '../foundation/language';
import { visibleOr, visibleText } from '../foundation/outsideText';
import type { MailAccount, MailAddress, MailMessage } from '../models/types';

function remoteOf(message: MailMessage): Record<string, unknown> | null {
  const remote = message.remote;
  return remote !== null && typeof remote === 'object' && !Array.isArray(remote) ? remote : null;
}

/** A synchronised message is complete once its text, its rendering and its thread data are current. */
export function isCompleteMessage(message: MailMessage): boolean {
  const remote = remoteOf(message);
  return remote !== null && remote['loaded'] === true && remote['renderVersion'] === 2 && remote['threadVersion'] === 1;
}

export function needsFetch(message: MailMessage): boolean {
  return remoteOf(message) !== null && !isCompleteMessage(message);
}

/** Changes whenever one of the values that decide about fetching changes. */
export function fetchKey(message: MailMessage): string {
  const remote = remoteOf(message);
  return JSON.stringify([
    message.id,
    remote?.['loaded'] ?? null,
    remote?.['renderVersion'] ?? null,
    remote?.['threadVersion'] ?? null,
  ]);
}

export function fetchStatusText(message: MailMessage): string {
  const remote = remoteOf(message);
  return remote?.['loaded'] === true && remote['renderVersion'] === 2
    ? t('Sprawdzam dane rozmowy…', 'Checking conversation details…')
    : t('Pobieram treść wiadomości…', 'Downloading message…');
}

/** The text is there: a local message, or a synchronised one whose body was fetched. */
export function isTextLoaded(message: MailMessage): boolean {
  const remote = remoteOf(message);
  return remote === null || remote['loaded'] === true;
}

/** Has a server reference: a mailbox and positive UID and UIDVALIDITY. */
export function hasServerReference(message: MailMessage): boolean {
  const remote = remoteOf(message);
  const positive = (value: unknown): boolean => typeof value === 'number' && Number.isFinite(value) && value > 0;
  return (
    remote !== null &&
    typeof remote['mailbox'] === 'string' &&
    remote['mailbox'] !== '' &&
    positive(remote['uid']) &&
    positive(remote['uidValidity'])
  );
}

export function isValidAddress(value: unknown): value is string {
  return typeof value === 'string' && /^[^\s@<>,;"]+@[^\s@<>,;"]+\.[^\s@<>,;"]+$/.test(value.trim());
}

function addresses(value: unknown): MailAddress[] {
  return Array.isArray(value)
    ? value.filter(
        (entry): entry is MailAddress => entry !== null && typeof entry === 'object' && !Array.isArray(entry),
      )
    : [];
}

const clean = (value: unknown): string => (typeof value === 'string' ? value.trim() : '');

export function recipientsOf(message: MailMessage): MailAddress[] {
  return addresses(message.recipients);
}

/** A person of the details list: both name and address when the name differs from the address (ignoring case), else whichever is present. */
export function addressEntry(entry: MailAddress): { name: string; address: string } {
  const name = visibleOr(entry.name, '');
  const email = clean(entry.email);
  if (name && email && name.toLowerCase() !== email.toLowerCase()) return { name, address: email };
  return name ? { name, address: '' } : { name: '', address: email };
}

/** A value of the details list: a person (outside text in two parts) or a plain text. */
export type DetailValue = string | { name: string; address: string };

/** "name <address>", or whichever is present. */
export function detailText(value: DetailValue): string {
  if (typeof value === 'string') return value;
  return value.name && value.address ? `${value.name} <${value.address}>` : value.name || value.address;
}

function nameOrAddress(entry: MailAddress): string {
  return visibleOr(entry.name, clean(entry.email));
}

/** The recipient summary: a lead text, the names (outside text, shown each in its own isolate) and the rest. */
export interface RecipientSummary {
  lead: string;
  names: string[];
  rest: string;
}

export function recipientSummary(message: MailMessage, accountAddress: string): RecipientSummary {
  const list = recipientsOf(message);
  if (list.length === 0) return { lead: t('Odbiorcy', 'Recipients'), names: [], rest: '' };
  const own = accountAddress.trim().toLowerCase();
  const folder = message.folder;
  if (
    folder !== 'sent' &&
    folder !== 'drafts' &&
    list.length === 1 &&
    own !== '' &&
    clean(list[0]?.email).toLowerCase() === own
  ) {
    return { lead: t('do mnie', 'to me'), names: [], rest: '' };
  }
  const more = list.length > 2 ? ` + ${list.length - 2}` : '';
  return { lead: t('do: ', 'to: '), names: list.slice(0, 2).map(nameOrAddress), rest: more };
}

function fallbacks(message: MailMessage): Record<string, unknown> {
  const value = message['uiFallbacks'];
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export interface HeaderPerson {
  /** "Sent to" for a message in Sent. */
  caption: string;
  name: string;
  address: string;
}

/** Who the header names: the first recipient for a message in Sent, else the sender. */
export function headerPerson(message: MailMessage): HeaderPerson {
  if (message.folder === 'sent') {
    const first = recipientsOf(message)[0];
    const email = clean(first?.email);
    const name = visibleOr(first?.name, '');
    const shown =
      name && name.toLowerCase() !== email.toLowerCase()
        ? name
        : email || t('Brak danych odbiorcy', 'Recipient details unavailable');
    return { caption: t('Wysłane do', 'Sent to'), name: shown, address: email };
  }
  const email = clean(message.email);
  const placeholder = fallbacks(message)['sender'] === true;
  const name = placeholder ? '' : visibleOr(message.sender, '');
  return { caption: '', name: name || email || t('Nieznany nadawca', 'Unknown sender'), address: email };
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** The day in long form (day, month name, year), or the stored text when it is no valid date. */
export function longDate(message: MailMessage): string {
  const stored = typeof message.date === 'string' ? message.date : '';
  const match = DATE.exec(stored);
  if (!match) return stored;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const moment = new Date(year, month - 1, day, 12);
  if (moment.getFullYear() !== year || moment.getMonth() !== month - 1 || moment.getDate() !== day) return stored;
  return new Intl.DateTimeFormat(currentLocale(), { day: 'numeric', month: 'long', year: 'numeric' }).format(moment);
}

export function timeText(message: MailMessage): string {
  return typeof message.time === 'string' ? message.time : '';
}

export interface DetailRow {
  label: string;
  values: DetailValue[];
}

/** The rows of the header's details list. */
export function detailRows(message: MailMessage, account: Pick<MailAccount, 'email'> | undefined): DetailRow[] {
  const rows: DetailRow[] = [];
  const sent = message.folder === 'sent';
  const sender = { name: clean(message.sender), email: clean(message.email) };
  if (sent) {
    if (hasServerReference(message) && isValidAddress(sender.email))
      rows.push({ label: t('Nagłówek Od', 'From header'), values: [addressEntry(sender)] });
  } else {
    rows.push({ label: t('Od', 'From'), values: [addressEntry(sender)] });
  }
  const lists: Array<[string, unknown]> = [
    [t('Do', 'To'), message.recipients],
    [t('DW', 'Cc'), message.cc],
    [t('Odpowiedź do', 'Reply to'), message['replyTo']],
  ];
  for (const [label, value] of lists) {
    const values = addresses(value)
      .map(addressEntry)
      .filter((entry) => entry.name !== '' || entry.address !== '');
    if (values.length > 0) rows.push({ label, values });
  }
  const accountAddress = account?.email.trim() ?? '';
  if (accountAddress && (!sent || isValidAddress(accountAddress))) {
    rows.push({ label: sent ? t('Wysłane z', 'Sent from') : t('Konto', 'Account'), values: [accountAddress] });
  }
  const date = [longDate(message), timeText(message)].filter(Boolean).join(', ');
  if (date) rows.push({ label: t('Data', 'Date'), values: [date] });
  return rows;
}

/** The text "Copy text" writes: the subject, a blank line and the paragraphs separated by blank lines. */
export function copiedText(subject: string, paragraphs: string[]): string {
  return `${subject}\n\n${paragraphs.join('\n\n')}`;
}

export function deliveryWarning(message: MailMessage): string {
  if (message['deliveryWarningCode'] === 'smtp_copy_failed') {
    return t(
      'SMTP przyjął wiadomość. Nie udało się zapisać kopii w folderze Wysłane na serwerze; lokalna kopia jest zachowana.',
      'SMTP accepted the message. A copy could not be saved in the server’s Sent folder; the local copy has been kept.',
    );
  }
  const stored = message['deliveryWarning'];
  return typeof stored === 'string' ? stored : '';
}

/** The first word of the sender as it shows, for the reply card. */
export function firstWord(text: string): string {
  return visibleText(text).split(' ')[0] ?? '';
}

export interface Position {
  index: number;
  count: number;
}

/** The 1-based place of the selected row in the visible list; 1 when it is not listed. */
export function listPosition(visible: MailMessage[], selectedId: string | null): Position {
  const index = selectedId === null ? -1 : visible.findIndex((message) => message.id === selectedId);
  return { index: Math.max(1, index + 1), count: visible.length };
}

/** Popover placement: 8 pixels below the button when it fits, else above; kept 8 pixels inside the window. */
export function popoverPlace(
  button: { left: number; top: number; bottom: number },
  size: { width: number; height: number },
  window: { width: number; height: number },
): { left: number; top: number } {
  const below = button.bottom + 8;
  const top = below + size.height <= window.height - 8 ? below : button.top - 8 - size.height;
  const left = Math.max(8, Math.min(button.left, window.width - 8 - size.width));
  return { left, top: Math.max(8, top) };
}
