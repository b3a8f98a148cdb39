import type { Recipient } from '../contacts/contactModel';
import { errorUiText, isRecord } from '../foundation/errors';
import type { UiText } from '../foundation/language';
import type { MailAccount, MailMessage } from '../models/types';
import { attachmentType, decodedSize, sizeText, type ComposeAttachment } from './attachments';
import {
  newMessageId,
  recipientList,
  recipientsFromEmailText,
  splitPresentation,
  type ComposeFields,
  type ComposeKind,
} from './composeRules';
import type { SlotContent, SlotValue } from './composeSlot';
import { initialFrame } from './writing';

/** Attachments of a stored record in the composer's form; a missing name reads as the default name. */
export function toComposeAttachments(list: unknown): ComposeAttachment[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isRecord).map((item) => {
    const data = typeof item['data'] === 'string' ? item['data'] : undefined;
    const type =
      item['type'] === 'image' || item['type'] === 'pdf' || item['type'] === 'file'
        ? item['type']
        : attachmentType(mimeOf(data));
    const size =
      typeof item['size'] === 'string'
        ? item['size']
        : sizeText(typeof item['size'] === 'number' ? item['size'] : decodedSize(data));
    return {
      ...item,
      name: typeof item['name'] === 'string' && item['name'] !== '' ? item['name'] : 'załącznik',
      size,
      type,
      ...(data !== undefined ? { data } : {}),
    };
  });
}

function mimeOf(data: string | undefined): string {
  const match = data ? /^data:([^;,]*)/i.exec(data) : null;
  return match?.[1]?.toLowerCase() ?? '';
}

function textOf(body: unknown): string {
  return Array.isArray(body) ? body.filter((item): item is string => typeof item === 'string').join('\n\n') : '';
}

interface ContentSource {
  text: string;
  presentation: unknown;
  to: Recipient[];
  toQuery: string;
  cc: Recipient[];
  ccQuery: string;
  subject: string;
  attachments: unknown;
  writing: unknown;
  inReplyTo?: unknown;
  references?: unknown;
  outgoingMessageId?: unknown;
}

function fromRecord(record: MailMessage): ContentSource {
  return {
    text: textOf(record.body),
    presentation: record['composePresentation'],
    to: Array.isArray(record.recipients) ? recipientList(record.recipients) : recipientsFromEmailText(record.email),
    toQuery: typeof record['recipientQuery'] === 'string' ? record['recipientQuery'] : '',
    cc: recipientList(record.cc),
    ccQuery: typeof record['ccQuery'] === 'string' ? record['ccQuery'] : '',
    subject: typeof record.subject === 'string' ? record.subject : '',
    attachments: record.attachments,
    writing: record['writing'],
    inReplyTo: record['inReplyTo'],
    references: record['references'],
    outgoingMessageId: record['outgoingMessageId'],
  };
}

function fromSlot(content: SlotContent): ContentSource {
  return {
    text: content.body,
    presentation: content.composePresentation,
    to: recipientList(content.to),
    toQuery: content.toQuery,
    cc: recipientList(content.cc),
    ccQuery: content.ccQuery,
    subject: content.subject,
    attachments: content.attachments,
    writing: content.writing,
    inReplyTo: content.inReplyTo,
    references: content.references,
    outgoingMessageId: content.outgoingMessageId,
  };
}

export interface OpeningInput {
  draft?: MailMessage | null;
  accountId?: string | null;
  initialRecipients?: Recipient[];
  ignoreStored?: boolean;
  /** A submission is being resumed: a slot naming a sent message still counts. */
  resuming?: boolean;
  accounts: readonly MailAccount[];
  messages: readonly MailMessage[];
  readSlot: () => SlotValue;
}

export interface OpeningResult {
  fields: ComposeFields;
  kind: ComposeKind;
  /** A draft or a slot was there: a connected sender asks for its submission first. */
  existing: boolean;
  /** The slot could not be read. */
  slotError: UiText;
  /** The slot named a reply or forward stored unchanged only for the hand-over to the compose window. */
  handedOver: boolean;
}

/** The composer's first fields from the given draft, else the compose slot, else nothing. */
export function openComposer(input: OpeningInput): OpeningResult {
  let slot: SlotValue = { kind: 'empty' };
  let slotError: UiText = '';
  if (!input.draft && !input.ignoreStored) {
    try {
      slot = input.readSlot();
    } catch (error) {
      slotError = errorUiText(error, '');
    }
  }
  const slotIdValue =
    slot.kind === 'content'
      ? slot.content.id
      : slot.kind === 'draft'
        ? slot.id
        : slot.kind === 'recovery'
          ? slot.reference.id
          : null;
  if (
    slotIdValue !== null &&
    !input.resuming &&
    input.messages.some((message) => message.id === slotIdValue && message.folder === 'sent')
  ) {
    slot = { kind: 'empty' };
  }
  const slotRef =
    slot.kind === 'content'
      ? slot.content.id
      : slot.kind === 'draft'
        ? slot.id
        : slot.kind === 'recovery'
          ? slot.reference.id
          : null;
  const slotAccount =
    slot.kind === 'content'
      ? slot.content.accountId
      : slot.kind === 'draft'
        ? slot.accountId
        : slot.kind === 'recovery'
          ? (slot.reference.accountId ?? null)
          : null;
  const base =
    input.draft ??
    (slotRef !== null
      ? input.messages.find((message) => message.id === slotRef && message.folder === 'drafts')
      : undefined);
  const source = base ? fromRecord(base) : slot.kind === 'content' ? fromSlot(slot.content) : null;
  const initialRecipients = input.initialRecipients ?? [];
  const useInitial = initialRecipients.length > 0 && !base;
  const text = source?.text ?? '';
  const split = splitPresentation(text, source?.presentation);
  const own = split ? split.own : text;
  // A draft keeps its own connected account; a new message takes the asked-for
  // account (the mailbox's scope) when it exists; else the first account.
  const connected = (id: unknown): id is string =>
    typeof id === 'string' && input.accounts.some((account) => account.id === id);
  const accountId =
    (connected(base?.account) ? base.account : null) ||
    (connected(slotAccount) ? slotAccount : null) ||
    (connected(input.accountId) ? input.accountId : null) ||
    input.accounts[0]?.id ||
    input.accountId ||
    (typeof base?.account === 'string' && base.account !== '' ? base.account : null) ||
    slotAccount ||
    null;
  const fields: ComposeFields = {
    id: base?.id ?? slotRef ?? newMessageId(),
    accountId,
    to: useInitial ? initialRecipients.map((recipient) => ({ ...recipient })) : (source?.to ?? []),
    toQuery: useInitial ? '' : (source?.toQuery ?? ''),
    cc: useInitial ? [] : (source?.cc ?? []),
    ccQuery: useInitial ? '' : (source?.ccQuery ?? ''),
    subject: source?.subject ?? '',
    own,
    quoted: split?.quoted ?? '',
    presentation: split?.presentation ?? null,
    attachments: toComposeAttachments(source?.attachments),
    writing: initialFrame(own, source?.writing),
  };
  if (source?.inReplyTo !== undefined) fields.inReplyTo = source.inReplyTo;
  if (source?.references !== undefined) fields.references = source.references;
  if (source?.outgoingMessageId !== undefined) fields.outgoingMessageId = source.outgoingMessageId;
  return {
    fields,
    kind: split?.presentation.kind ?? 'new',
    existing: Boolean(input.draft) || slotRef !== null,
    slotError,
    handedOver: !input.draft && base !== undefined && slot.kind === 'draft' && slot.handedOver === true,
  };
}
