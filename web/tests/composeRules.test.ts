import { beforeEach, describe, expect, it } from 'vitest';
import { addFiles, decodedSize, sizeText, type ComposeAttachment } from '../src/composer/attachments';
import { sizeText as kivoSizeText } from '../src/kivo/kivoRules';
import { attachmentSizeText } from '../src/reader/attachments';
import {
  buildRecord,
  buildReplyDraft,
  checkBeforeSend,
  QUOTE_SEPARATOR,
  replySubject,
  splitPresentation,
  type ComposeFields,
} from '../src/composer/composeRules';
import {
  listReferences,
  MAX_REFERENCES,
  moveSlotReference,
  readSlot,
  removeSlot,
  storeReference,
  writeSlot,
} from '../src/composer/composeSlot';
import { openComposer } from '../src/composer/opening';
import { EMPTY_FRAME, initialFrame } from '../src/composer/writing';
import type { SubmissionState } from '../src/engine/records';
import { shown } from '../src/foundation/language';
import type { MailMessage } from '../src/models/types';

const fields = (extra: Partial<ComposeFields> = {}): ComposeFields => ({
  id: 'm1',
  accountId: 'live:a',
  to: [{ email: 'to@example.com', name: 'To' }],
  toQuery: '',
  cc: [],
  ccQuery: '',
  subject: 'Hello',
  own: 'Some text',
  quoted: '',
  presentation: null,
  attachments: [],
  writing: { ...EMPTY_FRAME },
  ...extra,
});

const source: MailMessage = {
  id: 'remote:1',
  account: 'live:a',
  folder: 'inbox',
  sender: 'Anna\u200b  Nowak',
  email: 'anna@example.com',
  subject: 'RE: fwd:Re:  Plan\tna czwartek',
  date: '2024-05-10',
  time: '09:30',
  body: ['First paragraph.', 'Second paragraph.'],
  attachments: [{ name: 'a.pdf', type: 'pdf', size: 10, data: 'data:application/pdf;base64,AAAA' }],
  remote: { messageId: '<orig@example.com>' },
  references: ['<root@example.com>'],
};

describe('replies and forwards', () => {
  it('strips any run of reply and forward prefixes', () => {
    expect(replySubject('reply', 'Re: FW: re:Hi')).toBe('Re: Hi');
    expect(replySubject('forward', 'Fwd: Hi')).toBe('Fwd: Hi');
  });

  it('builds a reply to the sender with the quote, the reply headers and a valid presentation', () => {
    const draft = buildReplyDraft(source, 'reply', { id: 'r1' });
    expect(draft).toMatchObject({
      id: 'r1',
      account: 'live:a',
      subject: 'Re: Plan na czwartek',
      recipients: [{ email: 'anna@example.com', name: 'Anna Nowak' }],
      attachments: [],
      inReplyTo: '<orig@example.com>',
      references: ['<root@example.com>', '<orig@example.com>'],
    });
    const text = (draft.body as string[])[0] as string;
    expect(text).toBe(
      `${QUOTE_SEPARATOR}\nFrom: Anna Nowak\nDate: 2024-05-10 09:30\nSubject: RE: fwd:Re: Plan na czwartek\n\nFirst paragraph.\n\nSecond paragraph.`,
    );
    expect(splitPresentation(text, draft['composePresentation'])).toMatchObject({ own: '', quoted: text });
  });

  it('answers the first Reply-To, or the first recipient of a sent message; a forward has no To but the attachments', () => {
    expect(
      buildReplyDraft({ ...source, replyTo: [{ email: 'list@example.com', name: 'List' }] }, 'reply').recipients,
    ).toEqual([{ email: 'list@example.com', name: 'List' }]);
    expect(
      buildReplyDraft({ ...source, folder: 'sent', recipients: [{ email: 'r@example.com', name: 'R' }] }, 'reply')
        .recipients,
    ).toEqual([{ email: 'r@example.com', name: 'R' }]);
    const forward = buildReplyDraft(source, 'forward', { selection: 'line one\nline two' });
    expect(forward.recipients).toEqual([]);
    expect(forward.attachments).toHaveLength(1);
    expect(forward['inReplyTo']).toBeUndefined();
    expect((forward.body as string[])[0]).toMatch(/\n\n> line one\n> line two$/);
  });

  it('forwards a received PDF as a PDF and every other attachment as it came', () => {
    const attachments = [
      { name: 'report.pdf', type: 'pdf', size: 4, data: 'data:application/octet-stream;base64,JVBERg==' },
      { name: 'photo.png', type: 'image', size: 4, data: 'data:image/png;base64,iVBORw==' },
      { name: 'notes.bin', type: 'file', size: 4, data: 'data:application/octet-stream;base64,AAECAw==' },
    ];
    const forward = buildReplyDraft({ ...source, attachments }, 'forward');
    expect((forward.attachments as Array<{ data: string }>).map((item) => item.data)).toEqual([
      'data:application/pdf;base64,JVBERg==',
      'data:image/png;base64,iVBORw==',
      'data:application/octet-stream;base64,AAECAw==',
    ]);
    expect(attachments[0]?.data).toBe('data:application/octet-stream;base64,JVBERg==');
  });

  it('keeps the whole text editable when the presentation does not fit', () => {
    const text = `Own${QUOTE_SEPARATOR}\nFrom: x`;
    const valid = { version: 1, kind: 'reply', ownLength: 3, source: { sender: 'x', subject: 's', date: 'd' } };
    expect(splitPresentation(text, valid)).toMatchObject({ own: 'Own' });
    expect(splitPresentation(text, { ...valid, ownLength: 2 })).toBeNull();
    expect(splitPresentation(text, { ...valid, ownLength: 99 })).toBeNull();
    expect(splitPresentation(text, { ...valid, kind: 'note' })).toBeNull();
    expect(splitPresentation(text, { ...valid, source: { sender: 1, subject: 's', date: 'd' } })).toBeNull();
  });
});

