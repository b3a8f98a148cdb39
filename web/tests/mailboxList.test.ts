import { describe, expect, it } from 'vitest';
import { filterMailbox } from '../src/models/mailbox';
import type { MailMessage } from '../src/models/types';
import { mailRecord } from './support/records';
import {
  canLoadOlder,
  rowDateLabel,
  rowExcerpt,
  rowLabel,
  scrollToReveal,
  sidebarCounts,
  unreadInView,
  upkeepSelection,
  visibleMessages,
  windowRange,
  type ListCriteria,
} from '../src/components/listRules';

const NOW = new Date(2024, 4, 15, 12, 0).getTime();

const mail = (id: string, extra: Partial<MailMessage> = {}): MailMessage => mailRecord(id, extra) as MailMessage;

const accounts = [
  { id: 'live:a', email: 'anna@example.com' },
  { id: 'live:b', email: 'zoe@example.com' },
];

const criteria = (extra: Partial<ListCriteria> = {}): ListCriteria => ({
  view: 'inbox',
  query: '',
  filters: {},
  scope: 'all',
  keepId: null,
  oldestFirst: false,
  order: 'date',
  accounts,
  now: NOW,
  ...extra,
});

const ids = (list: MailMessage[]): string[] => list.map((message) => message.id);

describe('the visible list', () => {
  const messages = [
    mail('in-a', { subject: 'Budget plan', time: '09:00' }),
    mail('arch-a', { folder: 'archive', subject: 'Budget archive', time: '08:00' }),
    mail('trash-a', { folder: 'trash', subject: 'Budget old' }),
    mail('in-b', { account: 'live:b', subject: 'Budget b', time: '11:00' }),
    mail('spam-a', { folder: 'spam', important: true, starred: true }),
    mail('imp-a', { important: true, time: '07:00' }),
  ];

  it('searches every folder but Trash, only within the account scope', () => {
    expect(ids(visibleMessages(messages, criteria({ query: 'budget' })))).toEqual(['in-b', 'in-a', 'arch-a']);
    expect(ids(visibleMessages(messages, criteria({ query: 'budget', scope: 'live:a' })))).toEqual(['in-a', 'arch-a']);
  });

  it('leaves spam out of the organisation views unless searching', () => {
    expect(ids(visibleMessages(messages, criteria({ view: 'important' })))).toEqual(['imp-a']);
    expect(ids(visibleMessages(messages, criteria({ view: 'starred' })))).toEqual([]);
  });

  it('groups by account address with "address-desc", keeping each account in date order', () => {
    const list = [
      mail('a1', { time: '10:00' }),
      mail('b1', { account: 'live:b', time: '09:00' }),
      mail('a2', { time: '12:00' }),
      mail('b2', { account: 'live:b', time: '13:00' }),
    ];
    expect(ids(visibleMessages(list, criteria({ order: 'address-desc' })))).toEqual(['b2', 'b1', 'a2', 'a1']);
    expect(ids(visibleMessages(list, criteria({ order: 'address-asc', oldestFirst: true })))).toEqual([
      'a1',
      'a2',
      'b1',
      'b2',
    ]);
  });

  it('keeps a message opened in Unread listed after it was read, until the criteria change', () => {
    const list = [mail('u1', { unread: false }), mail('u2', { unread: true })];
    expect(ids(visibleMessages(list, criteria({ view: 'unread', keepId: 'u1' })))).toEqual(['u1', 'u2']);
    expect(ids(visibleMessages(list, criteria({ view: 'unread' })))).toEqual(['u2']);
  });

  it('moves a snoozed message out of Inbox into Snoozed until its time passes', () => {
    const until = new Date(NOW + 30_000).toISOString();
    const list = [mail('s', { snoozedUntil: until })];
    expect(ids(visibleMessages(list, criteria()))).toEqual([]);
    expect(ids(visibleMessages(list, criteria({ view: 'snoozed' })))).toEqual(['s']);
    expect(ids(visibleMessages(list, criteria({ now: NOW + 60_000 })))).toEqual(['s']);
  });
});

describe('counts', () => {
  it('match what each list shows, within the scope', () => {
    const future = new Date(NOW + 3_600_000).toISOString();
    const messages = [
      mail('1', { unread: true }),
      mail('2', { unread: true, snoozedUntil: future }),
      mail('3', { unread: true, folder: 'spam', important: true, label: 'work' }),
      mail('4', { folder: 'trash', starred: true, important: true, label: 'work' }),
      mail('5', { folder: 'archive', starred: true, label: 'personal' }),
      mail('6', { folder: 'sent', unread: true }),
      mail('7', { folder: 'drafts' }),
      mail('8', { account: 'live:b', unread: true, important: true }),
    ];
    for (const scope of ['all', 'live:a', 'live:b']) {
      const counts = sidebarCounts(messages, scope, NOW);
      for (const view of ['important', 'starred', 'snoozed', 'work', 'personal', 'inspiration'] as const) {
        expect(counts[view], `${scope} ${view}`).toBe(visibleMessages(messages, criteria({ view, scope })).length);
      }
      for (const folder of ['sent', 'drafts', 'archive', 'trash', 'spam'] as const) {
        expect(counts[folder]).toBe(filterMailbox(messages, folder, '', {}, scope, null, NOW).length);
      }
    }
    const all = sidebarCounts(messages, 'all', NOW);
    expect(all.unread).toBe(3);
    expect(all.inbox).toBe(2);
  });

  it("count a view's unread messages as its list shows them without search and filters", () => {
    const future = new Date(NOW + 3_600_000).toISOString();
    const messages = [
      mail('1', { unread: true }),
      mail('2', { unread: true, snoozedUntil: future, starred: true }),
      mail('3', { unread: true, folder: 'spam', important: true, starred: true, label: 'work' }),
      mail('4', { unread: true, folder: 'trash', important: true, label: 'work' }),
      mail('5', { unread: true, folder: 'archive', starred: true, label: 'work' }),
      mail('6', { unread: false, folder: 'archive', label: 'work' }),
      mail('7', { unread: true, folder: 'sent' }),
      mail('8', { account: 'live:b', unread: true, important: true }),
      mail('9', { unread: false }),
    ];
    const views = ['unread', 'inbox', 'sent', 'archive', 'trash', 'spam', 'important', 'starred', 'snoozed', 'work'];
    for (const view of views) {
      for (const [scope, keepId] of [
        ['all', null],
        ['live:a', null],
        ['all', '9'],
      ] as const) {
        const shown = visibleMessages(messages, criteria({ view, scope, keepId, accounts: [] }));
        expect(unreadInView(messages, view, scope, keepId, NOW), `${view} ${scope} ${keepId}`).toBe(
          shown.filter((message) => message.unread === true).length,
        );
      }
    }
    expect(unreadInView(messages, 'work', 'all', null, NOW)).toBe(1);
  });
});

