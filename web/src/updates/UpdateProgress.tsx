// The update progress window's page: one attempt as four steps with a bar,
// the amounts and the buttons the attempt allows. Every button goes through
// the progress store with the attempt's run id.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../bridge/bridge';
import { currentLocale, t } from '../foundation/language';
import { TileSpinner } from '../components/TileSpinner';
import { createProgressStore, type ProgressAction, type ProgressSnapshot, type ProgressStore } from './progressStore';
import { formatMegabytes, progressStep, type ProgressPhase, type ProgressState } from './updateStatus';
import '../styles/update-buttons.css';
import './updateProgress.css';

export const UPDATE_WINDOW_VISIBLE_EVENT = 'velmora:update-window-visible';
export const FINISH_EFFECT_MS = 1_500;
export const PROGRESS_EASE_MS = 180;

export function phaseLabel(phase: ProgressPhase): string {
  switch (phase) {
    case 'downloading':
      return t('Pobieranie', 'Downloading');
    case 'verifying':
      return t('Sprawdzanie', 'Verifying');
    case 'ready':
      return t('Aktualizacja gotowa', 'Update ready');
    case 'restarting':
      return t('Zapisywanie szkiców i uruchamianie aktualizacji…', 'Saving drafts and starting the update…');
    case 'error':
      return t('Aktualizacja nie powiodła się', 'Update failed');
    default:
      return t('Oczekiwanie na aktualizację', 'Waiting for an update');
  }
}

/** The amounts line: the downloaded amount, the total, or both. */
export function bytesLine(state: ProgressState, locale: string): string | null {
  const { downloadedBytes: done, totalBytes: total } = state;
  if (done !== null && total !== null)
    return t(
      `${formatMegabytes(done, locale, true)} MB z ${formatMegabytes(total, locale)} MB`,
      `${formatMegabytes(done, locale, true)} MB of ${formatMegabytes(total, locale)} MB`,
    );
  if (done !== null)
    return t(
      `${formatMegabytes(done, locale, true)} MB pobrano`,
      `${formatMegabytes(done, locale, true)} MB downloaded`,
    );
  if (total !== null)
    return t(`Łącznie ${formatMegabytes(total, locale)} MB`, `Total ${formatMegabytes(total, locale)} MB`);
  return null;
}

function useSnapshot(store: ProgressStore): ProgressSnapshot {
  const [snapshot, setSnapshot] = useState(store.snapshot());
  useEffect(() => store.subscribe(() => setSnapshot(store.snapshot())), [store]);
  return snapshot;
}

function useReducedMotion(): boolean {
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
  const [reduced, setReduced] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return undefined;
    const onChange = (): void => setReduced(query.matches);
    onChange();
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return reduced;
}

