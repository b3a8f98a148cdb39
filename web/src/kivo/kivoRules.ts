import { isRecord } from '../foundation/errors';
import { currentLocale, t } from '../foundation/language';
import { KIVO_DEFAULT_TARGET_KEY, storageGet, storageSet } from '../foundation/storageKeys';
import { withoutBidiControls } from '../foundation/outsideText';

/** The DOM event that opens the send-to-vault dialog. */
export const SEND_TO_KIVO_EVENT = 'velmora:send-to-kivo';
/** Dispatched after the default vault changed. */
export const KIVO_CONNECTIONS_CHANGED_EVENT = 'velmora:kivo-connections-changed';
/** Cancellable: the settings dialog asks the connections group to go back first. */
export const KIVO_PANEL_BACK_EVENT = 'velmora:kivo-panel-back';

export type KivoMode = 'message' | 'attachments';

export interface SendToKivoDetail {
  mail: { id?: unknown; subject?: unknown; [key: string]: unknown };
  mode: KivoMode;
  chooseTarget: boolean;
}

/** Opens the send-to-vault dialog for a message. */
export function sendToKivo(mail: SendToKivoDetail['mail'], mode: KivoMode, chooseTarget: boolean): void {
  const detail: SendToKivoDetail = { mail, mode, chooseTarget };
  window.dispatchEvent(new CustomEvent(SEND_TO_KIVO_EVENT, { detail }));
}

export interface KivoTarget {
  id: string;
  label: string;
  maxPayloadBytes: number;
}

export interface KivoTargetList {
  supported: boolean;
  targets: KivoTarget[];
}

export interface KivoAttachmentOption {
  index: number;
  name: string;
  size: number;
}

export type KivoFileStatus = 'queued_unverified' | 'imported_receipt' | 'failed';

export interface KivoExportFile {
  name: string;
  requestId: string;
  status: KivoFileStatus;
  message: string | null;
}

export interface KivoExportResult {
  files: KivoExportFile[];
}

export interface KivoExportRequest {
  messageId: string;
  targetId: string;
  requestId: string;
  attachmentIndices: number[] | null;
}

const isSafeCount = (value: unknown): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

/** The discovery answer, or undefined when it is not one. `supported` other than true counts as unsupported. */
export function readTargetList(value: unknown): KivoTargetList | undefined {
  if (!isRecord(value)) return undefined;
  if (value.supported !== true) return { supported: false, targets: [] };
  if (!Array.isArray(value.targets)) return undefined;
  const targets: KivoTarget[] = [];
  for (const item of value.targets) {
    if (!isRecord(item) || typeof item.id !== 'string' || typeof item.label !== 'string') return undefined;
    if (!isSafeCount(item.maxPayloadBytes)) return undefined;
    targets.push({ id: item.id, label: item.label, maxPayloadBytes: item.maxPayloadBytes });
  }
  return { supported: true, targets };
}

export function readAttachmentOptions(value: unknown): KivoAttachmentOption[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const options: KivoAttachmentOption[] = [];
  for (const item of value) {
    if (!isRecord(item) || !isSafeCount(item.index) || typeof item.name !== 'string' || !isSafeCount(item.size)) {
      return undefined;
    }
    options.push({ index: item.index, name: item.name, size: item.size });
  }
  return options;
}

const FILE_STATUSES: readonly string[] = ['queued_unverified', 'imported_receipt', 'failed'];

export function readExportResult(value: unknown): KivoExportResult | undefined {
  if (!isRecord(value) || !Array.isArray(value.files)) return undefined;
  const files: KivoExportFile[] = [];
  for (const item of value.files) {
    if (!isRecord(item) || typeof item.name !== 'string' || typeof item.requestId !== 'string') return undefined;
    if (typeof item.status !== 'string' || !FILE_STATUSES.includes(item.status)) return undefined;
    if (item.message !== null && typeof item.message !== 'string') return undefined;
    files.push({
      name: item.name,
      requestId: item.requestId,
      status: item.status as KivoFileStatus,
      message: item.message,
    });
  }
  return { files };
}

export const isAcceptedFile = (file: KivoExportFile): boolean =>
  file.status === 'queued_unverified' || file.status === 'imported_receipt';

/** Every file accepted, and at least one file. */
export const isFullyAccepted = (result: KivoExportResult): boolean =>
  result.files.length > 0 && result.files.every(isAcceptedFile);

export function readStoredDefault(): string | null {
  const value = storageGet(KIVO_DEFAULT_TARGET_KEY);
  return value && value.trim() ? value : null;
}

