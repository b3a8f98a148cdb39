import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { shell } from './support/fakeNative';
import { button, click, flush, folder as findFolder } from './support/dom';
import { rootPerTest } from './support/domRoot';
import { mountMailbox, pendingReplies } from './support/mailbox';
import { mailRecord, type MailRecord } from './support/records';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const model = await import('../src/notes/noteModel');
const { CorrespondencePanel } = await import('../src/notes/CorrespondencePanel');
const { useReaderTools } = await import('../src/notes/ReaderTools');
const { runFlushHooks } = await import('../src/components/exitGuard');
type NotesLink = import('../src/notes/noteModel').NotesLink;

const currentRoot = rootPerTest();
let root: HTMLElement;
beforeEach(() => {
  root = currentRoot();
});

const ME = { id: 'live:me', email: 'Me@Example.com' };

function link(extra: Partial<NotesLink> = {}): NotesLink {
  return {
    notes: {},
    status: 'ready',
    storageAvailable: true,
    save: async () => true,
    keepUnsaved: () => undefined,
    messages: [],
    accounts: [ME],
    open: () => undefined,
    ...extra,
  };
}

describe('private notes', () => {
  it('refuses the 201st note, still edits an existing one, and an emptied note frees its place', () => {
    const full = Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`k${i}`, 'text']));
    expect(model.withNote(full, 'new', 'text')).toBeUndefined();
    expect(model.withNote(full, 'k7', 'changed')?.['k7']).toBe('changed');
    const freed = model.withNote(full, 'k7', '') as Record<string, string>;
    expect(Object.keys(freed)).toHaveLength(199);
    expect(model.withNote(freed, 'new', 'text')?.['new']).toBe('text');
    expect(model.withNote({}, 'k', 'x'.repeat(4001))).toBeUndefined();
    expect(model.withNote({}, 'k'.repeat(1025), 'x')).toBeUndefined();
  });

  it('reads the first 200 stored notes and drops those over a limit', () => {
    const stored = {
      ...Object.fromEntries(Array.from({ length: 201 }, (_, i) => [`k${i}`, 'text'])),
    };
    expect(Object.keys(model.readNotes(stored))).toHaveLength(200);
    expect(model.readNotes({ a: 'ok', b: 'x'.repeat(4001), ['c'.repeat(1025)]: 'y', d: 5 })).toEqual({ a: 'ok' });
    expect(model.noteKey({ account: 'live:a', id: 'remote:1' })).toBe('["live:a","remote:1"]');
  });
});

describe('correspondence', () => {
  it('lists the recipients of a message in Sent and never the user’s own addresses', () => {
    const sent = mailRecord('s', {
      folder: 'sent',
      email: 'me@example.com',
      recipients: [{ email: ' Ann@Example.com ' }, { email: 'ME@example.com' }, { email: 'not an address' }],
    });
    expect(model.counterpartAddresses(sent, model.ownAddresses([ME]))).toEqual(['ann@example.com']);
    const received = mailRecord('r', {
      email: 'bob@example.com',
      replyTo: [{ email: 'help@example.com' }],
      recipients: [{ email: 'me@example.com' }],
      cc: [{ email: 'bob@example.com' }, { email: 'cy@example.org' }],
    });
    expect(model.counterpartAddresses(received, model.ownAddresses([ME]))).toEqual([
      'bob@example.com',
      'help@example.com',
      'cy@example.org',
    ]);
  });

  it('finds messages from or to the address outside drafts, spam and Trash, newest first', () => {
    const messages = [
      mailRecord('old', { email: 'ann@example.com', sentAt: '2024-01-01T10:00:00Z' }),
      mailRecord('new', {
        folder: 'sent',
        email: 'me@example.com',
        recipients: [{ email: 'ANN@example.com' }],
        sentAt: '2024-03-01T10:00:00Z',
      }),
      mailRecord('none', { cc: [{ email: 'ann@example.com' }] }),
      mailRecord('spam', { folder: 'spam', email: 'ann@example.com' }),
      mailRecord('draft', { folder: 'drafts', recipients: [{ email: 'ann@example.com' }] }),
      mailRecord('other', { email: 'bob@example.com' }),
    ];
    expect(model.correspondenceWith(messages, 'ann@example.com').map((item) => item.id)).toEqual([
      'new',
      'old',
      'none',
    ]);
  });

  it('shows 80 of 170 messages, then 160, then all', async () => {
    const messages = Array.from({ length: 170 }, (_, i) => mailRecord(`m${i}`, { email: 'ann@example.com' }));
    await act(async () => {
      render(
        <CorrespondencePanel
          link={link({ messages })}
          message={messages[0] as MailRecord}
          counterparts={['ann@example.com']}
          onClose={() => undefined}
        />,
        root,
      );
    });
    const entries = (): number => root.querySelectorAll('.sp-correspondence-item').length;
    expect(root.querySelector('h3')?.textContent).toBe('Correspondence 170');
    expect(entries()).toBe(80);
    await click(button(root, 'Show next 80 · 80 of 170'));
    expect(entries()).toBe(160);
    await click(button(root, 'Show next 10 · 160 of 170'));
    expect(entries()).toBe(170);
    expect(root.querySelector('.sp-correspondence-list + .sp-button')).toBeNull();
  });
});