describe('the outgoing record', () => {
  it('keeps typed entries that are not addresses only in drafts', () => {
    const input = fields({ toQuery: 'b@example.com, junk', cc: [{ email: 'c@example.com', name: '' }], ccQuery: 'x' });
    const draft = buildRecord(input, true, new Date(2024, 4, 10, 8, 5));
    expect(draft).toMatchObject({
      id: 'm1',
      account: 'live:a',
      folder: 'drafts',
      sender: 'Do: to@example.com, b@example.com, junk',
      email: 'to@example.com, b@example.com, junk',
      recipients: [
        { email: 'to@example.com', name: 'To' },
        { email: 'b@example.com', name: '' },
      ],
      cc: [{ email: 'c@example.com', name: '' }],
      recipientQuery: 'junk',
      ccQuery: 'x',
      body: ['Some text'],
      date: '2024-05-10',
      time: '08:05',
    });
    const sent = buildRecord(input, false);
    expect(sent.folder).toBe('sent');
    expect(sent.email).toBe('to@example.com, b@example.com');
    expect(sent['recipientQuery']).toBeUndefined();
  });

  it('records the own text length of a reply and the subject default of an empty subject', () => {
    const presentation = {
      version: 1 as const,
      kind: 'reply' as const,
      ownLength: 0,
      source: { sender: 's', subject: 'x', date: 'd' },
    };
    const record = buildRecord(
      fields({ subject: '', own: 'Thanks!', quoted: `${QUOTE_SEPARATOR}\nq`, presentation, inReplyTo: '<a@b>' }),
      true,
    );
    expect(record.subject).toBe('(bez tematu)');
    expect(record['composePresentation']).toEqual({ ...presentation, ownLength: 7 });
    expect(record.body).toEqual([`Thanks!${QUOTE_SEPARATOR}\nq`]);
    expect(record['inReplyTo']).toBe('<a@b>');
  });
});

