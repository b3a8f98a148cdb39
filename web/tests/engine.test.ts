import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { FIRST_SCREEN_RECORDS, MailEngineClient, MessageSubmissionError } = await import('../src/engine/client');
type Client = InstanceType<typeof MailEngineClient>;

const account = (n: number) => ({ id: `live:${n}`, email: `user${n}@example.com`, provider: 'imap' });
const message = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  account: 'live:1',
  folder: 'inbox',
  subject: `Subject ${id}`,
  date: '2024-05-01',
  time: '10:00',
  unread: true,
  ...extra,
});
const outgoing = (id: string, subject = 'Hello') => ({
  id,
  account: 'live:1',
  subject,
  body: ['Text'],
  recipients: [{ email: 'a@example.com' }],
  attachments: [],
});

let clients: Client[] = [];
function makeClient(): Client {
  const client = new MailEngineClient({ app: true });
  clients.push(client);
  return client;
}

/** A mailbox whose read answers the test can swap. */
function serveMailbox(initial: { accounts?: unknown[]; messages?: unknown[] } = {}) {
  const db: { accounts: unknown[]; messages: Array<Record<string, unknown>> } = {
    accounts: initial.accounts ?? [account(1)],
    messages: (initial.messages ?? []) as Array<Record<string, unknown>>,
  };
  shell.on('read_real_mail', () => ({ accounts: db.accounts, messages: db.messages }));
  return db;
}

beforeEach(() => {
  vi.useFakeTimers();
  shell.reset();
});

afterEach(() => {
  for (const client of clients) client.dispose();
  clients = [];
  vi.useRealTimers();
});

describe('snapshot reads and events', () => {
  it('coalesces a burst of change events into one re-read 200 ms after the last', async () => {
    serveMailbox({ messages: [message('m1')] });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf('read_real_mail')).toHaveLength(1);
    expect(client.getState().ready).toBe(true);

    for (let i = 0; i < 3; i += 1) {
      shell.fire('quon:real-mail-changed', null);
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(shell.callsOf('read_real_mail')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(149);
    expect(shell.callsOf('read_real_mail')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsOf('read_real_mail')).toHaveLength(2);
  });

  it('drops a read that an event overtook and applies the next one', async () => {
    const db = serveMailbox({ messages: [message('old')] });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    const seen: string[][] = [];
    client.subscribe((state) => seen.push(state.messages.map((m) => m.id)));

    const slow = deferred<unknown>();
    let calls = 0;
    shell.on('read_real_mail', () =>
      calls++ === 0 ? slow.promise : { accounts: db.accounts, messages: [message('fresh')] },
    );
    const reload = client.reload();
    await vi.advanceTimersByTimeAsync(0);
    shell.fire('quon:real-mail-changed', null);
    slow.resolve({ accounts: db.accounts, messages: [message('stale')] });
    await reload;
    expect(client.getState().messages.map((m) => m.id)).toEqual(['fresh']);
    expect(seen.flat()).not.toContain('stale');
  });

  it('keeps the records (and the list) a re-read finds unchanged, and takes changed ones', async () => {
    const db = serveMailbox({ messages: [message('m1'), message('m2')] });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    const first = client.getState().messages;
    await client.reload();
    expect(client.getState().messages).toBe(first);

    db.messages = [message('m1', { unread: false }), message('m2')];
    await client.reload();
    const second = client.getState().messages;
    expect(second[0]).not.toBe(first[0]);
    expect(second[0]?.unread).toBe(false);
    expect(second[1]).toBe(first[1]);

    // The same values in another key order are another text: not the same record.
    const { id, ...rest } = message('m2');
    db.messages = [message('m1', { unread: false }), { ...rest, id }];
    await client.reload();
    expect(client.getState().messages[1]).not.toBe(first[1]);
  });

  it('retries a failing first read after 1, 2, 5, 10 and then every 30 seconds', async () => {
    shell.on('read_real_mail', () => {
      throw 'Database locked';
    });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.getState().startupError).toBe('Database locked');
    const reads = () => shell.callsOf('read_real_mail').length;
    const expected = [1000, 2000, 5000, 10000, 30000, 30000];
    let count = reads();
    for (const delay of expected) {
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(reads()).toBe(count);
      await vi.advanceTimersByTimeAsync(1);
      expect(reads()).toBe(count + 1);
      count += 1;
    }
    serveMailbox();
    await vi.advanceTimersByTimeAsync(30000);
    expect(client.getState().ready).toBe(true);
    expect(client.getState().startupError).toBe('');
    await vi.advanceTimersByTimeAsync(120000);
    expect(reads()).toBe(count + 1);
  });

  it('takes folder counts, warnings and the full-sync mark from the sync event and re-reads at once', async () => {
    serveMailbox();
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    const folders = [{ folder: 'inbox', total: 10, loaded: 5 }];
    shell.fire('velmra:mail-sync', {
      accountId: 'live:1',
      folders,
      warnings: ['Spam failed.', 'Trash failed.'],
      full: true,
      epoch: 42,
    });
    await settle();
    const state = client.getState();
    expect(state.folderCounts['live:1']).toEqual(folders);
    expect(state.error).toBe('Spam failed. Trash failed.');
    expect(state.lastFullSync).toEqual({ accountId: 'live:1', epoch: 42 });
    expect(shell.callsOf('read_real_mail')).toHaveLength(2);

    // A malformed payload is ignored as a whole.
    shell.fire('velmra:mail-sync', {
      accountId: 'live:1',
      folders: [{ folder: 'inbox', total: -1, loaded: 0 }],
      warnings: [],
      full: false,
      epoch: 1,
    });
    shell.fire('velmra:sync-error', 'Could not connect.');
    await settle();
    expect(client.getState().folderCounts['live:1']).toEqual(folders);
    expect(client.getState().error).toBe('Could not connect.');
  });

  it('leaves out records that fail their checks and refuses an answer without lists', async () => {
    serveMailbox({
      accounts: [account(1), { id: 7, email: 'x' }],
      messages: [message('ok'), { id: 'bad', account: 'live:1', unread: 'yes' }, { account: 'live:1' }, message('ok')],
    });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.getState().accounts.map((a) => a.id)).toEqual(['live:1']);
    expect(client.getState().messages.map((m) => m.id)).toEqual(['ok']);

    shell.on('read_real_mail', () => ({ accounts: [] }));
    await expect(client.reload()).rejects.toThrow('The mail operation failed.');
    expect(client.getState().cacheWarning).toBe('Could not refresh the mailbox. The mail operation failed.');
  });
});

