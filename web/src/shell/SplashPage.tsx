import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';
import { TileIcon } from '../components/TileSpinner';
import {
  acceptsStartupStatus,
  PHASE_STEP,
  validateStartupStatus,
  type StartupPhase,
  type StartupStatus,
} from './startupStatus';

export const PENDING_STATUS: StartupStatus = {
  runId: 'startup-status-pending',
  revision: 0,
  phase: 'settings',
  progress: null,
  canRetry: false,
};

/** Run ids this page has completed; a run is completed once. */
const completedRuns = new Set<string>();

function phaseLabel(phase: StartupPhase): string {
  switch (phase) {
    case 'settings':
      return t('Wczytywanie Twoich ustawień', 'Loading your settings');
    case 'mailboxes':
      return t('Przywracanie skrzynek pocztowych', 'Restoring mailboxes');
    case 'messages':
      return t('Przygotowywanie listy wiadomości', 'Preparing the message list');
    case 'ready':
      return t('Poczta gotowa', 'Your mail is ready');
    default:
      return t('Uruchamianie zatrzymane', 'Startup stopped');
  }
}

/** Whole per cent shown for a progress value (99.99999995 reads 100). */
export function displayedPercent(progress: number): number {
  return Math.floor(progress + 0.0000001);
}

const prefersReducedMotion = (): boolean =>
  typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

/** Eases the shown progress within one run; jumps where easing makes no sense. */
function useDisplayedProgress(record: StartupStatus, hidden: boolean): number | null {
  const [shown, setShown] = useState<number | null>(record.progress);
  const previous = useRef<{ runId: string; progress: number | null; shown: number | null }>({
    runId: record.runId,
    progress: record.progress,
    shown: record.progress,
  });
  useEffect(() => {
    const before = previous.current;
    const target = record.progress;
    const jump =
      target === null ||
      before.progress === null ||
      before.runId !== record.runId ||
      record.phase === 'ready' ||
      record.phase === 'error' ||
      hidden ||
      prefersReducedMotion() ||
      typeof window.requestAnimationFrame !== 'function';
    previous.current = { runId: record.runId, progress: target, shown: target };
    if (jump || target === before.progress) {
      setShown(target);
      return undefined;
    }
    const from = before.shown ?? before.progress ?? 0;
    let frame = 0;
    let start: number | null = null;
    const step = (now: number): void => {
      if (start === null) start = now;
      const progress = Math.min(1, (now - start) / 180);
      const eased = 1 - (1 - progress) ** 3;
      const value = from + (target - from) * eased;
      previous.current.shown = value;
      setShown(value);
      if (progress < 1) frame = window.requestAnimationFrame(step);
    };
    frame = window.requestAnimationFrame(step);
    return () => window.cancelAnimationFrame(frame);
  }, [record.runId, record.progress, record.phase, hidden]);
  return shown;
}

function usePageHidden(): boolean {
  const [hidden, setHidden] = useState(document.hidden);
  useEffect(() => {
    const onChange = (): void => setHidden(document.hidden);
    document.addEventListener('visibilitychange', onChange);
    return () => document.removeEventListener('visibilitychange', onChange);
  }, []);
  return hidden;
}

export interface StatusPanelProps {
  record: StartupStatus;
  errorText?: string;
  onRetry?: () => Promise<void>;
}

