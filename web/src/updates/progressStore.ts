// The update progress window's store: follows one attempt of the back end and
// sends every button with that attempt's run id, so that a stale window cannot
// act on a newer attempt. The window actions (background, close, later) only
// hide the window and have a busy flag of their own.
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';
import { APP_UPDATE_EVENT } from './updateStore';
import { readProgressState, type ProgressState } from './updateStatus';

export type ProgressAction = 'background' | 'close' | 'later' | 'restart' | 'retry';

const WINDOW_ACTIONS: readonly ProgressAction[] = ['background', 'close', 'later'];

export const actionFailedText = (): string =>
  t('Nie udało się wykonać działania aktualizacji.', 'The update action failed.');

export interface ProgressSnapshot {
  state: ProgressState | null;
  actionError: string | null;
  busy: boolean;
}

export interface ProgressStore {
  start(): () => void;
  action(name: ProgressAction): void;
  snapshot(): ProgressSnapshot;
  subscribe(listener: () => void): () => void;
}

export function createProgressStore(): ProgressStore {
  let state: ProgressState | null = null;
  let actionError: string | null = null;
  let busy = false;
  let windowBusy = false;
  let started = false;
  let generation = 0;
  let unlisten: Unlisten | null = null;
  let snapshot: ProgressSnapshot = { state, actionError, busy };
  const listeners = new Set<() => void>();

  const publish = (): void => {
    snapshot = { state, actionError, busy };
    for (const listener of [...listeners]) listener();
  };
  /** A record replaces the state only when it is the first or strictly newer. */
  const accept = (value: unknown): void => {
    const next = readProgressState(value);
    if (!next || (state && next.revision <= state.revision)) return;
    state = next;
    actionError = null;
    publish();
  };

  return {
    start() {
      started = true;
      generation += 1;
      const current = generation;
      if (busy || windowBusy) {
        busy = false;
        windowBusy = false;
        publish();
      }
      listen(APP_UPDATE_EVENT, (event) => {
        if (started && current === generation) accept(event.payload);
      })
        .then((stop) => {
          if (!started || current !== generation) {
            stop();
            return;
          }
          unlisten = stop;
          return invoke('read_app_update_window').then((answer) => {
            if (started && current === generation) accept(answer);
          });
        })
        .catch((error: unknown) => {
          if (current !== generation) return;
          actionError = errorText(error, actionFailedText());
          publish();
        });
      return () => {
        if (current !== generation) return;
        started = false;
        generation += 1;
        unlisten?.();
        unlisten = null;
      };
    },
    action(name) {
      if (!started) return;
      const windowAction = WINDOW_ACTIONS.includes(name);
      if (!state && !windowAction) return;
      if (windowAction ? windowBusy : busy) return;
      if (name === 'restart' && state?.phase !== 'ready') return;
      if (name === 'retry' && !state?.canRetry) return;
      const current = generation;
      const runId = state?.runId ?? '';
      if (windowAction) windowBusy = true;
      else busy = true;
      actionError = null;
      publish();
      invoke('app_update_window_action', { runId, action: name })
        .then(
          (answer) => accept(answer),
          (error: unknown) => {
            if (current !== generation || (state?.runId ?? '') !== runId) return;
            actionError = errorText(error, actionFailedText());
            publish();
          },
        )
        .finally(() => {
          if (windowAction) windowBusy = false;
          else if (current === generation) busy = false;
          else return;
          publish();
        });
    },
    snapshot: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