describe('snapshot text taken from the own origin', () => {
  const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => message(`m${from + i}`));
  /** The answer's text as bytes cut into `parts` pieces at the given byte places. */
  function cutBytes(value: unknown, places: number[]): Uint8Array[] {
    const bytes = new TextEncoder().encode(JSON.stringify(value));
    const out: Uint8Array[] = [];
    let at = 0;
    for (const place of [...places, bytes.length]) {
      out.push(bytes.slice(at, place));
      at = place;
    }
    return out;
  }

  /** What each state change of the client says about the list's readiness. */
  function watchReadiness(client: Client): Array<{ count: number; ready: boolean; partial: boolean | undefined }> {
    const seen: Array<{ count: number; ready: boolean; partial: boolean | undefined }> = [];
    client.subscribe((state) =>
      seen.push({ count: state.messages.length, ready: state.ready, partial: state.partial }),
    );
    return seen;
  }

  it('shows the first screen of the first read before the rest arrives, then the whole list', async () => {
    const answer = { accounts: [account(1)], messages: many(FIRST_SCREEN_RECORDS + 50) };
    const text = JSON.stringify(answer);
    const firstScreen = text.indexOf(`"m${FIRST_SCREEN_RECORDS}"`);
    shell.onStream('read_real_mail', () => [text.slice(0, firstScreen), text.slice(firstScreen)]);
    const client = makeClient();
    const seen = watchReadiness(client);
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.filter((s) => s.ready)).toEqual([
      { count: FIRST_SCREEN_RECORDS, ready: true, partial: true },
      { count: FIRST_SCREEN_RECORDS + 50, ready: true, partial: false },
    ]);
    expect(client.getState().messages).toEqual(answer.messages);
    // Records already shown keep their objects.
    const shownFirst = client.getState().messages[0];
    expect(shell.callsOf('read_real_mail')).toHaveLength(1);

    // A later read is whole before it is applied: no early list.
    seen.length = 0;
    await client.reload();
    expect(seen.every((s) => !s.partial)).toBe(true);
    expect(client.getState().messages[0]).toBe(shownFirst);
  });

  it('is not ready when the first read fails after its first screen was shown', async () => {
    const answer = { accounts: [account(1)], messages: many(FIRST_SCREEN_RECORDS + 50) };
    const text = JSON.stringify(answer);
    const cut = text.indexOf(`"m${FIRST_SCREEN_RECORDS + 10}"`);
    shell.onStream('read_real_mail', () => [text.slice(0, cut), new Error('broken off')]);
    shell.on('read_real_mail', () => {
      throw new Error('Database error.');
    });
    const client = makeClient();
    const seen = watchReadiness(client);
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.some((s) => s.ready && s.partial && s.count >= FIRST_SCREEN_RECORDS)).toBe(true);
    expect(client.getState()).toMatchObject({
      ready: false,
      partial: false,
      messages: [],
      accounts: [],
      startupError: 'Database error.',
    });

    // The retry of the first read shows the whole list.
    shell.onStream('read_real_mail', () => [text]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(client.getState()).toMatchObject({ ready: true, partial: false, startupError: '' });
    expect(client.getState().messages).toHaveLength(FIRST_SCREEN_RECORDS + 50);
  });

  it('keeps characters and escapes cut between pieces', async () => {
    const answer = { accounts: [account(1)], messages: [message('m1', { subject: 'a\\"b 📧 Zażółć' })] };
    const bytes = new TextEncoder().encode(JSON.stringify(answer));
    const emoji = bytes.indexOf(0xf0);
    const escape = JSON.stringify(answer).indexOf('\\');
    shell.onStream('read_real_mail', () => cutBytes(answer, [escape + 1, emoji + 1, emoji + 3]));
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.getState().messages).toEqual(answer.messages);
    expect(client.getState().startupError).toBe('');
  });

  it('takes the plain answer when the text breaks off, is refused or is not the whole value', async () => {
    const answer = { accounts: [account(1)], messages: many(3) };
    const text = JSON.stringify(answer);
    const cases: Array<Array<Uint8Array | string | Error>> = [
      [text.slice(0, 40), new Error('broken off')],
      [text.slice(0, -2)],
      [new Uint8Array([0x7b, 0xff])],
    ];
    for (const pieces of cases) {
      shell.reset();
      shell.on('read_real_mail', () => ({ accounts: answer.accounts, messages: many(2, 10) }));
      shell.onStream('read_real_mail', () => [...pieces]);
      const client = makeClient();
      client.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(client.getState().messages.map((m) => m.id)).toEqual(['m10', 'm11']);
      expect(shell.callsOf('read_real_mail')).toHaveLength(2);
    }
    // The plain answer failing too reports as before.
    shell.reset();
    shell.onStream('read_real_mail', () => [new Error('broken off')]);
    shell.on('read_real_mail', () => {
      throw new Error('Database error.');
    });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.getState()).toMatchObject({ ready: false, startupError: 'Database error.' });
  });
});