describe('loading older messages', () => {
  const counts = {
    'live:a': [
      { folder: 'inbox', total: 120, loaded: 50 },
      { folder: 'sent', total: 10, loaded: 10 },
    ],
  };
  it.each([
    ['inbox with more on the server', 'inbox', 50, ['live:a'], true],
    ['every folder fully loaded', 'sent', 50, ['live:a'], false],
    ['at the 2000 limit', 'inbox', 2000, ['live:a'], false],
    ['a local view', 'unread', 50, ['live:a'], false],
    ['an account without counts', 'inbox', 50, ['live:b'], false],
  ])('%s', (_name, view, limit, scope, offered) => {
    expect(canLoadOlder(view, limit, counts, scope)).toBe(offered);
  });
});

describe('windowing', () => {
  it('renders only the rows near the viewport of a 50,000-message list', () => {
    expect(windowRange(50_000, 0, 700)).toEqual({ start: 0, end: 12 });
    const deep = windowRange(50_000, 2_000_000, 700);
    expect(deep.start).toBe(Math.floor((2_000_000 - 350) / 88));
    expect(deep.end - deep.start).toBeLessThanOrEqual(22);
    // Rows just outside the widened viewport stay out.
    expect(windowRange(50_000, 88 * 100, 88)).toEqual({ start: 96, end: 105 });
    expect(windowRange(3, 0, 10_000)).toEqual({ start: 0, end: 3 });
    expect(windowRange(0, 500, 700)).toEqual({ start: 0, end: 0 });
  });

  it('aligns a row above the viewport to the top and one below to the bottom', () => {
    expect(scrollToReveal(0, 88, 100, 400)).toBe(0);
    expect(scrollToReveal(880, 88, 100, 400)).toBe(880 + 88 - 400);
    expect(scrollToReveal(176, 88, 100, 400)).toBeUndefined();
  });
});

describe('selection upkeep', () => {
  const list = [mail('d', { folder: 'drafts' }), mail('x'), mail('y')];
  it.each([
    ['keeps a visible selection', 'x', false, 'inbox', 'x'],
    ['takes the newest after the criteria changed', 'gone', true, 'inbox', 'newest'],
    ['skips drafts when the selection vanished', 'gone', false, 'inbox', 'x'],
    ['takes the first row in the important view', 'gone', false, 'important', 'd'],
  ])('%s', (_name, selected, changed, view, expected) => {
    expect(upkeepSelection(list, selected, { criteriaChanged: changed, view, newestId: 'newest' })).toBe(expected);
  });

  it('falls back to none', () => {
    expect(
      upkeepSelection([mail('d', { folder: 'drafts' })], 'gone', {
        criteriaChanged: false,
        view: 'inbox',
        newestId: null,
      }),
    ).toBeNull();
  });
});

describe('row texts', () => {
  const now = new Date(2024, 4, 15, 18, 30);
  it.each([
    ['today shows the time', { date: '2024-05-15', time: '9:05' }, '09:05'],
    ['another day shows day and month', { date: '2024-03-02', time: '10:00' }, '2 Mar'],
    ['another year adds the year', { date: '2023-12-24', time: '10:00' }, '24 Dec 2023'],
    ['the 30th of February', { date: '2024-02-30', time: '10:00' }, '—'],
    ['an impossible time', { date: '2024-05-15', time: '24:10' }, '—'],
    [
      'no date, a usable sentAt',
      { date: undefined, time: undefined, sentAt: '2024-05-15T08:00:00Z' },
      new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(
        new Date('2024-05-15T08:00:00Z'),
      ),
    ],
    ['nothing usable', { date: 'soon', time: undefined }, '—'],
  ])('%s', (_name, fields, label) => {
    expect(rowDateLabel(mail('m', fields as Partial<MailMessage>), now)).toBe(label);
  });

  it('shows the fallback texts of placeholders', () => {
    expect(rowExcerpt(mail('m', { preview: 'x', uiFallbacks: { text: 'empty' } }))).toBe(
      'This message has no text content.',
    );
    const placeholder = mail('p', {
      sender: 'x',
      subject: 'y',
      uiFallbacks: { sender: true, subject: true },
      unread: true,
    });
    expect(rowLabel(placeholder, 'me@example.com')).toBe('Unread. Unknown sender: (no subject). me@example.com');
    expect(rowLabel(mail('q'), null)).toBe('Sender q: Subject q');
  });
});
