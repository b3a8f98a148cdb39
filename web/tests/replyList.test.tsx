import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { MailMessage } from '../src/models/types';
import { buildConversations, conversationOf } from '../src/components/conversations';
import { listedMembers, memberAuthor, ReplyList } from '../src/reader/ReplyList';

const member = (n: number, extra: Partial<MailMessage> = {}): MailMessage => ({
  id: `m${n}`,
  account: 'live:a',
  folder: 'inbox',
  sender: `Sender ${n}`,
  email: `s${n}@example.com`,
  preview: `Preview ${n}`,
  sentAt: new Date(Date.UTC(2024, 0, 1, 0, n)).toISOString(),
  remote: { messageId: `<${n}@x>` },
  ...(n > 1 ? { inReplyTo: `<${n - 1}@x>` } : {}),
  ...extra,
});

const chain = (count: number): MailMessage[] => Array.from({ length: count }, (_, i) => member(i + 1));
const ids = (list: MailMessage[]): string[] => list.map((item) => item.id);

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root') as HTMLElement;
});
afterEach(() => render(null, root));

describe('reply list', () => {
  it('lists the five newest with the open member in the fifth place, and expands by 50', () => {
    const members = chain(120);
    expect(ids(listedMembers(members, 'm120', 5))).toEqual(['m120', 'm119', 'm118', 'm117', 'm116']);
    expect(ids(listedMembers(members, 'm3', 5))).toEqual(['m120', 'm119', 'm118', 'm117', 'm3']);
    expect(listedMembers(members, 'm100', 50)).toHaveLength(50);
    expect(listedMembers(members, 'm1', 100).at(-1)?.id).toBe('m1');
  });

  it('stays as the user left it when another member of the conversation opens, and starts afresh for another conversation', async () => {
    Object.defineProperty(window, 'innerWidth', { value: 1400, configurable: true });
    const messages = chain(8);
    const index = buildConversations(messages);
    const memory = { current: null };
    const show = async (open: MailMessage, list = index) => {
      await act(async () => render(null, root));
      await act(async () => {
        render(
          <ReplyList
            conversation={conversationOf(list, open)}
            accounts={[]}
            busy={false}
            onChoose={() => undefined}
            memory={memory}
          />,
          root,
        );
      });
    };
    const shown = () => root.querySelectorAll('.sp-e4-thread-item').length;
    await show(messages[7]!);
    expect(shown()).toBe(5);
    const earlier = [...root.querySelectorAll<HTMLButtonElement>('button')].find((button) =>
      button.textContent?.startsWith('Earlier replies'),
    );
    await act(async () => earlier?.click());
    expect(shown()).toBe(8);
    await show(messages[0]!);
    expect(shown()).toBe(8);

    const other = [
      member(11, { id: 'o1', remote: { messageId: '<o1@x>' } }),
      member(12, { id: 'o2', remote: { messageId: '<o2@x>' }, inReplyTo: '<o1@x>' }),
    ];
    await show(other[1]!, buildConversations(other));
    expect(shown()).toBe(2);
  });

  it('calls the user "You" for own messages', () => {
    const accounts = [{ id: 'live:a', email: 'Me@example.com' }];
    expect(memberAuthor(member(1, { email: 'me@example.com' }), accounts)).toBe('You');
    expect(memberAuthor(member(1, { folder: 'sent', outgoingMessageId: '<o@x>' }), accounts)).toBe('You');
    expect(memberAuthor(member(1, { uiFallbacks: { sender: true } }), accounts)).toBe('Unknown sender');
  });

  it('shows missing history, the entries and "Go to latest", and hands a chosen member over', async () => {
    const messages = [...chain(7).slice(1)];
    const open = messages[1]!;
    const conversation = conversationOf(buildConversations(messages), open);
    const chosen: string[] = [];
    Object.defineProperty(window, 'innerWidth', { value: 1400, configurable: true });
    await act(async () => {
      render(
        <ReplyList conversation={conversation} accounts={[]} busy={false} onChoose={(m) => void chosen.push(m.id)} />,
        root,
      );
    });
    expect(root.textContent).toContain('Available history');
    expect(root.textContent).toContain('Earlier replies · 1');
    const items = [...root.querySelectorAll<HTMLButtonElement>('.sp-e4-thread-item')];
    expect(items.map((item) => item.querySelector('.sp-e4-thread-number')?.textContent)).toEqual([
      '6',
      '5',
      '4',
      '3',
      '2',
    ]);
    expect(items[0]?.getAttribute('aria-label')).toMatch(/^Reply #6: Sender 7, .*, latest$/);
    expect(items[4]?.getAttribute('aria-current')).toBe('true');
    const latest = [...root.querySelectorAll('button')].find((b) => b.textContent === 'Go to latest #6');
    await act(async () => latest?.click());
    expect(chosen).toEqual(['m7']);
  });
});
