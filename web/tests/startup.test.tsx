import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { acceptsStartupStatus, validateStartupStatus, StartupReporter } = await import('../src/shell/startupStatus');
const { SplashPage, displayedPercent } = await import('../src/shell/SplashPage');

const record = (runId: string, revision: number, extra: Record<string, unknown> = {}) => ({
  runId,
  revision,
  phase: 'mailboxes',
  progress: 40,
  canRetry: false,
  ...extra,
});

beforeEach(() => {
  shell.reset();
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(() => {
  render(null, document.getElementById('root') as HTMLElement);
});

describe('start-up status records', () => {
  it.each([
    ['ready at 99 %', record('a', 1, { phase: 'ready', progress: 99 })],
    ['blank run id', record(' ', 1)],
    ['negative revision', record('a', -1)],
    ['fractional revision', record('a', 1.5)],
    ['unknown phase', record('a', 1, { phase: 'booting' })],
    ['progress above 100', record('a', 1, { progress: 101 })],
    ['failed phase "ready"', record('a', 1, { phase: 'error', failedPhase: 'ready' })],
    ['not an object', 'ready'],
  ])('refuses %s', (_name, value) => {
    expect(() => validateStartupStatus(value)).toThrow('Invalid startup status.');
  });

  it('keeps exactly the known keys', () => {
    expect(validateStartupStatus({ ...record('a', 2, { detail: 'x' }), extra: true })).toEqual(
      record('a', 2, { detail: 'x' }),
    );
  });

  it('accepts by revision, and the same revision only for the same run', () => {
    const a5 = validateStartupStatus(record('A', 5));
    expect(acceptsStartupStatus(a5, validateStartupStatus(record('B', 4)))).toBe(false);
    expect(acceptsStartupStatus(a5, validateStartupStatus(record('B', 5)))).toBe(false);
    expect(acceptsStartupStatus(a5, validateStartupStatus(record('A', 5)))).toBe(true);
    expect(acceptsStartupStatus(a5, validateStartupStatus(record('B', 6)))).toBe(true);
  });

  it('shows 99.99999995 % as 100', () => {
    expect(displayedPercent(99.99999995)).toBe(100);
    expect(displayedPercent(42.7)).toBe(42);
  });
});

describe('splash page', () => {
  async function mount(): Promise<void> {
    await act(async () => {
      render(<SplashPage />, document.getElementById('root') as HTMLElement);
    });
  }

  it('lets an event that arrives before the read answer win', async () => {
    const read = deferred<unknown>();
    shell.on('read_startup_status', () => read.promise);
    await mount();
    await act(async () => {
      shell.fire('velmora:startup-status', record('run', 3, { phase: 'messages', progress: 70 }));
      read.resolve(record('run', 2));
      await settle();
    });
    expect(document.querySelector('.velmora-startup')?.getAttribute('data-phase')).toBe('messages');
  });

  it('completes each run once, however many ready records arrive', async () => {
    shell.on('read_startup_status', () => record('run', 1));
    shell.on('complete_startup_splash', () => null);
    await mount();
    await act(async () => {
      shell.fire('velmora:startup-status', record('run', 2, { phase: 'ready', progress: 100 }));
      shell.fire('velmora:startup-status', record('run', 3, { phase: 'ready', progress: 100, detail: 'Done' }));
      await settle();
    });
    expect(shell.callsOf('complete_startup_splash')).toEqual([{ runId: 'run' }]);
    expect(document.querySelector('.vs-title')?.textContent).toBe('Ready');
  });

  it('offers a retry after a failed read and reads again', async () => {
    shell.on('read_startup_status', () => {
      throw 'busy';
    });
    await mount();
    await act(() => settle());
    expect(document.querySelector('.vs-error')?.textContent).toBe('Could not read startup status. Try again.');
    shell.on('read_startup_status', () => record('run', 1));
    await act(async () => {
      (document.querySelector('.vs-retry') as HTMLButtonElement).click();
      await settle();
    });
    expect(document.querySelector('.vs-error')).toBeNull();
    expect(document.querySelector('.vs-label')?.textContent).toBe('Restoring mailboxes');
  });

  it('asks the back end for a retry of a failed start and follows the new run', async () => {
    shell.on('read_startup_status', () =>
      record('run', 4, {
        phase: 'error',
        progress: null,
        canRetry: true,
        errorMessage: 'No disk.',
        failedPhase: 'mailboxes',
      }),
    );
    shell.on('retry_startup_splash', () => record('run-2', 5, { phase: 'settings', progress: 0 }));
    await mount();
    await act(() => settle());
    expect(document.querySelector('.vs-error')?.textContent).toBe('No disk.');
    expect([...document.querySelectorAll('.vs-step')].map((s) => s.getAttribute('data-state'))).toEqual([
      'done',
      'error',
      'pending',
      'pending',
    ]);
    await act(async () => {
      (document.querySelector('.vs-retry') as HTMLButtonElement).click();
      await settle();
    });
    expect(shell.callsOf('retry_startup_splash')).toEqual([{ runId: 'run' }]);
    expect(document.querySelector('.velmora-startup')?.getAttribute('data-phase')).toBe('settings');
  });
});

describe('start-up reporting of the main window', () => {
  it('reports the phases and reloads only for a retry of another run', async () => {
    shell.on('read_startup_status', () => record('run', 1));
    shell.on('report_startup_status', () => null);
    const reload = vi.fn(() => Promise.resolve());
    const reporter = new StartupReporter(reload);
    await reporter.start();
    reporter.update({ mailReady: false, viewReady: false, error: '' });
    reporter.update({ mailReady: true, viewReady: false, error: '' });
    reporter.update({ mailReady: true, viewReady: true, error: '' });
    const phases = () => shell.callsOf('report_startup_status').map((a) => a['phase']);
    expect(phases()).toEqual(['mailboxes', 'messages', 'ready']);
    expect(shell.callsOf('report_startup_status')[2]).toEqual({
      runId: 'run',
      phase: 'ready',
      error: null,
      retrySupported: true,
    });

    shell.fire('velmora:startup-retry', record('run', 2));
    expect(reload).not.toHaveBeenCalled();

    shell.fire('velmora:startup-retry', record('run-2', 3, { phase: 'settings' }));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(shell.callsOf('report_startup_status').at(-1)).toMatchObject({
      runId: 'run-2',
      phase: 'mailboxes',
      error: null,
    });
    await settle();
    expect(shell.callsOf('report_startup_status').at(-1)).toMatchObject({ runId: 'run-2', phase: 'ready' });
    reporter.dispose();
  });

  it('reports a failed reload as an error of the new run', async () => {
    shell.on('read_startup_status', () => record('run', 1));
    shell.on('report_startup_status', () => null);
    const reporter = new StartupReporter(() => Promise.reject(new Error('Database locked.')));
    await reporter.start();
    shell.fire('velmora:startup-retry', record('run-2', 2));
    await settle();
    expect(shell.callsOf('report_startup_status')).toContainEqual({
      runId: 'run-2',
      phase: 'error',
      error: 'Database locked.',
      retrySupported: true,
    });
    reporter.dispose();
  });
});