describe('reply to the selected passage', () => {
  it('disables the quote button for a passage over 4000 characters', async () => {
    const quoted: string[] = [];
    let setPassage: (text: string) => void = () => undefined;
    function Harness() {
      const tools = useReaderTools({
        link: link(),
        message: mailRecord('m'),
        disabled: false,
        onQuote: (text) => quoted.push(text),
      });
      setPassage = tools.setPassage;
      return <div>{tools.buttons}</div>;
    }
    await act(async () => {
      render(<Harness />, root);
    });
    expect(root.querySelector('.sp-quote-button')).toBeNull();
    await act(async () => setPassage('y'.repeat(4500)));
    expect(button(root, 'Select up to 4000 characters').disabled).toBe(true);
    await act(async () => setPassage('a passage'));
    await click(button(root, 'Reply to selected text'));
    expect(quoted).toEqual(['a passage']);
  });
});

describe('the note panel in the mailbox', () => {
  let saved: unknown[];
  const rowMain = (id: string): Element => root.querySelector(`.sp-mail-row[data-id="${id}"] .sp-row-main`) as Element;
  let failSave: boolean;
  async function openMessage(props: Parameters<typeof mountMailbox>[1] = {}, note = true): Promise<void> {
    saved = [];
    failSave = false;
    shell.on('read_real_mail', () => ({
      accounts: [{ id: 'live:a', email: 'me@example.com', provider: 'imap' }],
      messages: [
        mailRecord('m1', { body: ['Hello'], email: 'ann@example.com' }),
        mailRecord('m2', { body: ['Other'], email: 'ann@example.com', date: '2024-05-09' }),
      ],
    }));
    shell.on('read_state', () => ({ messages: [] }));
    shell.on('save_state', (args) => {
      if (failSave) throw 'disk full';
      saved.push((args['state'] as { readerNotes?: unknown }).readerNotes);
      return null;
    });
    shell.on('get_sender_avatar', () => null);
    shell.on('edit_real_messages', () => null);
    await mountMailbox(root, props);
    await click(rowMain('m1'));
    if (note) await click(button(root, 'Private note'));
  }
  const subject = (): string | null | undefined => root.querySelector('.sp-message-header h2')?.textContent;
  const type = async (text: string): Promise<void> => {
    const field = root.querySelector('.sp-note-text') as HTMLTextAreaElement;
    await act(async () => {
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };

  it('saves an unsaved note before the quit is confirmed', async () => {
    await openMessage();
    await type('Call back on Monday');
    expect(root.querySelector('.sp-note-state')?.textContent).toBe('Unsaved changes');
    await act(async () => {
      await runFlushHooks();
    });
    expect(saved).toContainEqual({ '["live:a","m1"]': 'Call back on Monday' });
    await flush();
    expect(button(root, 'Private note — saved').classList.contains('has-note')).toBe(true);
  });

  it('keeps the text when the back end refuses the save, and asks before closing it', async () => {
    await openMessage();
    await type('Draft idea');
    failSave = true;
    await click(button(root, 'Save note'));
    expect(root.querySelector('.sp-reader-tools-error')?.textContent).toBe(
      'Could not save the note. Your text remains in this window.',
    );
    await expect(runFlushHooks()).rejects.toThrow('Could not save the note. Velmora will stay open.');
    await click(button(root, 'Close message tool'));
    expect(root.querySelector('.sp-note-confirm p')?.textContent).toBe('Save changes before closing?');
    failSave = false;
    await click(button(root, 'Save and close'));
    expect(root.querySelector('.sp-reader-tools-note')).toBeNull();
    expect(saved.at(-1)).toEqual({ '["live:a","m1"]': 'Draft idea' });
  });

  it('asks before another row replaces a message with an unsaved note, and saves on the user’s choice', async () => {
    await openMessage();
    await type('Follow up');
    await click(rowMain('m2'));
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Subject m1');
    await click(button(root, 'Back'));
    expect(root.querySelector('.sp-note-confirm')).toBeNull();
    await click(rowMain('m2'));
    await click(button(root, 'Save and close'));
    expect(saved.at(-1)).toEqual({ '["live:a","m1"]': 'Follow up' });
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Subject m2');
  });

  it('asks before archiving the open message away from its unsaved note; discarding archives without saving', async () => {
    await openMessage();
    await type('Never mind');
    await click(button(root, 'Archive (E)'));
    expect(root.querySelector('.toast-text')).toBeNull();
    await click(button(root, 'Discard changes'));
    expect(root.querySelector('.toast-text')?.textContent).toBe('Archived');
    expect(saved.filter((notes) => notes !== undefined && JSON.stringify(notes).includes('Never mind'))).toEqual([]);
  });

  it('saves an open reply as "Preparing message…" before a correspondence entry opens', async () => {
    const replies = pendingReplies();
    await openMessage({ onReply: replies.onReply }, false);
    await click(button(root, 'Reply'));
    await click(button(root, 'Correspondence with sender'));
    const entry = [...root.querySelectorAll<HTMLButtonElement>('.sp-correspondence-item')].find((item) =>
      item.textContent?.includes('Subject m2'),
    ) as HTMLButtonElement;
    await click(entry);
    expect(replies.saves).toHaveLength(1);
    expect(root.querySelector('.mail-activity strong')?.textContent).toBe('Preparing message…');
    await act(async () => replies.saves[0]?.resolve(true));
    await flush();
    expect(root.querySelector('.mail-activity')).toBeNull();
    expect(subject()).toBe('Subject m2');
  });

  it('disables the reader’s note and correspondence tools while an open reply is saved for the composer', async () => {
    const replies = pendingReplies();
    await openMessage({ onReply: replies.onReply }, false);
    await click(button(root, 'Reply'));
    await click(findFolder(root, 'Archive'));
    expect(root.querySelector('.mail-activity strong')?.textContent).toBe('Opening message composer…');
    expect(subject()).toBe('Subject m1');
    for (const label of ['Private note', 'Correspondence with sender']) expect(button(root, label).disabled).toBe(true);
    await act(async () => replies.saves[0]?.resolve(false));
    await flush();
    expect(button(root, 'Private note').disabled).toBe(false);
  });

  it('asks before typing in the search leaves a message with an unsaved note', async () => {
    await openMessage();
    await type('Ask Ann');
    const search = root.querySelector<HTMLInputElement>('input[type="search"]') as HTMLInputElement;
    const typeSearch = async (text: string): Promise<void> => {
      await act(async () => {
        search.value = text;
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await flush();
    };
    await typeSearch('S');
    expect(root.querySelector('.sp-note-confirm p')?.textContent).toBe('Save changes before closing?');
    expect(subject()).toBe('Subject m1');
    expect(search.value).toBe('');
    await click(button(root, 'Back'));
    expect(subject()).toBe('Subject m1');
    await typeSearch('Su');
    await click(button(root, 'Save and close'));
    expect(saved.at(-1)).toEqual({ '["live:a","m1"]': 'Ask Ann' });
    expect(search.value).toBe('Su');
    expect(root.querySelector('.sp-message-header')).toBeNull();
  });
});
