import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, settle, shell } from './support/fakeNative';
import { button, click, flush } from './support/dom';
import { rootPerTest } from './support/domRoot';
import { mailRecord } from './support/records';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { validPinList, MAX_PINS, pinTexts } = await import('../src/pins/pinModel');
const { PinsStore } = await import('../src/pins/pinsStore');
const { PinsProvider } = await import('../src/pins/PinsProvider');
const { MailEngineClient } = await import('../src/engine/client');
const { MailEngineProvider } = await import('../src/engine/provider');
const { MailboxView } = await import('../src/mailbox/MailboxView');
const { windowSource } = await import('../src/foundation/windowMessages');
const { setUiLanguagePreference } = await import('../src/foundation/language');
type Pin = import('../src/pins/pinModel').Pin;

const mail = (id: string): Pin => ({ kind: 'mail', id });
const many = (count: number): Pin[] => Array.from({ length: count }, (_, i) => mail(`p${i}`));
const ids = (pins: readonly Pin[]): string[] => pins.map((pin) => pin.id);

const currentRoot = rootPerTest();
let root: HTMLElement;
beforeEach(() => {
  root = currentRoot();
});

async function startStore(readAnswer: unknown = null): Promise<InstanceType<typeof PinsStore>> {
  shell.on('read_pins', () => readAnswer);
  shell.on('save_pins', () => null);
  const store = new PinsStore({ app: true });
  store.start();
  await settle();
  return store;
}

describe('pin lists', () => {
  it.each([
    ['1001 entries', many(MAX_PINS + 1)],
    ['a kind other than mail or contact', [mail('a'), { kind: 'folder', id: 'x' }]],
    ['an id of 201 characters', [mail('a'), mail('x'.repeat(201))]],
    ['a blank id', [mail('  ')]],
    ['no list', { pins: [] }],
  ])('refuses a stored list with %s as a whole', (_, value) => {
    expect(validPinList(value)).toBeUndefined();
    localStorage.setItem('quon-pins-v1', JSON.stringify(value));
    expect(new PinsStore({ app: false }).getState().pins).toEqual([]);
  });

  it('keeps 1000 entries and an id of 200 characters, and drops repeats keeping the first', () => {
    expect(validPinList(many(MAX_PINS))).toHaveLength(MAX_PINS);
    expect(validPinList([mail('x'.repeat(200)), mail('b'), mail('b'), { kind: 'contact', id: 'b' }])).toEqual([
      mail('x'.repeat(200)),
      mail('b'),
      { kind: 'contact', id: 'b' },
    ]);
  });
});

