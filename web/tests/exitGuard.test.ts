import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { registerFlushHook, runFlushHooks, showExitOverlay, startExitGuard } =
  await import('../src/components/exitGuard');

let cleanups: Array<() => void> = [];

beforeEach(() => {
  shell.reset();
  document.body.innerHTML = '<input id="field" /><div id="app"></div>';
});

afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

function hook(fn: () => Promise<void> | void, priority?: number): void {
  cleanups.push(registerFlushHook(fn, priority));
}

async function started(): Promise<void> {
  cleanups.push(startExitGuard());
  await settle();
}

describe('flush hooks', () => {
  it('run by ascending priority, equal priorities in registration order', async () => {
    const order: string[] = [];
    hook(() => void order.push('mailbox'), 20);
    hook(() => void order.push('composer'));
    hook(() => void order.push('contacts'));
    hook(() => void order.push('vault'), -1);
    hook(() => void order.push('note'), 15);
    await runFlushHooks();
    expect(order).toEqual(['vault', 'composer', 'contacts', 'note', 'mailbox']);
  });
});

describe('prepare-exit handling', () => {
  it('confirms at once with no hooks', async () => {
    shell.on('confirm_app_exit', () => null);
    await started();
    shell.fire('velmra:prepare-exit', 'req-1');
    await settle();
    expect(shell.callsOf('confirm_app_exit')).toEqual([{ requestId: 'req-1' }]);
    expect(document.querySelector('.desktop-exit-status')?.textContent).toBe('Quitting…');
  });

  it('answers a request sent before it listened, once, even when the event follows', async () => {
    shell.on('read_app_exit_request', () => 'req-early');
    shell.on('confirm_app_exit', () => null);
    await started();
    expect(shell.callsOf('confirm_app_exit')).toEqual([{ requestId: 'req-early' }]);
    shell.fire('velmra:prepare-exit', 'req-early');
    await settle();
    expect(shell.callsOf('confirm_app_exit')).toEqual([{ requestId: 'req-early' }]);
  });

  it('stops at a failing hook, releases the overlay and cancels with its text', async () => {
    const ran: number[] = [];
    hook(() => {
      throw new Error('Wait for the attachment.');
    });
    hook(() => void ran.push(15), 15);
    hook(() => void ran.push(20), 20);
    shell.on('cancel_app_exit', () => null);
    await started();
    shell.fire('velmra:prepare-exit', 'req-2');
    await settle();
    expect(ran).toEqual([]);
    expect(shell.callsOf('confirm_app_exit')).toEqual([]);
    expect(shell.callsOf('cancel_app_exit')).toEqual([{ reason: 'Wait for the attachment.' }]);
    expect(document.querySelector('.desktop-exit-status')).toBeNull();
    expect(document.body.hasAttribute('data-velmora-exiting')).toBe(false);
  });

  it('uses the fallback text for a failure without one', async () => {
    hook(() => Promise.reject(42));
    shell.on('cancel_app_exit', () => null);
    await started();
    shell.fire('velmra:prepare-exit', 'req-3');
    await settle();
    expect(shell.callsOf('cancel_app_exit')).toEqual([{ reason: 'Could not save the draft. The app will stay open.' }]);
  });

  it('sends no confirmation when the exit was cancelled while hooks ran, and ignores a second request', async () => {
    const gate = deferred<void>();
    hook(() => gate.promise);
    await started();
    shell.fire('velmra:prepare-exit', 'req-4');
    shell.fire('velmra:prepare-exit', 'req-5');
    await settle();
    shell.fire('velmora:exit-cancelled', null);
    expect(document.querySelector('.desktop-exit-status')).toBeNull();
    gate.resolve();
    await settle();
    expect(shell.callsOf('confirm_app_exit')).toEqual([]);
    expect(shell.callsOf('cancel_app_exit')).toEqual([]);
  });

  it('waits for the back end when both confirmation and cancellation fail', async () => {
    shell.on('confirm_app_exit', () => {
      throw 'Cannot quit the app.';
    });
    shell.on('cancel_app_exit', () => {
      throw 'gone';
    });
    await started();
    shell.fire('velmra:prepare-exit', 'req-6');
    await settle();
    expect(shell.callsOf('cancel_app_exit')).toEqual([{ reason: 'Cannot quit the app.' }]);
    expect(document.querySelector('.desktop-exit-status')?.textContent).toBe('Waiting for the update to stop safely…');
    shell.fire('velmora:exit-cancelled', null);
    expect(document.querySelector('.desktop-exit-status')).toBeNull();
  });
});

describe('exit overlay', () => {
  it('blocks input, makes later elements inert and gives focus back on release', async () => {
    const field = document.getElementById('field') as HTMLInputElement;
    field.focus();
    const clicked = vi.fn();
    document.getElementById('app')?.addEventListener('click', clicked);
    const overlay = showExitOverlay();
    expect(document.activeElement).not.toBe(field);
    document.getElementById('app')?.click();
    expect(clicked).not.toHaveBeenCalled();
    const late = document.createElement('div');
    document.body.append(late);
    await settle();
    expect(late.hasAttribute('inert')).toBe(true);
    expect(late.getAttribute('aria-hidden')).toBe('true');
    expect(document.getElementById('app')?.hasAttribute('inert')).toBe(true);
    expect(document.querySelector('.desktop-exit-status')?.getAttribute('role')).toBe('status');

    overlay.release();
    expect(document.getElementById('app')?.hasAttribute('inert')).toBe(false);
    expect(document.getElementById('app')?.hasAttribute('aria-hidden')).toBe(false);
    expect(document.activeElement).toBe(field);
    document.getElementById('app')?.click();
    expect(clicked).toHaveBeenCalledTimes(1);
  });
});
