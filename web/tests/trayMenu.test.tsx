import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { rootPerTest } from './support/domRoot';
import { deferred, settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const language = await import('../src/foundation/language');
const { validateTrayStatus, statusLineText, accountsText } = await import('../src/tray/trayStatus');
const { TrayMenu } = await import('../src/tray/TrayMenu');

const root = rootPerTest();

const status = (generation: number, extra: Record<string, unknown> = {}) => ({
  generation,
  unreadCount: 3,
  accountCount: 1,
  checking: false,
  lastCheckedAt: null,
  hasSyncError: false,
  sound: true,
  notifications: true,
  version: '0.1.45',
  ...extra,
});

async function useLanguage(lang: 'pl' | 'en'): Promise<void> {
  shell.on('read_ui_language_settings', () => ({ preference: lang, language: lang }));
  await language.startUiLanguage();
  shell.fire('velmora:language', { preference: lang, language: lang });
}

const flush = () => settle(200);

/** Mounts the menu with `read_tray_menu` answering `answer` and the other commands succeeding. */
async function mount(answer: () => unknown = () => status(1)): Promise<void> {
  shell.on('read_tray_menu', answer);
  for (const cmd of ['ready_tray_menu', 'dismiss_tray_menu', 'tray_menu_action', 'set_tray_sound'])
    shell.on(cmd, () => null);
  await show();
}

/** Renders the menu; its effects start once the first act is over. */
async function show(): Promise<void> {
  await act(() => {
    render(<TrayMenu />, root());
  });
  await act(flush);
}

const fire = async (event: string, payload: unknown): Promise<void> => {
  await act(async () => {
    shell.fire(event, payload);
    await flush();
  });
};
const row = (id: string) => root().querySelector(`[data-action="${id}"]`) as HTMLButtonElement;
const line = () => root().querySelector('[role="status"]')?.textContent;
const click = async (id: string): Promise<void> => {
  await act(async () => {
    row(id).click();
    await flush();
  });
};
const key = async (name: string): Promise<KeyboardEvent> => {
  const event = new KeyboardEvent('keydown', { key: name, cancelable: true });
  await act(async () => {
    window.dispatchEvent(event);
    await flush();
  });
  return event;
};

describe('tray status records', () => {
  it.each([
    ['generation 0', status(0)],
    ['fractional generation', status(1.5)],
    ['generation beyond 2^53 - 1', status(2 ** 53)],
    ['checking as text', status(1, { checking: 'no' })],
    ['version 0.1', status(1, { version: '0.1' })],
    ['version of 49 characters', status(1, { version: `0.1.45-${'a'.repeat(42)}` })],
    ['not an object', [1]],
  ])('refuses %s', (_what, value) => {
    expect(validateTrayStatus(value)).toBeNull();
  });

  it('accepts a pre-release version and drops counts that are not whole and non-negative', () => {
    const record = validateTrayStatus(
      status(2, { version: '0.1.45-beta.2', unreadCount: -1, accountCount: 2.5, lastCheckedAt: 'x' }),
    );
    expect(record).toMatchObject({ generation: 2, unreadCount: null, accountCount: null, lastCheckedAt: null });
  });

  it.each([
    [1, '1 konto', '1 account'],
    [2, '2 konta', '2 accounts'],
    [5, '5 kont', '5 accounts'],
    [12, '12 kont', '12 accounts'],
    [22, '22 konta', '22 accounts'],
    [114, '114 kont', '114 accounts'],
  ])('counts %i accounts in both languages', async (n, pl, en) => {
    await useLanguage('pl');
    expect(accountsText(n)).toBe(pl);
    await useLanguage('en');
    expect(accountsText(n)).toBe(en);
  });

  it('writes the status line with the day only for an earlier day', async () => {
    await useLanguage('en');
    const now = new Date(2026, 4, 14, 18, 0);
    const today = new Date(2026, 4, 14, 14, 5).getTime();
    const yesterday = new Date(2026, 4, 13, 14, 5).getTime();
    const record = (extra: Record<string, unknown>) => validateTrayStatus(status(1, extra));
    expect(statusLineText(record({ lastCheckedAt: today }), null, now, 'en-GB')).toBe('1 account · checked 14:05');
    expect(statusLineText(record({ lastCheckedAt: yesterday }), null, now, 'en-GB')).toBe(
      '1 account · checked 13/05, 14:05',
    );
    expect(statusLineText(record({ accountCount: null }), null, now, 'en-GB')).toBe('ready to check');
    expect(statusLineText(record({ accountCount: 0 }), null, now, 'en-GB')).toBe('Add an account in settings');
    expect(statusLineText(record({ checking: true, hasSyncError: true }), null, now, 'en-GB')).toBe('Checking mail…');
    expect(statusLineText(record({ hasSyncError: true }), null, now, 'en-GB')).toBe('Mail check failed');
    expect(statusLineText(null, null, now, 'en-GB')).toBe('Reading mail status…');
    expect(statusLineText(null, 'Oops', now, 'en-GB')).toBe('Oops');
    await useLanguage('pl');
    expect(statusLineText(record({ accountCount: 22, lastCheckedAt: today }), null, now, 'pl-PL')).toBe(
      '22 konta · sprawdzono 14:05',
    );
  });
});

describe('the quick menu page', () => {
  it('reads the status, reports ready once and focuses the first row', async () => {
    await useLanguage('en');
    await mount();
    expect(shell.callsOf('ready_tray_menu')).toEqual([{ generation: 1 }]);
    expect(document.activeElement).toBe(row('open'));
    expect(row('unread').textContent).toContain('3');
    expect(line()).toBe('1 account · ready to check');

    await fire('velmra:tray-status-changed', null);
    expect(shell.callsOf('read_tray_menu')).toHaveLength(2);
    expect(shell.callsOf('ready_tray_menu')).toHaveLength(1);
  });

  it('takes a new generation, ignores stale or malformed events and never reopens a closed one', async () => {
    let generation = 4;
    await mount(() => status(generation));
    for (const bad of [0, -1, 2.5, '5', 3]) await fire('velmra:tray-opened', bad);
    expect(shell.callsOf('read_tray_menu')).toHaveLength(1);

    generation = 5;
    await fire('velmra:tray-closed', 5);
    expect(row('open').disabled).toBe(true);
    await fire('velmra:tray-opened', 5);
    expect(shell.callsOf('read_tray_menu')).toHaveLength(1);

    generation = 6;
    await fire('velmra:tray-opened', 6);
    expect(shell.callsOf('read_tray_menu')).toHaveLength(2);
    expect(shell.callsOf('ready_tray_menu')).toEqual([{ generation: 4 }, { generation: 6 }]);
  });

  it('runs exactly one more read for status changes during a read', async () => {
    const first = deferred();
    let reads = 0;
    await mount(() => (++reads === 1 ? first.promise : status(1)));
    await fire('velmra:tray-status-changed', null);
    await fire('velmra:tray-status-changed', null);
    await act(async () => {
      first.resolve(status(1));
      await flush();
    });
    expect(reads).toBe(2);
  });

  it('shows the read failure for an invalid record', async () => {
    await useLanguage('en');
    await mount(() => status(1, { version: '0.1' }));
    expect(line()).toBe('Could not read the mailbox status.');
    expect(shell.callsOf('ready_tray_menu')).toHaveLength(0);
  });

  it('sends an action for its generation, one at a time, and reads again after sync and sound', async () => {
    await useLanguage('en');
    await mount();
    const pending = deferred();
    shell.on('tray_menu_action', () => pending.promise);
    await click('sync');
    expect(row('open').disabled).toBe(true);
    await click('open');
    expect(shell.callsOf('tray_menu_action')).toEqual([{ generation: 1, action: 'sync' }]);
    await act(async () => {
      pending.resolve(null);
      await flush();
    });
    expect(shell.callsOf('read_tray_menu')).toHaveLength(2);
    expect(row('open').disabled).toBe(false);

    await click('sound');
    expect(shell.callsOf('set_tray_sound')).toEqual([{ generation: 1, value: false }]);
    expect(shell.callsOf('read_tray_menu')).toHaveLength(3);

    shell.on('set_tray_sound', () => {
      throw 'refused';
    });
    await click('sound');
    expect(line()).toBe('Could not change the sound setting.');
    shell.on('tray_menu_action', () => {
      throw 'The menu was reopened.';
    });
    await click('contacts');
    expect(line()).toBe('Could not complete the action.');
  });

  it('disables composing and checking without an account', async () => {
    await useLanguage('en');
    await mount(() => status(1, { accountCount: 0 }));
    expect(row('compose').disabled).toBe(true);
    expect(row('sync').disabled).toBe(true);
    expect(row('settings').disabled).toBe(false);
    expect(line()).toBe('Add an account in settings');
    expect(row('sound').getAttribute('aria-checked')).toBe('true');
  });

  it('dismisses on Escape and Tab and moves among enabled rows with the arrows', async () => {
    await mount(() => status(1, { accountCount: 0 }));
    expect((await key('Tab')).defaultPrevented).toBe(true);
    await key('Escape');
    expect(shell.callsOf('dismiss_tray_menu')).toEqual([{ generation: 1 }, { generation: 1 }]);

    await key('ArrowDown');
    expect(document.activeElement).toBe(row('unread')); // compose and sync are disabled
    await key('ArrowUp');
    expect(document.activeElement).toBe(row('open'));
    await key('ArrowUp');
    expect(document.activeElement).toBe(row('quit'));
    await key('Home');
    expect(document.activeElement).toBe(row('open'));
    await key('End');
    expect(document.activeElement).toBe(row('quit'));
    expect(row('quit').tabIndex).toBe(0);
    expect(row('open').tabIndex).toBe(-1);
  });

  it('reports a failed ready and a failed dismiss in the status line', async () => {
    await useLanguage('pl');
    shell.on('ready_tray_menu', () => {
      throw 'no';
    });
    shell.on('read_tray_menu', () => status(1));
    shell.on('dismiss_tray_menu', () => {
      throw 'no';
    });
    await show();
    expect(line()).toBe('Nie można otworzyć menu.');
    await key('Escape');
    expect(line()).toBe('Nie można zamknąć menu.');
  });
});
