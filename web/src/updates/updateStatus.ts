// The back end's update status record as the two update views keep it. Both
// trust nothing they receive: a record without a known status is refused as a
// whole, and each other field falls back on its own.
import { isRecord } from '../foundation/errors';

export const UPDATE_PHASES = [
  'idle',
  'checking',
  'upToDate',
  'available',
  'downloading',
  'verifying',
  'ready',
  'installing',
  'permissionRequired',
  'error',
  'cancelled',
  'unsupported',
] as const;

export type UpdatePhase = (typeof UPDATE_PHASES)[number];

export const isUpdatePhase = (value: unknown): value is UpdatePhase =>
  typeof value === 'string' && (UPDATE_PHASES as readonly string[]).includes(value);

/** The update status as the main window keeps it. */
export interface UpdateStatus {
  currentVersion: string;
  latestVersion: string | null;
  status: UpdatePhase;
  downloadedBytes: number;
  totalBytes: number;
  notes: string | null;
  error: string | null;
  checkedAt: string | null;
  automatic: boolean;
  runId: string | null;
  revision: number | null;
  failedPhase: UpdatePhase | null;
  canRetry: boolean;
}

const BUSY: readonly UpdatePhase[] = ['checking', 'downloading', 'verifying', 'installing'];
export const isBusyPhase = (phase: UpdatePhase): boolean => BUSY.includes(phase);

const isRevision = (value: unknown): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
const textOrNull = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const byteCount = (value: unknown): number =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;

/** Normalises a record against the previous state; null when the record is refused. */
export function readUpdateStatus(value: unknown, previous: UpdateStatus): UpdateStatus | null {
  if (!isRecord(value) || !isUpdatePhase(value['status'])) return null;
  const { currentVersion, automatic, runId, revision, failedPhase } = value;
  return {
    currentVersion: typeof currentVersion === 'string' ? currentVersion : previous.currentVersion,
    latestVersion: typeof value['latestVersion'] === 'string' ? value['latestVersion'] : null,
    status: value['status'],
    downloadedBytes: byteCount(value['downloadedBytes']),
    totalBytes: byteCount(value['totalBytes']),
    notes: textOrNull(value['notes']),
    error: textOrNull(value['error']),
    checkedAt: textOrNull(value['checkedAt']),
    automatic: typeof automatic === 'boolean' ? automatic : previous.automatic,
    runId: typeof runId === 'string' ? runId : previous.runId,
    revision: isRevision(revision) ? revision : previous.revision,
    failedPhase: isUpdatePhase(failedPhase) ? failedPhase : null,
    canRetry: value['canRetry'] === true,
  };
}

/** A record loses only against a newer revision; an equal one is taken. */
export const acceptsRevision = (next: UpdateStatus, current: UpdateStatus): boolean =>
  next.revision === null || current.revision === null || next.revision >= current.revision;

/** Where the progress window is: "restarting" while installing, "waiting" for what has no step. */
export type ProgressPhase = 'waiting' | 'downloading' | 'verifying' | 'ready' | 'restarting' | 'error';

/** The progress window's state of one attempt. */
export interface ProgressState {
  runId: string;
  revision: number;
  status: UpdatePhase;
  phase: ProgressPhase;
  downloadedBytes: number | null;
  totalBytes: number | null;
  progress: number | null;
  failedPhase: UpdatePhase | null;
  error: string | null;
  canRetry: boolean;
}

/** The largest installer the updater downloads; anything above is no usable byte count. */
export const MAX_UPDATE_BYTES = 209_715_200;

const progressBytes = (value: unknown): number | null =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= MAX_UPDATE_BYTES ? value : null;

function phaseOf(status: UpdatePhase): ProgressPhase {
  if (status === 'installing') return 'restarting';
  if (status === 'downloading' || status === 'verifying' || status === 'ready' || status === 'error') return status;
  return 'waiting';
}

/** Normalises a record for the progress window; null when it lacks a run id, a revision or a known status. */
export function readProgressState(value: unknown): ProgressState | null {
  if (!isRecord(value)) return null;
  const { runId, revision, status } = value;
  if (typeof runId !== 'string' || runId === '' || !isRevision(revision) || !isUpdatePhase(status)) return null;
  const phase = phaseOf(status);
  const failedPhase = isUpdatePhase(value['failedPhase']) ? value['failedPhase'] : null;
  const downloadedBytes = progressBytes(value['downloadedBytes']);
  const totalBytes = progressBytes(value['totalBytes']);
  let progress: number | null = null;
  if (phase === 'ready') progress = 100;
  else if (
    (phase === 'downloading' || (phase === 'error' && failedPhase === 'downloading')) &&
    downloadedBytes !== null &&
    totalBytes !== null &&
    totalBytes > 0
  )
    progress = Math.min(100, (downloadedBytes / totalBytes) * 100);
  return {
    runId,
    revision,
    status,
    phase,
    downloadedBytes,
    totalBytes,
    progress,
    failedPhase,
    error: textOrNull(value['error']),
    canRetry: phase === 'error' && value['canRetry'] === true,
  };
}

/** The step an attempt stands at: 0 download, 1 verify, 2 install, 3 ready. */
export function progressStep(state: ProgressState): number {
  const phase = state.phase === 'error' ? state.failedPhase : state.phase;
  if (phase === 'verifying') return 1;
  if (phase === 'restarting' || phase === 'installing') return 2;
  if (phase === 'ready') return 3;
  return 0;
}

/** Megabytes as both update views show them: binary megabytes, at most one decimal. */
export const BYTES_PER_MB = 1_048_576;

export function formatMegabytes(bytes: number, locale: string, exactDecimal = false): string {
  return (bytes / BYTES_PER_MB).toLocaleString(locale, {
    minimumFractionDigits: exactDecimal ? 1 : 0,
    maximumFractionDigits: 1,
  });
}
