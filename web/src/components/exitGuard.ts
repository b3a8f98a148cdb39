import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';

export type FlushHook = () => Promise<void> | void;

const hooks = new Map<FlushHook, number>();

/** Registers work that must be stored before the program quits; returns the unregister operation. */
export function registerFlushHook(hook: FlushHook, priority = 0): () => void {
  // Re-registering moves a hook to the end of the registration order.
  hooks.delete(hook);
  hooks.set(hook, priority);
  return () => {
    if (hooks.get(hook) === priority) hooks.delete(hook);
  };
}

/** Runs every hook in ascending priority (equal priorities in registration order); stops at the first failure. */
export async function runFlushHooks(): Promise<void> {
  const ordered = [...hooks.entries()]
    .map(([hook, priority], index) => ({ hook, priority, index }))
    .sort((a, b) => a.priority - b.priority || a.index - b.index);
  for (const { hook } of ordered) await hook();
}

export interface ExitOverlay {
  waiting(): void;
  waitingForCancellation(): void;
  release(): void;
}

const BLOCKED_EVENTS = [
  'click',
  'dblclick',
  'contextmenu',
  'pointerdown',
  'pointerup',
  'keydown',
  'keyup',
  'beforeinput',
  'input',
  'paste',
  'cut',
  'drop',
  'dragstart',
] as const;

/** Freezes the window behind a small status line until released. */
export function showExitOverlay(): ExitOverlay {
  const body = document.body;
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const previousExiting = body.getAttribute('data-velmora-exiting');
  const made = new Map<Element, { inert: boolean; ariaHidden: string | null }>();

  const status = document.createElement('div');
  status.className = 'desktop-exit-status';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const spinner = document.createElement('span');
  spinner.className = 'desktop-exit-spinner';
  spinner.setAttribute('aria-hidden', 'true');
  const text = document.createElement('span');
  text.textContent = t('Zapisywanie szkiców…', 'Saving drafts…');
  status.append(spinner, text);

  const block = (event: Event): void => {
    if (event.cancelable) event.preventDefault();
    event.stopImmediatePropagation();
  };
  for (const type of BLOCKED_EVENTS) document.addEventListener(type, block, true);

  const freeze = (element: Element): void => {
    if (element === status || made.has(element) || !(element instanceof HTMLElement)) return;
    made.set(element, { inert: element.hasAttribute('inert'), ariaHidden: element.getAttribute('aria-hidden') });
    element.setAttribute('inert', '');
    element.setAttribute('aria-hidden', 'true');
  };
  for (const child of [...body.children]) freeze(child);
  const observer = new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) if (node instanceof Element) freeze(node);
  });
  observer.observe(body, { childList: true });

  focused?.blur();
  body.setAttribute('data-velmora-exiting', 'true');
  body.append(status);

  let released = false;
  return {
    waiting() {
      if (!released) text.textContent = t('Kończenie pracy…', 'Quitting…');
    },
    waitingForCancellation() {
      if (!released)
        text.textContent = t('Czekam na bezpieczne przerwanie aktualizacji…', 'Waiting for the update to stop safely…');
    },
    release() {
      if (released) return;
      released = true;
      observer.disconnect();
      for (const type of BLOCKED_EVENTS) document.removeEventListener(type, block, true);
      for (const [element, previous] of made) {
        if (previous.inert) element.setAttribute('inert', '');
        else element.removeAttribute('inert');
        if (previous.ariaHidden === null) element.removeAttribute('aria-hidden');
        else element.setAttribute('aria-hidden', previous.ariaHidden);
      }
      status.remove();
      if (previousExiting === null) body.removeAttribute('data-velmora-exiting');
      else body.setAttribute('data-velmora-exiting', previousExiting);
      if (focused && focused.isConnected) focused.focus({ preventScroll: true });
    },
  };
}

/**
 * The window's half of the save-before-quit protocol: on "velmra:prepare-exit"
 * run the flush hooks, then confirm the exit or cancel it with the first
 * failure's text. Returns the stop function for when the root unmounts.
 */
export function startExitGuard(): () => void {
  let handling = false;
  let requestId: string | null = null;
  let overlay: ExitOverlay | null = null;
  let confirmationSent = false;
  let unmounted = false;
  const stops: Unlisten[] = [];

  const release = (): void => {
    handling = false;
    requestId = null;
    overlay?.release();
    overlay = null;
  };

  const onPrepareExit = async (payload: unknown): Promise<void> => {
    // A request without a text id cannot be confirmed; the back end's watchdog ends it.
    if (handling || unmounted || typeof payload !== 'string') return;
    const id = payload;
    handling = true;
    requestId = id;
    overlay = showExitOverlay();
    confirmationSent = false;
    const current = (): boolean => !unmounted && requestId === id;
    try {
      await runFlushHooks();
      if (!current()) return;
      overlay.waiting();
      confirmationSent = true;
      await invoke('confirm_app_exit', { requestId: id });
    } catch (error) {
      if (!current()) return;
      const reason = errorText(
        error,
        t(
          'Nie udało się zapisać szkicu. Program pozostaje otwarty.',
          'Could not save the draft. The app will stay open.',
        ),
      );
      if (!confirmationSent) release();
      try {
        await invoke('cancel_app_exit', { reason });
        release();
      } catch {
        if (confirmationSent) overlay?.waitingForCancellation();
      }
    }
  };

  (async () => {
    try {
      const stopCancelled = await listen('velmora:exit-cancelled', () => release());
      if (unmounted) return stopCancelled();
      stops.push(stopCancelled);
      const stopPrepare = await listen('velmra:prepare-exit', (event) => void onPrepareExit(event.payload));
      if (unmounted) return stopPrepare();
      stops.push(stopPrepare);
      // A quit that began while this page was still loading sent its request
      // before anyone listened; the exit would wait for this window forever.
      const missed = await invoke<string | null>('read_app_exit_request');
      if (typeof missed === 'string') void onPrepareExit(missed);
    } catch {
      // Without the events this window takes no part in the protocol; the back end's watchdog copes.
    }
  })();

  return () => {
    unmounted = true;
    for (const stop of stops.splice(0)) stop();
    release();
  };
}