export function storeDefault(targetId: string | null): boolean {
  if (targetId === null) {
    try {
      globalThis.localStorage?.removeItem(KIVO_DEFAULT_TARGET_KEY);
      return true;
    } catch {
      return false;
    }
  }
  return storageSet(KIVO_DEFAULT_TARGET_KEY, targetId);
}

/** The stored default when it is among the targets, else the first target, else none. */
export function chooseTarget(
  targets: readonly KivoTarget[],
  storedDefault: string | null,
): { targetId: string | null; defaultFound: boolean } {
  if (storedDefault !== null && targets.some((target) => target.id === storedDefault)) {
    return { targetId: storedDefault, defaultFound: true };
  }
  return { targetId: targets[0]?.id ?? null, defaultFound: false };
}

/** "up to {size} MiB", the size with at most one decimal in the interface's locale. */
export function payloadLimitText(maxPayloadBytes: number): string {
  const mib = new Intl.NumberFormat(currentLocale(), { maximumFractionDigits: 1 }).format(maxPayloadBytes / 1048576);
  return `${t('do', 'up to')} ${mib} MiB`;
}

// Embeddings, overrides and isolates. Inside a name they reorder its own letters (an override
// makes "invoice<U+202E>fdp.desktop" read "invoicepotksed.pdf"), and a stray isolate end in a label would
// end the isolate put around it.
/** A name from outside as it is shown: its letters in their real order, without direction controls. */
export const shownName = withoutBidiControls;

/** How much of a vault's label an option of the vault choice shows; the option's title holds all of it. */
export const OPTION_LABEL_CHARS = 80;

/**
 * "{label} · up to {size} MiB". The label comes from the vault application: it
 * is cut to `OPTION_LABEL_CHARS`, loses its direction controls and is isolated
 * (an option holds plain text only), so that it cannot reorder the size after it.
 */
export function targetOptionLabel(target: KivoTarget): string {
  const characters = [...shownName(target.label)];
  const cut = characters.length > OPTION_LABEL_CHARS;
  const label = `${characters.slice(0, OPTION_LABEL_CHARS).join('')}${cut ? '…' : ''}`;
  return `\u2068${label}\u2069 · ${payloadLimitText(target.maxPayloadBytes)}`;
}

// An attachment's size reads here as on every other card.
export { sizeText } from '../foundation/sizeText';

function newRequestId(): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * The export requests of one dialog, by [message id, target id, indices]: the
 * same choice always gets the same request, and so the same request id, which
 * lets the back end recognise a retry.
 */
export class RequestMemory {
  private readonly requests = new Map<string, KivoExportRequest>();

  request(messageId: string, targetId: string, indices: readonly number[] | null): KivoExportRequest {
    const sorted = indices === null ? null : [...indices].sort((a, b) => a - b);
    const key = JSON.stringify([messageId, targetId, sorted]);
    let request = this.requests.get(key);
    if (!request) {
      request = { messageId, targetId, requestId: newRequestId(), attachmentIndices: sorted };
      this.requests.set(key, request);
    }
    return request;
  }
}

/** One vault as the connections group lists it. */
export interface KivoConnection {
  id: string;
  targetLabel: string;
  nodeLabel: string;
  deviceLabel: string;
  state: 'connected';
  isDefault: boolean;
  maxPayloadBytes: number;
}

export class KivoMetadataError extends Error {
  readonly code = 'invalid_kivo_metadata';
  constructor() {
    super('invalid_kivo_metadata');
  }
}

const isShortText = (text: string): boolean => text.trim().length > 0 && text.length <= 256;

/** The connections built from the targets; a text that is blank or longer than 256 characters refuses the list. */
export function connectionsOf(targets: readonly KivoTarget[], storedDefault: string | null): KivoConnection[] {
  return targets.map((target) => {
    const connection: KivoConnection = {
      id: target.id,
      targetLabel: target.label,
      nodeLabel: t('Połączenie lokalne Linux', 'Local Linux connection'),
      deviceLabel: 'Ten komputer',
      state: 'connected',
      isDefault: target.id === storedDefault,
      maxPayloadBytes: target.maxPayloadBytes,
    };
    const texts = [connection.id, connection.targetLabel, connection.nodeLabel, connection.deviceLabel];
    if (!texts.every(isShortText) || !isSafeCount(connection.maxPayloadBytes)) throw new KivoMetadataError();
    return connection;
  });
}

export const isUsableConnection = (connection: KivoConnection): boolean => connection.maxPayloadBytes > 0;

export const connectionStateLabel = (connection: KivoConnection): string =>
  connection.id.startsWith('local:') ? t('Sparowano', 'Paired') : t('Połączono', 'Connected');
