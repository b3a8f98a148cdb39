import {
  addressKey,
  isValidEmail,
  parseRecipients,
  recipientOf,
  searchContacts,
  type Contact,
  type Recipient,
} from './contactModel';

export const MAX_SUGGESTIONS = 6;

const SEPARATOR = /[,;\n]/;

function lastSeparator(text: string): number {
  for (let index = text.length - 1; index >= 0; index -= 1) {
    if (SEPARATOR.test(text.charAt(index))) return index;
  }
  return -1;
}

/** What the one input shows: the recipients' addresses, then after a last ", " the text being typed. */
export function fieldText(recipients: readonly Recipient[], query: string): string {
  if (recipients.length === 0) return query;
  return `${recipients.map((recipient) => recipient.email).join(', ')}, ${query}`;
}

/** The text after the last comma, semicolon or line break: what the suggestions search for. */
export function searchTextOf(text: string): string {
  return text.slice(lastSeparator(text) + 1).trim();
}

/** Contacts offered for the text: not already in it, pinned ones first, at most six. */
export function suggestionsFor(
  contacts: readonly Contact[],
  text: string,
  isPinned: (id: string) => boolean = () => false,
): Contact[] {
  const present = parseRecipients([], text).recipients.map((recipient) => recipient.email);
  const found = searchContacts(contacts, searchTextOf(text), present);
  const pinned = found.filter((contact) => isPinned(contact.id));
  const rest = found.filter((contact) => !isPinned(contact.id));
  return [...pinned, ...rest].slice(0, MAX_SUGGESTIONS);
}

export interface FieldValue {
  recipients: Recipient[];
  query: string;
}

/** The text up to its last separator parsed, plus the chosen contact; invalid pieces stay as the query. */
export function takeSuggestion(text: string, contact: Pick<Contact, 'email' | 'name'>): FieldValue {
  const head = text.slice(0, Math.max(0, lastSeparator(text)));
  const parsed = parseRecipients([], head);
  const recipients = parsed.recipients;
  if (!recipients.some((recipient) => addressKey(recipient.email) === addressKey(contact.email))) {
    recipients.push(recipientOf(contact));
  }
  return { recipients, query: parsed.invalid.join(', ') };
}

/** The typed text parsed onto the recipients; what is not an address stays behind as the query. */
export function commitField(recipients: readonly Recipient[], query: string): FieldValue & { invalid: boolean } {
  const parsed = parseRecipients(recipients, query);
  return { recipients: parsed.recipients, query: parsed.invalid.join(', '), invalid: parsed.invalid.length > 0 };
}

/** Tab takes the suggestion only while the search text is not yet a full address. */
export function tabTakesSuggestion(text: string): boolean {
  return !isValidEmail(searchTextOf(text));
}