describe('checks before sending', () => {
  const context = { adding: false, connected: true, accounts: 1 };
  const frame = initialFrame('Hi,\n\n\n\nBest regards,', undefined);
  const presentation = (kind: 'reply' | 'forward') => ({
    version: 1 as const,
    kind,
    ownLength: 0,
    source: { sender: 's', subject: 'x', date: 'd' },
  });

  it.each<[string, Partial<ComposeFields>, Partial<typeof context>, string | null]>([
    ['attachments being added', {}, { adding: true }, 'Attachments are being added. Please wait.'],
    [
      'no connected sender',
      {},
      { connected: false },
      'The selected account is not connected. Choose a sender account.',
    ],
    ['no account at all', {}, { connected: false, accounts: 0 }, 'Add a mail account first.'],
    [
      'an attachment without data',
      { attachments: [{ name: 'x', size: '1 B', type: 'file' }] },
      {},
      'An attachment is unavailable. Remove it and attach it again before sending.',
    ],
    ['no To address', { to: [] }, {}, 'Choose a recipient or enter a valid address in the To field.'],
    [
      'a name with a bad address in brackets',
      { to: [], toQuery: 'Anna <anna@bad>' },
      {},
      'Choose a recipient or enter a valid address in the To field.',
    ],
    ['an invalid Cc entry', { ccQuery: 'nobody' }, {}, 'Check the address in the Cc field.'],
    [
      'only a greeting and a closing',
      { own: 'Hi,\n\n\n\nBest regards,', writing: frame },
      {},
      'Write your message between the greeting and closing, or attach a file.',
    ],
    [
      'a reply with only the quote',
      { own: '', quoted: `${QUOTE_SEPARATOR}\nq`, presentation: presentation('reply') },
      {},
      'Write your message between the greeting and closing, or attach a file.',
    ],
    [
      'a forward with only the quote',
      { own: '', quoted: `${QUOTE_SEPARATOR}\nq`, presentation: presentation('forward') },
      {},
      null,
    ],
    [
      'an empty text with an attachment',
      { own: '', attachments: [{ name: 'x', size: '1 B', type: 'file', data: 'data:;base64,AA==' }] },
      {},
      null,
    ],
  ])('%s', (_name, extra, overrides, expected) => {
    expect(checkBeforeSend(fields(extra), { ...context, ...overrides })?.error() ?? null).toBe(expected);
  });
});

