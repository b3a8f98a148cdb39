import { t, type UiText } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { storageSet, VIEW_STATE_KEY } from '../foundation/storageKeys';
import { readLocalViewState, readViewState, saveViewState } from './viewState';
import type { ViewState } from '../models/viewState';

export const SAVE_DELAY_MS = 250;

export interface PersistenceCallbacks {
  /** A state read from the back end replaces the one on screen. */
  replaceState(state: ViewState): void;
  /** A notice for the user (read failure, first failed save). */
  notice(text: UiText): void;
  /** The local-storage write failed (true) or worked again (false). */
  storageWarning(failed: boolean): void;
}

export interface ViewStatePersistence {
  /** The local state to render at once; the back-end read starts in the app. */
  start(): ViewState;
  /** Tries the back-end read again (a manual mail check does this after a failed read). */
  retryRead(): Promise<boolean>;
  /** A change of the view state: saved 250 ms after the last change. */
  changed(state: ViewState): void;
  /** Writes at once (local drafts, private notes); notes go to the back end first. */
  writeNow(state: ViewState, order?: 'local-first' | 'backend-first'): Promise<void>;
  /**
   * Writes a state that carries a private note: the back end first, then local
   * storage. Resolves false, leaving the stored state as it was, when the back
   * end has not been read or refused the save, or (outside the app) when local
   * storage refused it.
   */
  writeNote(state: ViewState): Promise<boolean>;
  /** Writes the latest state now and waits for every save (the exit hook). */
  flush(state?: ViewState): Promise<void>;
  dispose(): void;
}

/**
 * Keeps the main window's view state in local storage and, in the app, in the
 * back end's file. Nothing is saved before the first read settled, and the
 * back end is written only after a read succeeded, so a failed read never
 * overwrites the stored file with the local copy.
 */
export function createViewStatePersistence(callbacks: PersistenceCallbacks): ViewStatePersistence {
  let readSettled = !isApp;
  let readSucceeded = !isApp;
  let pending: ViewState | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastWritten: ViewState | null = null;
  let saveChain: Promise<void> = Promise.resolve();
  let saveFailureShown = false;
  let disposed = false;
  let reading: Promise<boolean> | null = null;

  const writeLocal = (state: ViewState): void => {
    let text: string;
    try {
      text = JSON.stringify(state);
    } catch {
      callbacks.storageWarning(true);
      return;
    }
    callbacks.storageWarning(!storageSet(VIEW_STATE_KEY, text));
  };

  const saveBackend = (state: ViewState): Promise<void> => {
    if (!isApp || !readSucceeded) return saveChain;
    const run = saveChain.then(() =>
      saveViewState(state).catch(() => {
        if (!saveFailureShown) {
          saveFailureShown = true;
          callbacks.notice(() =>
            t(
              'Nie udało się zapisać pliku. Zmiany są zachowane w pamięci przeglądarki.',
              'Could not save the file. Your changes are kept in browser storage.',
            ),
          );
        }
      }),
    );
    saveChain = run;
    return run;
  };

  const clearTimer = (): void => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const write = (state: ViewState): Promise<void> => {
    lastWritten = state;
    writeLocal(state);
    return saveBackend(state);
  };

  const schedule = (): void => {
    clearTimer();
    if (disposed || !readSettled) return;
    timer = setTimeout(() => {
      timer = null;
      const state = pending;
      pending = null;
      if (!state || state === lastWritten) return;
      void write(state);
    }, SAVE_DELAY_MS);
  };

  const read = (): Promise<boolean> => {
    if (!isApp) return Promise.resolve(true);
    if (reading) return reading;
    const run = readViewState()
      .then((state) => {
        if (disposed) return false;
        readSucceeded = true;
        if (state) {
          pending = null;
          clearTimer();
          callbacks.replaceState(state);
        }
        return true;
      })
      .catch(() => {
        if (!disposed && !readSettled) {
          callbacks.notice(() =>
            t(
              'Nie udało się odczytać zapisu na dysku. Twoja lokalna skrzynka nadal jest dostępna.',
              'Could not read the saved file. Your local mailbox is still available.',
            ),
          );
        }
        return false;
      })
      .finally(() => {
        reading = null;
        if (disposed) return;
        readSettled = true;
        if (pending) schedule();
      });
    reading = run;
    return run;
  };

  return {
    start() {
      const state = readLocalViewState();
      void read();
      return state;
    },
    retryRead() {
      return readSucceeded ? Promise.resolve(true) : read();
    },
    changed(state) {
      if (disposed || state === lastWritten) return;
      pending = state;
      schedule();
    },
    async writeNow(state, order = 'local-first') {
      if (disposed) return;
      clearTimer();
      pending = null;
      lastWritten = state;
      if (order === 'backend-first') {
        await saveBackend(state);
        writeLocal(state);
      } else {
        writeLocal(state);
        await saveBackend(state);
      }
    },
    async writeNote(state) {
      if (disposed || (isApp && !readSucceeded)) return false;
      const waiting = pending;
      clearTimer();
      pending = null;
      let saved = true;
      const run = saveChain.then(async () => {
        if (!isApp) return;
        try {
          await saveViewState(state);
        } catch {
          saved = false;
        }
      });
      saveChain = run;
      await run;
      if (saved) {
        lastWritten = state;
        let text = '';
        try {
          text = JSON.stringify(state);
        } catch {
          /* counted as a refused write below */
        }
        const local = text !== '' && storageSet(VIEW_STATE_KEY, text);
        callbacks.storageWarning(!local);
        if (!local && !isApp) saved = false;
      }
      // A change that was waiting for its save keeps waiting.
      if (waiting && pending === null) {
        pending = waiting;
        schedule();
      }
      return saved;
    },
    async flush(state) {
      clearTimer();
      const latest = state ?? pending;
      pending = null;
      if (latest && readSettled) await write(latest);
      await saveChain;
    },
    dispose() {
      disposed = true;
      clearTimer();
    },
  };
}
