// The main window's update store: follows the back end's update status, runs
// the automatic check (12 s after the mailbox appeared, then once a day) and
// turns the user's buttons into commands. Every answer carries a number, and
// only the newest read and the newest command may change the state.
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { APP_VERSION } from '../foundation/appInfo';
import { errorText } from '../foundation/errors';
import { subscribeUiLanguage, t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { acceptsRevision, isBusyPhase, readUpdateStatus, type UpdatePhase, type UpdateStatus } from './updateStatus';

export const APP_UPDATE_EVENT = 'velmora:app-update';
export const START_DELAY_MS = 12_000;
export const CHECK_INTERVAL_MS = 86_400_000;
const MIN_TIMER_MS = 1_000;

export const unreadableStatusText = (): string =>
  t('Nie można odczytać stanu aktualizacji. Spróbuj ponownie.', 'Could not read the update status. Try again.');
export const checkFailedText = (): string =>
  t('Nie udało się sprawdzić aktualizacji. Spróbuj ponownie.', 'Could not check for updates. Try again.');
export const operationFailedText = (): string =>
  t('Operacja nie powiodła się. Spróbuj ponownie.', 'The operation failed. Try again.');

export interface UpdateSnapshot {
  status: UpdateStatus;
  /** A cancellation of the download runs. */
  cancelling: boolean;
}

export interface UpdateStore {
  /** Starts following; the answer stops this start. The first start follows, the last stop ends it. */
  start(): () => void;
  check(): Promise<UpdateStatus>;
  download(): Promise<UpdateStatus>;
  install(): Promise<UpdateStatus>;
  openWindow(): Promise<UpdateStatus>;
  cancel(): Promise<UpdateStatus>;
  setAutomatic(automatic: boolean): Promise<UpdateStatus>;
  snapshot(): UpdateSnapshot;
  subscribe(listener: () => void): () => void;
}

export function initialUpdateStatus(): UpdateStatus {
  return {
    currentVersion: APP_VERSION,
    latestVersion: null,
    status: isApp ? 'idle' : 'unsupported',
    downloadedBytes: 0,
    totalBytes: 0,
    notes: null,
    error: null,
    checkedAt: null,
    automatic: true,
    runId: null,
    revision: null,
    failedPhase: null,
    canRetry: false,
  };
}

/** Statuses in which no automatic check starts. */
const NO_AUTOMATIC_CHECK: readonly UpdatePhase[] = ['ready', 'permissionRequired', 'unsupported'];

export function createUpdateStore(): UpdateStore {
  let status = initialUpdateStatus();
  let cancelling = false;
  let snapshot: UpdateSnapshot = { status, cancelling };
  const listeners = new Set<() => void>();

  let starts = 0;
  let generation = 0;
  let readDone = false;
  let delayPassed = false;
  let unlisten: Unlisten | null = null;
  let stopLanguage: (() => void) | null = null;
  // The shown error when it is this page's own text: picked again in the new language.
  let ownError: (() => string) | null = null;
  let delayTimer: ReturnType<typeof setTimeout> | null = null;
  let checkTimer: ReturnType<typeof setTimeout> | null = null;
  let readNumber = 0;
  let commandNumber = 0;
  let published = 0;
  let lastCheckStart: number | null = null;
  let flight: Promise<UpdateStatus> | null = null;
  let cancelFlight: Promise<UpdateStatus> | null = null;
  let automaticFlight: Promise<UpdateStatus> | null = null;

  const publish = (next: UpdateStatus, own: (() => string) | null = null): void => {
    ownError = own;
    status = next;
    snapshot = { status, cancelling };
    published += 1;
    for (const listener of [...listeners]) listener();
    schedule();
  };
  const setCancelling = (value: boolean): void => {
    cancelling = value;
    snapshot = { status, cancelling };
    for (const listener of [...listeners]) listener();
  };
  /** Shows a failure: a text as the back end gave it, or one of this page's own texts. */
  const fail = (text: string | (() => string)): void =>
    typeof text === 'string'
      ? publish({ ...status, status: 'error', error: text })
      : publish({ ...status, status: 'error', error: text() }, text);
  /** The failure's own text when it carries one, else the page's fallback. */
  const failureOf = (error: unknown, fallback: () => string): string | (() => string) =>
    errorText(error, '') || fallback;
  /** Applies a normalised record unless a newer revision is shown; false when the record was refused. */
  const accept = (value: unknown): UpdateStatus | null => {
    const next = readUpdateStatus(value, status);
    if (!next) return null;
    if (acceptsRevision(next, status)) publish(next);
    return next;
  };

  const canCheckAutomatically = (): boolean =>
    isApp &&
    starts > 0 &&
    readDone &&
    delayPassed &&
    status.automatic &&
    !isBusyPhase(status.status) &&
    !NO_AUTOMATIC_CHECK.includes(status.status);

  const lastCheckedAt = (): number => {
    const parsed = status.checkedAt === null ? NaN : Date.parse(status.checkedAt);
    return Number.isFinite(parsed) ? parsed : 0;
  };

  function schedule(): void {
    if (checkTimer !== null) clearTimeout(checkTimer);
    checkTimer = null;
    if (!canCheckAutomatically()) return;
    const due = Math.max(lastCheckedAt(), lastCheckStart ?? 0) + CHECK_INTERVAL_MS;
    checkTimer = setTimeout(
      () => {
        checkTimer = null;
        tryAutomaticCheck();
      },
      Math.max(MIN_TIMER_MS, due - Date.now()),
    );
  }

  function tryAutomaticCheck(): void {
    if (!canCheckAutomatically() || document.visibilityState === 'hidden') return;
    const now = Date.now();
    if (now - lastCheckedAt() < CHECK_INTERVAL_MS) return;
    if (lastCheckStart !== null && now - lastCheckStart < CHECK_INTERVAL_MS) return;
    check().catch(() => undefined);
  }

  /** Sends a command whose answer is the status record; only the newest command's outcome counts. */
  function command(
    send: () => Promise<unknown>,
    fallback: () => string,
    optimistic?: UpdatePhase,
  ): Promise<UpdateStatus> {
    commandNumber += 1;
    const number = commandNumber;
    if (optimistic) publish({ ...status, status: optimistic, error: null });
    return send().then(
      (answer) => {
        const next = number === commandNumber ? accept(answer) : readUpdateStatus(answer, status);
        if (next) return next;
        if (number === commandNumber) fail(unreadableStatusText);
        throw new Error(unreadableStatusText());
      },
      (error: unknown) => {
        const failure = failureOf(error, fallback);
        if (number === commandNumber) fail(failure);
        throw new Error(typeof failure === 'string' ? failure : failure());
      },
    );
  }

  /** Check, download and install share one flight: while one runs, every call gets it. */
  const shared = (run: () => Promise<UpdateStatus>): Promise<UpdateStatus> => {
    if (flight) return flight;
    const current = run().finally(() => {
      if (flight === current) flight = null;
    });
    flight = current;
    return current;
  };

  function check(): Promise<UpdateStatus> {
    return shared(() => {
      lastCheckStart = Date.now();
      return command(() => invoke('check_app_update'), checkFailedText, 'checking');
    });
  }

  function read(): Promise<void> {
    readNumber += 1;
    const number = readNumber;
    const since = published;
    const current = generation;
    const applies = (): boolean => number === readNumber && since === published && current === generation;
    return invoke('read_app_update')
      .then(
        (answer) => {
          if (applies() && !accept(answer)) fail(unreadableStatusText);
        },
        (error: unknown) => {
          if (applies()) fail(failureOf(error, checkFailedText));
        },
      )
      .finally(() => {
        if (current !== generation) return;
        readDone = true;
        schedule();
      });
  }

  const onVisibility = (): void => {
    if (document.visibilityState !== 'visible') return;
    void read().then(tryAutomaticCheck);
  };

  // The back end words its texts in the language of the moment it made them and
  // words them again for every read; this page's own texts are picked again here.
  const onLanguage = (): void => {
    if (ownError) publish({ ...status, error: ownError() }, ownError);
    else void read();
  };

  function follow(): void {
    generation += 1;
    const current = generation;
    readDone = false;
    delayPassed = false;
    document.addEventListener('visibilitychange', onVisibility);
    stopLanguage = subscribeUiLanguage(onLanguage);
    delayTimer = setTimeout(() => {
      delayTimer = null;
      delayPassed = true;
      tryAutomaticCheck();
      schedule();
    }, START_DELAY_MS);
    listen(APP_UPDATE_EVENT, (event) => {
      if (current === generation) accept(event.payload);
    })
      .then(
        (stop) => {
          if (current !== generation) stop();
          else unlisten = stop;
        },
        (error: unknown) => {
          if (current === generation) fail(failureOf(error, checkFailedText));
        },
      )
      .then(() => {
        if (current === generation) void read();
      });
  }

  function unfollow(): void {
    generation += 1;
    readNumber += 1;
    unlisten?.();
    unlisten = null;
    document.removeEventListener('visibilitychange', onVisibility);
    stopLanguage?.();
    stopLanguage = null;
    if (delayTimer !== null) clearTimeout(delayTimer);
    if (checkTimer !== null) clearTimeout(checkTimer);
    delayTimer = null;
    checkTimer = null;
  }

  return {
    start() {
      starts += 1;
      if (starts === 1 && isApp) follow();
      let stopped = false;
      return () => {
        if (stopped) return;
        stopped = true;
        starts -= 1;
        if (starts === 0) unfollow();
      };
    },
    check,
    download: () => shared(() => command(() => invoke('download_app_update'), checkFailedText, 'downloading')),
    install: () => shared(() => command(() => invoke('install_app_update'), checkFailedText, 'installing')),
    openWindow: () => command(() => invoke('open_app_update_window'), checkFailedText),
    cancel() {
      if (cancelFlight) return cancelFlight;
      setCancelling(true);
      const current = command(() => invoke('cancel_app_update'), operationFailedText)
        .then((answer) => {
          // The download ended: a new one may start at once.
          if (answer.status === 'cancelled' || answer.status === 'available') flight = null;
          return answer;
        })
        .finally(() => {
          if (cancelFlight === current) {
            cancelFlight = null;
            setCancelling(false);
          }
        });
      cancelFlight = current;
      return current;
    },
    setAutomatic(automatic) {
      if (automaticFlight) return automaticFlight;
      const current = command(() => invoke('set_app_update_preferences', { automatic }), operationFailedText).finally(
        () => {
          if (automaticFlight === current) automaticFlight = null;
        },
      );
      automaticFlight = current;
      return current;
    },
    snapshot: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The main window's one update store. */
export const updateStore: UpdateStore = createUpdateStore();
