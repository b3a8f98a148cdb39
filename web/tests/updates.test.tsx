import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, settle, shell } from './support/fakeNative';
import { button, click, flush } from './support/dom';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { createUpdateStore, START_DELAY_MS } = await import('../src/updates/updateStore');
const { readProgressState } = await import('../src/updates/updateStatus');
const { createActivityRegistry } = await import('../src/components/settingsActivity');
const { UpdatesGroup } = await import('../src/settings/UpdatesGroup');
const { UpdateProgress, FINISH_EFFECT_MS } = await import('../src/updates/UpdateProgress');
const { createProgressStore } = await import('../src/updates/progressStore');
const language = await import('../src/foundation/language');

const root = rootPerTest();

const HOUR = 3_600_000;
const NOW = Date.parse('2026-12-14T10:00:00Z');

const record = (extra: Record<string, unknown> = {}) => ({
  runId: 'run-1',
  revision: 1,
  currentVersion: '0.1.45',
  latestVersion: null,
  status: 'idle',
  downloadedBytes: 0,
  totalBytes: null,
  notes: null,
  error: null,
  checkedAt: null,
  automatic: true,
  failedPhase: null,
  canRetry: false,
  ...extra,
});

let hidden = false;
const running: Array<() => void> = [];
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
afterEach(() => {
  hidden = false;
  for (const stop of running.splice(0)) stop();
});

async function setHidden(value: boolean): Promise<void> {
  hidden = value;
  document.dispatchEvent(new Event('visibilitychange'));
  await settle();
}

/** A started main-window store over a shell that answers `current` to every read. */
async function startedStore(current: () => unknown) {
  shell.on('read_app_update', current);
  const store = createUpdateStore();
  const stop = store.start();
  running.push(stop);
  await settle();
  return { store, stop };
}

async function advance(ms: number): Promise<void> {
  vi.advanceTimersByTime(ms);
  await settle();
}

