/*
 * The intro animation: a short video of the brand mark that ends on a still
 * image with the tagline. Self-contained; it reports its life cycle through
 * bubbling DOM events "velmora:<notice>" on its container.
 */

export const INTRO_VERSION = '3.0.0';
export const INTRO_VIDEO = '/brand/tornado-v3/media/tornado-v3.mp4';
export const INTRO_STILL = '/brand/tornado-v3/media/final-v3.png';
const MOTION_COMPLETE_MS = 4200;
const SEEK_MAX_MS = 5200;
const DISMISS_MS = 180;
const LABEL_LIMIT = 220;

export interface IntroLabels {
  group: string;
  title: string;
  skip: string;
  starting: string;
  slow: string;
  ready: string;
  retry: string;
  error: string;
  tagline: string;
}

export const POLISH_LABELS: IntroLabels = {
  group: 'Uruchamianie programu Velmora',
  title: 'Velmora — Więcej niż poczta.',
  skip: 'Pomiń animację',
  starting: 'Uruchamianie programu…',
  slow: 'Uruchamianie trwa dłużej niż zwykle…',
  ready: 'Gotowe',
  retry: 'Spróbuj ponownie',
  error: 'Nie udało się uruchomić aplikacji.',
  tagline: 'Więcej niż poczta.',
};

export const ENGLISH_LABELS: IntroLabels = {
  group: 'Starting Velmora',
  title: 'Velmora — More than mail.',
  skip: 'Skip animation',
  starting: 'Starting the app…',
  slow: 'Startup is taking longer than usual…',
  ready: 'Ready',
  retry: 'Try again',
  error: 'Could not start the app.',
  tagline: 'More than mail.',
};

export type IntroState = 'starting' | 'waiting' | 'ready' | 'dismissed' | 'error';
type LabelKey = keyof IntroLabels;

export interface IntroOptions {
  src?: string;
  poster?: string;
  autoPlay?: boolean;
  labels?: Partial<IntroLabels>;
  reducedMotion?: boolean;
  slowAfterMs?: number;
  onReady?: () => void;
  onDismiss?: () => void;
  onRetry?: (controller: IntroController) => void;
  onMotionComplete?: () => void;
}

export interface IntroController {
  readonly version: string;
  readonly video: HTMLVideoElement;
  readonly time: number;
  readonly state: IntroState;
  readonly playing: boolean;
  readonly reducedMotion: boolean;
  play(): void;
  pause(): void;
  skip(): void;
  restart(): void;
  setStatus(text: string): void;
  setReady(options?: { dismiss?: boolean }): Promise<void>;
  setError(text?: string): void;
  dismiss(): Promise<void>;
  destroy(): void;
  setReducedMotion(flag: boolean): void;
  setLabels(labels: Partial<IntroLabels>): void;
  seek(milliseconds: number): void;
}

const P = 'vi';

const cut = (text: string): string => text.slice(0, LABEL_LIMIT);