describe('attachments', () => {
  it('measures data URLs and writes sizes', () => {
    expect(decodedSize('data:text/plain;base64,QUJDRA==')).toBe(4);
    expect(decodedSize('data:text/plain,ABCD')).toBe(0);
    expect([0, 512, 1536, 1_572_864].map(sizeText)).toEqual(['0 B', '512 B', '2 KB', '1.5 MB']);
  });

  // 41 bytes of data; the back end stores its size as "0.0 KB".
  const DATA_41 = `data:text/plain;base64,${btoa('x'.repeat(41))}`;
  it.each([
    ['data beside the stored text', { data: DATA_41, size: '0.0 KB' }, '41 B'],
    ['the stored text alone', { size: '0.0 KB' }, '0 B'],
    ['a stored kilobyte text', { size: '1.5 KB' }, '2 KB'],
    ['a stored megabyte text', { size: '1536.0 KB' }, '1.5 MB'],
    ['a stored byte count', { size: 1023 }, '1023 B'],
    ['no size at all', {}, '0 B'],
    ['a text of no known form', { size: 'about a page' }, 'about a page'],
  ])('a card with %s reads %j', (_case, attachment, expected) => {
    expect(attachmentSizeText(attachment)).toBe(expected);
  });

  it('writes the vault dialog’s attachment sizes by the same rule', () => {
    expect([0, 41, 1536, 1_572_864].map(kivoSizeText)).toEqual(['0 B', '41 B', '2 KB', '1.5 MB']);
  });

  const file = (name: string, size: number) => ({
    name,
    size,
    type: name.endsWith('.png') ? 'image/png' : 'application/pdf',
  });
  const read = async (item: { name: string }) => {
    if (item.name === 'broken.pdf') throw new Error('unreadable');
    return `data:application/pdf;base64,${item.name}`;
  };

  it('adds files in order under the size limits and lists every refusal', async () => {
    const existing: ComposeAttachment[] = [
      { name: 'old.bin', size: '12 MB', type: 'file', data: `data:;base64,${'A'.repeat(16_000_000)}` },
    ];
    const result = await addFiles(
      [file('big.pdf', 10_485_761), file('ok.png', 2_000_000), file('over.pdf', 2_000_000), file('broken.pdf', 10)],
      existing,
      { connected: true, read, current: () => true },
    );
    expect(result.attachments.map((item) => item.name)).toEqual(['old.bin', 'ok.png']);
    expect(result.attachments[1]).toMatchObject({ type: 'image', size: '1.9 MB' });
    expect(result.errors.map(shown)).toEqual([
      'big.pdf: The maximum size of an attachment is 10 MB.',
      'over.pdf: Attachments cannot exceed 15 MB in total.',
      'broken.pdf: Could not read the file. Select it again.',
    ]);
  });

  it('limits local drafts to 2 MB files and stops at 100 attachments', async () => {
    const local = await addFiles([file('a.pdf', 2_097_153), file('b.pdf', 2_097_152)], [], {
      connected: false,
      read,
      current: () => true,
    });
    expect(local.attachments.map((item) => item.name)).toEqual(['b.pdf']);
    expect(local.errors.map(shown)).toEqual([
      'a.pdf: A local draft without a connected account supports attachments up to 2 MB.',
    ]);
    const many = Array.from({ length: 99 }, (_, index): ComposeAttachment => ({
      name: `f${index}`,
      size: '1 B',
      type: 'file',
      data: 'data:;base64,AA==',
    }));
    const full = await addFiles([file('x.pdf', 1), file('y.pdf', 1), file('z.pdf', 1)], many, {
      connected: true,
      read,
      current: () => true,
    });
    expect(full.attachments).toHaveLength(100);
    expect(full.errors.map(shown)).toEqual(['The limit of 100 attachments has been reached. Skipped 2 files.']);
  });

  it('drops the whole run when it is cancelled', async () => {
    let live = true;
    const result = await addFiles([file('a.pdf', 1), file('b.pdf', 1)], [], {
      connected: true,
      read: async (item) => {
        live = false;
        return read(item);
      },
      current: () => live,
    });
    expect(result).toEqual({ attachments: [], errors: [], cancelled: true });
  });
});

describe('compose slot and recovery references', () => {
  const blocking: SubmissionState = { state: 'unknown', active: false, draftStored: true, matchesContent: false };
  beforeEach(() => localStorage.clear());

  it('lists references newest first and keeps the first storing time', () => {
    storeReference({ id: 'b', submission: blocking }, new Date('2024-01-01T10:00:00Z'));
    storeReference({ id: 'a', accountId: 'live:x', submission: blocking }, new Date('2024-01-02T10:00:00Z'));
    storeReference({ id: 'b', submission: { ...blocking, state: 'accepted' } }, new Date('2024-03-01T10:00:00Z'));
    const list = listReferences();
    expect(list.map((item) => [item.id, item.savedAt])).toEqual([
      ['a', '2024-01-02T10:00:00.000Z'],
      ['b', '2024-01-01T10:00:00.000Z'],
    ]);
    expect(list[1]?.submission).toEqual({ ...blocking, state: 'accepted', matchesContent: null });
    expect(() => storeReference({ id: 'c', submission: { ...blocking, state: 'failed' } })).toThrow(
      'Could not preserve the message recovery reference. Try again.',
    );
  });

  it('fails the whole list on a reference with an extra key and overwrites nothing', () => {
    storeReference({ id: 'a', submission: blocking });
    const key = 'velmora-compose-recovery-v1:x';
    const bad = JSON.stringify({ id: 'x', submission: blocking, savedAt: '2024-01-01T00:00:00Z', extra: 1 });
    localStorage.setItem(key, bad);
    expect(() => listReferences()).toThrow('Could not preserve the message recovery reference. Try again.');
    expect(() => storeReference({ id: 'new', submission: blocking })).toThrow();
    expect(localStorage.getItem(key)).toBe(bad);
  });

  it('refuses the 101st reference but stores an existing one again', () => {
    for (let index = 0; index < MAX_REFERENCES; index += 1)
      storeReference({ id: `m${index}`, submission: blocking }, new Date(2024, 0, 1));
    expect(() => storeReference({ id: 'one-more', submission: blocking })).toThrow();
    expect(storeReference({ id: 'm5', submission: blocking }, new Date(2025, 0, 1)).savedAt).toBe(
      new Date(2024, 0, 1).toISOString(),
    );
  });

  it('moves a reference out of the slot before the slot is written for another message', () => {
    localStorage.setItem('quon-compose', JSON.stringify({ id: 'old', accountId: 'live:a', submission: blocking }));
    writeSlot({ id: 'new', accountId: 'live:a' });
    expect(listReferences().map((item) => item.id)).toEqual(['old']);
    expect(readSlot()).toEqual({ kind: 'draft', id: 'new', accountId: 'live:a' });
    removeSlot('other');
    expect(readSlot().kind).toBe('draft');
    removeSlot('new');
    expect(readSlot()).toEqual({ kind: 'empty' });
  });

  it('never overwrites a slot reference that carries message content', () => {
    const value = JSON.stringify({ id: 'old', submission: blocking, body: 'full copy' });
    localStorage.setItem('quon-compose', value);
    expect(() => readSlot()).toThrow('An older saved message contains a full browser copy.');
    expect(() => writeSlot({ id: 'new' })).toThrow();
    expect(() => moveSlotReference()).toThrow();
    expect(localStorage.getItem('quon-compose')).toBe(value);
  });
});

