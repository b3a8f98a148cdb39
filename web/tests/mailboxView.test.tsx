import { render } from 'preact';
import { useEffect } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { shell } from './support/fakeNative';
import { flush, button as findButton, click, folder as findFolder } from './support/dom';
import { mountMailbox } from './support/mailbox';
import { mailRecord, type MailRecord } from './support/records';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

type MailboxViewProps = import('../src/mailbox/MailboxView').MailboxViewProps;
const { runFlushHooks } = await import('../src/components/exitGuard');
const { bothWays, expectSwitched, switchLanguage } = await import('./support/language');
const { LanguageRoot } = await import('../src/foundation/LanguageRoot');
const { MessageList } = await import('../src/mailbox/MessageList');

type Record = MailRecord;

interface Backend {
  accounts: Array<{ id: string; email: string; provider: string }>;
  messages: Record[];
  state: unknown;
  tray: string[];
  syncs: Array<{ accountId: unknown; folder: unknown; limit: unknown }>;
}

const account = (n: string) => ({ id: `live:${n}`, email: `${n}@example.com`, provider: 'imap' });
const message = mailRecord;

let root: HTMLElement;

function serve(initial: Partial<Backend> = {}): Backend {
  const backend: Backend = {
    accounts: [account('a')],
    messages: [],
    state: { messages: [] },
    tray: [],
    syncs: [],
    ...initial,
  };
  shell.on('read_real_mail', () => ({ accounts: backend.accounts, messages: backend.messages }));
  shell.on('read_state', () => backend.state);
  shell.on('save_state', () => null);
  shell.on('take_tray_navigation', () => backend.tray.shift() ?? null);
  shell.on('edit_real_messages', (args) => {
    for (const edit of args['edits'] as Array<{ id: string; changes?: Partial<Record> }>) {
      const stored = backend.messages.find((item) => item.id === edit.id);
      if (stored && edit.changes) Object.assign(stored, edit.changes);
    }
    return null;
  });
  shell.on('sync_real_mail', (args) => {
    backend.syncs.push({ accountId: args['accountId'], folder: args['folder'], limit: args['limit'] });
    return { warnings: [], folders: [{ folder: 'inbox', total: 400, loaded: 50 }] };
  });
  return backend;
}

const mount = (props: Partial<MailboxViewProps> = {}) => mountMailbox(root, props);

const rows = (): HTMLElement[] => [...root.querySelectorAll<HTMLElement>('.sp-mail-row')];
const rowIds = (): string[] => rows().map((row) => row.dataset['id'] ?? '');
const heading = (): string => root.querySelector('.sp-list-heading h1')?.firstChild?.textContent ?? '';
const toast = (): string => root.querySelector('.toast-text')?.textContent ?? '';

const button = (label: string, scope: ParentNode = root): HTMLButtonElement => findButton(scope, label);

const folder = (name: string): HTMLButtonElement => findFolder(root, name);

const currentRoot = rootPerTest();
beforeEach(() => {
  root = currentRoot();
});