export function mountIntro(container: unknown, options: IntroOptions = {}): IntroController {
  if (!(container instanceof HTMLElement)) throw new Error('Wymagany kontener HTML.');
  if (container.dataset['velmoraMounted'] === 'true') throw new Error('Ekran startowy jest już zamontowany.');
  const root = container;
  const labels: IntroLabels = { ...POLISH_LABELS };
  const addedClasses = new Set<string>();
  const addClass = (name: string): void => {
    root.classList.add(name);
    addedClasses.add(name);
  };
  const setClass = (name: string, on: boolean): void => {
    if (on) addClass(name);
    else root.classList.remove(name);
  };

  let state: IntroState = 'starting';
  let run = 0;
  let motionComplete = false;
  const reducedOption = options.reducedMotion;
  const media = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  let reduced = reducedOption ?? media?.matches ?? false;
  let labelKey: LabelKey | null = 'starting';
  let readyPromise: Promise<void> | null = null;
  let slowTimer: ReturnType<typeof setTimeout> | null = null;
  const waits = new Set<{ timer: ReturnType<typeof setTimeout>; resolve: () => void }>();
  let resumeOnVisible = false;
  let destroyed = false;

  root.dataset['velmoraMounted'] = 'true';
  addClass(`${P}-splash`);
  root.hidden = false;
  root.setAttribute('role', 'group');

  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string): HTMLElementTagNameMap[K] => {
    const node = document.createElement(tag);
    node.className = `${P}-${className}`;
    return node;
  };
  const video = el('video', 'video');
  video.muted = true;
  video.defaultMuted = true;
  video.playsInline = true;
  video.setAttribute('playsinline', '');
  video.preload = 'auto';
  video.loop = false;
  const still = el('img', 'still');
  still.src = options.poster ?? INTRO_STILL;
  still.alt = '';
  still.hidden = true;
  const heading = el('h1', 'title');
  const tagline = el('p', 'tagline');
  const top = el('div', 'top');
  const topLabel = el('span', 'top-label');
  const skipButton = el('button', 'skip');
  skipButton.type = 'button';
  const skipText = document.createElement('span');
  const arrow = document.createElement('span');
  arrow.setAttribute('aria-hidden', 'true');
  arrow.textContent = '→';
  skipButton.append(skipText, arrow);
  top.append(topLabel, skipButton);
  const bottom = el('div', 'bottom');
  const dots = el('span', 'dots');
  dots.setAttribute('aria-hidden', 'true');
  for (let i = 0; i < 3; i += 1) dots.append(el('span', 'dot'));
  const status = el('p', 'status');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const slowLine = el('p', 'slow');
  slowLine.hidden = true;
  bottom.append(dots, status, slowLine);
  const errorActions = el('div', 'error-actions');
  errorActions.hidden = true;
  const retryButton = el('button', 'retry');
  retryButton.type = 'button';
  errorActions.append(retryButton);
  root.replaceChildren(video, still, heading, tagline, top, bottom, errorActions);

  const notify = (name: string, detail: Record<string, unknown> = {}): void => {
    if (destroyed) return;
    root.dispatchEvent(new CustomEvent(`velmora:${name}`, { bubbles: true, detail }));
  };

  const showLabel = (key: LabelKey): void => {
    labelKey = key;
    status.textContent = labels[key];
    status.title = labels[key];
  };

  const applyLabels = (): void => {
    root.setAttribute('aria-label', labels.group);
    heading.textContent = labels.title;
    topLabel.textContent = labels.group;
    skipText.textContent = labels.skip;
    retryButton.textContent = labels.retry;
    slowLine.textContent = labels.slow;
    tagline.textContent = labels.tagline;
    setClass(`${P}-localised-media`, labels.tagline !== POLISH_LABELS.tagline);
    if (labelKey) showLabel(labelKey);
  };

  const stopSlowTimer = (): void => {
    if (slowTimer !== null) clearTimeout(slowTimer);
    slowTimer = null;
  };

  const startSlowTimer = (): void => {
    stopSlowTimer();
    if (options.slowAfterMs === 0) return;
    slowTimer = setTimeout(
      () => {
        slowTimer = null;
        if (state !== 'starting' && state !== 'waiting') return;
        slowLine.hidden = false;
        showLabel('slow');
        notify('slow');
      },
      Math.max(1000, options.slowAfterMs || 12000),
    );
  };

  const wait = (ms: number): Promise<void> =>
    new Promise((resolve) => {
      const entry = {
        timer: setTimeout(() => {
          waits.delete(entry);
          resolve();
        }, ms),
        resolve,
      };
      waits.add(entry);
    });

  const releaseWaits = (): void => {
    for (const entry of waits) {
      clearTimeout(entry.timer);
      entry.resolve();
    }
    waits.clear();
  };

  const pauseVideo = (): void => {
    try {
      video.pause();
    } catch {
      /* nothing to pause */
    }
  };

  const completeMotion = (): void => {
    if (motionComplete) return;
    motionComplete = true;
    pauseVideo();
    still.hidden = false;
    video.hidden = true;
    skipButton.hidden = true;
    addClass(`${P}-motion-complete`);
    if (state === 'starting') state = 'waiting';
    notify('motion-complete');
    options.onMotionComplete?.();
  };

  const play = (): void => {
    if (state === 'ready' || state === 'dismissed' || state === 'error' || motionComplete || destroyed) return;
    if (reduced) {
      completeMotion();
      return;
    }
    const playRun = run;
    void videoSource.then((loaded) => {
      if (run !== playRun || destroyed || motionComplete) return;
      if (!loaded) {
        onError();
        return;
      }
      let attempt: Promise<void> | undefined;
      try {
        attempt = video.play();
      } catch {
        attempt = Promise.reject(new Error('play'));
      }
      Promise.resolve(attempt).catch(() => {
        if (run !== playRun || destroyed || motionComplete) return;
        notify('media-fallback', { reason: 'playback-unavailable' });
        completeMotion();
      });
    });
  };

  const onEnded = (): void => completeMotion();
  const onTime = (): void => {
    if (video.currentTime * 1000 >= MOTION_COMPLETE_MS) completeMotion();
  };
  const onError = (): void => {
    if (motionComplete) return;
    notify('media-fallback', { reason: 'media-error' });
    completeMotion();
  };

  // The web view's media player cannot load from the program's own URI
  // scheme, so the page reads the bytes itself and hands the player a blob:
  // URL. Resolves whether the video got a source; a failure ends on the still.
  let objectUrl: string | null = null;
  let videoSource: Promise<boolean> = Promise.resolve(false);
  const loadSource = async (url: string): Promise<boolean> => {
    try {
      const response = await fetch(url);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const bytes = await response.blob();
      if (destroyed) return false;
      objectUrl = URL.createObjectURL(bytes);
      video.src = objectUrl;
      return true;
    } catch {
      if (!destroyed) onError();
      return false;
    }
  };

  const onVisibility = (): void => {
    setClass(`${P}-page-hidden`, document.hidden);
    if (document.hidden) {
      if (!video.paused && !motionComplete) {
        resumeOnVisible = true;
        pauseVideo();
      }
    } else if (resumeOnVisible) {
      resumeOnVisible = false;
      play();
    }
  };
  const onMedia = (event: MediaQueryListEvent): void => {
    if (reducedOption === undefined) controller.setReducedMotion(event.matches);
  };
  const onSkip = (): void => controller.skip();
  const onRetryClick = (): void => {
    controller.restart();
    options.onRetry?.(controller);
  };

  video.addEventListener('ended', onEnded);
  video.addEventListener('timeupdate', onTime);
  video.addEventListener('error', onError);
  document.addEventListener('visibilitychange', onVisibility);
  media?.addEventListener?.('change', onMedia);
  skipButton.addEventListener('click', onSkip);
  retryButton.addEventListener('click', onRetryClick);

  const controller: IntroController = {
    version: INTRO_VERSION,
    video,
    get time() {
      return Math.round(video.currentTime * 1000);
    },
    get state() {
      return state;
    },
    get playing() {
      return !video.paused && !video.ended;
    },
    get reducedMotion() {
      return reduced;
    },
    play,
    pause: pauseVideo,
    skip() {
      if (motionComplete || destroyed) return;
      notify('skip');
      completeMotion();
    },
    restart() {
      if (destroyed) return;
      run += 1;
      releaseWaits();
      readyPromise = null;
      pauseVideo();
      state = 'starting';
      motionComplete = false;
      root.hidden = false;
      for (const name of ['exit', 'stopped', 'error', 'motion-complete']) root.classList.remove(`${P}-${name}`);
      still.hidden = true;
      video.hidden = false;
      skipButton.hidden = false;
      slowLine.hidden = true;
      errorActions.hidden = true;
      try {
        video.currentTime = 0;
      } catch {
        /* not loaded yet */
      }
      showLabel('starting');
      startSlowTimer();
      play();
    },
    setStatus(text: string) {
      if (typeof text !== 'string') throw new Error('Status musi być tekstem.');
      labelKey = null;
      status.textContent = cut(text);
      status.title = cut(text);
    },
    setReady({ dismiss = true } = {}) {
      if (state === 'dismissed') return Promise.resolve();
      if (readyPromise) return readyPromise;
      state = 'ready';
      stopSlowTimer();
      slowLine.hidden = true;
      errorActions.hidden = true;
      root.classList.remove(`${P}-error`);
      addClass(`${P}-stopped`);
      showLabel('ready');
      completeMotion();
      notify('ready');
      options.onReady?.();
      readyPromise = dismiss ? controller.dismiss() : Promise.resolve();
      return readyPromise;
    },
    setError(text?: string) {
      if (state === 'ready' || state === 'dismissed' || destroyed) return;
      state = 'error';
      stopSlowTimer();
      slowLine.hidden = true;
      completeMotion();
      addClass(`${P}-stopped`);
      addClass(`${P}-error`);
      const shown = typeof text === 'string' ? cut(text) : labels.error;
      if (typeof text === 'string') controller.setStatus(text);
      else showLabel('error');
      errorActions.hidden = !options.onRetry;
      notify('error', { message: shown });
    },
    async dismiss() {
      if (state === 'dismissed' || destroyed) return;
      const dismissRun = run;
      pauseVideo();
      addClass(`${P}-exit`);
      addClass(`${P}-stopped`);
      await wait(reduced || document.hidden ? 0 : DISMISS_MS);
      if (run !== dismissRun || destroyed) return;
      root.hidden = true;
      state = 'dismissed';
      notify('dismissed');
      options.onDismiss?.();
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      stopSlowTimer();
      releaseWaits();
      pauseVideo();
      video.removeEventListener('ended', onEnded);
      video.removeEventListener('timeupdate', onTime);
      video.removeEventListener('error', onError);
      document.removeEventListener('visibilitychange', onVisibility);
      media?.removeEventListener?.('change', onMedia);
      skipButton.removeEventListener('click', onSkip);
      retryButton.removeEventListener('click', onRetryClick);
      video.removeAttribute('src');
      try {
        video.load();
      } catch {
        /* already unloaded */
      }
      if (objectUrl !== null) URL.revokeObjectURL(objectUrl);
      objectUrl = null;
      root.replaceChildren();
      delete root.dataset['velmoraMounted'];
      for (const name of addedClasses) root.classList.remove(name);
    },
    setReducedMotion(flag: boolean) {
      reduced = flag;
      setClass(`${P}-reduced-motion`, flag);
      if (flag) completeMotion();
    },
    setLabels(next: Partial<IntroLabels>) {
      for (const key of Object.keys(POLISH_LABELS) as LabelKey[]) {
        const value = next[key];
        if (typeof value === 'string') labels[key] = cut(value);
      }
      applyLabels();
    },
    seek(milliseconds: number) {
      pauseVideo();
      const value = Math.min(SEEK_MAX_MS, Math.max(0, Number.isFinite(milliseconds) ? milliseconds : 0));
      try {
        video.currentTime = value / 1000;
      } catch {
        /* not loaded yet */
      }
      if (value < MOTION_COMPLETE_MS) {
        video.hidden = false;
        still.hidden = true;
      } else {
        completeMotion();
      }
    },
  };

  controller.setLabels(options.labels ?? {});
  setClass(`${P}-reduced-motion`, reduced);
  showLabel('starting');
  videoSource = loadSource(options.src ?? INTRO_VIDEO);
  startSlowTimer();
  if (reduced) completeMotion();
  else if (options.autoPlay !== false) play();
  return controller;
}
