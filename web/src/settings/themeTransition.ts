import type { Theme } from '../foundation/appearance';
import { isPhone } from '../foundation/runMode';

const FADE_CLASS = 'velmora-theme-fade';

interface ViewTransitionLike {
  finished: Promise<unknown>;
  skipTransition?: () => void;
}

type StartViewTransition = (update: () => Promise<void> | void) => ViewTransitionLike;

function reducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function startViewTransitionOf(doc: Document): StartViewTransition | null {
  const start = (doc as Document & { startViewTransition?: StartViewTransition }).startViewTransition;
  return typeof start === 'function' ? start.bind(doc) : null;
}

/** Lets the rendering library write the change before the transition takes its picture of the new view. */
function afterRender(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export interface ThemeTransition {
  request(theme: Theme): void;
  dispose(): void;
}

/**
 * Applies theme changes, fading the new view in where the browser can; only
 * the newest request is applied, and a resize, a hidden page or a change of the
 * reduced-motion preference ends a running fade at once.
 */
export function createThemeTransition(apply: (theme: Theme) => void): ThemeTransition {
  let requested = 0;
  let applied = 0;
  let newest: Theme | null = null;
  let running: ViewTransitionLike | null = null;
  let frame = 0;
  const root = document.documentElement;

  const applyNewest = (): void => {
    if (newest === null || applied === requested) return;
    applied = requested;
    apply(newest);
  };

  const canAnimate = (): boolean =>
    !isPhone &&
    document.visibilityState !== 'hidden' &&
    !reducedMotion() &&
    startViewTransitionOf(document) !== null &&
    typeof root.animate === 'function';

  const run = (): void => {
    if (running || applied === requested) return;
    const start = startViewTransitionOf(document);
    if (!canAnimate() || !start) {
      applyNewest();
      return;
    }
    root.classList.add(FADE_CLASS);
    const transition = start(async () => {
      applyNewest();
      await afterRender();
    });
    running = transition;
    const done = (): void => {
      if (running !== transition) return;
      running = null;
      root.classList.remove(FADE_CLASS);
      if (applied !== requested) frame = requestAnimationFrame(run);
    };
    transition.finished.then(done, done);
  };

  const interrupt = (): void => {
    const transition = running;
    if (!transition) return;
    running = null;
    transition.skipTransition?.();
    root.classList.remove(FADE_CLASS);
    applyNewest();
  };

  const motion = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const onVisibility = (): void => {
    if (document.visibilityState === 'hidden') interrupt();
  };
  window.addEventListener('resize', interrupt);
  document.addEventListener('visibilitychange', onVisibility);
  motion?.addEventListener?.('change', interrupt);

  return {
    request(theme) {
      requested += 1;
      newest = theme;
      run();
    },
    dispose() {
      cancelAnimationFrame(frame);
      interrupt();
      window.removeEventListener('resize', interrupt);
      document.removeEventListener('visibilitychange', onVisibility);
      motion?.removeEventListener?.('change', interrupt);
    },
  };
}