describe('the message list', () => {
  it('keeps only the rows near the viewport of 50,000 messages in the document', async () => {
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(700);
    const messages = Array.from({ length: 50_000 }, (_, i) =>
      message(`m${String(i).padStart(5, '0')}`, {
        date: '2024-01-01',
        time: `${String(23 - Math.floor(i / 2400)).padStart(2, '0')}:00`,
      }),
    );
    serve({ messages });
    await mount();
    expect(root.querySelector('.sp-list-count')?.textContent).toBe(new Intl.NumberFormat('en-GB').format(50_000));
    expect(rows().length).toBeLessThanOrEqual(12);
    const height = (root.querySelector('.sp-list-rows') as HTMLElement).style.height;
    expect(height).toBe(`${50_000 * 88}px`);
    const scroller = root.querySelector('.sp-list-scroll') as HTMLElement;
    await act(async () => {
      scroller.scrollTop = 88 * 25_000;
      scroller.dispatchEvent(new Event('scroll'));
      await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    });
    expect(rows().length).toBeLessThanOrEqual(21);
    const tops = rows().map((row) => Number.parseInt(row.style.top, 10));
    expect(Math.min(...tops)).toBeGreaterThanOrEqual(88 * 25_000 - 350 - 88);
    expect(Math.max(...tops)).toBeLessThan(88 * 25_000 + 700 + 350);
  });

  it('marks an opened message read and keeps it in Unread until the view changes', async () => {
    const backend = serve({
      messages: [message('u1', { unread: true, time: '11:00' }), message('u2', { unread: true })],
    });
    await mount();
    await click(folder('Unread'));
    expect(heading()).toBe('Unread');
    expect(rowIds()).toEqual(['u1', 'u2']);
    await click(rows()[0]!.querySelector('.sp-row-main')!);
    expect(shell.callsOf('edit_real_messages')).toEqual([
      { edits: [{ id: 'u1', changes: { unread: false } }], removed: [] },
    ]);
    expect(backend.messages[0]!['unread']).toBe(false);
    expect(rowIds()).toEqual(['u1', 'u2']);
    expect(rows()[0]!.classList.contains('read')).toBe(true);
    // A new order keeps it; only a change of what is listed lets it go.
    await click(button('Filters and sorting'));
    await click(button('Oldest first'));
    await click(button('Apply'));
    expect(rowIds()).toEqual(['u2', 'u1']);
    await click(folder('Inbox'));
    await click(folder('Unread'));
    expect(rowIds()).toEqual(['u2']);
  });

  it('keeps the selection it made itself on the newest row while older mail arrives first, and leaves a chosen one alone', async () => {
    const backend = serve({ messages: [message('older', { time: '09:00' })] });
    await mount();
    const current = () => root.querySelector('.sp-mail-row.current')?.getAttribute('data-id');
    const arrive = async (mail: ReturnType<typeof message>) => {
      backend.messages.push(mail);
      await act(async () => {
        shell.fire('quon:real-mail-changed', null);
        await new Promise((resolve) => setTimeout(resolve, 300));
      });
      await flush();
    };
    expect(current()).toBe('older');
    await arrive(message('newer', { time: '10:00' }));
    expect(current()).toBe('newer');
    await act(async () => {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'j', bubbles: true, cancelable: true }));
    });
    await flush();
    expect(current()).toBe('older');
    await arrive(message('newest', { time: '11:00' }));
    expect(current()).toBe('older');
  });

  it('continues a draft row in the composer instead of the reader', async () => {
    serve({ messages: [message('d1', { folder: 'drafts' })] });
    const opened: string[] = [];
    await mount({ onOpenDraft: (draft) => opened.push(draft.id) });
    await click(folder('Drafts'));
    await click(rows()[0]!.querySelector('.sp-row-main')!);
    expect(opened).toEqual(['d1']);
    expect(root.querySelector('.sp-message-header')).toBeNull();
  });

  it('synchronises on a folder switch and offers older messages while the server holds more', async () => {
    const backend = serve({ accounts: [account('a'), account('b')] });
    await mount();
    expect(root.textContent).not.toContain('Load older messages');
    await click(button('Check mail'));
    expect(backend.syncs).toEqual([
      { accountId: 'live:a', folder: null, limit: 50 },
      { accountId: 'live:b', folder: null, limit: 50 },
    ]);
    expect(toast()).toBe('Mail synced');
    await click(button('Load older messages'));
    expect(backend.syncs.slice(2)).toEqual([
      { accountId: 'live:a', folder: 'inbox', limit: 100 },
      { accountId: 'live:b', folder: 'inbox', limit: 100 },
    ]);
    await click(folder('Sent'));
    expect(backend.syncs.slice(4)).toEqual([
      { accountId: 'live:a', folder: 'sent', limit: 50 },
      { accountId: 'live:b', folder: 'sent', limit: 50 },
    ]);
    expect(root.textContent).not.toContain('Load older messages');
  });

  it('marks a row important from its own button and opens its actions menu', async () => {
    const backend = serve({ messages: [message('m1')] });
    await mount();
    await click(button('Mark as important: Subject m1'));
    expect(backend.messages[0]!['important']).toBe(true);
    expect(rows()[0]!.classList.contains('important')).toBe(true);
    expect(() => button('Remove importance: Subject m1')).not.toThrow();
    await click(button('Message actions: Subject m1'));
    expect(root.querySelector('.sp-context[role="menu"]')).not.toBeNull();
  });

  it('counts in the footer only the unread messages the view lists', async () => {
    serve({
      messages: [
        message('i1', { unread: true, important: true }),
        message('s1', { folder: 'spam', unread: true, important: true }),
      ],
    });
    await mount();
    await click(root.querySelector('.sp-views-toggle')!);
    await click(
      [...root.querySelectorAll('.sp-views-item')].find(
        (item) => item.querySelector('.sp-views-label')?.textContent === 'Important',
      )!,
    );
    expect(heading()).toBe('Important');
    expect(rowIds()).toEqual(['i1']);
    expect(root.querySelector('.sp-list-footer span')?.textContent).toBe('1 unread');
  });

  it('shows the empty state of a mailbox without accounts and opens the account setup', async () => {
    serve({ accounts: [] });
    await mount();
    expect(root.querySelector('.sp-empty-state h2')?.textContent).toBe('Add mail account');
    await click(button('New message'));
    expect(root.querySelector('.account-setup')).not.toBeNull();
    expect(shell.callsOf('open_compose')).toEqual([]);
  });
});

