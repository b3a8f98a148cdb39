import { describe, expect, it } from 'vitest';
import { avatarStyle, isAvatarDataUrl, senderDomain, toneOf, AVATAR_COLOURS } from '../src/models/avatar-model';
import {
  diffLocalMessages,
  isDemoMessage,
  isDemoMessageId,
  makeLocalMessage,
  SAMPLE_DRAFT,
  toLocalDrafts,
} from '../src/models/localMessages';
import {
  countsAsUnread,
  dateGroupLabel,
  filterMailbox,
  putMessageFirst,
  sortByAccountAddress,
} from '../src/models/mailbox';
import { buildMailRows, cleanPreview, mailRowOffset, previewText } from '../src/models/rows';
import type { MailMessage } from '../src/models/types';
import {
  effectiveLayoutWidths,
  normaliseLayout,
  normaliseViewState,
  setLayoutWidth,
  defaultViewState,
} from '../src/models/viewState';

const mail = (id: string, extra: Partial<MailMessage> = {}): MailMessage => ({
  id,
  account: 'live:1',
  folder: 'inbox',
  date: '2024-05-01',
  time: '10:00',
  ...extra,
});

describe('layout', () => {
  it.each([
    ['earlier defaults', { sidebarWidth: 224, listWidth: 364 }, 218, 370, 'auto', 'auto'],
    ['earlier custom sidebar', { sidebarWidth: 250, listWidth: 364 }, 250, 370, 'manual', 'auto'],
    [
      'version 1 keeps its modes',
      { sidebarWidth: 218, listWidth: 400, desktopLayout: { version: 1, sidebar: 'manual', list: 'auto' } },
      218,
      400,
      'manual',
      'auto',
    ],
    ['not a number', { sidebarWidth: 'wide', listWidth: Number.NaN }, 218, 370, 'auto', 'auto'],
    ['clamped', { sidebarWidth: 999, listWidth: 10 }, 300, 300, 'manual', 'manual'],
  ])('%s', (_name, state, sidebar, list, sidebarMode, listMode) => {
    expect(normaliseLayout(state)).toEqual({
      sidebarWidth: sidebar,
      listWidth: list,
      desktopLayout: { version: 1, sidebar: sidebarMode, list: listMode },
    });
  });

  it('derives automatic widths from the viewport and stores manual ones', () => {
    const state = defaultViewState();
    expect(effectiveLayoutWidths(state, 1000, false)).toEqual({ sidebarWidth: 196, listWidth: 330 });
    expect(effectiveLayoutWidths(state, 1300, false)).toEqual({ sidebarWidth: 218, listWidth: 370 });
    expect(effectiveLayoutWidths(state, 1300, true).sidebarWidth).toBe(64);
    const wide = setLayoutWidth(state, 'listWidth', 600);
    expect(wide.listWidth).toBe(520);
    expect(wide.desktopLayout).toEqual({ version: 1, sidebar: 'auto', list: 'manual' });
    expect(effectiveLayoutWidths(wide, 1000, false).listWidth).toBe(520);
  });
});

