import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

/**
 * Serialises the saving work of the settings sections: each save is an
 * activity, one feedback line reports the newest state, and navigation waits
 * while a blocking save runs.
 */

export type FeedbackKind = 'idle' | 'busy' | 'success' | 'error';

export interface Feedback {
  kind: FeedbackKind;
  message: string;
  retry?: () => void;
}

export interface ActivityResult {
  error?: boolean;
  message?: string;
  retry?: () => void;
}

export type FinishActivity = (result?: ActivityResult) => void;

export interface ActivityRegistry {
  begin(message: string, blocking?: boolean): FinishActivity;
  /** Runs the action now, or after the blocking saves ended without an error. */
  requestLeave(action: () => void): void;
  /** Settles once no blocking save runs; rejected when one fails or the dialog closes first. */
  flush(): Promise<void>;
  clearFeedback(): void;
  /** The dialog closed: waiting flushes are rejected, later activities are ignored. */
  close(closedText: string): void;
  readonly feedback: Feedback;
  readonly busy: boolean;
  readonly blocking: boolean;
  subscribe(listener: () => void): () => void;
}

interface Activity {
  message: string;
  blocking: boolean;
}

interface Waiter {
  resolve: () => void;
  reject: (error: Error) => void;
}

const IDLE: Feedback = { kind: 'idle', message: '' };

export function createActivityRegistry(): ActivityRegistry {
  const activities = new Map<number, Activity>();
  let nextNumber = 1;
  let feedback: Feedback = IDLE;
  let rememberedError: Feedback | null = null;
  let pendingLeave: (() => void) | null = null;
  let waiters: Waiter[] = [];
  let closed = false;
  const listeners = new Set<() => void>();

  const notify = (): void => {
    for (const listener of [...listeners]) listener();
  };
  const blocking = (): boolean => [...activities.values()].some((activity) => activity.blocking);
  const settleWaiters = (error: Error | null): void => {
    const current = waiters;
    waiters = [];
    for (const waiter of current) {
      if (error) waiter.reject(error);
      else waiter.resolve();
    }
  };

  return {
    begin(message, isBlocking = true) {
      if (closed) return () => undefined;
      const number = nextNumber++;
      activities.set(number, { message, blocking: isBlocking });
      rememberedError = null;
      feedback = { kind: 'busy', message };
      notify();
      let finished = false;
      return (result = {}) => {
        if (finished || closed) return;
        finished = true;
        const activity = activities.get(number);
        activities.delete(number);
        if (result.error) {
          const text = result.message ?? activity?.message ?? '';
          rememberedError = { kind: 'error', message: text, ...(result.retry ? { retry: result.retry } : {}) };
          pendingLeave = null;
          if (activity?.blocking) settleWaiters(new Error(text));
        }
        const stillBlocking = blocking();
        if (!stillBlocking) settleWaiters(null);
        const running = [...activities.values()].pop();
        feedback =
          rememberedError ??
          (running
            ? { kind: 'busy', message: running.message }
            : result.message
              ? { kind: 'success', message: result.message }
              : IDLE);
        notify();
        if (!stillBlocking && !rememberedError && pendingLeave) {
          const action = pendingLeave;
          pendingLeave = null;
          action();
        }
      };
    },
    requestLeave(action) {
      if (blocking()) {
        pendingLeave ??= action;
        return;
      }
      action();
    },
    flush() {
      if (!blocking()) return Promise.resolve();
      return new Promise<void>((resolve, reject) => waiters.push({ resolve, reject }));
    },
    clearFeedback() {
      rememberedError = null;
      feedback = IDLE;
      notify();
    },
    close(closedText) {
      closed = true;
      pendingLeave = null;
      settleWaiters(waiters.length > 0 ? new Error(closedText) : null);
      listeners.clear();
    },
    get feedback() {
      return feedback;
    },
    get busy() {
      return activities.size > 0;
    },
    get blocking() {
      return blocking();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export interface SettingsActivity {
  registry: ActivityRegistry;
  /** A blocking save runs: controls that change settings wait. */
  blocking: boolean;
}

/** The settings dialog's registry, for the groups inside it (the dialog provides it). */
export const SettingsActivityContext = createContext<SettingsActivity | null>(null);

export function useSettingsActivity(): SettingsActivity {
  const value = useContext(SettingsActivityContext);
  if (!value) throw new Error('useSettingsActivity outside the settings dialog');
  return value;
}