describe('state-change batches', () => {
  async function started(messages = [message('m1'), message('m2', { label: 'work' })]) {
    const db = serveMailbox({ messages });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    return { client, db };
  }

  it('sends nothing when the change changes nothing', async () => {
    const { client } = await started();
    const before = client.getState().messages;
    await client.updateMessages((list) => list.map((m) => ({ ...m })));
    expect(shell.callsOf('edit_real_messages')).toEqual([]);
    expect(client.getState().messages).toBe(before);
  });

  it('sends only the changed keys, with null for a removed value', async () => {
    const { client, db } = await started();
    shell.on('edit_real_messages', () => {
      db.messages = db.messages.map((m) =>
        m.id === 'm1' ? { ...m, unread: false } : m.id === 'm2' ? { ...m, label: null } : m,
      );
      return null;
    });
    const done = client.updateMessages((list) =>
      list.map((m) => (m.id === 'm1' ? { ...m, unread: false } : { ...m, label: null })),
    );
    expect(client.getState().messages.find((m) => m.id === 'm1')?.unread).toBe(false);
    await done;
    expect(shell.callsOf('edit_real_messages')).toEqual([
      {
        edits: [
          { id: 'm1', changes: { unread: false } },
          { id: 'm2', changes: { label: null } },
        ],
        removed: [],
      },
    ]);
  });

  it('rolls a refused batch back on the re-read while a later batch stays applied', async () => {
    const { client } = await started();
    const first = deferred<unknown>();
    shell.on('edit_real_messages', (args) => {
      const edits = args['edits'] as Array<{ id: string }>;
      if (edits[0]?.id === 'm1') return first.promise;
      return new Promise(() => undefined); // the second batch stays in the queue
    });
    const a = client.updateMessages((list) => list.map((m) => (m.id === 'm1' ? { ...m, starred: true } : m)));
    void client.updateMessages((list) => list.map((m) => (m.id === 'm2' ? { ...m, unread: false } : m)));
    expect(client.getState().messages.map((m) => [m.id, m.starred, m.unread])).toEqual([
      ['m1', true, true],
      ['m2', undefined, false],
    ]);
    first.reject('The server refused the change.');
    await a;
    const state = client.getState();
    expect(state.error).toBe('The server refused the change.');
    expect(state.messages.map((m) => [m.id, m.starred, m.unread])).toEqual([
      ['m1', undefined, true],
      ['m2', undefined, false],
    ]);
  });

  it('lists a vanished local draft in removed but never a synchronised one', async () => {
    const { client } = await started([
      message('d-local', { folder: 'drafts', remote: null }),
      message('d-remote', { folder: 'drafts', remote: { uid: 4 } }),
    ]);
    shell.on('edit_real_messages', () => null);
    await client.updateMessages(() => []);
    expect(shell.callsOf('edit_real_messages')).toEqual([{ edits: [], removed: ['d-local'] }]);
  });
});