describe('the pins store', () => {
  it('puts a new pin first, removes a pinned one, and moves the last onto the first', async () => {
    const store = await startStore([mail('a'), mail('b'), mail('c')]);
    expect(store.toggle(mail('d'))).toBe('pinned');
    expect(ids(store.getState().pins)).toEqual(['d', 'a', 'b', 'c']);
    expect(store.toggle(mail('a'))).toBe('unpinned');
    expect(ids(store.getState().pins)).toEqual(['d', 'b', 'c']);
    store.move(mail('c'), mail('d'));
    expect(ids(store.getState().pins)).toEqual(['c', 'd', 'b']);
    await store.settled();
    // Each change is saved in order, and the other windows are told after each save.
    expect(shell.callsOf('save_pins').map((args) => ids(args['pins'] as Pin[]))).toEqual([
      ['d', 'a', 'b', 'c'],
      ['d', 'b', 'c'],
      ['c', 'd', 'b'],
    ]);
    expect(shell.callsOf('plugin:event|emit').map((args) => args['event'])).toEqual([
      'quon:pins',
      'quon:pins',
      'quon:pins',
    ]);
    expect(JSON.parse(localStorage.getItem('quon-pins-v1') ?? '')).toEqual([mail('c'), mail('d'), mail('b')]);
  });

  it('refuses the 1001st pin and leaves the list as it was', async () => {
    const store = await startStore(many(MAX_PINS));
    expect(store.toggle(mail('new'))).toBe('full');
    expect(store.getState().pins).toHaveLength(MAX_PINS);
    expect(store.getState().pins[0]).toEqual(mail('p0'));
    expect(shell.callsOf('save_pins')).toHaveLength(0);
    // Unpinning still works at the limit, and frees the place.
    expect(store.toggle(mail('p5'))).toBe('unpinned');
    expect(store.toggle(mail('new'))).toBe('pinned');
  });

  it('ignores its own echo and applies other windows’ lists and storage events', async () => {
    const store = await startStore([mail('a')]);
    shell.fire('quon:pins', { source: windowSource, pins: [mail('own')] });
    expect(ids(store.getState().pins)).toEqual(['a']);
    shell.fire('quon:pins', { source: 'other', pins: [mail('x'), mail('y')] });
    expect(ids(store.getState().pins)).toEqual(['x', 'y']);
    shell.fire('quon:pins', { source: 'other', pins: [{ kind: 'folder', id: 'z' }] });
    expect(ids(store.getState().pins)).toEqual(['x', 'y']);
    window.dispatchEvent(new StorageEvent('storage', { key: 'quon-pins-v1', newValue: JSON.stringify([mail('s')]) }));
    expect(ids(store.getState().pins)).toEqual(['s']);
    store.dispose();
  });

  it('keeps a pin made while read_pins is still running', async () => {
    const read = deferred<unknown>();
    shell.on('read_pins', () => read.promise);
    shell.on('save_pins', () => null);
    const store = new PinsStore({ app: true });
    store.start();
    await settle();
    expect(store.getState().ready).toBe(false);
    store.toggle(mail('new'));
    read.resolve([mail('old')]);
    await settle();
    expect(ids(store.getState().pins)).toEqual(['new']);
    expect(store.getState().ready).toBe(true);
  });

  it('reports a failed read and a failed save, and a later save still runs', async () => {
    shell.on('read_pins', () => {
      throw 'Invalid pinned items format';
    });
    let fail = true;
    shell.on('save_pins', () => {
      if (fail) throw 'disk full';
      return null;
    });
    const store = new PinsStore({ app: true });
    store.start();
    await settle();
    expect(store.getState()).toMatchObject({ ready: true, error: pinTexts.readFailed() });
    store.toggle(mail('a'));
    await store.settled();
    expect(store.getState().error).toBe(pinTexts.saveFailed());
    expect(ids(store.getState().pins)).toEqual(['a']);
    fail = false;
    store.toggle(mail('b'));
    await store.settled();
    expect(store.getState().error).toBe('');
    expect(shell.callsOf('save_pins')).toHaveLength(2);
  });
});