describe('a language switch', () => {
  // The back end stores its Polish placeholder and flags it; a blank subject has no flag.
  const placeholder = message('p', {
    sender: 'Nieznany nadawca',
    subject: '(bez tematu)',
    uiFallbacks: { sender: true, subject: true },
  });
  const blank = message('b', { subject: '' });
  const texts = {
    pl: { sender: 'Nieznany nadawca', subject: '(bez tematu)', select: 'Zaznacz: (bez tematu)', locale: 'pl-PL' },
    en: { sender: 'Unknown sender', subject: '(no subject)', select: 'Select: (no subject)', locale: 'en-GB' },
  };
  it.each([
    ['pl', 'en'],
    ['en', 'pl'],
  ] as const)('redraws list rows drawn in %s in %s at once', async (before, after) => {
    await switchLanguage(before);
    try {
      // Steady props, as the mailbox passes them: nothing but the language changes.
      const props = {
        messages: [placeholder, blank],
        selectedId: null,
        checked: new Set<string>(),
        identities: new Map(),
        showAccounts: false,
        now: new Date(2025, 0, 15),
        control: { current: null },
        onOpen: () => undefined,
        onToggleCheck: () => undefined,
        onMove: () => undefined,
      };
      await act(async () => {
        render(<LanguageRoot>{() => <MessageList {...props} />}</LanguageRoot>, root);
      });
      const shown = () =>
        rows().map((row) => ({
          sender: row.querySelector('.sp-row-sender')?.textContent,
          subject: row.querySelector('.sp-row-subject')?.textContent,
          select: row.querySelector('.sp-row-check')?.getAttribute('aria-label'),
          date: row.querySelector('.sp-row-date')?.textContent,
        }));
      const expected = (language: 'pl' | 'en') => {
        const { sender, subject, select, locale } = texts[language];
        const date = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }).format(
          new Date(2024, 4, 10),
        );
        return [
          { sender, subject, select, date },
          { sender: 'Sender b', subject, select, date },
        ];
      };
      expect(shown()).toEqual(expected(before));
      await switchLanguage(after);
      expect(shown()).toEqual(expected(after));
    } finally {
      await switchLanguage('en');
    }
  });

  const notices: Array<{
    name: string;
    backend?: Partial<Backend>;
    make: (language: 'pl' | 'en') => Promise<unknown>;
    pl: string;
    en: string;
  }> = [
    {
      name: 'a finished mail check',
      make: (language) => click(button(language === 'pl' ? 'Sprawdź pocztę' : 'Check mail')),
      pl: 'Poczta zsynchronizowana',
      en: 'Mail synced',
    },
    {
      name: 'a draft saved in the compose window',
      // Without an account the draft stays local: no move of local drafts follows with its own notice.
      backend: { accounts: [] },
      make: () =>
        act(async () =>
          shell.fire('quon:message', { id: 'c1', account: 'work', folder: 'drafts', subject: 'S', body: ['Text'] }),
        ),
      pl: 'Wersja robocza zapisana',
      en: 'Draft saved',
    },
  ];
  it.each(bothWays(notices))('rewords the notice of $name shown in $before in $after', async (item) => {
    serve(item.backend);
    await expectSwitched(
      item,
      async () => {
        await mount();
        await item.make(item.before);
      },
      toast,
    );
  });
});

