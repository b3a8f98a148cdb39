import { isRecord } from '../foundation/errors';
import { isMailAccount, isMailMessage, type MailAccount, type MailMessage } from '../models/types';

export interface FolderCount {
  folder: string;
  total: number;
  loaded: number;
}

export interface MailSnapshot {
  accounts: MailAccount[];
  messages: MailMessage[];
}

export interface MailSyncResult {
  warnings: string[];
  folders: FolderCount[];
}

export interface MailSyncEvent {
  accountId: string;
  folders: FolderCount[];
  warnings: string[];
  full: boolean;
  epoch: number;
}

export type SubmissionStateName = 'none' | 'failed' | 'sending' | 'unknown' | 'accepted';

export interface SubmissionState {
  state: SubmissionStateName;
  active: boolean;
  draftStored: boolean;
  matchesContent: boolean | null;
}

export interface RestoreAnswer {
  folder: string;
  fallback: boolean;
}

const isCount = (value: unknown): boolean => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

export function isFolderCount(value: unknown): value is FolderCount {
  return isRecord(value) && typeof value['folder'] === 'string' && isCount(value['total']) && isCount(value['loaded']);
}

function folderCounts(value: unknown): FolderCount[] | undefined {
  if (!Array.isArray(value) || !value.every(isFolderCount)) return undefined;
  return value.map((item) => ({ folder: item.folder, total: item.total, loaded: item.loaded }));
}

function texts(value: unknown): string[] | undefined {
  return Array.isArray(value) && value.every((item) => typeof item === 'string') ? [...value] : undefined;
}

/**
 * The answer of `read_real_mail`. Account entries and message records that
 * fail their checks are left out one by one; an answer without both lists is
 * refused as a whole.
 */
export function parseSnapshot(value: unknown): MailSnapshot | undefined {
  if (!isRecord(value) || !Array.isArray(value['accounts']) || !Array.isArray(value['messages'])) return undefined;
  const accounts = value['accounts'].filter(isMailAccount);
  const seen = new Set<string>();
  const messages: MailMessage[] = [];
  for (const item of value['messages']) {
    if (!isMailMessage(item) || typeof item.account !== 'string' || seen.has(item.id)) continue;
    seen.add(item.id);
    messages.push(item);
  }
  return { accounts, messages };
}

export function parseSyncResult(value: unknown): MailSyncResult | undefined {
  if (!isRecord(value)) return undefined;
  const warnings = value['warnings'] === undefined || value['warnings'] === null ? [] : texts(value['warnings']);
  const folders = folderCounts(value['folders']);
  if (!warnings || !folders) return undefined;
  return { warnings, folders };
}

export function parseSyncEvent(value: unknown): MailSyncEvent | undefined {
  if (!isRecord(value) || typeof value['accountId'] !== 'string' || typeof value['full'] !== 'boolean')
    return undefined;
  const folders = value['folders'] === null ? [] : folderCounts(value['folders']);
  const warnings = value['warnings'] === null ? [] : texts(value['warnings']);
  const epoch = value['epoch'];
  if (!folders || !warnings || typeof epoch !== 'number' || !Number.isFinite(epoch)) return undefined;
  return { accountId: value['accountId'], folders, warnings, full: value['full'], epoch };
}

const STATES: readonly string[] = ['none', 'failed', 'sending', 'unknown', 'accepted'];

export function parseSubmissionState(value: unknown): SubmissionState | undefined {
  if (!isRecord(value)) return undefined;
  const { state, active, draftStored, matchesContent } = value;
  if (typeof state !== 'string' || !STATES.includes(state)) return undefined;
  if (typeof active !== 'boolean' || typeof draftStored !== 'boolean') return undefined;
  if (matchesContent !== null && typeof matchesContent !== 'boolean') return undefined;
  return { state: state as SubmissionStateName, active, draftStored, matchesContent };
}

export function isBlockingSubmission(state: SubmissionState): boolean {
  return state.active || state.state === 'sending' || state.state === 'unknown' || state.state === 'accepted';
}

export function parseRestoreAnswer(value: unknown): RestoreAnswer | undefined {
  if (!isRecord(value) || typeof value['folder'] !== 'string' || typeof value['fallback'] !== 'boolean')
    return undefined;
  return { folder: value['folder'], fallback: value['fallback'] };
}

/** Whether two JSON values are the same, key order included (a reused value must write the same text). */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const keysA = Object.keys(a);
  const keysB = Object.keys(b);
  if (keysA.length !== keysB.length) return false;
  for (let i = 0; i < keysA.length; i += 1) {
    const key = keysA[i] as string;
    if (key !== keysB[i] || !sameJson((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]))
      return false;
  }
  return true;
}

/**
 * The fresh list with every record that equals the one held before replaced by
 * that earlier object, so a re-read of an unchanged mailbox keeps the objects
 * the views (and their caches) already know.
 */
export function keepUnchangedRecords(previous: readonly MailMessage[], fresh: MailMessage[]): MailMessage[] {
  if (previous.length === 0) return fresh;
  const known = new Map<string, MailMessage>();
  for (const message of previous) known.set(message.id, message);
  return fresh.map((message) => {
    const before = known.get(message.id);
    return before !== undefined && sameJson(before, message) ? before : message;
  });
}