describe('main-window update store', () => {
  it('drops a record of a lower revision, takes an equal one, and refuses a record without a known status', async () => {
    const { store } = await startedStore(() => record({ revision: 5, status: 'upToDate' }));
    expect(store.snapshot().status).toMatchObject({ revision: 5, status: 'upToDate' });
    shell.fire('velmora:app-update', record({ revision: 4, status: 'available' }));
    expect(store.snapshot().status.status).toBe('upToDate');
    shell.fire('velmora:app-update', record({ revision: 5, status: 'available', latestVersion: '0.2.0', notes: '' }));
    expect(store.snapshot().status).toMatchObject({ status: 'available', latestVersion: '0.2.0', notes: null });
    // Unusable fields fall back one by one; the revision and run id are kept.
    shell.fire('velmora:app-update', record({ revision: 2 ** 60, runId: 7, status: 'error', downloadedBytes: -1 }));
    expect(store.snapshot().status).toMatchObject({ revision: 5, runId: 'run-1', status: 'error', downloadedBytes: 0 });

    shell.on('check_app_update', () => ({ status: 'finished' }));
    await expect(store.check()).rejects.toThrow('Could not read the update status. Try again.');
    expect(store.snapshot().status).toMatchObject({
      status: 'error',
      error: 'Could not read the update status. Try again.',
    });
  });

  it('checks 12 s after the start only when a day has passed, and again when the timer says', async () => {
    vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    let current = record({ checkedAt: new Date(NOW - 23 * HOUR).toISOString() });
    shell.on(
      'check_app_update',
      () => (current = record({ revision: 2, status: 'upToDate', checkedAt: new Date().toISOString() })),
    );
    await startedStore(() => current);
    await advance(START_DELAY_MS);
    expect(shell.callsOf('check_app_update')).toHaveLength(0);
    await advance(HOUR - START_DELAY_MS - 1);
    expect(shell.callsOf('check_app_update')).toHaveLength(0);
    await advance(1);
    expect(shell.callsOf('check_app_update')).toHaveLength(1);
    // The next one is a day after that check.
    await advance(24 * HOUR - 1);
    expect(shell.callsOf('check_app_update')).toHaveLength(1);
    await advance(1);
    expect(shell.callsOf('check_app_update')).toHaveLength(2);
  });

  it('never checks by itself with automatic off, yet a manual check works', async () => {
    vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    shell.on('check_app_update', () => record({ revision: 2, status: 'upToDate', automatic: false }));
    const { store } = await startedStore(() => record({ automatic: false }));
    await advance(START_DELAY_MS + 48 * HOUR);
    expect(shell.callsOf('check_app_update')).toHaveLength(0);
    await store.check();
    expect(shell.callsOf('check_app_update')).toHaveLength(1);
  });

  it('waits while the window is hidden, then reads and checks when it shows', async () => {
    vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    shell.on('check_app_update', () => record({ revision: 2, status: 'upToDate' }));
    hidden = true;
    await startedStore(() => record());
    await advance(START_DELAY_MS + HOUR);
    expect(shell.callsOf('check_app_update')).toHaveLength(0);
    expect(shell.callsOf('read_app_update')).toHaveLength(1);
    await setHidden(false);
    expect(shell.callsOf('read_app_update')).toHaveLength(2);
    expect(shell.callsOf('check_app_update')).toHaveLength(1);
  });

  it('stops following with the last stop: no timer, no events', async () => {
    vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    shell.on('check_app_update', () => record({ revision: 2 }));
    const { store, stop } = await startedStore(() => record());
    const second = store.start();
    stop();
    stop();
    await advance(START_DELAY_MS);
    expect(shell.callsOf('check_app_update')).toHaveLength(1);
    second();
    shell.fire('velmora:app-update', record({ revision: 9, status: 'available' }));
    await advance(48 * HOUR);
    expect(shell.callsOf('check_app_update')).toHaveLength(1);
    expect(store.snapshot().status.status).not.toBe('available');
  });

  it('keeps one check, download or install in flight; a cancelled download can start again at once', async () => {
    const { store } = await startedStore(() => record({ status: 'available', latestVersion: '0.2.0' }));
    const download = deferred();
    shell.on('download_app_update', () => download.promise);
    const first = store.download();
    expect(store.check()).toBe(first);
    expect(store.install()).toBe(first);
    expect(store.snapshot().status).toMatchObject({ status: 'downloading', error: null });
    shell.on('cancel_app_update', () => record({ revision: 3, status: 'cancelled', latestVersion: '0.2.0' }));
    await store.cancel();
    shell.on('download_app_update', () => record({ revision: 4, status: 'downloading' }));
    await store.download();
    expect(shell.callsOf('download_app_update')).toHaveLength(2);
    // The first download's late failure is not the newest command: it changes nothing.
    download.reject(new Error('The download failed.'));
    await expect(first).rejects.toThrow('The download failed.');
    expect(store.snapshot().status).toMatchObject({ revision: 4, status: 'downloading' });
  });
});

