import { parseRecipients, type Recipient } from '../contacts/contactModel';
import type { OutgoingMail } from '../engine/client';
import { isRecord } from '../foundation/errors';
import { t } from '../foundation/language';
import { visibleOr, visibleText } from '../foundation/outsideText';
import { makeLocalMessage } from '../models/localMessages';
import type { MailAccount, MailAttachment, MailMessage } from '../models/types';
import { replyHeaders } from '../components/conversations';
import { hasData, type ComposeAttachment } from './attachments';
import { ownText, type WritingFrame } from './writing';

export type ComposeKind = 'new' | 'reply' | 'forward';

export interface PresentationSource {
  sender: string;
  subject: string;
  date: string;
}

export interface ComposePresentation {
  version: 1;
  kind: 'reply' | 'forward';
  ownLength: number;
  source: PresentationSource;
}

export const QUOTE_SEPARATOR = '\n\n-------- Original Message --------';

/** The account id a local draft carries while no account is connected. */
export const LOCAL_ACCOUNT_ID = 'work';

export function newMessageId(): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const hex = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16)).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-a${hex.slice(17, 20)}-${hex.slice(20)}`;
}

/** A sender is connected when it is one of the snapshot's synchronised accounts. */
export function isConnectedSender(accountId: string | null | undefined, accounts: readonly MailAccount[]): boolean {
  return (
    typeof accountId === 'string' &&
    accountId.startsWith('live:') &&
    accounts.some((account) => account.id === accountId)
  );
}

// ---- replies and forwards -------------------------------------------------------------------

const PREFIXES = /^(?:(?:re|fw|fwd):\s*)+/i;

export function replySubject(kind: 'reply' | 'forward', subject: string): string {
  return `${kind === 'reply' ? 'Re' : 'Fwd'}: ${subject.replace(PREFIXES, '')}`;
}

/** The read-only part under the own text: the separator, the original's header lines, a blank line and the quote. */
export function quotedPart(source: PresentationSource, quote: string): string {
  return `${QUOTE_SEPARATOR}\nFrom: ${source.sender}\nDate: ${source.date}\nSubject: ${source.subject}\n\n${quote}`;
}

/** The header of a quoted part (everything before its quote). */
export function quoteHeaderLength(source: PresentationSource): number {
  return quotedPart(source, '').length;
}

/** A selected passage as a quote: every line led by "> ". */
export function quotePassage(text: string): string {
  return text
    .split('\n')
    .map((line) => `> ${line}`)
    .join('\n');
}

function firstAddress(list: unknown): Recipient | undefined {
  if (!Array.isArray(list)) return undefined;
  for (const item of list) {
    if (isRecord(item) && typeof item['email'] === 'string' && item['email'].trim() !== '') {
      return { email: item['email'].trim(), name: visibleOr(item['name'], '') };
    }
  }
  return undefined;
}

const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The replied message's sender (its address when the name shows nothing), subject and moment. */
function sourceOf(message: MailMessage): PresentationSource {
  return {
    sender: visibleText(textOf(message.sender)) || textOf(message.email).trim(),
    subject: visibleText(textOf(message.subject)),
    date: `${message.date ?? ''} ${message.time ?? ''}`,
  };
}

export interface ReplyOptions {
  /** A passage the user selected in the message; quoted with "> " instead of the whole text. */
  selection?: string;
  id?: string;
}

const OPAQUE_DATA = 'data:application/octet-stream;base64,';

/**
 * An attachment of a received message as a forward carries it. A received PDF
 * is held with an opaque data type (so the page never renders it); it goes out
 * again as a PDF, as its class says, so that the recipient gets a PDF and the
 * copy in Sent reads back as the same attachment.
 */
function forwardedAttachment(item: MailAttachment): MailAttachment {
  const copy = { ...item };
  if (copy.type === 'pdf' && typeof copy.data === 'string' && copy.data.startsWith(OPAQUE_DATA)) {
    copy.data = `data:application/pdf;base64,${copy.data.slice(OPAQUE_DATA.length)}`;
  }
  return copy;
}
/** The draft of a reply or forward to a message, with a fresh id and the quote under an empty own text. */
export function buildReplyDraft(
  message: MailMessage,
  kind: 'reply' | 'forward',
  options: ReplyOptions = {},
): MailMessage {
  const source = sourceOf(message);
  const paragraphs = Array.isArray(message.body)
    ? message.body.filter((item): item is string => typeof item === 'string')
    : [];
  const selection = options.selection?.trim() ?? '';
  const quote = selection !== '' ? quotePassage(selection) : paragraphs.join('\n\n');
  const text = quotedPart(source, quote);
  let to: Recipient[] = [];
  if (kind === 'reply') {
    const address =
      firstAddress(message['replyTo']) ??
      (message.folder === 'sent' ? firstAddress(message.recipients) : undefined) ??
      (typeof message.email === 'string' && message.email.trim() !== ''
        ? { email: message.email.trim(), name: visibleText(textOf(message.sender)) }
        : undefined);
    if (address) to = [address];
  }
  const draft: MailMessage = {
    id: options.id ?? newMessageId(),
    account: message.account,
    folder: 'drafts',
    email: to.map((recipient) => recipient.email).join(', '),
    subject: replySubject(kind, source.subject),
    body: [text],
    recipients: to,
    attachments:
      kind === 'forward' && Array.isArray(message.attachments) ? message.attachments.map(forwardedAttachment) : [],
    composePresentation: { version: 1, kind, ownLength: 0, source },
  };
  if (kind === 'reply') {
    const headers = replyHeaders(message);
    if (headers) {
      draft['inReplyTo'] = headers.inReplyTo;
      draft['references'] = headers.references;
    }
  }
  return draft;
}

/** A stored text split into its own part and the read-only quote, when its presentation is valid. */
export function splitPresentation(
  text: string,
  value: unknown,
): { own: string; quoted: string; presentation: ComposePresentation } | null {
  if (!isRecord(value) || value['version'] !== 1) return null;
  const kind = value['kind'];
  const ownLength = value['ownLength'];
  const source = value['source'];
  if (kind !== 'reply' && kind !== 'forward') return null;
  if (typeof ownLength !== 'number' || !Number.isInteger(ownLength) || ownLength < 0 || ownLength > text.length)
    return null;
  if (
    !isRecord(source) ||
    typeof source['sender'] !== 'string' ||
    typeof source['subject'] !== 'string' ||
    typeof source['date'] !== 'string'
  ) {
    return null;
  }
  const quoted = text.slice(ownLength);
  if (!quoted.startsWith(QUOTE_SEPARATOR)) return null;
  return {
    own: text.slice(0, ownLength),
    quoted,
    presentation: {
      version: 1,
      kind,
      ownLength,
      source: { sender: source['sender'], subject: source['subject'], date: source['date'] },
    },
  };
}

/** The To addresses of a stored draft without a recipient list: its address text up to the first ", DW:". */
export function recipientsFromEmailText(email: unknown): Recipient[] {
  if (typeof email !== 'string') return [];
  const cut = email.indexOf(', DW:');
  return parseRecipients([], cut < 0 ? email : email.slice(0, cut)).recipients;
}

export function recipientList(value: unknown): Recipient[] {
  if (!Array.isArray(value)) return [];
  const out: Recipient[] = [];
  for (const item of value) {
    if (isRecord(item) && typeof item['email'] === 'string') {
      out.push({ email: item['email'], name: typeof item['name'] === 'string' ? item['name'] : '' });
    }
  }
  return out;
}

// ---- the record built from the composer's fields ---------------------------------------------------

export interface ComposeFields {
  id: string;
  accountId: string | null;
  to: Recipient[];
  toQuery: string;
  cc: Recipient[];
  ccQuery: string;
  subject: string;
  /** The own text. */
  own: string;
  /** The read-only quote of a reply or forward (empty otherwise). */
  quoted: string;
  presentation: ComposePresentation | null;
  attachments: ComposeAttachment[];
  writing: WritingFrame;
  inReplyTo?: unknown;
  references?: unknown;
  outgoingMessageId?: unknown;
}

export function wholeText(fields: Pick<ComposeFields, 'own' | 'quoted'>): string {
  return fields.own + fields.quoted;
}

/** The outgoing record: the draft (folder "drafts") or the message to send (folder "sent"). */
export function buildRecord(fields: ComposeFields, asDraft: boolean, now: Date = new Date()): OutgoingMail {
  const to = parseRecipients(fields.to, fields.toQuery);
  const cc = parseRecipients(fields.cc, fields.ccQuery);
  const text = wholeText(fields);
  // A draft lists what was typed in To, an unfinished address too, so that it
  // does not read as an empty "Do: " in Drafts; a message to send names only
  // the addresses it goes to.
  const addresses = to.recipients.map((recipient) => recipient.email);
  const base = makeLocalMessage(
    (asDraft ? [...addresses, ...to.invalid] : addresses).join(', '),
    fields.subject,
    text,
    fields.attachments as unknown as MailMessage['attachments'] & object,
    asDraft,
    fields.id,
    now,
  );
  const record: OutgoingMail = {
    ...base,
    account: fields.accountId ?? LOCAL_ACCOUNT_ID,
    recipients: to.recipients,
    cc: cc.recipients,
    writing: { ...fields.writing },
  };
  if (asDraft) {
    record['recipientQuery'] = to.invalid.join(', ');
    record['ccQuery'] = cc.invalid.join(', ');
  }
  if (fields.presentation) record['composePresentation'] = { ...fields.presentation, ownLength: fields.own.length };
  if (fields.inReplyTo !== undefined && fields.inReplyTo !== null) record['inReplyTo'] = fields.inReplyTo;
  if (fields.references !== undefined && fields.references !== null) record['references'] = fields.references;
  if (fields.outgoingMessageId !== undefined && fields.outgoingMessageId !== null)
    record['outgoingMessageId'] = fields.outgoingMessageId;
  return record;
}

/** Anything entered that is worth a server draft. */
export function hasContent(fields: ComposeFields): boolean {
  return (
    fields.to.length > 0 ||
    fields.cc.length > 0 ||
    fields.toQuery.trim() !== '' ||
    fields.ccQuery.trim() !== '' ||
    fields.subject.trim() !== '' ||
    fields.own.trim() !== '' ||
    fields.attachments.length > 0
  );
}

export interface SendCheck {
  /** Worded when shown, so a refusal on screen follows a language switch. */
  error: () => string;
  focusBody?: boolean;
}

/** The checks before sending, in their order; the first failing one is answered. */
export function checkBeforeSend(
  fields: ComposeFields,
  context: { adding: boolean; connected: boolean; accounts: number },
): SendCheck | null {
  if (context.adding)
    return {
      error: () =>
        t('Trwa dodawanie załączników. Poczekaj na zakończenie.', 'Attachments are being added. Please wait.'),
    };
  if (!context.connected) {
    return {
      error:
        context.accounts > 0
          ? () =>
              t(
                'Wybrane konto nie jest połączone. Wybierz konto nadawcy.',
                'The selected account is not connected. Choose a sender account.',
              )
          : () => t('Najpierw dodaj konto pocztowe.', 'Add a mail account first.'),
    };
  }
  if (fields.attachments.some((attachment) => !hasData(attachment))) {
    return {
      error: () =>
        t(
          'Załącznik nie jest dostępny. Usuń go i dołącz ponownie przed wysłaniem.',
          'An attachment is unavailable. Remove it and attach it again before sending.',
        ),
    };
  }
  const to = parseRecipients(fields.to, fields.toQuery);
  if (to.recipients.length === 0 || to.invalid.length > 0) {
    return {
      error: () =>
        t(
          'Wybierz odbiorcę lub wpisz poprawny adres w polu Do.',
          'Choose a recipient or enter a valid address in the To field.',
        ),
    };
  }
  if (parseRecipients(fields.cc, fields.ccQuery).invalid.length > 0) {
    return { error: () => t('Sprawdź adres w polu DW.', 'Check the address in the Cc field.') };
  }
  const forwardsQuote = fields.presentation?.kind === 'forward' && fields.quoted.trim() !== '';
  if (ownText(fields.own, fields.writing).trim() === '' && fields.attachments.length === 0 && !forwardsQuote) {
    return {
      error: () =>
        t(
          'Dodaj treść wiadomości pomiędzy powitaniem a zakończeniem lub dołącz plik.',
          'Write your message between the greeting and closing, or attach a file.',
        ),
      focusBody: true,
    };
  }
  return null;
}

export function composeTitle(kind: ComposeKind): string {
  if (kind === 'reply') return t('Odpowiedź', 'Reply');
  if (kind === 'forward') return t('Przekaż wiadomość', 'Forward message');
  return t('Nowa wiadomość', 'New message');
}