/** The splash's content: phase, progress, numbered steps, error and retry. */
export function StartupStatusPanel({ record, errorText: outsideError, onRetry }: StatusPanelProps) {
  const hidden = usePageHidden();
  const [retrying, setRetrying] = useState(false);
  const [retryError, setRetryError] = useState('');
  const run = useRef({ runId: record.runId, phase: record.phase });
  useEffect(() => {
    if (run.current.runId !== record.runId || run.current.phase !== record.phase) {
      run.current = { runId: record.runId, phase: record.phase };
      setRetrying(false);
      setRetryError('');
    }
  }, [record.runId, record.phase]);

  const label = record.detail ?? phaseLabel(record.phase);
  const error =
    outsideError ||
    retryError ||
    (record.phase === 'error'
      ? record.errorMessage || t('Nie udało się uruchomić Velmory.', 'Could not start Velmora.')
      : '');
  const currentStep =
    record.phase === 'error' ? (record.failedPhase ? PHASE_STEP[record.failedPhase] : -1) : PHASE_STEP[record.phase];
  const retryOffered = record.phase === 'error' && record.canRetry && onRetry !== undefined;
  const progress = useDisplayedProgress(record, hidden);
  const known = record.progress !== null;

  const retry = async (): Promise<void> => {
    if (!onRetry || retrying) return;
    const started = run.current;
    setRetrying(true);
    try {
      await onRetry();
    } catch (failure) {
      if (run.current === started)
        setRetryError(errorText(failure, t('Nie udało się ponowić uruchamiania.', 'Could not retry startup.')));
    } finally {
      if (run.current === started) setRetrying(false);
    }
  };

  const steps: Array<[string, string]> = [
    [t('Ustawienia', 'Settings'), 'settings'],
    [t('Skrzynki', 'Mailboxes'), 'mailboxes'],
    [t('Wiadomości', 'Messages'), 'messages'],
    [t('Gotowe', 'Ready'), 'ready'],
  ];

  return (
    <section
      class={`velmora-startup${error ? ' is-error' : ''}`}
      data-phase={record.phase}
      data-known={known ? 'true' : 'false'}
      data-motion={!error && record.phase !== 'ready' ? 'on' : 'off'}
      data-visual-paused={hidden ? 'true' : 'false'}
      style={{ '--vs-progress': `${known && progress !== null ? progress : 100}%` }}
    >
      <h1 class="vs-title" data-drag-region>
        {record.phase === 'ready' ? t('Gotowe', 'Ready') : t('Uruchamianie', 'Starting')}
      </h1>
      <p class="vs-label">{label}</p>
      {known && progress !== null ? <p class="vs-percent">{displayedPercent(progress)}%</p> : null}
      <div
        class="vs-bar"
        role="progressbar"
        aria-label={`${t('Uruchamianie aplikacji', 'Starting the app')} — ${label}`}
        {...(known && progress !== null
          ? { 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': displayedPercent(progress) }
          : {})}
      >
        <span class="vs-bar-fill" />
      </div>
      <ol class="vs-steps" aria-label={t('Kroki uruchamiania', 'Startup steps')}>
        {steps.map(([name], index) => {
          const state =
            record.phase === 'ready' || (currentStep >= 0 && index < currentStep)
              ? 'done'
              : index === currentStep
                ? record.phase === 'error'
                  ? 'error'
                  : 'current'
                : 'pending';
          return (
            <li class="vs-step" data-state={state} key={name}>
              <span class="vs-step-mark">
                <span class="vs-step-number">{index + 1}</span>
                <TileIcon class="vs-step-tiles" />
                <span class="vs-step-check" aria-hidden="true">
                  ✓
                </span>
                <span class="vs-step-error" aria-hidden="true">
                  !
                </span>
              </span>
              <span class="vs-step-name">{name}</span>
            </li>
          );
        })}
      </ol>
      {error ? (
        <p class="vs-error" role="alert">
          {error}
        </p>
      ) : null}
      {retryOffered ? (
        <button type="button" class="vs-retry" disabled={retrying} onClick={() => void retry()}>
          {t('Spróbuj ponownie', 'Try again')}
        </button>
      ) : null}
      <p class="vs-live" role="status" aria-live="polite">
        {error || label}
      </p>
    </section>
  );
}

/** The splash window: follows the start-up record and completes the start once it is ready. */
export function SplashPage() {
  const [record, setRecord] = useState<StartupStatus>(PENDING_STATUS);
  const [readFailed, setReadFailed] = useState(false);
  const [completionError, setCompletionError] = useState('');
  const accepted = useRef<StartupStatus | null>(null);
  const mounted = useRef(true);
  const stopRef = useRef<Unlisten | null>(null);

  const accept = useCallback((next: StartupStatus): boolean => {
    if (!acceptsStartupStatus(accepted.current, next)) return false;
    const before = accepted.current;
    accepted.current = next;
    if (!before || before.runId !== next.runId || before.phase !== next.phase) setCompletionError('');
    setReadFailed(false);
    setRecord(next);
    return true;
  }, []);

  const subscribeAndRead = useCallback(async (): Promise<void> => {
    let events = 0;
    try {
      stopRef.current?.();
      stopRef.current = null;
      const stop = await listen('velmora:startup-status', (event) => {
        events += 1;
        try {
          accept(validateStartupStatus(event.payload));
        } catch {
          setReadFailed(true);
        }
      });
      if (!mounted.current) {
        stop();
        return;
      }
      stopRef.current = stop;
      const seen = events;
      const answer = validateStartupStatus(await invoke('read_startup_status'));
      if (mounted.current && events === seen) accept(answer);
    } catch {
      if (mounted.current) setReadFailed(true);
    }
  }, [accept]);

  useEffect(() => {
    mounted.current = true;
    void subscribeAndRead();
    return () => {
      mounted.current = false;
      stopRef.current?.();
      stopRef.current = null;
    };
  }, [subscribeAndRead]);

  useEffect(() => {
    if (readFailed || record.phase !== 'ready' || completedRuns.has(record.runId)) return;
    const runId = record.runId;
    completedRuns.add(runId);
    invoke('complete_startup_splash', { runId }).catch((error: unknown) => {
      if (!mounted.current || accepted.current?.runId !== runId) return;
      setCompletionError(
        errorText(error, t('Nie udało się przejść do skrzynki pocztowej.', 'Could not open the mailbox.')),
      );
      void subscribeAndRead();
    });
  }, [record, readFailed, subscribeAndRead]);

  const shown: StartupStatus = readFailed
    ? {
        ...record,
        phase: 'error',
        canRetry: true,
        errorMessage: t(
          'Nie udało się odczytać stanu uruchamiania. Spróbuj ponownie.',
          'Could not read startup status. Try again.',
        ),
      }
    : record;

  const retry = async (): Promise<void> => {
    if (readFailed) {
      await subscribeAndRead();
      return;
    }
    const current = accepted.current;
    if (!current || current.phase !== 'error' || !current.canRetry) return;
    const answer = validateStartupStatus(await invoke('retry_startup_splash', { runId: current.runId }));
    if (mounted.current) accept(answer);
  };

  return (
    <main class="native-splash">
      <StartupStatusPanel record={shown} errorText={completionError} onRetry={retry} />
    </main>
  );
}