describe('view state and demonstration data', () => {
  it('reads anything without a messages list as the defaults', () => {
    for (const value of [null, 'x', [], { theme: 'dark' }])
      expect(normaliseViewState(value)).toEqual(defaultViewState());
  });

  it('strips demo messages, keeps the first of each id and drops demo usage', () => {
    const state = normaliseViewState({
      theme: 'dark',
      mailboxOrder: 'sideways',
      messages: [
        mail('mail-3', { account: 'work' }),
        mail('own'),
        mail('own', { subject: 'dup' }),
        mail('draft-9', { folder: 'drafts' }),
      ],
      demoWorkspace: { messages: [mail('older-2', { account: 'work' }), mail('kept')] },
      accountPreferences: { usage: { 'demo-account:a': { visits: 1 }, 'live:1': { visits: 2 } } },
    });
    expect(state.messages.map((m) => m.id)).toEqual(['own', 'draft-9', 'kept']);
    expect(state.messages[0]?.subject).toBeUndefined();
    expect(state).toMatchObject({ theme: 'dark', mailboxOrder: 'date', demoRemoved: true });
    expect('demoWorkspace' in state).toBe(false);
    expect(state.accountPreferences).toEqual({ usage: { 'live:1': { visits: 2 } } });
  });

  it('treats the sample draft as demo only while untouched', () => {
    const sample = mail('draft-1', {
      account: 'work',
      folder: 'drafts',
      email: SAMPLE_DRAFT.email,
      subject: SAMPLE_DRAFT.subject,
      body: [...SAMPLE_DRAFT.body],
    });
    expect(isDemoMessage(sample)).toBe(true);
    expect(isDemoMessage({ ...sample, subject: 'Edited' })).toBe(false);
    expect(isDemoMessage({ ...sample, recipients: [{ email: 'x@y.pl' }] })).toBe(false);
    expect(isDemoMessage({ ...sample, recipientQuery: 'ewa' })).toBe(false);
    expect(isDemoMessage({ ...sample, writing: true })).toBe(false);
    expect(isDemoMessage(mail('mail-5', { account: 'work', writing: true }))).toBe(false);
    expect(isDemoMessage(mail('mail-4', { account: 'work', folder: 'drafts' }))).toBe(false);
    expect(isDemoMessage(mail('mail-4', { account: 'live:1' }))).toBe(false);
    expect(['mail-12', 'older-3', 'sent-1', 'demo-space:07:15'].every(isDemoMessageId)).toBe(true);
    expect(['mail-x', 'sent-2', 'demo-space:7:1', 'remote:abc'].some(isDemoMessageId)).toBe(false);
  });

  it('makes local messages and moves them to an account as drafts', () => {
    const now = new Date(2024, 4, 1, 9, 5);
    const draft = makeLocalMessage('a@b.pl', '', 'x'.repeat(200), [], true, 'id-1', now);
    expect(draft).toMatchObject({
      id: 'id-1',
      sender: 'Do: a@b.pl',
      subject: '(bez tematu)',
      folder: 'drafts',
      time: '09:05',
      date: '2024-05-01',
      account: 'work',
    });
    expect(draft.preview).toHaveLength(120);
    const moved = toLocalDrafts(
      [{ ...draft, remote: null }, mail('mail-1', { account: 'work' }), mail('r', { account: 'live:2' })],
      'live:9',
    );
    expect(moved).toHaveLength(1);
    expect(moved[0]).toMatchObject({ account: 'live:9', folder: 'drafts', unread: false, featured: false });
    expect('remote' in (moved[0] ?? {})).toBe(false);
  });

  it('diffs state changes, whole drafts and removed local drafts', () => {
    const before = [
      mail('a', { unread: true, label: 'work' }),
      mail('d', { folder: 'drafts', subject: 'x' }),
      mail('gone', { folder: 'drafts' }),
    ];
    const after = [mail('a', { unread: false }), mail('d', { folder: 'drafts', subject: 'y' })];
    expect(diffLocalMessages(before, after)).toEqual({
      edits: [
        { id: 'a', changes: { unread: false, label: null } },
        { id: 'd', draft: after[1] },
      ],
      removed: ['gone'],
    });
  });
});

describe('mailbox rules', () => {
  it('searches every folder but Trash', () => {
    const list = [
      mail('t', { folder: 'trash', subject: 'Faktura' }),
      mail('a', { folder: 'archive', subject: 'faktura maj' }),
    ];
    expect(filterMailbox(list, 'inbox', 'FAKTURA', {}, 'all').map((m) => m.id)).toEqual(['a']);
    expect(filterMailbox(list, 'inbox', 'faktura czerwiec', {}, 'all')).toEqual([]);
  });

  it('filters views and sorts newest first', () => {
    const now = Date.parse('2024-05-10T12:00:00Z');
    const list = [
      mail('old', { unread: true, date: '2024-04-01' }),
      mail('new', { unread: true, date: '2024-05-02' }),
      mail('snoozed', { snoozedUntil: '2024-06-01T00:00:00Z' }),
      mail('sent', { folder: 'sent', unread: true }),
      mail('other', { account: 'live:2', unread: true }),
      mail('opened', { unread: false }),
    ];
    expect(filterMailbox(list, 'inbox', '', {}, 'live:1', null, now).map((m) => m.id)).toEqual([
      'new',
      'opened',
      'old',
    ]);
    expect(filterMailbox(list, 'unread', '', {}, 'live:1', 'opened', now).map((m) => m.id)).toEqual([
      'new',
      'opened',
      'old',
    ]);
    expect(filterMailbox(list, 'snoozed', '', {}, 'all', null, now).map((m) => m.id)).toEqual(['snoozed']);
    expect(countsAsUnread(list[3]!)).toBe(false);
  });

  it('orders by account address with unknown accounts last', () => {
    const accounts = [
      { id: 'live:1', email: ' Zed@x.pl ' },
      { id: 'live:2', email: 'adam@x.pl' },
    ];
    const list = [mail('u', { account: 'live:9' }), mail('z'), mail('a', { account: 'live:2' })];
    expect(sortByAccountAddress(list, accounts, 'address-asc').map((m) => m.id)).toEqual(['a', 'z', 'u']);
    expect(sortByAccountAddress(list, accounts, 'address-desc').map((m) => m.id)).toEqual(['z', 'a', 'u']);
    expect(sortByAccountAddress(list, accounts, 'date')).toBe(list);
  });

  it('puts a message first, keeping its stored importance', () => {
    const list = [mail('a'), mail('b', { important: true })];
    expect(putMessageFirst(list, mail('b')).map((m) => [m.id, m.important])).toEqual([
      ['b', true],
      ['a', undefined],
    ]);
    expect(putMessageFirst(list, mail('a', { important: false }))[0]?.important).toBe(false);
  });

  it('labels date groups', () => {
    const now = new Date(2024, 4, 10, 8);
    expect(dateGroupLabel('2024-05-10', now)).toBe('Today');
    expect(dateGroupLabel('2024-05-09', now)).toBe('Yesterday');
    expect(dateGroupLabel('2024-03-02', now)).toBe('2 March');
  });
});

