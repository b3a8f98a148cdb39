import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, shell } from './support/fakeNative';
import { flush, button as findButton, click, folder as findFolder } from './support/dom';
import { mountMailbox, pendingReplies } from './support/mailbox';
import { mailRecord, type MailRecord } from './support/records';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

type MailboxViewProps = import('../src/mailbox/MailboxView').MailboxViewProps;
const { setUiLanguagePreference } = await import('../src/foundation/language');
const rules = await import('../src/actions/actionRules');
const { runFlushHooks } = await import('../src/components/exitGuard');

type Record = MailRecord;

const message = (id: string, extra: Partial<Record> = {}): Record =>
  mailRecord(id, { body: [`Body of ${id}`], ...extra });

async function inLanguage<T>(language: 'pl' | 'en', run: () => T): Promise<T> {
  shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
  await setUiLanguagePreference(language);
  try {
    return run();
  } finally {
    await setUiLanguagePreference('en');
  }
}

describe('action rules', () => {
  const quiet = {
    purgeOpen: false,
    operation: false,
    blocked: false,
    replySaving: false,
    inTextField: false,
    overlayOpen: false,
  };
  it.each([
    ['e', {}, {}, 'archive'],
    ['E', { shiftKey: true }, {}, null],
    ['Delete', {}, {}, 'delete'],
    ['#', { shiftKey: true }, {}, 'delete'],
    ['i', {}, {}, 'importance'],
    ['i', { ctrlKey: true }, {}, null],
    ['j', {}, {}, 'next'],
    ['ArrowUp', {}, {}, 'previous'],
    ['?', { shiftKey: true }, {}, 'shortcuts'],
    ['/', {}, {}, 'search'],
    ['n', {}, {}, 'new'],
    ['r', {}, {}, 'reply'],
    ['f', {}, {}, 'focus'],
    ['e', {}, { inTextField: true }, null],
    ['e', {}, { overlayOpen: true }, null],
    ['z', { ctrlKey: true }, { inTextField: true }, null],
    ['z', { metaKey: true }, {}, 'undo'],
    ['k', { ctrlKey: true }, { inTextField: true }, 'search'],
    ['b', { ctrlKey: true, shiftKey: true }, { overlayOpen: true }, null],
    ['Escape', {}, {}, 'escape'],
    ['Escape', {}, { purgeOpen: true }, 'close-purge'],
    ['e', {}, { purgeOpen: true }, null],
    ['Escape', {}, { operation: true }, 'swallow'],
    ['Escape', {}, { replySaving: true }, 'swallow'],
    ['Escape', {}, { contactsOpen: true }, 'close-contacts'],
    ['Escape', {}, { contactsOpen: true, replySaving: true }, 'swallow'],
    ['e', {}, { blocked: true }, null],
  ])('key %s %j in %j gives %s', (key, modifiers, state, expected) => {
    expect(rules.keyCommand({ key, ...modifiers }, { ...quiet, ...state })).toBe(expected);
  });

  it('merges a change, removes cleared keys and restores exactly the touched keys', () => {
    const list = [message('a', { label: 'work', snoozedUntil: 5 }), message('b')] as never[];
    const changed = rules.applyChange(list, new Set(['a']), rules.changeFor({ kind: 'to-inbox' }, 0));
    expect(changed[0]).not.toHaveProperty('snoozedUntil');
    const relabelled = rules.applyChange(changed, new Set(['a']), rules.changeFor({ kind: 'label', label: null }, 0));
    expect(relabelled[0]).not.toHaveProperty('label');
    const saved = rules.rememberKeys(list[0] as never, ['label', 'snoozedUntil']);
    const back = rules.restoreKeys([{ ...(relabelled[0] as object), id: 'a', unread: true }], new Map([['a', saved]]), [
      'label',
      'snoozedUntil',
    ]);
    expect(back[0]).toMatchObject({ label: 'work', snoozedUntil: 5, unread: true });
    expect(rules.changeFor({ kind: 'snooze', hours: 3, from: 'menu' }, 1000)).toEqual({
      snoozedUntil: 1000 + 3 * 3_600_000,
    });
  });

  it('passes the selection to the next staying row, else the one above', () => {
    const visible = ['a', 'b', 'c', 'd'].map((id) => message(id)) as never[];
    expect(rules.passSelection(visible, 'b', new Set(['b', 'c']))).toBe('d');
    expect(rules.passSelection(visible, 'd', new Set(['c', 'd']))).toBe('b');
    expect(rules.passSelection(visible, 'a', new Set(['b']))).toBe('a');
    expect(rules.passSelection(visible, 'a', new Set(['a', 'b', 'c', 'd']))).toBeNull();
  });

  it('words the notices in both languages', async () => {
    const english = [
      rules.trashFailureNotice('purge', 1, 3, 'boom'),
      rules.trashFailureNotice('restore', 0, 2, 'boom'),
      rules.noticeFor({ kind: 'snooze', hours: 24, from: 'menu' }),
      rules.restoreNotice([
        { folder: 'archive', fallback: false },
        { folder: 'inbox', fallback: true },
      ]),
      rules.purgeTitle(1),
      rules.restoreNotice([{ folder: 'archive', fallback: false }]),
      rules.restoreNotice([
        { folder: 'archive', fallback: false },
        { folder: 'sent', fallback: false },
      ]),
      rules.purgeNotice(1),
      rules.purgeNotice(4),
    ];
    expect(english).toEqual([
      'Permanently deleted 1 of 3 messages. Could not permanently delete messages: boom',
      'Could not restore messages: boom',
      'Snoozed: tomorrow at this time',
      'Restored 2 messages to their previous folders; 1 to Inbox because the previous folder is unknown',
      'Permanently delete message?',
      'Restored: Archive',
      'Restored 2 messages to their previous folders',
      'Message permanently deleted',
      'Permanently deleted 4 messages',
    ]);
    const polish = await inLanguage('pl', () => [
      rules.trashFailureNotice('purge', 1, 3, 'błąd'),
      rules.noticeFor({ kind: 'snooze', hours: 1, from: 'menu' }),
      rules.restoreNotice([{ folder: 'inbox', fallback: true }]),
      rules.purgeTitle(3),
    ]);
    expect(polish).toEqual([
      'Usunięto trwale 1 z 3 wiadomości. Nie udało się usunąć trwale wiadomości: błąd',
      'Odłożono: za godzinę',
      'Przywrócono do Odebranych — brak historii poprzedniego folderu',
      'Usunąć trwale 3 wiadomości?',
    ]);
  });
});

