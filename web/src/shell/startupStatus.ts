import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { errorText, isRecord } from '../foundation/errors';
import { t } from '../foundation/language';

export type StartupPhase = 'settings' | 'mailboxes' | 'messages' | 'ready' | 'error';
export type FailedPhase = 'settings' | 'mailboxes' | 'messages';

export interface StartupStatus {
  runId: string;
  revision: number;
  phase: StartupPhase;
  progress: number | null;
  canRetry: boolean;
  detail?: string;
  errorMessage?: string;
  failedPhase?: FailedPhase;
}

const PHASES: readonly string[] = ['settings', 'mailboxes', 'messages', 'ready', 'error'];
const FAILED_PHASES: readonly string[] = ['settings', 'mailboxes', 'messages'];

export const PHASE_STEP: Record<Exclude<StartupPhase, 'error'>, number> = {
  settings: 0,
  mailboxes: 1,
  messages: 2,
  ready: 3,
};

/** Checks a start-up status record; the copy holds exactly the known keys. */
export function validateStartupStatus(value: unknown): StartupStatus {
  const invalid = (): Error => new Error('Invalid startup status.');
  if (!isRecord(value)) throw invalid();
  const { runId, revision, phase, progress, canRetry, detail, errorMessage, failedPhase } = value;
  if (typeof runId !== 'string' || runId.trim() === '') throw invalid();
  if (typeof revision !== 'number' || !Number.isSafeInteger(revision) || revision < 0) throw invalid();
  if (typeof phase !== 'string' || !PHASES.includes(phase)) throw invalid();
  if (
    progress !== null &&
    (typeof progress !== 'number' || !Number.isFinite(progress) || progress < 0 || progress > 100)
  ) {
    throw invalid();
  }
  if (phase === 'ready' && progress !== 100) throw invalid();
  if (typeof canRetry !== 'boolean') throw invalid();
  if ('detail' in value && detail !== undefined && typeof detail !== 'string') throw invalid();
  if ('errorMessage' in value && errorMessage !== undefined && typeof errorMessage !== 'string') throw invalid();
  if (
    'failedPhase' in value &&
    failedPhase !== undefined &&
    (typeof failedPhase !== 'string' || !FAILED_PHASES.includes(failedPhase))
  ) {
    throw invalid();
  }
  const record: StartupStatus = {
    runId,
    revision,
    phase: phase as StartupPhase,
    progress: progress as number | null,
    canRetry,
  };
  if (typeof detail === 'string') record.detail = detail;
  if (typeof errorMessage === 'string') record.errorMessage = errorMessage;
  if (typeof failedPhase === 'string') record.failedPhase = failedPhase as FailedPhase;
  return record;
}

/** A newer revision wins; the same revision only for the same attempt. */
export function acceptsStartupStatus(current: StartupStatus | null, next: StartupStatus): boolean {
  if (!current) return true;
  if (next.revision > current.revision) return true;
  return next.revision === current.revision && next.runId === current.runId;
}

export interface ReportInputs {
  mailReady: boolean;
  viewReady: boolean;
  error: string;
}

export interface ReportState {
  runId: string;
  retrying: boolean;
  retrySupported: boolean;
}

export function reportPhase(state: ReportState, inputs: ReportInputs): StartupPhase {
  if (state.retrying) return 'mailboxes';
  if (inputs.error) return 'error';
  if (inputs.mailReady && inputs.viewReady) return 'ready';
  return inputs.mailReady ? 'messages' : 'mailboxes';
}

/**
 * The main window's side of the start-up hand-shake: it follows retries asked
 * for by the splash and reports how far the window got.
 */
export class StartupReporter {
  private accepted: StartupStatus | null = null;
  private reportState: ReportState | null = null;
  private inputs: ReportInputs = { mailReady: false, viewReady: false, error: '' };
  private retrySupported = false;
  private stop: Unlisten | null = null;
  private disposed = false;
  private lastReport = '';

  constructor(private readonly reload: () => Promise<unknown>) {}

  async start(): Promise<void> {
    try {
      const stop = await listen('velmora:startup-retry', (event) => this.onRetry(event.payload));
      if (this.disposed) {
        stop();
        return;
      }
      this.stop = stop;
      this.retrySupported = true;
    } catch {
      // Without the event a retry from the splash cannot reach this window.
    }
    try {
      const record = validateStartupStatus(await invoke('read_startup_status'));
      if (this.disposed || this.accepted) return;
      this.accepted = record;
      this.setReportState({ runId: record.runId, retrying: false, retrySupported: this.retrySupported });
    } catch {
      // Nothing to report against.
    }
  }

  update(inputs: ReportInputs): void {
    this.inputs = inputs;
    this.report();
  }

  dispose(): void {
    this.disposed = true;
    this.stop?.();
    this.stop = null;
  }

  private setReportState(state: ReportState): void {
    this.reportState = state;
    this.report();
  }

  private report(): void {
    const state = this.reportState;
    if (!state || this.disposed) return;
    const phase = reportPhase(state, this.inputs);
    const error = state.retrying ? null : this.inputs.error || null;
    const key = JSON.stringify([state.runId, phase, error, state.retrySupported]);
    if (key === this.lastReport) return;
    this.lastReport = key;
    invoke('report_startup_status', { runId: state.runId, phase, error, retrySupported: state.retrySupported }).catch(
      () => undefined,
    );
  }

  private onRetry(payload: unknown): void {
    let record: StartupStatus;
    try {
      record = validateStartupStatus(payload);
    } catch {
      return;
    }
    if (this.accepted && record.runId === this.accepted.runId) return;
    if (!acceptsStartupStatus(this.accepted, record)) return;
    this.accepted = record;
    const runId = record.runId;
    const retrySupported = this.retrySupported;
    this.setReportState({ runId, retrying: true, retrySupported });
    const current = (): boolean => !this.disposed && this.accepted?.runId === runId;
    this.reload()
      .catch((error: unknown) => {
        if (!current()) return;
        invoke('report_startup_status', {
          runId,
          phase: 'error',
          error: errorText(error, t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.')),
          retrySupported,
        }).catch(() => undefined);
      })
      .finally(() => {
        if (current()) this.setReportState({ runId, retrying: false, retrySupported });
      });
  }
}
