import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as FakeNative from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

async function load(app: boolean) {
  vi.resetModules();
  const fake = (await import('./support/fakeNative')) as typeof FakeNative;
  fake.shell.reset();
  fake.shell.app = app;
  const persistence = await import('../src/engine/viewStatePersistence');
  const viewState = await import('../src/engine/viewState');
  const model = await import('../src/models/viewState');
  const { shown } = await import('../src/foundation/language');
  const notices: string[] = [];
  const warnings: boolean[] = [];
  const replaced: unknown[] = [];
  const controller = persistence.createViewStatePersistence({
    replaceState: (state) => replaced.push(state),
    notice: (text) => notices.push(shown(text)),
    storageWarning: (failed) => warnings.push(failed),
  });
  return { shell: fake.shell, deferred: fake.deferred, controller, notices, warnings, replaced, viewState, model };
}

const stored = () => JSON.parse(localStorage.getItem('quon-state-v1') ?? 'null') as { listWidth?: number } | null;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('view-state persistence in the app', () => {
  it('renders the local state at once and replaces it with the one read from the back end', async () => {
    localStorage.setItem('quon-state-v1', JSON.stringify({ messages: [], listWidth: 400 }));
    const { shell, controller, replaced } = await load(true);
    shell.on('read_state', () => ({ messages: [{ id: 'x', account: 'live:1' }], listWidth: 480 }));
    expect(controller.start().listWidth).toBe(400);
    await vi.advanceTimersByTimeAsync(0);
    expect(replaced).toHaveLength(1);
    expect(replaced[0]).toMatchObject({ listWidth: 480 });
  });

  it('never calls save_state while the read has not succeeded, but keeps the local copy', async () => {
    const { shell, controller, notices, model } = await load(true);
    shell.on('read_state', () => {
      throw 'disk gone';
    });
    shell.on('save_state', () => null);
    controller.start();
    controller.changed({ ...model.defaultViewState(), listWidth: 410 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(notices).toEqual(['Could not read the saved file. Your local mailbox is still available.']);
    expect(stored()?.listWidth).toBe(410);
    expect(shell.callsOf('save_state')).toEqual([]);

    controller.changed({ ...model.defaultViewState(), listWidth: 420 });
    await vi.advanceTimersByTimeAsync(250);
    expect(shell.callsOf('save_state')).toEqual([]);

    // A later manual check reads again; from then on saves go through.
    shell.on('read_state', () => null);
    await expect(controller.retryRead()).resolves.toBe(true);
    controller.changed({ ...model.defaultViewState(), listWidth: 440 });
    await vi.advanceTimersByTimeAsync(250);
    expect(shell.callsOf('save_state')).toHaveLength(1);
  });

  it('saves nothing before the first read settled', async () => {
    const { shell, controller, deferred, model } = await load(true);
    const read = deferred<unknown>();
    shell.on('read_state', () => read.promise);
    shell.on('save_state', () => null);
    controller.start();
    controller.changed({ ...model.defaultViewState(), listWidth: 400 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(stored()).toBeNull();
    read.resolve(null);
    await vi.advanceTimersByTimeAsync(250);
    expect(stored()?.listWidth).toBe(400);
    expect(shell.callsOf('save_state')).toHaveLength(1);
  });

  it('debounces by 250 ms, chains saves in order and drops synchronised messages', async () => {
    const { shell, controller, deferred, model } = await load(true);
    shell.on('read_state', () => null);
    const answers: Array<ReturnType<typeof deferred>> = [];
    shell.on('save_state', () => {
      const answer = deferred();
      answers.push(answer);
      return answer.promise;
    });
    controller.start();
    await vi.advanceTimersByTimeAsync(0);
    const base = model.defaultViewState();
    controller.changed({
      ...base,
      listWidth: 400,
      messages: [
        { id: 'l', account: 'work' },
        { id: 'r', account: 'live:1' },
      ],
    });
    await vi.advanceTimersByTimeAsync(200);
    controller.changed({ ...base, listWidth: 410 });
    await vi.advanceTimersByTimeAsync(249);
    expect(shell.callsOf('save_state')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsOf('save_state')).toHaveLength(1);
    controller.changed({
      ...base,
      listWidth: 420,
      messages: [
        { id: 'l', account: 'work' },
        { id: 'r', account: 'live:1' },
      ],
    });
    await vi.advanceTimersByTimeAsync(250);
    expect(shell.callsOf('save_state')).toHaveLength(1);
    answers[0]?.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    const saves = shell
      .callsOf('save_state')
      .map((args) => args['state'] as { listWidth: number; messages: Array<{ id: string }> });
    expect(saves.map((s) => s.listWidth)).toEqual([410, 420]);
    expect(saves[1]?.messages.map((m) => m.id)).toEqual(['l']);
  });

  it('shows the first failed save once, and flags failed local writes', async () => {
    const { shell, controller, notices, warnings, model } = await load(true);
    shell.on('read_state', () => null);
    shell.on('save_state', () => {
      throw 'disk full';
    });
    controller.start();
    await vi.advanceTimersByTimeAsync(0);
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    controller.changed({ ...model.defaultViewState(), listWidth: 400 });
    await vi.advanceTimersByTimeAsync(250);
    setItem.mockRestore();
    controller.changed({ ...model.defaultViewState(), listWidth: 410 });
    await vi.advanceTimersByTimeAsync(250);
    expect(notices).toEqual(['Could not save the file. Your changes are kept in browser storage.']);
    expect(warnings).toEqual([true, false]);
  });

  it('writes a note backend first and does not write the same state again from the timer', async () => {
    const { shell, controller, model } = await load(true);
    shell.on('read_state', () => null);
    const order: string[] = [];
    shell.on('save_state', () => {
      order.push(`backend:${localStorage.getItem('quon-state-v1') === null ? 'before-local' : 'after-local'}`);
      return null;
    });
    controller.start();
    await vi.advanceTimersByTimeAsync(0);
    const state = { ...model.defaultViewState(), readerNotes: { m1: 'note' } };
    controller.changed(state);
    await controller.writeNow(state, 'backend-first');
    controller.changed(state);
    await vi.advanceTimersByTimeAsync(1000);
    expect(order).toEqual(['backend:before-local']);
    expect(shell.callsOf('save_state')).toHaveLength(1);
  });
});

describe('view state in the browser preview', () => {
  it('keeps local storage only', async () => {
    const { shell, controller, model, viewState } = await load(false);
    controller.start();
    controller.changed({ ...model.defaultViewState(), listWidth: 400 });
    await vi.advanceTimersByTimeAsync(250);
    expect(stored()?.listWidth).toBe(400);
    await expect(viewState.readViewState()).resolves.toBeUndefined();
    expect(shell.calls).toEqual([]);
  });
});