describe('updates group', () => {
  async function mountGroup(current: () => unknown, registry = createActivityRegistry()) {
    const { store } = await startedStore(current);
    await act(async () => {
      render(<UpdatesGroup registry={registry} blocking={false} store={store} />, root());
    });
    await flush();
    return { store, registry };
  }
  const actions = (): string[] =>
    [...root().querySelectorAll('[data-update-action]')].map(
      (item) => `${item.getAttribute('data-update-action')}:${item.textContent}`,
    );
  const statusLine = (): string | null | undefined => root().querySelector('.sp-update-status')?.textContent;

  it.each([
    ['idle', {}, ['check:Check for updates'], null],
    ['upToDate', {}, ['check:Check for updates'], 'You have the latest version.'],
    ['available', { latestVersion: '0.2.0' }, ['download:Download update'], 'Version 0.2.0 available'],
    ['cancelled', { latestVersion: '0.2.0' }, ['download:Download update'], 'Download cancelled.'],
    ['cancelled', {}, ['check:Check for updates'], 'Download cancelled.'],
    ['verifying', {}, ['cancel:Cancel download', 'show:Show update'], 'Verifying downloaded file…'],
    ['installing', {}, ['show:Show update'], 'Handing the update to the installer…'],
    ['ready', { latestVersion: '0.2.0' }, ['open:Open update'], 'Version 0.2.0 is ready to install.'],
    ['permissionRequired', {}, ['open:Open update'], 'Check whether a new version is available.'],
    ['error', {}, ['check:Try again'], 'Could not check for updates. Try again.'],
    ['unsupported', {}, [], 'This edition does not support website updates.'],
  ])('%s %j shows %j', async (status, extra, expected, line) => {
    await mountGroup(() => record({ status, ...extra }));
    expect(actions()).toEqual(expected);
    expect(statusLine() ?? null).toBe(line);
  });

  it('shows the download in binary megabytes with its percentage', async () => {
    const { store } = await mountGroup(() =>
      record({ status: 'downloading', downloadedBytes: 5 * 1_048_576 + 104_858, totalBytes: 20 * 1_048_576 }),
    );
    expect(root().querySelector('.sp-update-bytes')?.textContent).toBe('5.1 of 20 MB · 25%');
    expect((root().querySelector('progress') as HTMLProgressElement).value).toBe(25);
    await act(async () => {
      shell.fire('velmora:app-update', record({ revision: 2, status: 'downloading', downloadedBytes: 3 * 1_048_576 }));
    });
    expect(root().querySelector('.sp-update-bytes')?.textContent).toBe('3 MB downloaded');
    expect(root().querySelector('progress')?.hasAttribute('value')).toBe(false);
    expect(store.snapshot().status.totalBytes).toBe(0);
  });

  it('renders release notes as text, never as markup', async () => {
    const notes = '<img src="x" onerror="alert(1)"><b>Faster sync</b>\nFixes';
    await mountGroup(() => record({ status: 'available', latestVersion: '0.2.0', notes }));
    const shown = root().querySelector('.sp-update-notes-text');
    expect(shown?.textContent).toBe(notes);
    expect(root().querySelector('.sp-update-notes img, .sp-update-notes b')).toBeNull();
  });

  it.each([
    [
      'the back end’s error, worded again by a new read',
      (english: boolean) =>
        record({
          status: 'error',
          error: english
            ? 'Cannot connect to the update server. Try again later.'
            : 'Nie można połączyć się z serwerem aktualizacji. Spróbuj ponownie później.',
        }),
      'Nie można połączyć się z serwerem aktualizacji. Spróbuj ponownie później.',
      'Cannot connect to the update server. Try again later.',
    ],
    [
      'the page’s own text',
      () => ({ status: 'unheard-of' }),
      'Nie można odczytać stanu aktualizacji. Spróbuj ponownie.',
      'Could not read the update status. Try again.',
    ],
  ])('shows %s in the language just chosen', async (_case, answer, polish, english) => {
    shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
    const wording = (): boolean => language.getUiLanguage().language === 'en';
    await mountGroup(() => answer(wording()));
    expect(statusLine()).toBe(english);
    try {
      await act(async () => {
        await language.setUiLanguagePreference('pl');
      });
      await flush();
      expect(statusLine()).toBe(polish);
    } finally {
      await act(async () => {
        await language.setUiLanguagePreference('en');
      });
      await flush();
    }
    expect(statusLine()).toBe(english);
  });

  it('saves the automatic preference, and fails when the answer did not store it', async () => {
    let stored = true;
    shell.on('set_app_update_preferences', () => record({ revision: 2, automatic: stored }));
    const { registry } = await mountGroup(() => record());
    const toggle = button(root(), 'Automatic update checks');
    await click(toggle);
    expect(shell.callsOf('set_app_update_preferences')).toEqual([{ automatic: false }]);
    expect(registry.feedback).toMatchObject({ kind: 'error', message: 'The update preference was not saved.' });

    stored = false;
    registry.feedback.retry?.();
    await flush();
    expect(registry.feedback).toEqual({ kind: 'success', message: 'Update settings saved.' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
  });
});

describe('update progress window', () => {
  const panel = (): HTMLElement => root().querySelector('.velmora-update') as HTMLElement;
  async function mountProgress(read: () => unknown): Promise<void> {
    shell.on('read_app_update_window', read);
    await act(async () => {
      render(<UpdateProgress />, root());
    });
    await flush();
  }
  const escape = (): void => {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  };

  it('hides with run id "" before the first state, once while the action runs', async () => {
    const read = deferred();
    const action = deferred();
    shell.on('app_update_window_action', () => action.promise);
    await mountProgress(() => read.promise);
    expect(panel().textContent).toContain('Reading update status…');
    await act(async () => {
      button(root(), 'Close').click();
      escape();
    });
    expect(shell.callsOf('app_update_window_action')).toEqual([{ runId: '', action: 'background' }]);
    action.reject(new Error('The update window is unavailable.'));
    await flush();
    expect(root().querySelector('[role="alert"]')?.textContent).toBe('The update window is unavailable.');
    await act(async () => escape());
    expect(shell.callsOf('app_update_window_action')).toHaveLength(2);
    // A state replaces the reading line.
    read.resolve(record({ status: 'downloading' }));
    await flush();
    expect(panel().dataset['phase']).toBe('downloading');
  });

  it('sends "restart" only when ready, and a double Background once', async () => {
    const action = deferred();
    shell.on('app_update_window_action', () => action.promise);
    await mountProgress(() => record({ status: 'downloading', downloadedBytes: 0, totalBytes: 1_048_576 }));
    const background = button(root(), 'Background');
    await act(async () => {
      background.click();
      background.click();
    });
    expect(shell.callsOf('app_update_window_action')).toEqual([{ runId: 'run-1', action: 'background' }]);
    expect(root().querySelector('[data-update-action="restart"]')).toBeNull();
    action.resolve(record({ revision: 2, status: 'ready' }));
    await flush();
    shell.on('app_update_window_action', (args) => record({ revision: 3, status: 'installing', runId: args['runId'] }));
    await click(button(root(), 'Restart'));
    expect(shell.callsOf('app_update_window_action').at(-1)).toEqual({ runId: 'run-1', action: 'restart' });
    expect(panel().dataset['phase']).toBe('restarting');
    expect(panel().textContent).toContain('Saving drafts and starting the update…');
  });

  it('sends nothing for restart before ready, retry without canRetry, or any action before start', async () => {
    let current = record({ status: 'downloading' });
    shell.on('read_app_update_window', () => current);
    shell.on('app_update_window_action', () => null);
    const store = createProgressStore();
    store.action('background');
    const stop = store.start();
    await settle();
    store.action('restart');
    store.action('retry');
    current = record({ revision: 2, status: 'error', canRetry: false });
    shell.fire('velmora:app-update', current);
    store.action('retry');
    store.action('restart');
    expect(shell.callsOf('app_update_window_action')).toEqual([]);
    shell.fire('velmora:app-update', record({ revision: 3, status: 'ready' }));
    store.action('restart');
    expect(shell.callsOf('app_update_window_action')).toEqual([{ runId: 'run-1', action: 'restart' }]);
    stop();
  });

  it('ignores a record of the same or a lower revision, and one without a run id', async () => {
    await mountProgress(() => record({ revision: 4, status: 'downloading' }));
    await act(async () => {
      shell.fire('velmora:app-update', record({ revision: 4, status: 'ready' }));
      shell.fire('velmora:app-update', record({ revision: 3, status: 'ready' }));
      shell.fire('velmora:app-update', record({ revision: 9, status: 'ready', runId: '' }));
    });
    expect(panel().dataset['phase']).toBe('downloading');
    await act(async () => shell.fire('velmora:app-update', record({ revision: 5, status: 'ready' })));
    expect(panel().dataset['phase']).toBe('ready');
  });

  it.each([
    [{ status: 'downloading', downloadedBytes: 3 * 1_048_576, totalBytes: 12 * 1_048_576 }, '3.0 MB of 12 MB', '25%'],
    [{ status: 'downloading', downloadedBytes: 1_048_576, totalBytes: 209_715_201 }, '1.0 MB downloaded', null],
    [{ status: 'downloading', downloadedBytes: null, totalBytes: 5 * 1_048_576 }, 'Total 5 MB', null],
    [
      { status: 'error', failedPhase: 'downloading', downloadedBytes: 1_572_864, totalBytes: 2 * 1_048_576 },
      '1.5 MB of 2 MB',
      '75%',
    ],
  ])('shows the amounts of %j', async (extra, amount, percent) => {
    await mountProgress(() => record(extra));
    expect(root().querySelector('.vu-amount')?.textContent).toBe(amount);
    expect(root().querySelector('.vu-percent')?.textContent ?? null).toBe(percent);
    expect(panel().dataset['progressKnown']).toBe(percent === null ? 'false' : 'true');
  });

  it('offers Try again only when the attempt can be retried', async () => {
    shell.on('app_update_window_action', () => record({ revision: 2, status: 'downloading', runId: 'run-1' }));
    await mountProgress(() =>
      record({ status: 'error', failedPhase: 'verifying', error: 'The downloaded file signature is invalid.' }),
    );
    expect(root().querySelector('[role="alert"]')?.textContent).toBe('The downloaded file signature is invalid.');
    expect(root().querySelector('[data-update-action="retry"]')).toBeNull();
    expect(root().querySelector('.vu-step.is-error')?.textContent).toContain('Verify');
    await act(async () => shell.fire('velmora:app-update', record({ revision: 2, status: 'error', canRetry: true })));
    await click(button(root(), 'Try again'));
    expect(shell.callsOf('app_update_window_action')).toEqual([{ runId: 'run-1', action: 'retry' }]);
  });

  it('runs the finish effect once per run, and not for a run that became ready while hidden', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await mountProgress(() => record({ status: 'verifying' }));
    await act(async () => shell.fire('velmora:app-update', record({ revision: 2, status: 'ready' })));
    const steps = () => [...root().querySelectorAll('.vu-step')].map((step) => step.getAttribute('data-step-state'));
    expect(panel().dataset['finish']).toBe('running');
    expect(steps()).toEqual(['done', 'done', 'pending', 'current']);
    await act(async () => {
      vi.advanceTimersByTime(FINISH_EFFECT_MS);
    });
    expect(panel().dataset['finish']).toBe('done');
    expect(steps()).toEqual(['done', 'done', 'pending', 'done']);

    await act(async () => {
      shell.fire('velmora:update-window-visible', false);
      shell.fire('velmora:app-update', record({ revision: 3, runId: 'run-2', status: 'downloading' }));
    });
    await act(async () => shell.fire('velmora:app-update', record({ revision: 4, runId: 'run-2', status: 'ready' })));
    expect(panel().dataset['finish']).toBe('done');
    expect(panel().dataset['visualPaused']).toBe('true');
  });

  it('takes byte counts only as whole numbers up to 200 MiB', () => {
    expect(readProgressState(record({ status: 'downloading', downloadedBytes: 1.5, totalBytes: 10 }))).toMatchObject({
      downloadedBytes: null,
      totalBytes: 10,
      progress: null,
    });
    expect(readProgressState(record({ revision: -1 }))).toBeNull();
    expect(readProgressState(record({ status: 'paused' }))).toBeNull();
  });
});