// ---- the actions in the mailbox -------------------------------------------------------------------

interface Backend {
  messages: Record[];
  edits: unknown[];
}

let root: HTMLElement;

function serve(messages: Record[]): Backend {
  const backend: Backend = { messages, edits: [] };
  // Answers are copies, as JSON over the real bridge would be.
  shell.on('read_real_mail', () =>
    structuredClone({
      accounts: [{ id: 'live:a', email: 'a@example.com', provider: 'imap' }],
      messages: backend.messages,
    }),
  );
  shell.on('read_state', () => ({ messages: [] }));
  shell.on('save_state', () => null);
  shell.on('take_tray_navigation', () => null);
  shell.on('fetch_real_message', (args) => backend.messages.find((item) => item.id === args['id']) ?? null);
  shell.on('edit_real_messages', (args) => {
    backend.edits.push(args);
    for (const edit of args['edits'] as Array<{ id: string; changes?: Partial<Record> }>) {
      const stored = backend.messages.find((item) => item.id === edit.id);
      if (!stored || !edit.changes) continue;
      for (const [key, value] of Object.entries(edit.changes)) {
        if (value === null) delete stored[key];
        else stored[key] = value;
      }
    }
    return null;
  });
  return backend;
}

const mount = async (props: Partial<MailboxViewProps> = {}): Promise<void> => {
  await mountMailbox(root, props);
};

const rows = (): HTMLElement[] => [...root.querySelectorAll<HTMLElement>('.sp-mail-row')];
const rowIds = (): string[] => rows().map((row) => row.dataset['id'] ?? '');
const currentId = (): string | undefined => root.querySelector<HTMLElement>('.sp-mail-row.current')?.dataset['id'];
const toast = (): string => root.querySelector('.toast-text')?.textContent ?? '';
const readerSubject = (): string => root.querySelector('.sp-message-header h2')?.textContent ?? '';

const button = (label: string, scope: ParentNode = root): HTMLButtonElement => findButton(scope, label);

async function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body): Promise<void> {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
  });
  await flush();
}

async function openRow(id: string): Promise<void> {
  const row = rows().find((item) => item.dataset['id'] === id);
  if (!row) throw new Error(`no row ${id}`);
  await click(row.querySelector('.sp-row-main') as Element);
}

async function check(id: string): Promise<void> {
  const row = rows().find((item) => item.dataset['id'] === id);
  await act(async () => {
    (row?.querySelector('.sp-row-check') as HTMLInputElement).click();
  });
  await flush();
}

const currentRoot = rootPerTest();
beforeEach(() => {
  root = currentRoot();
});