describe('account scope', () => {
  it('narrows the list to the chosen account, records the visit and shows chips only for several accounts', async () => {
    serve({
      accounts: [account('a'), account('b')],
      messages: [message('a1'), message('b1', { account: 'live:b', time: '12:00' })],
    });
    await mount();
    expect(rowIds()).toEqual(['b1', 'a1']);
    expect(root.querySelectorAll('.sp-account-chip')).toHaveLength(2);
    await click(root.querySelector('.sp-account-switch')!);
    const choice = [...root.querySelectorAll<HTMLButtonElement>('.sp-account-item')].find((item) =>
      item.textContent?.includes('b@example.com'),
    );
    await click(choice!);
    expect(root.querySelector('.sp-organization-dialog')).toBeNull();
    expect(rowIds()).toEqual(['b1']);
    expect(root.querySelector('.sp-search input')?.getAttribute('aria-label')).toBe('Search messages in b@example.com');
    await new Promise((resolve) => setTimeout(resolve, 300));
    const stored = JSON.parse(localStorage.getItem('quon-state-v1') ?? '{}') as {
      accountPreferences?: { usage?: Record };
    };
    expect(stored.accountPreferences?.usage?.['live:b']).toMatchObject({ visits: 1 });
  });

  it('shows no identity chips with a single account, and asks for domain icons only outside free-mail domains', async () => {
    serve({
      messages: [
        message('a1', { email: 'news@shop.example.org' }),
        message('g1', { email: 'friend@gmail.com', time: '09:00' }),
      ],
    });
    shell.on('get_sender_avatar', () => 'data:image/png;base64,AAAA');
    await mount();
    expect(rowIds()).toEqual(['a1', 'g1']);
    expect(root.querySelector('.sp-account-chip')).toBeNull();
    expect(shell.callsOf('get_sender_avatar')).toEqual([{ domain: 'shop.example.org' }]);
  });
});