describe('refresh, restore and purge', () => {
  it('stops at the failing account and shows its text', async () => {
    serveMailbox({ accounts: [account(1), account(2), account(3)] });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    shell.on('sync_real_mail', (args) => {
      if (args['accountId'] === 'live:2') throw 'Sign-in failed.';
      return { warnings: [], folders: [], newCount: 0 };
    });
    await expect(client.refresh()).rejects.toThrow('Sign-in failed.');
    expect(shell.callsOf('sync_real_mail').map((a) => a['accountId'])).toEqual(['live:1', 'live:2']);
    expect(shell.callsOf('sync_real_mail')[0]).toEqual({ accountId: 'live:1', folder: null, limit: 50 });
    expect(client.getState()).toMatchObject({ error: 'Sign-in failed.', busy: false });
  });

  it('applies a restore locally when the confirming read fails', async () => {
    const db = serveMailbox({ messages: [message('t1', { folder: 'trash', trashOrigin: { folder: 'archive' } })] });
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    void db;
    shell.on('restore_real_message', () => ({ folder: 'archive', fallback: false }));
    shell.on('read_real_mail', () => {
      throw 'Busy.';
    });
    await expect(client.restoreTrash('t1')).resolves.toEqual({ folder: 'archive', fallback: false });
    const restored = client.getState().messages[0];
    expect(restored?.folder).toBe('archive');
    expect(restored && 'trashOrigin' in restored).toBe(false);
    expect(client.getState().cacheWarning).toBe('Message restoration confirmed. Could not refresh the view. Busy.');
  });
});