const inbox = (): Record[] => [
  message('m1', { time: '12:00' }),
  message('m2', { time: '11:00' }),
  message('m3', { time: '10:00' }),
];

describe('actions in the mailbox', () => {
  it('archives the open message with "e", selects the next one and brings it back with Undo', async () => {
    const backend = serve(inbox());
    await mount();
    await openRow('m2');
    expect(readerSubject()).toBe('Subject m2');
    await press('e');
    expect(backend.edits).toEqual([{ edits: [{ id: 'm2', changes: { folder: 'archive' } }], removed: [] }]);
    expect(rowIds()).toEqual(['m1', 'm3']);
    expect(currentId()).toBe('m3');
    expect(readerSubject()).toBe('Subject m3');
    expect(toast()).toBe('Archived');
    await click(button('Undo'));
    expect(backend.edits[1]).toEqual({ edits: [{ id: 'm2', changes: { folder: 'inbox' } }], removed: [] });
    expect(rowIds()).toEqual(['m1', 'm2', 'm3']);
    expect(currentId()).toBe('m2');
  });

  it('undoes with Ctrl+Z outside text fields only', async () => {
    const backend = serve(inbox());
    await mount();
    await openRow('m1');
    await click(button('Move to Trash (Delete)'));
    expect(toast()).toBe('Moved to Trash');
    const search = root.querySelector<HTMLInputElement>('input[type="search"]') as HTMLInputElement;
    search.focus();
    await press('z', { ctrlKey: true }, search);
    expect(backend.edits).toHaveLength(1);
    await press('z', { ctrlKey: true });
    expect(backend.edits).toHaveLength(2);
    expect(backend.messages.find((item) => item.id === 'm1')?.['folder']).toBe('inbox');
    expect(toast()).toBe('');
    // A row's checkbox is no text field.
    await check('m3');
    await press('i');
    expect(toast()).toBe('Message marked as important');
    await press(
      'z',
      { ctrlKey: true },
      rows()
        .find((row) => row.dataset['id'] === 'm3')
        ?.querySelector('.sp-row-check') as Element,
    );
    expect(backend.messages.find((item) => item.id === 'm3')?.['important']).toBe(false);
  });

  it('turns importance on for all when only some were important, and Undo restores each', async () => {
    const backend = serve([message('m1', { important: true, time: '12:00' }), message('m2')]);
    await mount();
    await check('m1');
    await check('m2');
    await press('i');
    expect(backend.edits[0]).toEqual({ edits: [{ id: 'm2', changes: { important: true } }], removed: [] });
    expect(toast()).toBe('Marked 2 messages as important');
    await click(button('Undo'));
    expect(backend.messages.map((item) => item['important'])).toEqual([true, false]);
  });

  it('asks once for three checked messages in Trash and reports a failure on the second', async () => {
    const backend = serve(['t1', 't2', 't3'].map((id, i) => message(id, { folder: 'trash', time: `1${i}:00` })));
    const purged: string[] = [];
    shell.on('purge_real_message', (args) => {
      purged.push(args['id'] as string);
      if (purged.length === 2) throw new Error('Server refused');
      backend.messages = backend.messages.filter((item) => item.id !== args['id']);
      return null;
    });
    await mount();
    await click(findFolder(root, 'Trash'));
    for (const id of rowIds()) await check(id);
    await press('Delete');
    const dialog = root.querySelector('.trash-purge-dialog') as HTMLElement;
    expect(dialog.getAttribute('role')).toBe('alertdialog');
    expect(dialog.querySelector('h2')?.textContent).toBe('Permanently delete 3 messages?');
    expect(document.activeElement?.textContent).toBe('Cancel');
    await click(button('Delete permanently', dialog));
    expect(purged).toEqual(['t3', 't2']);
    expect(toast()).toBe('Permanently deleted 1 of 3 messages. Could not permanently delete messages: Server refused');
    expect(root.querySelector('.trash-purge-dialog')).toBeNull();
  });

  it('reports the Inbox fallback of a restore and keeps the run in the status line while it lasts', async () => {
    serve([message('t1', { folder: 'trash' })]);
    const answer = deferred<unknown>();
    shell.on('restore_real_message', () => answer.promise);
    await mount();
    await click(findFolder(root, 'Trash'));
    await openRow('t1');
    await click(button('Restore to previous folder'));
    expect(root.querySelector('.mail-activity')?.textContent).toContain('Restoring messages…');
    answer.resolve({ folder: 'inbox', fallback: true });
    await flush();
    expect(toast()).toBe('Restored to Inbox because the previous folder is unknown');
    expect(root.querySelector('.mail-activity')).toBeNull();
  });

  it('refuses other changes while a restore runs and swallows Escape until it ends', async () => {
    const backend = serve([
      message('t1', { folder: 'trash', time: '12:00' }),
      message('t2', { folder: 'trash', time: '11:00' }),
    ]);
    const answer = deferred<unknown>();
    shell.on('restore_real_message', () => answer.promise);
    await mount();
    await click(findFolder(root, 'Trash'));
    await openRow('t1');
    await click(button('Restore to previous folder'));
    expect(root.querySelector('.mail-activity')?.textContent).toContain('Restoring messages…');
    for (const key of ['e', 'Delete', 'i', 'Escape']) await press(key);
    expect(backend.edits).toEqual([]);
    expect(root.querySelector('.trash-purge-dialog')).toBeNull();
    expect(readerSubject()).toBe('Subject t1');
    answer.resolve({ folder: 'archive', fallback: false });
    await flush();
    expect(toast()).toBe('Restored: Archive');
    await press('Escape');
    expect(readerSubject()).toBe('');
  });

  it('offers the context menu on a row and snoozes through its panel', async () => {
    const backend = serve(inbox());
    await mount();
    const row = rows()[1] as HTMLElement;
    await act(async () => {
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 400, clientY: 120 }));
    });
    await flush();
    const menu = root.querySelector('.sp-context') as HTMLElement;
    expect(menu.getAttribute('role')).toBe('menu');
    expect([...menu.querySelectorAll('[role="menuitem"]')].map((item) => item.firstChild?.textContent)).toEqual([
      'Reply',
      'Mark as unread',
      'Mark as important',
      'Star',
      'Archive',
      'Send to Kivo',
      'Attachments to Kivo',
      'Snooze message',
      'Change label',
      'Move to Trash',
    ]);
    await click(button('Snooze message', menu));
    const before = Date.now();
    const options = [
      ...(root.querySelector('.sp-organization-dialog') as HTMLElement).querySelectorAll('button.sp-action-option'),
    ];
    expect(options.map((item) => item.firstChild?.textContent)).toEqual([
      'In one hour',
      'In 3 hours',
      'Tomorrow at this time',
    ]);
    await click(options[1] as Element);
    const until = backend.messages.find((item) => item.id === 'm2')?.['snoozedUntil'] as number;
    expect(until - before).toBeGreaterThanOrEqual(3 * 3_600_000 - 1000);
    expect(toast()).toBe('Message snoozed');
    expect(rowIds()).toEqual(['m1', 'm3']);
  });

  it('closes the context menu with Escape from anywhere and pauses single keys under the attachment preview', async () => {
    const backend = serve([
      message('m1', {
        time: '12:00',
        attachments: [{ name: 'notes.txt', type: 'file', size: '2 B', data: 'data:text/plain;base64,aGk=' }],
      }),
      message('m2', { time: '11:00' }),
    ]);
    await mount();
    await openRow('m1');
    await act(async () => {
      (rows()[1] as HTMLElement).dispatchEvent(
        new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 400, clientY: 120 }),
      );
    });
    await flush();
    expect(root.querySelector('.sp-context')).not.toBeNull();
    await press('Escape');
    expect(root.querySelector('.sp-context')).toBeNull();
    expect(readerSubject()).toBe('Subject m1');

    await click(button('Preview attachment: notes.txt'));
    expect(root.querySelector('.sp-preview-dialog')).not.toBeNull();
    for (const key of ['j', 'e', 'Delete']) await press(key);
    expect(backend.edits).toEqual([]);
    expect(readerSubject()).toBe('Subject m1');
    await press('Escape');
    expect(root.querySelector('.sp-preview-dialog')).toBeNull();
    await press('j');
    expect(readerSubject()).toBe('Subject m2');
  });

  it('saves an open inline reply before switching the view and stays when the save fails', async () => {
    serve(inbox());
    const { saves, onReply } = pendingReplies();
    await mount({ onReply });
    await openRow('m2');
    await click(button('Reply'));
    const folder = (name: string): HTMLButtonElement => findFolder(root, name);
    const inArchive = () => folder('Archive').classList.contains('is-active');

    await click(folder('Archive'));
    expect(saves).toHaveLength(1);
    expect(readerSubject()).toBe('Subject m2');
    await click(folder('Sent'));
    expect(toast()).toBe('Saving your reply before opening the composer.');
    await act(async () => saves[0]?.resolve(false));
    await flush();
    expect(inArchive()).toBe(false);
    expect(readerSubject()).toBe('Subject m2');

    await click(folder('Archive'));
    await act(async () => saves[1]?.resolve(true));
    await flush();
    expect(inArchive()).toBe(true);
    expect(readerSubject()).toBe('');
  });

  it('lets Ctrl+Shift+B wait under an open panel and Ctrl+K under the purge confirmation', async () => {
    serve([message('t1', { folder: 'trash' })]);
    await mount();
    const app = root.querySelector('.sp-app') as HTMLElement;
    await click(button('Filters and sorting'));
    expect(root.querySelector('.sp-organization-dialog')).not.toBeNull();
    await press('B', { ctrlKey: true, shiftKey: true }, document.activeElement ?? document.body);
    expect(app.classList.contains('collapsed')).toBe(false);
    await press('Escape');
    expect(root.querySelector('.sp-organization-dialog')).toBeNull();
    await press('B', { ctrlKey: true, shiftKey: true });
    expect(app.classList.contains('collapsed')).toBe(true);

    await click(findFolder(root, 'Trash'));
    await openRow('t1');
    await press('Delete');
    expect(root.querySelector('.trash-purge-dialog')).not.toBeNull();
    const search = root.querySelector<HTMLInputElement>('input[type="search"]') as HTMLInputElement;
    await press('k', { ctrlKey: true }, document.activeElement ?? document.body);
    expect(document.activeElement).not.toBe(search);
    await press('Escape', {}, document.activeElement ?? document.body);
    expect(root.querySelector('.trash-purge-dialog')).toBeNull();
    await press('k', { ctrlKey: true });
    expect(document.activeElement).toBe(search);
  });

  it('holds the batch bar and Trash runs while an open inline reply is being saved', async () => {
    serve([message('t1', { folder: 'trash', time: '12:00' }), message('t2', { folder: 'trash', time: '11:00' })]);
    const restored: string[] = [];
    shell.on('restore_real_message', (args) => {
      restored.push(args['id'] as string);
      return { folder: 'inbox', fallback: false };
    });
    const save = deferred<boolean>();
    await mount({ onReply: () => ({ save: () => save.promise, focus: () => undefined }) });
    await click(findFolder(root, 'Trash'));
    await openRow('t1');
    await click(button('Reply'));
    await check('t2');
    await press('Escape');
    const bar = root.querySelector('.sp-bulkbar') as HTMLElement;
    expect(button('Restore selected messages to their previous folders', bar).disabled).toBe(true);
    await act(async () => {
      (rows()[1] as HTMLElement).dispatchEvent(
        new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 400, clientY: 120 }),
      );
    });
    await flush();
    await click(button('Restore to previous folder', root.querySelector('.sp-context') as HTMLElement));
    expect(restored).toEqual([]);
    await act(async () => save.resolve(true));
    await flush();
    await click(
      button('Restore selected messages to their previous folders', root.querySelector('.sp-bulkbar') as HTMLElement),
    );
    expect(restored).toEqual(['t2']);
  });

  it('keeps the program open at exit while an open inline reply cannot be saved', async () => {
    serve(inbox());
    const answers = [false, true];
    const saves: boolean[] = [];
    await mount({
      onReply: () => ({
        save: async () => {
          const saved = answers[saves.length] ?? true;
          saves.push(saved);
          return saved;
        },
        focus: () => undefined,
      }),
    });
    await openRow('m2');
    await click(button('Reply'));
    let failure: unknown = null;
    await act(async () => {
      await runFlushHooks().catch((error: unknown) => (failure = error));
    });
    expect((failure as Error | null)?.message).toBe('Could not save your reply. Velmora will stay open.');
    expect(shell.callsOf('save_state')).toEqual([]);
    await act(async () => {
      await runFlushHooks();
    });
    expect(saves).toEqual([false, true]);
    expect(shell.callsOf('save_state')).toHaveLength(1);
  });

  it('archives the checked messages from the batch bar', async () => {
    const backend = serve(inbox());
    await mount();
    await check('m1');
    await check('m3');
    const bar = root.querySelector('.sp-bulkbar') as HTMLElement;
    expect(bar.textContent).toContain('2 selected');
    await click(button('Archive selected messages', bar));
    expect(backend.edits[0]).toEqual({
      edits: [
        { id: 'm1', changes: { folder: 'archive' } },
        { id: 'm3', changes: { folder: 'archive' } },
      ],
      removed: [],
    });
    expect(toast()).toBe('Selected messages archived');
    expect(root.querySelector('.sp-bulkbar')).toBeNull();
  });
});