describe('rows and previews', () => {
  it('lays out date groups and finds row offsets', () => {
    const list = [mail('a'), mail('b'), mail('c', { date: '2024-04-30' })];
    const { rows, height } = buildMailRows(list, (d) => d);
    expect(rows.map((r) => [r.type, r.top])).toEqual([
      ['group', 0],
      ['mail', 28],
      ['mail', 108],
      ['group', 188],
      ['mail', 216],
    ]);
    expect(height).toBe(296);
    expect(mailRowOffset(list, 'c')).toBe(188);
    expect(mailRowOffset(list, 'missing')).toBe(0);
    expect(buildMailRows(list, (d) => d, { dateGroups: false, rowHeight: 88 }).height).toBe(264);
  });

  it('cleans texts and previews', () => {
    expect(cleanPreview('Hello\n-----\n[1]: https://x.pl/a\n═══ ok ===== end')).toBe('Hello ok end');
    expect(
      previewText(mail('p', { preview: 'Kliknij, aby pobrać treść wiadomości.', body: ['First', 'Second'] })),
    ).toBe('First Second');
    expect(previewText(mail('e', { preview: '', email: 'a@b.pl' }))).toBe('a@b.pl');
  });
});

describe('avatars', () => {
  it.each([
    ['Anna Maria Nowak', 'anna@x.pl', 'AN'],
    ['łukasz', '', 'ŁU'],
    ['', 'jan.kowalski@x.pl', 'JK'],
    ['Ja → Ewa Lis', 'e@x.pl', 'EL'],
    ['piotr@firma.pl', '', 'PI'],
  ])('%s <%s> gives %s', (name, email, initials) => {
    expect(avatarStyle(name, email).initials).toBe(initials);
  });

  it('picks colours and tones from the FNV-1a hash', () => {
    const style = avatarStyle('Anna', ' Anna@X.pl ');
    const { initials: _i, ...colours } = style;
    void _i;
    expect(avatarStyle('Other name', 'anna@x.pl')).toMatchObject(colours);
    expect(AVATAR_COLOURS.some(([from, to]) => from === style.from && to === style.to)).toBe(true);
    expect(style.angle).toBeGreaterThanOrEqual(-55);
    expect(style.angle).toBeLessThan(55);
    // FNV-1a of "a" is 0xe40c292c.
    expect(toneOf('a')).toBe(0xe40c292c % 3);
  });

  it('accepts only image data URLs within the limit', () => {
    expect(isAvatarDataUrl('data:image/PNG;base64,iVBO Rw0=')).toBe(true);
    expect(isAvatarDataUrl('data:image/svg+xml;base64,PHN2Zz4=')).toBe(false);
    expect(isAvatarDataUrl(`data:image/png;base64,${'A'.repeat(750_000)}`)).toBe(false);
  });

  it.each([
    ['anna@firma.pl', 'firma.pl'],
    ['anna@gmail.com', undefined],
    ['anna@poczta.onet.pl', undefined],
    ['anna@bücher.de', 'xn--bcher-kva.de'],
    ['anna@localhost', undefined],
    ['anna@10.0.0.1', undefined],
    ['@firma.pl', undefined],
    ['a@b@firma.pl', undefined],
    ['anna@-bad.pl', undefined],
  ])('sender domain of %s', (email, domain) => {
    expect(senderDomain(email)).toBe(domain);
  });
});
