import { isRecord } from '../foundation/errors';
import { visibleOr, visibleText } from '../foundation/outsideText';

/** One entry of the address book. Keys the views do not know are carried unchanged. */
export interface Contact {
  id: string;
  name: string;
  email: string;
  company: string;
  color?: string;
  initials?: string;
  favorite: boolean;
  uses: number;
  lastUsed: number;
  associations?: string[];
  [key: string]: unknown;
}

/** A recipient of a message as the composer and the panel pass it around. */
export type Recipient = {
  email: string;
  name: string;
};

export const NEW_CONTACT_COLOR = 'purple';

/** The editor's field limits, in UTF-16 code units as the input counts them. */
export const CONTACT_NAME_LIMIT = 100;
export const CONTACT_EMAIL_LIMIT = 254;
export const CONTACT_COMPANY_LIMIT = 100;

const EMAIL = /^[^\s@,;<>]+@[^\s@,;<>]+\.[^\s@,;<>]+$/;

export function isValidEmail(value: unknown): value is string {
  return typeof value === 'string' && EMAIL.test(value);
}

/** Address comparison: trimmed, without case. */
export function addressKey(email: string): string {
  return email.trim().toLowerCase();
}

const isText = (value: unknown): value is string => typeof value === 'string';
const isNumber = (value: unknown): value is number => typeof value === 'number' && !Number.isNaN(value);

function isContactShape(value: unknown): value is Contact {
  if (!isRecord(value)) return false;
  const associations = value['associations'];
  return (
    isText(value['id']) &&
    isText(value['name']) &&
    isText(value['company']) &&
    isValidEmail(value['email']) &&
    typeof value['favorite'] === 'boolean' &&
    isNumber(value['uses']) &&
    isNumber(value['lastUsed']) &&
    (associations === undefined || (Array.isArray(associations) && associations.every(isText)))
  );
}

export function isContactList(value: unknown): value is Contact[] {
  return Array.isArray(value) && value.every(isContactShape);
}

/** Lower case by Polish rules, without diacritics, "ł" read as "l". */
export function searchForm(text: string): string {
  return text
    .toLocaleLowerCase('pl-PL')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/ł/g, 'l');
}

/** Splits, trims and de-duplicates keywords (two keywords repeat each other when their search forms are equal). */
export function normaliseKeywords(keywords: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const keyword of keywords) {
    for (const piece of keyword.normalize('NFC').split(/[\s,;]+/u)) {
      if (piece === '') continue;
      const key = searchForm(piece);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(piece);
    }
  }
  return out;
}

/** A valid list read for use: keywords normalised, everything else as stored. */
export function normaliseContactList(list: Contact[]): Contact[] {
  return list.map((contact) =>
    contact.associations === undefined
      ? { ...contact }
      : { ...contact, associations: normaliseKeywords(contact.associations) },
  );
}

/** The name a contact shows: its name, or its address when the name shows nothing. */
export function contactName(contact: Pick<Contact, 'name' | 'email'>): string {
  return visibleOr(contact.name, contact.email);
}

/** A contact as a recipient of a message: a name that shows nothing is sent as none. */
export function recipientOf(contact: Pick<Contact, 'name' | 'email'>): Recipient {
  return { email: contact.email, name: visibleOr(contact.name, '') };
}

/** First letters of the first two words of a name as it shows, upper case by Polish rules. */
export function contactInitials(name: string): string {
  return visibleText(name)
    .split(' ')
    .filter((word) => word !== '')
    .slice(0, 2)
    .map((word) => Array.from(word)[0] ?? '')
    .join('')
    .toLocaleUpperCase('pl-PL');
}

// ---- demonstration contacts -------------------------------------------------------------------

/** The address book of the demonstration mailbox; never kept in a real list. */
export const SAMPLE_CONTACTS: readonly Readonly<Contact>[] = Object.freeze(
  (
    [
      ['Anna Nowak', 'anna.nowak@example.com', 'Studio Lumen', 'blue'],
      ['Piotr Zieliński', 'piotr.zielinski@example.com', 'Zieliński Architekci', 'green'],
      ['Marta Wiśniewska', 'marta.wisniewska@example.com', '', 'pink'],
      ['Tomasz Lewandowski', 'tomasz.lewandowski@example.com', 'Lewandowski & Syn', 'orange'],
      ['Katarzyna Wójcik', 'katarzyna.wojcik@example.com', 'Biuro Rachunkowe Wójcik', 'teal'],
      ['Michał Kamiński', 'michal.kaminski@example.com', 'Kamiński Remonty', 'purple'],
      ['Ewa Kowalczyk', 'ewa.kowalczyk@example.com', '', 'red'],
      ['Jan Szymański', 'jan.szymanski@example.com', 'Szymański Eventy', 'blue'],
    ] as const
  ).map(([name, email, company, color], index) =>
    Object.freeze({
      id: `contact-${index}`,
      name,
      email,
      company,
      color,
      initials: contactInitials(name),
      favorite: false,
      uses: 0,
      lastUsed: 0,
    }),
  ),
);

const SAMPLE_BY_ID = new Map(SAMPLE_CONTACTS.map((contact) => [contact.id, contact]));

