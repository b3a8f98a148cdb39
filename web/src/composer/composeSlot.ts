// The compose slot ("quon-compose") and the recovery references kept beside it.
// A reference points at a recovery copy held by the back end for a message
// whose sending result is open; it must survive every overwrite of the slot.
import { isBlockingSubmission, parseSubmissionState, type SubmissionState } from '../engine/records';
import { isRecord, WordedError } from '../foundation/errors';
import { t } from '../foundation/language';
import { COMPOSE_KEY, COMPOSE_RECOVERY_PREFIX, composeRecoveryKey, storageGet } from '../foundation/storageKeys';

export const MAX_REFERENCES = 100;
export const MAX_REFERENCE_TEXT = 4096;

export interface RecoveryReference {
  id: string;
  accountId?: string;
  submission: SubmissionState;
  savedAt: string;
}

export const slotTexts = {
  reference: (): string =>
    t(
      'Nie udało się zachować odnośnika do wiadomości. Spróbuj ponownie.',
      'Could not preserve the message recovery reference. Try again.',
    ),
  fullCopy: (): string =>
    t(
      'Starsza zachowana wiadomość zawiera pełną kopię w pamięci przeglądarki. Zachowano ją bez zmian; wymaga bezpiecznego odzyskania przed rozpoczęciem nowej wiadomości.',
      'An older saved message contains a full browser copy. It was kept unchanged and needs safe recovery before starting a new message.',
    ),
  notSaved: (): string => t('Nie udało się zapisać szkicu.', 'Could not save the draft.'),
};

export class ReferenceError extends WordedError {
  constructor(text: () => string = slotTexts.reference) {
    super(text);
    this.name = 'RecoveryReferenceError';
  }
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f]/;

export function isReferenceId(value: unknown): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= 200 && !CONTROL.test(value);
}

const REFERENCE_KEYS = new Set(['id', 'accountId', 'submission', 'savedAt']);
const CONTENT_KEYS = [
  'body',
  'attachments',
  'subject',
  'to',
  'toQuery',
  'cc',
  'ccQuery',
  'recipients',
  'writing',
  'composePresentation',
  'inReplyTo',
  'references',
  'outgoingMessageId',
];

function blockingSubmission(value: unknown): SubmissionState | undefined {
  const state = parseSubmissionState(value);
  return state && isBlockingSubmission(state) ? state : undefined;
}

/** A stored reference under its key, checked in full; anything else fails with the reference text. */
function parseStoredReference(key: string, text: string): RecoveryReference {
  if (text.length > MAX_REFERENCE_TEXT) throw new ReferenceError();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ReferenceError();
  }
  if (!isRecord(value) || Object.keys(value).some((name) => !REFERENCE_KEYS.has(name))) throw new ReferenceError();
  const { id, accountId, submission, savedAt } = value;
  if (!isReferenceId(id) || (accountId !== undefined && !isReferenceId(accountId))) throw new ReferenceError();
  const state = blockingSubmission(submission);
  if (!state || composeRecoveryKey(id) !== key) throw new ReferenceError();
  if (typeof savedAt !== 'string' || Number.isNaN(Date.parse(savedAt))) throw new ReferenceError();
  return { id, ...(accountId !== undefined ? { accountId } : {}), submission: state, savedAt };
}

function storage(): Storage {
  const local = globalThis.localStorage;
  if (!local) throw new ReferenceError();
  return local;
}

/** Every stored reference, newest first (then by id); one bad entry or a 101st fails the whole list. */
export function listReferences(): RecoveryReference[] {
  const store = storage();
  const found: RecoveryReference[] = [];
  let length: number;
  try {
    length = store.length;
  } catch {
    throw new ReferenceError();
  }
  for (let index = 0; index < length; index += 1) {
    const key = store.key(index);
    if (key === null || !key.startsWith(COMPOSE_RECOVERY_PREFIX)) continue;
    if (found.length >= MAX_REFERENCES) throw new ReferenceError();
    const text = store.getItem(key);
    if (text === null) continue;
    found.push(parseStoredReference(key, text));
  }
  return found.sort((a, b) =>
    a.savedAt < b.savedAt ? 1 : a.savedAt > b.savedAt ? -1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0,
  );
}

export function readReference(id: string): RecoveryReference | null {
  if (!isReferenceId(id)) throw new ReferenceError();
  const key = composeRecoveryKey(id);
  const text = storageGet(key);
  return text === null ? null : parseStoredReference(key, text);
}

/** Stores a reference under its own key; the first storing time is kept. */
export function storeReference(
  value: { id: string; accountId?: string; submission: SubmissionState },
  now: Date = new Date(),
): RecoveryReference {
  if (!isReferenceId(value.id) || (value.accountId !== undefined && !isReferenceId(value.accountId)))
    throw new ReferenceError();
  const state = blockingSubmission(value.submission);
  if (!state) throw new ReferenceError();
  const existing = readReference(value.id);
  if (!existing && listReferences().length >= MAX_REFERENCES) throw new ReferenceError();
  const reference: RecoveryReference = {
    id: value.id,
    ...(value.accountId !== undefined ? { accountId: value.accountId } : {}),
    submission: { ...state, matchesContent: null },
    savedAt: existing?.savedAt ?? now.toISOString(),
  };
  const text = JSON.stringify(reference);
  if (text.length > MAX_REFERENCE_TEXT) throw new ReferenceError();
  const key = composeRecoveryKey(value.id);
  try {
    storage().setItem(key, text);
  } catch {
    throw new ReferenceError();
  }
  if (storageGet(key) !== text) throw new ReferenceError();
  return reference;
}

