import { describe, expect, it } from 'vitest';
import type { MailMessage } from '../src/models/types';
import {
  base64DataPayload,
  buildConversations,
  capIdentifiers,
  conversationIndexFor,
  conversationOf,
  findRecordById,
  messageAncestors,
  messageIdentifier,
  replyHeaders,
  sameMessage,
} from '../src/components/conversations';

const received = (id: string, messageId: string, extra: Partial<MailMessage> = {}): MailMessage => ({
  id,
  account: 'live:a',
  folder: 'inbox',
  subject: 'Plan',
  sentAt: `2024-05-0${id.length % 9}T10:00:00Z`,
  remote: { mailbox: 'INBOX', uid: 1, loaded: true, messageId },
  ...extra,
});

const ids = (list: MailMessage[]): string[] => list.map((message) => message.id);

function conversation(messages: MailMessage[], message: MailMessage) {
  return conversationOf(buildConversations(messages), message);
}

describe('message identifiers', () => {
  it.each([
    ['<a@b>', '<a@b>'],
    ['  <id.1@example.com>  ', '<id.1@example.com>'],
    ['<@b>', undefined],
    ['<a@>', undefined],
    ['<a@b@c>', undefined],
    ['<a b@c>', undefined],
    ['a@b', undefined],
    ['<a<x@b>', undefined],
    ['\t<a@b>', undefined],
    [`<${'x'.repeat(995)}@b>`, undefined],
    [42, undefined],
  ])('%j', (value, expected) => {
    expect(messageIdentifier(value)).toBe(expected);
  });
});

describe('grouping', () => {
  it('links a reply to its original and marks history missing when an ancestor is absent', () => {
    const original = received('m1', '<1@x>', { sentAt: '2024-05-01T10:00:00Z' });
    const reply = received('m2', '<2@x>', {
      sentAt: '2024-05-02T10:00:00Z',
      inReplyTo: '<1@x>',
      references: ['<0@x>', '<1@x>'],
    });
    const c = conversation([reply, original], original);
    expect(ids(c.members)).toEqual(['m1', 'm2']);
    expect(c.position).toBe(1);
    expect(c.latest.id).toBe('m2');
    expect(c.hasMissingAncestors).toBe(true);
    const complete = conversation([original, received('m3', '<3@x>', { inReplyTo: '<1@x>' })], original);
    expect(complete.hasMissingAncestors).toBe(false);
  });

  it('leaves two messages with one Message-ID alone and marks their replies as missing history', () => {
    const a = received('a', '<dup@x>');
    const b = received('b', '<dup@x>');
    const reply = received('r', '<r@x>', { inReplyTo: '<dup@x>' });
    const all = [a, b, reply];
    expect(ids(conversation(all, a).members)).toEqual(['a']);
    expect(ids(conversation(all, b).members)).toEqual(['b']);
    const c = conversation(all, reply);
    expect(ids(c.members)).toEqual(['r']);
    expect(c.hasMissingAncestors).toBe(true);
  });

  it('never joins Trash with Inbox, and keeps drafts alone', () => {
    const original = received('o', '<o@x>');
    const trashed = received('t', '<t@x>', { folder: 'trash', inReplyTo: '<o@x>' });
    const draft: MailMessage = {
      id: 'd',
      account: 'live:a',
      folder: 'drafts',
      inReplyTo: '<o@x>',
      outgoingMessageId: '<d@x>',
    };
    const all = [original, trashed, draft];
    expect(ids(conversation(all, original).members)).toEqual(['o']);
    expect(ids(conversation(all, trashed).members)).toEqual(['t']);
    expect(ids(conversation(all, draft).members)).toEqual(['d']);
  });

  describe('a local sent record and its server copy', () => {
    const data = 'data:text/plain;base64,aGVsbG8=';
    const local: MailMessage = {
      id: 'local-1',
      account: 'live:a',
      folder: 'sent',
      subject: 'Hi',
      body: ['Hello\r\nthere'],
      recipients: [{ email: ' b@x ' }, { email: 'a@x' }],
      attachments: [{ name: 'h.txt', type: 'text/plain', data }],
      outgoingMessageId: '<s@x>',
      sentAt: '2024-05-03T10:00:00Z',
    };
    const copy: MailMessage = {
      ...local,
      id: 'remote:live:a:copy',
      body: ['Hello\nthere'],
      recipients: [{ email: 'a@x' }, { email: 'b@x' }],
      outgoingMessageId: undefined,
      remote: { loaded: true, messageId: '<s@x>' },
    };
    const reply = received('rep', '<rep@x>', { inReplyTo: '<s@x>', sentAt: '2024-05-04T10:00:00Z' });

    it('count as one member when their content is identical', () => {
      const all = [local, copy, reply];
      const fromCopy = conversation(all, copy);
      expect(ids(fromCopy.members)).toEqual(['remote:live:a:copy', 'rep']);
      expect(ids(conversation(all, local).members)).toEqual(['local-1', 'rep']);
      expect(conversation(all, reply).hasMissingAncestors).toBe(false);
    });

    it('make the identity ambiguous when an attachment payload differs', () => {
      const other = {
        ...copy,
        attachments: [{ name: 'h.txt', type: 'text/plain', data: 'data:text/plain;base64,aGVsbG9=' }],
      };
      const all = [local, other, reply];
      expect(ids(conversation(all, other).members)).toEqual(['remote:live:a:copy']);
      expect(conversation(all, reply).hasMissingAncestors).toBe(true);
    });
  });
});

