import { visibleText } from '../foundation/outsideText';

export const AVATAR_COLOURS: ReadonlyArray<readonly [string, string]> = [
  ['#57479d', '#7a61b3'],
  ['#235f70', '#367a86'],
  ['#31569d', '#5374b5'],
  ['#904468', '#ae5677'],
  ['#7b5129', '#98652e'],
  ['#35624d', '#4c7b60'],
  ['#714366', '#935582'],
  ['#8b4938', '#aa5e47'],
];

const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

function fnv1a(values: Iterable<number>): number {
  let hash = FNV_OFFSET;
  for (const value of values) {
    hash ^= value;
    hash = Math.imul(hash, FNV_PRIME) >>> 0;
  }
  return hash >>> 0;
}

function* codePoints(text: string): Generator<number> {
  for (const char of text) yield char.codePointAt(0) ?? 0;
}

function* codeUnits(text: string): Generator<number> {
  for (let i = 0; i < text.length; i += 1) yield text.charCodeAt(i);
}

const WORD = /[\p{L}\p{N}][\p{L}\p{N}\p{M}]*/gu;
const LETTER_WITH_MARKS = /[\p{L}\p{N}]\p{M}*/gu;

function words(text: string): string[] {
  return text.normalize('NFC').match(WORD) ?? [];
}

export interface AvatarStyle {
  initials: string;
  from: string;
  to: string;
  angle: number;
}

export function avatarStyle(name: string | null | undefined, email: string | null | undefined): AvatarStyle {
  const cleaned = visibleText(name ?? '').replace(/^(?:ja\s*→|do:)\s*/i, '');
  const address = (email ?? '').trim();
  const source = cleaned.includes('@') ? cleaned.slice(0, cleaned.indexOf('@')) : cleaned;
  let found = words(source);
  if (found.length === 0) found = words(address.includes('@') ? address.slice(0, address.indexOf('@')) : address);
  let initials = '';
  if (found.length >= 2) {
    const first = found[0]?.match(LETTER_WITH_MARKS)?.[0] ?? '';
    const last = found[found.length - 1]?.match(LETTER_WITH_MARKS)?.[0] ?? '';
    initials = first + last;
  } else if (found.length === 1) {
    initials = (found[0]?.match(LETTER_WITH_MARKS) ?? []).slice(0, 2).join('');
  }
  initials = initials.toLocaleUpperCase('pl-PL');
  const key = address ? address.toLowerCase() : cleaned.toLowerCase();
  const hash = fnv1a(codePoints(key));
  const [from, to] = AVATAR_COLOURS[hash % 8] ?? AVATAR_COLOURS[0]!;
  return { initials, from, to, angle: (hash % 110) - 55 };
}

const DATA_URL = /^data:image\/(?:png|jpeg|gif|webp|x-icon|vnd\.microsoft\.icon);base64,[A-Za-z0-9+/=\s]+$/i;

export function isAvatarDataUrl(value: unknown): value is string {
  return typeof value === 'string' && value.length <= 750_000 && DATA_URL.test(value);
}

export function toneOf(text: string): 0 | 1 | 2 {
  return (fnv1a(codeUnits(text)) % 3) as 0 | 1 | 2;
}

/** Large free-mail providers: their domain says nothing about the sender. */
export const CONSUMER_MAIL_DOMAINS: readonly string[] = [
  'gmail.com',
  'googlemail.com',
  'outlook.com',
  'hotmail.com',
  'live.com',
  'msn.com',
  'yahoo.com',
  'icloud.com',
  'me.com',
  'mac.com',
  'aol.com',
  'proton.me',
  'protonmail.com',
  'gmx.com',
  'gmx.net',
  'mail.com',
  'yandex.com',
  'zoho.com',
  'wp.pl',
  'o2.pl',
  'onet.pl',
  'interia.pl',
  'op.pl',
  'gazeta.pl',
];

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

export function senderDomain(email: string | null | undefined): string | undefined {
  const address = (email ?? '').trim().toLowerCase();
  const parts = address.split('@');
  if (parts.length !== 2 || !parts[0] || !parts[1]) return undefined;
  const domain = parts[1];
  let host: string;
  try {
    host = new URL(`http://${domain}/`).hostname;
  } catch {
    return undefined;
  }
  // eslint-disable-next-line no-control-regex
  if (/^[\x00-\x7f]*$/.test(domain) && host !== domain) return undefined;
  if (host.length > 253 || !host.includes('.')) return undefined;
  const labels = host.split('.');
  if (!labels.every((label) => LABEL.test(label))) return undefined;
  if (/^\d+$/.test(labels[labels.length - 1] ?? '')) return undefined;
  if (CONSUMER_MAIL_DOMAINS.some((known) => host === known || host.endsWith(`.${known}`))) return undefined;
  return host;
}