// ---- the compose slot ------------------------------------------------------------------------------------

/** The full content of a message kept in the slot while no account is connected. */
export interface SlotContent {
  id: string;
  accountId: string | null;
  to: unknown;
  toQuery: string;
  cc: unknown;
  ccQuery: string;
  subject: string;
  body: string;
  attachments: unknown[];
  writing: unknown;
  composePresentation?: unknown;
  inReplyTo?: unknown;
  references?: unknown;
  outgoingMessageId?: unknown;
}

export type SlotValue =
  | { kind: 'empty' }
  | { kind: 'recovery'; reference: { id: string; accountId?: string; submission: SubmissionState } }
  /** `handedOver`: the draft was stored only so that the compose window continues it, unchanged. */
  | { kind: 'draft'; id: string; accountId: string | null; handedOver?: true }
  | { kind: 'content'; content: SlotContent };

function rawSlot(): unknown {
  const text = storageGet(COMPOSE_KEY);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** What the slot holds. A recovery reference with content beside it fails and stays where it is. */
export function readSlot(): SlotValue {
  const value = rawSlot();
  if (!isRecord(value)) return { kind: 'empty' };
  const state = blockingSubmission(value['submission']);
  if (state) {
    if (CONTENT_KEYS.some((key) => key in value)) throw new ReferenceError(slotTexts.fullCopy);
    const { id, accountId } = value;
    if (!isReferenceId(id) || (accountId !== undefined && !isReferenceId(accountId))) throw new ReferenceError();
    return {
      kind: 'recovery',
      reference: { id, ...(accountId !== undefined ? { accountId: accountId as string } : {}), submission: state },
    };
  }
  if (typeof value['id'] !== 'string' || value['id'] === '') return { kind: 'empty' };
  const id = value['id'];
  const accountId = typeof value['accountId'] === 'string' ? value['accountId'] : null;
  if (!('body' in value) && !('subject' in value) && !('attachments' in value) && !('to' in value)) {
    return { kind: 'draft', id, accountId, ...(value['handedOver'] === true ? { handedOver: true as const } : {}) };
  }
  return {
    kind: 'content',
    content: {
      id,
      accountId,
      to: value['to'],
      toQuery: typeof value['toQuery'] === 'string' ? value['toQuery'] : '',
      cc: value['cc'],
      ccQuery: typeof value['ccQuery'] === 'string' ? value['ccQuery'] : '',
      subject: typeof value['subject'] === 'string' ? value['subject'] : '',
      body: typeof value['body'] === 'string' ? value['body'] : '',
      attachments: Array.isArray(value['attachments']) ? value['attachments'] : [],
      writing: value['writing'],
      ...(value['composePresentation'] !== undefined ? { composePresentation: value['composePresentation'] } : {}),
      ...(value['inReplyTo'] !== undefined ? { inReplyTo: value['inReplyTo'] } : {}),
      ...(value['references'] !== undefined ? { references: value['references'] } : {}),
      ...(value['outgoingMessageId'] !== undefined ? { outgoingMessageId: value['outgoingMessageId'] } : {}),
    },
  };
}

/** The id of whatever the slot holds, or null. Reading never throws. */
export function slotId(): string | null {
  const value = rawSlot();
  return isRecord(value) && typeof value['id'] === 'string' ? value['id'] : null;
}

/** Moves the slot's recovery reference under its own key; the slot stays as it is. Answers whether one was there. */
export function moveSlotReference(now: Date = new Date()): boolean {
  const slot = readSlot();
  if (slot.kind !== 'recovery') return false;
  storeReference(slot.reference, now);
  return true;
}

/** Writes the slot for a message; a reference held there for another message is first stored under its own key. */
export function writeSlot(value: { id: string } & Record<string, unknown>, now: Date = new Date()): void {
  const current = readSlot();
  if (current.kind === 'recovery' && current.reference.id !== value.id) storeReference(current.reference, now);
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    throw new WordedError(slotTexts.notSaved);
  }
  try {
    storage().setItem(COMPOSE_KEY, text);
  } catch {
    throw new WordedError(slotTexts.notSaved);
  }
}

/** Removes the slot only when it holds this message (a reference there is checked first). */
export function removeSlot(id: string): void {
  const value = rawSlot();
  if (!isRecord(value) || value['id'] !== id) return;
  readSlot();
  try {
    storage().removeItem(COMPOSE_KEY);
  } catch {
    throw new Error('');
  }
}

/** What the slot holds for a message named by its recovery reference. */
export function referenceSlotValue(reference: {
  id: string;
  accountId?: string;
  submission: SubmissionState;
}): { id: string } & Record<string, unknown> {
  return {
    id: reference.id,
    ...(reference.accountId !== undefined ? { accountId: reference.accountId } : {}),
    submission: { ...reference.submission, matchesContent: null },
  };
}

/** Stores a recovery reference in the slot too, when the slot is empty or holds this message. */
export function writeSlotReference(reference: { id: string; accountId?: string; submission: SubmissionState }): void {
  const held = slotId();
  if (held !== null && held !== reference.id) return;
  const value = referenceSlotValue(reference);
  try {
    storage().setItem(COMPOSE_KEY, JSON.stringify(value));
  } catch {
    throw new ReferenceError();
  }
}