export function isSampleContact(contact: Contact): boolean {
  const sample = SAMPLE_BY_ID.get(contact.id);
  return (
    sample !== undefined &&
    addressKey(contact.email) === addressKey(sample.email) &&
    contact.name === sample.name &&
    contact.company === sample.company
  );
}

export function withoutSamples(list: Contact[]): Contact[] {
  return list.filter((contact) => !isSampleContact(contact));
}

// ---- recipients -----------------------------------------------------------------------------------

export interface ParsedRecipients {
  recipients: Recipient[];
  invalid: string[];
}

/** Typed recipients: "name <address>" or an address per piece, pieces split at commas, semicolons and line breaks. */
export function parseRecipients(recipients: readonly Recipient[], text: string): ParsedRecipients {
  const out = recipients.map((recipient) => ({ ...recipient }));
  const present = new Set(out.map((recipient) => addressKey(recipient.email)));
  const invalid: string[] = [];
  for (const raw of text.split(/[,;\r\n]/)) {
    const piece = raw.trim();
    if (piece === '') continue;
    let name = '';
    let email = piece;
    const angle = /^(.*)<([^<>]*)>$/s.exec(piece);
    if (angle) {
      name = visibleOr((angle[1] ?? '').trim().replace(/^(["'])(.*)\1$/s, '$2'), '');
      email = (angle[2] ?? '').trim();
    }
    if (!isValidEmail(email)) {
      invalid.push(piece);
      continue;
    }
    const key = addressKey(email);
    if (present.has(key)) continue;
    present.add(key);
    out.push({ email, name });
  }
  return { recipients: out, invalid };
}

/** The valid addresses of each group that are not in the address book, each once, with the first name given. */
export function unsavedAddresses(
  contacts: readonly Contact[],
  groups: ReadonlyArray<{ recipients: readonly Recipient[]; query: string }>,
): Recipient[] {
  const known = new Set(contacts.map((contact) => addressKey(contact.email)));
  const out: Recipient[] = [];
  for (const group of groups) {
    for (const recipient of parseRecipients(group.recipients, group.query).recipients) {
      if (!isValidEmail(recipient.email)) continue;
      const key = addressKey(recipient.email);
      if (known.has(key)) continue;
      known.add(key);
      out.push({ email: recipient.email, name: recipient.name });
    }
  }
  return out;
}

// ---- search ---------------------------------------------------------------------------------------

const collator = (): Intl.Collator => new Intl.Collator('pl-PL');

export function searchTerms(query: string): string[] {
  return searchForm(query)
    .split(/\s+/u)
    .filter((term) => term !== '');
}

export function contactMatches(contact: Contact, terms: readonly string[]): boolean {
  if (terms.length === 0) return true;
  const haystack = searchForm(
    [contact.name, contact.email, contact.company, ...(contact.associations ?? [])].join(' '),
  );
  return terms.every((term) => haystack.includes(term));
}

/** Contacts that match every term, without the excluded addresses, favourites and the most used first. */
export function searchContacts(
  contacts: readonly Contact[],
  query: string,
  exclude: readonly string[] = [],
): Contact[] {
  const terms = searchTerms(query);
  const excluded = new Set(exclude.map(addressKey));
  const compare = collator();
  return contacts
    .filter((contact) => !excluded.has(addressKey(contact.email)) && contactMatches(contact, terms))
    .sort(
      (a, b) =>
        Number(b.favorite) - Number(a.favorite) ||
        b.uses - a.uses ||
        b.lastUsed - a.lastUsed ||
        compare.compare(a.name, b.name),
    );
}

// ---- changes --------------------------------------------------------------------------------------

/** Refusal of a contact whose address another contact already has. */
export class DuplicateContactError extends Error {
  constructor(message = 'Duplicate contact address') {
    super(message);
    this.name = 'DuplicateContactError';
  }
}

/** The list with the contact saved: an existing one keeps its mark, counters and colour; the saved one goes first. */
export function applySaveContact(list: Contact[], contact: Contact): Contact[] {
  const key = addressKey(contact.email);
  if (list.some((item) => item.id !== contact.id && addressKey(item.email) === key)) throw new DuplicateContactError();
  const existing = list.find((item) => item.id === contact.id);
  const saved: Contact = existing
    ? {
        ...existing,
        name: contact.name,
        email: contact.email,
        company: contact.company,
        initials: contact.initials ?? contactInitials(contact.name),
        ...(contact.associations !== undefined ? { associations: normaliseKeywords(contact.associations) } : {}),
      }
    : {
        ...contact,
        ...(contact.associations !== undefined ? { associations: normaliseKeywords(contact.associations) } : {}),
      };
  if (existing && contact.associations === undefined) delete saved.associations;
  return [saved, ...list.filter((item) => item.id !== contact.id)];
}

export function applyToggleFavorite(list: Contact[], id: string): Contact[] {
  return list.map((contact) => (contact.id === id ? { ...contact, favorite: !contact.favorite } : contact));
}

export function applyRecordUse(list: Contact[], recipients: readonly { email?: unknown }[], now: number): Contact[] {
  const used = new Set(
    recipients
      .map((recipient) => (typeof recipient.email === 'string' ? addressKey(recipient.email) : ''))
      .filter(Boolean),
  );
  return list.map((contact) =>
    used.has(addressKey(contact.email)) ? { ...contact, uses: contact.uses + 1, lastUsed: now } : contact,
  );
}