describe('frame events', () => {
  it('opens the unread view without a jump for an id with a space', async () => {
    serve({ messages: [message('a b', { folder: 'archive' }), message('x', { unread: true })] });
    await mount();
    await act(async () => shell.fire('velmra:open-unread', 'a b'));
    await flush();
    expect(heading()).toBe('Unread');
    expect(rowIds()).toEqual(['x']);
  });

  it('opens a jump target that arrives after 4 seconds and falls back to Unread after 10', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const backend = serve({ messages: [message('x', { unread: true })] });
    await mount();
    await act(async () => shell.fire('velmra:open-unread', 'late'));
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    backend.messages.push(message('late', { folder: 'archive', unread: true }));
    await act(async () => {
      shell.fire('quon:real-mail-changed', null);
      await vi.advanceTimersByTimeAsync(250);
    });
    await flush();
    expect(heading()).toBe('Archive');
    expect(root.querySelector('.sp-mail-row.current')?.getAttribute('data-id')).toBe('late');
    expect(root.querySelector('.sp-app')?.classList.contains('compact-reader')).toBe(true);

    await act(async () => shell.fire('velmra:open-unread', 'never'));
    await flush();
    expect(heading()).toBe('Inbox');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    await flush();
    expect(heading()).toBe('Unread');
    expect(root.querySelector('.sp-app')?.classList.contains('compact-reader')).toBe(false);
  });

  // A composer slot that reports a message being sent as soon as it is shown.
  const Sending = ({ onSendingChange }: { onSendingChange: (phase: 'saving' | 'sending' | null) => void }) => {
    useEffect(() => onSendingChange('sending'), []);
    return null;
  };

  it.each<[string, Partial<Backend>, Partial<MailboxViewProps>, boolean]>([
    ['the account setup is open', { accounts: [] }, {}, true],
    ['a message is being sent', {}, { composer: Sending }, false],
  ])('asks to finish the current action for a tray request while %s', async (_case, backendSetup, props, openSetup) => {
    const backend = serve(backendSetup);
    const composes: unknown[] = [];
    await mount({ ...props, onCompose: () => void composes.push('compose') });
    if (openSetup) await click(button('New message'));
    backend.tray.push('compose');
    await act(async () => shell.fire('velmra:tray-navigate', null));
    await flush();
    expect(toast()).toBe('Complete the current action in Velmora.');
    expect(composes).toEqual([]);
  });

  it('asks for a tray request once ready, whenever the main window is shown and when the quick menu announces one', async () => {
    const backend = serve();
    await mount();
    await flush();
    expect(shell.callsOf('take_tray_navigation')).toHaveLength(1);
    await act(async () => shell.fire('velmora:main-shown', null));
    await flush();
    expect(shell.callsOf('take_tray_navigation')).toHaveLength(2);
    backend.tray.push('open');
    await act(async () => shell.fire('velmra:tray-navigate', null));
    await flush();
    expect(shell.callsOf('take_tray_navigation')).toHaveLength(3);
  });

  it('leaves the view alone while the purge confirmation is open', async () => {
    serve({ messages: [message('t1', { folder: 'trash' }), message('x', { unread: true })] });
    await mount();
    await click(folder('Trash'));
    await click(rows()[0]?.querySelector('.sp-row-main') as Element);
    await act(async () => {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true, cancelable: true }));
    });
    await flush();
    expect(root.querySelector('.trash-purge-dialog')).not.toBeNull();
    await click(folder('Inbox'));
    await act(async () => shell.fire('velmra:open-unread', 'x'));
    await flush();
    expect(heading()).toBe('Trash');
    expect(rowIds()).toEqual(['t1']);
  });

  it('leaves single-key shortcuts to an open composer', async () => {
    serve({ messages: [message('m1')] });
    await mount();
    await click(rows()[0]?.querySelector('.sp-row-main') as Element);
    const composerShown = document.createElement('section');
    composerShown.className = 'sp-dialog sp-compose-dialog';
    document.body.append(composerShown);
    await act(async () => {
      composerShown.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true, cancelable: true }));
    });
    await flush();
    composerShown.remove();
    expect(shell.callsOf('edit_real_messages')).toEqual([]);
    expect(rowIds()).toEqual(['m1']);
  });

  it('offers the theme as a group of two pressed-state buttons whose keys stay out of the shortcuts', async () => {
    serve({ messages: [message('m1')] });
    await mount();
    const group = root.querySelector('[role="group"].sp-theme-switch') as HTMLElement;
    expect(group.getAttribute('aria-label')).toBe('Theme');
    const options = () =>
      [...group.querySelectorAll('button')].map((b) => [b.getAttribute('aria-label'), b.getAttribute('aria-pressed')]);
    expect(options()).toEqual([
      ['Light theme', 'true'],
      ['Dark theme', 'false'],
    ]);
    await click(rows()[0]?.querySelector('.sp-row-main') as Element);
    const dark = group.querySelector('[data-theme-option="dark"]') as HTMLButtonElement;
    await act(async () => {
      for (const key of ['e', 'Delete', 'Escape'])
        dark.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    });
    await flush();
    expect(shell.callsOf('edit_real_messages')).toEqual([]);
    expect(root.querySelector('.trash-purge-dialog')).toBeNull();
    await click(dark);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    await flush();
    expect(options()).toEqual([
      ['Light theme', 'false'],
      ['Dark theme', 'true'],
    ]);
  });

  it('takes a composed record only with a body, and keeps a local draft in the view state', async () => {
    serve({ accounts: [] });
    await mount();
    await act(async () => shell.fire('quon:message', { id: 'c1', account: 'work', folder: 'drafts' }));
    await flush();
    expect(toast()).toBe('');
    await act(async () =>
      shell.fire('quon:message', { id: 'c1', account: 'work', folder: 'drafts', subject: 'Later', body: ['Text'] }),
    );
    await flush();
    expect(toast()).toBe('Draft saved');
    await click(folder('Drafts'));
    expect(rowIds()).toEqual(['c1']);
  });
  it.each([
    ['velmora:attachment-result', 'Downloaded.', 'is-info'],
    ['velmora:attachment-result', 'Download started.', 'is-info'],
    ['velmora:attachment-result', 'Invalid attachment data.', 'is-error'],
    ['velmora:mobile-error', 'Downloaded.', 'is-error'],
  ])('shows the page event %s "%s" as a notice styled %s', async (event, text, style) => {
    serve();
    await mount();
    await act(async () => {
      window.dispatchEvent(new CustomEvent(event, { detail: text }));
    });
    expect(toast()).toBe(text);
    expect(root.querySelector('.toast')?.classList.contains(style)).toBe(true);
  });
});