/** The document is hidden, or the shell said the window is not shown. */
function useWindowHidden(): boolean {
  const [documentHidden, setDocumentHidden] = useState(document.hidden);
  const [shown, setShown] = useState(true);
  useEffect(() => {
    const onVisibility = (): void => setDocumentHidden(document.hidden);
    document.addEventListener('visibilitychange', onVisibility);
    let live = true;
    let unlisten: (() => void) | null = null;
    listen<unknown>(UPDATE_WINDOW_VISIBLE_EVENT, (event) => {
      if (typeof event.payload === 'boolean') setShown(event.payload);
    }).then(
      (stop) => {
        if (live) unlisten = stop;
        else stop();
      },
      () => undefined,
    );
    return () => {
      live = false;
      unlisten?.();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
  return documentHidden || !shown;
}

/** The bar's value: eases over a short time within one run and phase, jumps otherwise. */
function useDisplayedProgress(state: ProgressState | null, jump: boolean): number | null {
  const target = state?.progress ?? null;
  const [shown, setShown] = useState<number | null>(target);
  const shownRef = useRef<number | null>(target);
  const key = state ? `${state.runId}\n${state.phase}` : '';
  const lastKey = useRef(key);
  useEffect(() => {
    const from = shownRef.current;
    const sameRun = lastKey.current === key;
    lastKey.current = key;
    const set = (value: number | null): void => {
      shownRef.current = value;
      setShown(value);
    };
    if (jump || !sameRun || from === null || target === null || typeof requestAnimationFrame !== 'function') {
      set(target);
      return undefined;
    }
    const begin = performance.now();
    let frame = requestAnimationFrame(function step(now) {
      const share = Math.min(1, (now - begin) / PROGRESS_EASE_MS);
      set(from + (target - from) * share);
      if (share < 1) frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [target, key, jump]);
  return shown;
}

/** Runs the finish effect the first time a run reaches ready in this page; skipped when it cannot be seen. */
function useFinishEffect(state: ProgressState | null, skip: boolean): boolean {
  const started = useRef(new Set<string>());
  const finished = useRef(new Set<string>());
  const [, setTick] = useState(0);
  const readyRun = state?.phase === 'ready' ? state.runId : null;
  if (readyRun !== null && !started.current.has(readyRun)) {
    started.current.add(readyRun);
    if (skip) finished.current.add(readyRun);
  }
  const finishing = readyRun !== null && !finished.current.has(readyRun);
  useEffect(() => {
    if (!finishing || readyRun === null) return undefined;
    const timer = setTimeout(() => {
      finished.current.add(readyRun);
      setTick((n) => n + 1);
    }, FINISH_EFFECT_MS);
    return () => clearTimeout(timer);
  }, [finishing, readyRun]);
  return finishing;
}

const STEPS = (): string[] => [
  t('Pobieranie', 'Download'),
  t('Weryfikacja', 'Verify'),
  t('Instalacja', 'Install'),
  t('Gotowe', 'Ready'),
];

function Steps({ state, finishing }: { state: ProgressState; finishing: boolean }) {
  const current = progressStep(state);
  const { phase } = state;
  const spinning = phase === 'downloading' || phase === 'verifying' || phase === 'restarting' || finishing;
  return (
    <ol class="vu-steps">
      {STEPS().map((label, index) => {
        const done =
          (index < current && !(index === 2 && phase === 'ready')) || (index === 3 && phase === 'ready' && !finishing);
        const mark = done ? 'done' : index === current ? (phase === 'error' ? 'error' : 'current') : 'pending';
        return (
          <li key={label} class={`vu-step is-${mark}`} data-step-state={mark}>
            <span class="vu-step-mark" aria-hidden="true">
              {mark === 'done' ? (
                '✓'
              ) : mark === 'error' ? (
                '!'
              ) : mark === 'current' ? (
                <TileSpinner busy={spinning} size={18} />
              ) : (
                index + 1
              )}
            </span>
            <span class="vu-step-label">{label}</span>
          </li>
        );
      })}
    </ol>
  );
}

function Panel({
  state,
  snapshot,
  act,
}: {
  state: ProgressState;
  snapshot: ProgressSnapshot;
  act: (name: ProgressAction) => void;
}) {
  const reducedMotion = useReducedMotion();
  const hidden = useWindowHidden();
  const finishing = useFinishEffect(state, reducedMotion || hidden);
  const displayed = useDisplayedProgress(state, hidden || reducedMotion);
  const actions = useRef<HTMLDivElement>(null);
  const { phase } = state;

  useEffect(() => {
    actions.current?.querySelector<HTMLButtonElement>('button')?.focus({ preventScroll: true });
  }, [phase]);

  const label = phaseLabel(phase);
  const showBytes = phase === 'downloading' || (phase === 'error' && state.failedPhase === 'downloading');
  const bytes = showBytes ? bytesLine(state, currentLocale()) : null;
  const percent = displayed === null ? null : Math.min(100, Math.max(0, Math.floor(displayed)));
  const motion = phase === 'downloading' || phase === 'verifying' || phase === 'restarting' || finishing;
  const alert = snapshot.actionError ?? state.error;

  const button = (name: ProgressAction, text: string, primary = false, disabled = false) => (
    <button
      type="button"
      class={primary ? 'update-button is-primary' : 'update-button'}
      data-update-action={name}
      disabled={disabled}
      onClick={() => act(name)}
    >
      {text}
    </button>
  );

  return (
    <section
      class={phase === 'error' ? 'velmora-update is-error' : 'velmora-update'}
      data-phase={phase}
      data-progress-known={state.progress !== null ? 'true' : 'false'}
      data-finish={finishing ? 'running' : 'done'}
      data-motion={motion ? 'on' : 'off'}
      data-visual-paused={hidden ? 'true' : 'false'}
      style={{ '--vu-progress': `${displayed ?? 0}%` }}
    >
      <h1 class="vu-title" data-drag-region>
        {phase === 'ready' ? t('Aktualizacja gotowa', 'Update ready') : t('Aktualizacja', 'Update')}
      </h1>
      <p class="vu-phase">{label}</p>
      {bytes !== null ? (
        <p class="vu-bytes">
          <span class="vu-amount">{bytes}</span>
          {percent !== null && state.progress !== null ? <span class="vu-percent">{`${percent}%`}</span> : null}
        </p>
      ) : null}
      <div
        class="vu-bar"
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={state.progress !== null && displayed !== null ? displayed : undefined}
      >
        <span class="vu-bar-fill" />
      </div>
      <Steps state={state} finishing={finishing} />
      {alert ? (
        <p class="vu-alert" role="alert">
          {alert}
        </p>
      ) : null}
      <div class="vu-actions" ref={actions}>
        {phase === 'ready' ? (
          <>
            {button('later', t('Później', 'Later'))}
            {button('restart', t('Uruchom ponownie', 'Restart'), true, snapshot.busy)}
          </>
        ) : phase === 'error' ? (
          <>
            {button('close', t('Zamknij', 'Close'))}
            {state.canRetry ? button('retry', t('Spróbuj ponownie', 'Try again'), true, snapshot.busy) : null}
          </>
        ) : (
          button('background', t('W tle', 'Background'))
        )}
      </div>
      <p class="vu-live" role="status">
        {phase === 'ready'
          ? label +
            t(
              '. Zweryfikowany pakiet jest gotowy. Instalacja nastąpi przy ponownym uruchomieniu.',
              '. The verified package is ready. Installation will take place when restarting.',
            )
          : label}
      </p>
    </section>
  );
}

/** The whole page: the panel once a state exists, before that the reading line with "Close". */
export function UpdateProgress({ store: given }: { store?: ProgressStore } = {}) {
  const [store] = useState(() => given ?? createProgressStore());
  const snapshot = useSnapshot(store);
  useEffect(() => store.start(), [store]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      store.action('background');
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [store]);

  if (snapshot.state) return <Panel state={snapshot.state} snapshot={snapshot} act={(name) => store.action(name)} />;
  return (
    <section class="velmora-update is-reading" data-phase="reading">
      {snapshot.actionError ? (
        <p class="vu-alert" role="alert">
          {snapshot.actionError}
        </p>
      ) : (
        <p class="vu-phase" role="status">
          {t('Odczytywanie stanu aktualizacji…', 'Reading update status…')}
        </p>
      )}
      <div class="vu-actions">
        <button
          type="button"
          class="update-button"
          data-update-action="background"
          onClick={() => store.action('background')}
        >
          {t('Zamknij', 'Close')}
        </button>
      </div>
    </section>
  );
}