describe('sending and drafts', () => {
  async function ready() {
    serveMailbox();
    const client = makeClient();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    return client;
  }

  it('shares one running send for the same content and refuses changed content', async () => {
    const client = await ready();
    const gate = deferred<unknown>();
    shell.on('send_real_message', () => gate.promise);
    const first = client.send(outgoing('s1'));
    const again = client.send(outgoing('s1'));
    expect(again).toBe(first);
    const changed = client.send(outgoing('s1', 'Other'));
    await expect(changed).rejects.toMatchObject({
      name: 'MessageSubmissionError',
      submission: { state: 'sending', active: true },
    });
    gate.resolve(message('s1', { folder: 'sent' }));
    await expect(first).resolves.toMatchObject({ id: 's1' });
    expect(shell.callsOf('send_real_message')).toHaveLength(1);
    expect(shell.callsOf('send_real_message')[0]?.['accountId']).toBe('live:1');
  });

  it('answers a repeated send from memory and refuses changed content after success', async () => {
    const client = await ready();
    shell.on('send_real_message', () => message('s2', { folder: 'sent' }));
    await client.send(outgoing('s2'));
    expect(client.getState().messages[0]?.id).toBe('s2');
    const copy = await client.send(outgoing('s2'));
    expect(copy).toMatchObject({ id: 's2', folder: 'sent' });
    expect(shell.callsOf('send_real_message')).toHaveLength(1);
    const refused = client.send(outgoing('s2', 'Edited'));
    await expect(refused).rejects.toBeInstanceOf(MessageSubmissionError);
    await expect(refused).rejects.toThrow('This message ID already has a confirmed submission.');
    // A draft save of a sent id is refused too.
    await expect(client.saveDraft(outgoing('s2'))).rejects.toBeInstanceOf(MessageSubmissionError);
  });

  it('reports a failed send with a blocking state as a submission error and remembers it', async () => {
    const client = await ready();
    shell.on('send_real_message', () => {
      throw 'The connection dropped after the message was handed over.';
    });
    shell.on('read_message_submission', () => {
      throw 'unavailable';
    });
    const failed = client.send(outgoing('s3'));
    await expect(failed).rejects.toMatchObject({
      name: 'MessageSubmissionError',
      message: 'The connection dropped after the message was handed over.',
      submission: { state: 'unknown', active: false },
    });
    await expect(client.send(outgoing('s3'))).rejects.toThrow('Check the sending result before changing this message.');
    expect(shell.callsOf('send_real_message')).toHaveLength(1);
  });

  it('passes on a plain failure when the state is not blocking', async () => {
    const client = await ready();
    shell.on('send_real_message', () => {
      throw 'Recipient refused.';
    });
    shell.on('read_message_submission', () => ({
      state: 'failed',
      active: false,
      draftStored: true,
      matchesContent: true,
    }));
    const failed = client.send(outgoing('s4'));
    await expect(failed).rejects.toThrow('Recipient refused.');
    await expect(failed).rejects.not.toBeInstanceOf(MessageSubmissionError);
    shell.on('send_real_message', () => message('s4', { folder: 'sent' }));
    await expect(client.send(outgoing('s4'))).resolves.toMatchObject({ id: 's4' });
  });

  it('chains draft saves of one id and makes a send wait for the running save', async () => {
    const client = await ready();
    const saves: Array<{ subject: unknown; done: ReturnType<typeof deferred> }> = [];
    shell.on('save_real_draft', (args) => {
      const done = deferred();
      saves.push({ subject: (args['mail'] as { subject: unknown }).subject, done });
      return done.promise;
    });
    shell.on('send_real_message', () => message('d1', { folder: 'sent' }));
    const first = client.saveDraft(outgoing('d1', 'One'));
    const second = client.saveDraft(outgoing('d1', 'Two'));
    await settle();
    expect(saves.map((s) => s.subject)).toEqual(['One']);
    saves[0]?.done.resolve(null);
    await first;
    await settle();
    expect(saves.map((s) => s.subject)).toEqual(['One', 'Two']);
    const send = client.send(outgoing('d1', 'Two'));
    await settle();
    expect(shell.callsOf('send_real_message')).toHaveLength(0);
    saves[1]?.done.resolve(null);
    await second;
    await send;
    expect(shell.callsOf('send_real_message')).toHaveLength(1);
  });

  it('refuses a draft save while the same id is being sent', async () => {
    const client = await ready();
    shell.on('send_real_message', () => new Promise(() => undefined));
    void client.send(outgoing('x1'));
    await expect(client.saveDraft(outgoing('x1'))).rejects.toThrow(
      'A message is being sent. Wait until sending is complete.',
    );
  });

  it('checks submission answers and recovery copies', async () => {
    const client = await ready();
    await expect(client.readSubmission('other', outgoing('r1'))).rejects.toThrow('Invalid message ID.');
    shell.on('read_message_submission', () => ({
      state: 'accepted',
      active: 'no',
      draftStored: false,
      matchesContent: null,
    }));
    await expect(client.readSubmission('r1', outgoing('r1'))).rejects.toThrow('Could not confirm the sending state.');

    const cases: Array<[unknown, string | null]> = [
      [null, null],
      ['text', 'Could not read the message recovery copy.'],
      [{ ...outgoing('r2'), id: 'r3' }, 'The message recovery copy is invalid. Keep it for another read attempt.'],
      [{ ...outgoing('r2'), body: [1] }, 'The message recovery copy is invalid. Keep it for another read attempt.'],
      [
        { ...outgoing('r2'), attachments: null },
        'The message recovery copy is invalid. Keep it for another read attempt.',
      ],
    ];
    for (const [answer, error] of cases) {
      shell.on('read_message_recovery', () => answer);
      if (error === null) await expect(client.readRecovery('r2')).resolves.toBeNull();
      else await expect(client.readRecovery('r2')).rejects.toThrow(error);
    }
  });

  it('flushes only when the queue, saves and sends are all settled', async () => {
    const client = await ready();
    const save = deferred<unknown>();
    const edit = deferred<unknown>();
    shell.on('save_message_recovery', () => save.promise);
    shell.on('fetch_real_message', () => edit.promise);
    void client.saveRecovery(outgoing('f1'));
    void client.fetchMessage('m1').catch(() => undefined);
    let flushed = false;
    void client.flush().then(() => {
      flushed = true;
    });
    await settle();
    save.resolve(null);
    await settle();
    expect(flushed).toBe(false);
    edit.reject('gone');
    await vi.advanceTimersByTimeAsync(0);
    expect(flushed).toBe(true);
  });
});

describe('browser preview', () => {
  it('is ready at once and calls nothing', async () => {
    const client = new MailEngineClient({ app: false });
    client.start();
    await client.reload();
    await expect(client.refresh()).resolves.toBe(true);
    expect(client.getState().ready).toBe(true);
    expect(shell.calls).toEqual([]);
  });
});