describe('pins in the mailbox', () => {
  async function mountWithPins(
    stored: Pin[] | Promise<unknown>,
    messages = [mailRecord('m1'), mailRecord('m2', { folder: 'archive' })],
  ) {
    shell.on('read_real_mail', () => ({
      accounts: [{ id: 'live:a', email: 'a@example.com', provider: 'imap' }],
      messages,
    }));
    shell.on('read_state', () => ({ messages: [] }));
    shell.on('save_state', () => null);
    shell.on('edit_real_messages', () => null);
    shell.on('sync_real_mail', () => ({ warnings: [], folders: [] }));
    shell.on('read_pins', () => stored);
    shell.on('save_pins', () => null);
    await act(async () => {
      render(
        <MailEngineProvider client={new MailEngineClient({ app: true })}>
          <PinsProvider>
            <MailboxView onHydrated={() => undefined} />
          </PinsProvider>
        </MailEngineProvider>,
        root,
      );
    });
    await flush();
  }
  const shelfTitles = (): string[] =>
    [...root.querySelectorAll('.sp-pin-title')].map((element) => element.textContent ?? '');
  const toast = (): string => root.querySelector('.toast-text')?.textContent ?? '';

  it('shows outside names in isolates, the long subject cut with its beginning as tooltip, in the shelf and the list', async () => {
    const subject = 'Quarterly '.repeat(10_000).trim();
    const sender = 'Bank Support SPILL\u202e';
    await mountWithPins([mail('m1')], [mailRecord('m1', { subject, sender })]);
    const title = root.querySelector('.sp-pin-title') as HTMLElement;
    expect([title.localName, title.textContent, title.getAttribute('title')]).toEqual([
      'bdi',
      subject,
      `${subject.slice(0, 1000)}…`,
    ]);
    const subtitle = root.querySelector('.sp-pin-subtitle') as HTMLElement;
    expect(subtitle.querySelector('bdi')?.textContent).toBe(sender);
    expect(subtitle.textContent).toBe(`${sender} · Inbox`);
    expect(subtitle.getAttribute('title')).toBe('Bank Support SPILL · Inbox');
    const row = root.querySelector('.sp-mail-row') as HTMLElement;
    expect(row.querySelector('.sp-row-sender')?.localName).toBe('bdi');
    expect(row.querySelector('.sp-row-subject bdi')?.textContent).toBe(subject);
  });

  it('pins a row onto the shelf, opens it from there in its folder, and undoes an unpin', async () => {
    await mountWithPins([]);
    expect(root.querySelector('.sp-pins-empty')?.textContent).toBe('Pin a message or contact');
    await click(button(root, 'Pin: Subject m1'));
    expect(toast()).toBe('Pinned');
    expect(shelfTitles()).toEqual(['Subject m1']);
    expect(root.querySelector('.sp-pin-subtitle')?.textContent).toBe('Sender m1 · Inbox');
    expect(root.querySelector('.sp-mail-row .sp-row-action[aria-pressed="true"]')?.getAttribute('aria-label')).toBe(
      'Unpin: Subject m1',
    );
    await click(button(root, 'Open pinned item: Subject m1'));
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Subject m1');
    await click(button(root, 'Unpin message from panel'));
    expect(toast()).toBe('Unpinned');
    expect(shelfTitles()).toEqual([]);
    await click(button(root, 'Undo'));
    expect(shelfTitles()).toEqual(['Subject m1']);
  });

  it('opens a pinned message of another folder there, and shows a deleted one as unavailable', async () => {
    await mountWithPins([mail('m2'), mail('gone')]);
    expect(shelfTitles()).toEqual(['Subject m2', 'Item unavailable']);
    expect(button(root, 'Open pinned item: Item unavailable').disabled).toBe(true);
    await click(button(root, 'Open pinned item: Subject m2'));
    expect(root.querySelector('.sp-folder.is-active .sp-folder-label')?.textContent).toBe('Archive');
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Subject m2');
    await click(button(root, 'Unpin: Item unavailable'));
    expect(shelfTitles()).toEqual(['Subject m2']);
    // The shelf follows a change of the interface language.
    shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
    await act(async () => {
      await setUiLanguagePreference('pl');
    });
    try {
      expect(root.querySelector('.sp-pins-heading')?.textContent).toBe('Przypięte 1');
    } finally {
      await act(async () => {
        await setUiLanguagePreference('en');
      });
    }
  });

  it('reorders with Alt+Arrow keys', async () => {
    await mountWithPins([mail('m1'), mail('m2')]);
    const first = root.querySelector('.sp-pin') as HTMLElement;
    await act(async () => {
      first.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', altKey: true, bubbles: true }));
    });
    await flush();
    expect(shelfTitles()).toEqual(['Subject m2', 'Subject m1']);
  });

  it('refuses the 1001st pin with the notice', async () => {
    const read = deferred<unknown>();
    await mountWithPins(read.promise);
    // A thousand shelf rows are slow to draw in this DOM: the sidebar, and with it the shelf, is collapsed first.
    await click(button(root, 'Collapse sidebar'));
    read.resolve(many(MAX_PINS));
    await flush();
    await click(button(root, 'Pin: Subject m1'));
    expect(toast()).toBe('You can pin at most 1000 items. Unpin one to pin a new one.');
    expect(root.querySelector('.sp-mail-row .sp-row-action[aria-pressed="true"]')).toBeNull();
    expect(shell.callsOf('save_pins')).toHaveLength(0);
  });
});