describe('opening', () => {
  const base = { accounts: [{ id: 'live:a', email: 'me@example.com' }], messages: [] as MailMessage[] };
  beforeEach(() => localStorage.clear());

  it('continues the local content of the slot, and ignores a slot whose message is already sent', () => {
    writeSlot({
      id: 'x',
      accountId: null,
      to: [{ email: 'a@example.com', name: '' }],
      toQuery: 'zz',
      cc: [],
      ccQuery: '',
      subject: 'S',
      body: 'B',
      attachments: [],
      writing: null,
    });
    const opened = openComposer({ ...base, readSlot });
    expect(opened.fields).toMatchObject({ id: 'x', accountId: 'live:a', subject: 'S', own: 'B', toQuery: 'zz' });
    expect(opened.existing).toBe(true);
    const sent = openComposer({ ...base, messages: [{ id: 'x', folder: 'sent' }], readSlot });
    expect(sent.fields.id).not.toBe('x');
    expect(sent.fields.subject).toBe('');
    expect(sent.existing).toBe(false);
  });

  it.each([
    ['a new message, the scope an account', undefined, 'live:b', 'live:b'],
    ['a new message, the scope gone', undefined, 'live:gone', 'live:a'],
    ['a draft of a connected account', 'live:a', 'live:b', 'live:a'],
    ['a draft of an account no longer connected', 'live:gone', 'live:b', 'live:b'],
  ])('starts %s with the right sender', (_, draftAccount, scope, sender) => {
    const accounts = [
      { id: 'live:a', email: 'a@example.com' },
      { id: 'live:b', email: 'b@example.com' },
    ];
    const draft = draftAccount ? { id: 'd', account: draftAccount, body: ['x'] } : null;
    expect(openComposer({ ...base, accounts, draft, accountId: scope, readSlot }).fields.accountId).toBe(sender);
  });

  it('opens a draft without a recipient list from its address text', () => {
    const opened = openComposer({
      ...base,
      draft: { id: 'd', account: 'live:a', email: 'a@example.com, b@example.com, DW: c@example.com', body: ['x'] },
      readSlot,
    });
    expect(opened.fields.to.map((item) => item.email)).toEqual(['a@example.com', 'b@example.com']);
  });

  it('takes the server draft that a slot reference names', () => {
    writeSlot({ id: 'd', accountId: 'live:a' });
    const opened = openComposer({
      ...base,
      messages: [{ id: 'd', account: 'live:a', folder: 'drafts', subject: 'From server', body: ['text'] }],
      readSlot,
    });
    expect(opened.fields).toMatchObject({ id: 'd', subject: 'From server', own: 'text' });
  });
});