describe('view state', () => {
  it('shows the storage error row while local storage is full and save_state still works', async () => {
    serve();
    await mount();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    await click(root.querySelector('[data-theme-option="dark"]')!);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
    });
    await flush();
    expect(root.textContent).toContain(
      'There is no space for local storage. Remove large attachments to save your changes.',
    );
    expect(shell.callsOf('save_state').length).toBeGreaterThan(0);
  });

  it('writes the latest view state at once when the program quits', async () => {
    serve();
    await mount();
    await click(root.querySelector('[data-theme-option="dark"]')!);
    expect(shell.callsOf('save_state')).toEqual([]);
    await act(async () => {
      await runFlushHooks();
    });
    expect(shell.callsOf('save_state')).toHaveLength(1);
    expect(shell.callsOf('save_state')[0]).toMatchObject({ state: { theme: 'dark' } });
    expect(JSON.parse(localStorage.getItem('quon-state-v1') ?? '{}')).toMatchObject({ theme: 'dark' });
  });

  it('moves local drafts into the first account once the state and the engine are ready', async () => {
    serve({
      messages: [message('m1', { unread: true })],
      state: {
        messages: [
          {
            id: 'local-1',
            folder: 'drafts',
            account: 'work',
            subject: 'Old',
            body: ['x'],
            date: '2024-05-01',
            time: '09:00',
          },
        ],
      },
    });
    let finish: (value: null) => void = () => undefined;
    shell.on('import_real_drafts', () => new Promise((resolve) => (finish = resolve)));
    await mount();
    await flush();
    // While the drafts move, the status says so and rows do not open.
    expect(root.querySelector('.sync-status')?.textContent).toBe('Moving drafts…');
    await click(
      rows()
        .find((row) => row.dataset['id'] === 'm1')!
        .querySelector('.sp-row-main')!,
    );
    expect(root.querySelector('.sp-app')?.classList.contains('compact-reader')).toBe(false);
    await act(async () => finish(null));
    await flush();
    const calls = shell.callsOf('import_real_drafts');
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({
      accountId: 'live:a',
      messages: [{ id: 'local-1', account: 'live:a', folder: 'drafts' }],
    });
    expect(toast()).toBe('Your drafts have been moved to the account.');
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
    });
    expect(JSON.parse(localStorage.getItem('quon-state-v1') ?? '{}')).toMatchObject({ messages: [] });
  });

  it.each([
    ['with an account', [account('a')]],
    ['without accounts', []],
  ])('shows a failed read as an error row and reads again on Try again (%s)', async (_case, accounts) => {
    serve({ accounts });
    let fail = true;
    shell.on('read_state', () => {
      if (fail) throw 'disk gone';
      return { messages: [] };
    });
    await mount();
    expect(root.textContent).toContain('Could not read the saved file. Your local mailbox is still available.');
    fail = false;
    await click(button('Try again'));
    expect(shell.callsOf('read_state')).toHaveLength(2);
    expect(root.textContent).not.toContain('Could not read the saved file.');
  });
});