describe('grouping of a changed list', () => {
  const original = received('m1', '<1@x>', { sentAt: '2024-05-01T10:00:00Z', unread: true });
  const reply = received('m2', '<2@x>', { sentAt: '2024-05-02T10:00:00Z', inReplyTo: '<1@x>' });
  const other = received('m3', '<3@x>', { sentAt: '2024-05-03T10:00:00Z' });

  it.each<[string, (m: MailMessage) => MailMessage]>([
    ['marked read', (m) => ({ ...m, unread: false })],
    ['starred and labelled', (m) => ({ ...m, starred: true, label: 'work' })],
    ['moved to Trash', (m) => ({ ...m, folder: 'trash' })],
    ['given another Message-ID', (m) => ({ ...m, remote: { ...(m.remote as object), messageId: '<9@x>' } })],
  ])('after a message is %s, matches a grouping built anew and holds the new records', (_, change) => {
    const before = [original, reply, other];
    conversationIndexFor(before);
    const after = [change(original), reply, other];
    const index = conversationIndexFor(after);
    const fresh = buildConversations(after);
    for (const message of after) {
      const got = conversationOf(index, message);
      const want = conversationOf(fresh, message);
      expect(got.members).toEqual(want.members);
      got.members.forEach((member, i) => expect(member).toBe(want.members[i]));
      expect(got.hasMissingAncestors).toBe(want.hasMissingAncestors);
    }
  });
});

describe('identifier lists and reply headers', () => {
  const list = (count: number, width = 10): string[] =>
    Array.from({ length: count }, (_, i) => `<${String(i).padStart(width, '0')}@x>`);

  it('considers the first and the last 99 of 150 references', () => {
    const refs = list(150);
    const message = received('m', '<m@x>', { references: refs });
    const ancestors = messageAncestors(message);
    expect(ancestors).toHaveLength(100);
    expect(ancestors[0]).toBe(refs[0]);
    expect(ancestors[1]).toBe(refs[51]);
    expect(ancestors[99]).toBe(refs[149]);
  });

  it('keeps reply headers within 100 identifiers and 61,440 characters', () => {
    const headers = replyHeaders(received('m', '<m@x>', { references: list(150) }));
    expect(headers?.inReplyTo).toBe('<m@x>');
    expect(headers?.references).toHaveLength(100);
    expect(headers?.references.at(-1)).toBe('<m@x>');
    const long = capIdentifiers(list(100, 990));
    expect(long.join(' ').length).toBeLessThanOrEqual(61_440);
    expect(long[0]).toBe(list(100, 990)[0]);
    expect(long.length).toBe(61);
    expect(replyHeaders({ id: 'x', account: 'live:a' })).toBeUndefined();
  });
});

describe('finding a record again', () => {
  const hash = 'a'.repeat(64);
  const merged: MailMessage = {
    id: `remote:live:a:${hash}:7:9`,
    account: 'live:a',
    folder: 'sent',
    remote: { aliasIds: ['local-1', `remote:live:a:${hash}:1:2`] },
  };

  it('finds a server copy by the id of the local record merged into it, only with well-formed aliases', () => {
    const good = { ...merged, remote: { aliasIds: [`remote:live:a:${hash}:1:2`] } };
    expect(findRecordById([good], `remote:live:a:${hash}:1:2`)).toBe(good);
    expect(findRecordById([merged], `remote:live:a:${hash}:1:2`)).toBeUndefined();
    const leadingZero = { ...merged, remote: { aliasIds: [`remote:live:a:${hash}:01:2`] } };
    expect(findRecordById([leadingZero], `remote:live:a:${hash}:01:2`)).toBeUndefined();
    expect(sameMessage(good, { id: `remote:live:a:${hash}:1:2`, account: 'live:a' })).toBe(true);
    expect(sameMessage(good, { id: `remote:live:a:${hash}:1:2`, account: 'live:b' })).toBe(false);
    expect(sameMessage(null, undefined)).toBe(true);
  });
});

describe('base64 data URLs', () => {
  it.each([
    ['data:text/plain;base64,aGVsbG8=', 5],
    ['DATA:image/png;BASE64,AAAA', 3],
    ['data:text/plain;base64,aGVsbG9=', undefined],
    ['data:text/plain;base64,aGVsbG8', undefined],
    ['data:text plain;base64,aGVsbG8=', undefined],
    ['data:text/plain,aGVsbG8=', undefined],
  ])('%s', (value, size) => {
    expect(base64DataPayload(value)?.size).toBe(size);
  });
});
