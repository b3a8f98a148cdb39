import { useEffect, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../foundation/language';
import { previewText } from '../models/rows';
import type { MailAccount, MailMessage } from '../models/types';
import { conversationTime, type Conversation } from '../components/conversations';
import { rowSender } from '../components/listRules';

export const FIRST_SHOWN = 5;
export const MORE_STEP = 50;
const NARROW = '(max-width:1100px)';

/**
 * The members listed, newest first: the five newest (or `limit` of them once
 * expanded), with the open member always among them, in the last place
 * when it would otherwise be left out.
 */
export function listedMembers(members: MailMessage[], openId: string, limit: number): MailMessage[] {
  const newestFirst = [...members].reverse();
  const listed = newestFirst.slice(0, limit);
  if (!listed.some((member) => member.id === openId)) {
    const open = newestFirst.find((member) => member.id === openId);
    if (open && listed.length > 0) listed[listed.length - 1] = open;
  }
  return listed;
}

function addressOf(message: MailMessage): string {
  const email = message.email;
  if (typeof email === 'string') {
    const bracket = /<([^>]+)>/.exec(email);
    return (bracket ? (bracket[1] ?? '') : email).trim().toLowerCase();
  }
  return '';
}

/** Who wrote a member: "You" for the user's own messages. */
export function memberAuthor(message: MailMessage, accounts: Array<Pick<MailAccount, 'id' | 'email'>>): string {
  const own = accounts
    .find((account) => account.id === message.account)
    ?.email.trim()
    .toLowerCase();
  const sentByMe =
    message.folder === 'sent' &&
    typeof message['outgoingMessageId'] === 'string' &&
    message['outgoingMessageId'] !== '';
  if (sentByMe || (own !== undefined && own !== '' && addressOf(message) === own)) return t('Ty', 'You');
  return rowSender(message);
}

function memberTimes(message: MailMessage): { short: string; full: string } {
  const time = conversationTime(message);
  if (!Number.isFinite(time)) {
    const unknown = t('Data nieznana', 'Date unknown');
    return { short: unknown, full: unknown };
  }
  const moment = new Date(time);
  const locale = currentLocale();
  return {
    short: new Intl.DateTimeFormat(locale, {
      day: 'numeric',
      month: 'short',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).format(moment),
    full: new Intl.DateTimeFormat(locale, {
      day: '2-digit',
      month: '2-digit',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).format(moment),
  };
}

function narrowWindow(): boolean {
  return typeof window.matchMedia === 'function' ? window.matchMedia(NARROW).matches : window.innerWidth <= 1100;
}

/** How a reply list was left: kept by the reader while the user moves between members of one conversation. */
export interface ReplyListMemory {
  current: { conversation: string; collapsed: boolean; limit: number } | null;
}

/** The reply list of the open message's conversation, beside the reader's content. */
export function ReplyList({
  conversation,
  accounts,
  busy,
  onChoose,
  memory,
}: {
  conversation: Conversation;
  accounts: Array<Pick<MailAccount, 'id' | 'email'>>;
  busy: boolean;
  onChoose: (member: MailMessage) => Promise<unknown> | void;
  memory?: ReplyListMemory;
}) {
  // Choosing another member opens it as a new message view; the list stays as the user left it.
  const conversationKey = conversation.members[0]?.id ?? '';
  const kept = memory?.current?.conversation === conversationKey ? memory.current : null;
  const [collapsed, setCollapsed] = useState(() => kept?.collapsed ?? narrowWindow());
  const [limit, setLimit] = useState(kept?.limit ?? FIRST_SHOWN);
  if (memory) memory.current = { conversation: conversationKey, collapsed, limit };
  const [choosing, setChoosing] = useState(false);
  const list = useRef<HTMLOListElement>(null);
  const { members, selected, latest } = conversation;

  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return undefined;
    const query = window.matchMedia(NARROW);
    const onChange = (): void => setCollapsed(query.matches);
    query.addEventListener?.('change', onChange);
    return () => query.removeEventListener?.('change', onChange);
  }, []);

  const listed = listedMembers(members, selected.id, limit);
  const remaining = members.length - Math.min(members.length, limit);
  const choose = (member: MailMessage): void => {
    if (choosing || busy || member.id === selected.id) return;
    setChoosing(true);
    Promise.resolve(onChoose(member))
      .catch(() => undefined)
      .finally(() => setChoosing(false));
  };

  const onKeyDown = (event: KeyboardEvent): void => {
    const items = [...(list.current?.querySelectorAll<HTMLButtonElement>('.sp-e4-thread-item') ?? [])];
    const index = items.indexOf(document.activeElement as HTMLButtonElement);
    if (index < 0) return;
    const target =
      event.key === 'ArrowDown'
        ? Math.min(items.length - 1, index + 1)
        : event.key === 'ArrowUp'
          ? Math.max(0, index - 1)
          : event.key === 'Home'
            ? 0
            : event.key === 'End'
              ? items.length - 1
              : -1;
    if (target < 0) return;
    event.preventDefault();
    items[target]?.focus();
  };

  return (
    <aside class={`sp-e4-thread${collapsed ? ' is-collapsed' : ''}`} aria-label={t('Spis odpowiedzi', 'Reply list')}>
      <header class="sp-e4-thread-heading">
        <h3>
          {t('Rozmowa', 'Conversation')} <span class="sp-e4-thread-count">{members.length}</span>
        </h3>
        <button
          type="button"
          class="sp-button is-quiet"
          aria-expanded={!collapsed}
          onClick={() => setCollapsed((value) => !value)}
        >
          {collapsed
            ? t('Rozwiń spis odpowiedzi', 'Expand reply list')
            : t('Zwiń spis odpowiedzi', 'Collapse reply list')}
        </button>
      </header>
      {collapsed ? null : (
        <>
          {conversation.hasMissingAncestors ? (
            <p class="sp-e4-thread-history">{t('Dostępna historia', 'Available history')}</p>
          ) : null}
          <ol class="sp-e4-thread-list" ref={list} onKeyDown={onKeyDown}>
            {listed.map((member) => {
              const number = members.indexOf(member) + 1;
              const who = memberAuthor(member, accounts);
              const times = memberTimes(member);
              const isLatest = member === latest;
              const label =
                t(`Odpowiedź #${number}: ${who}, ${times.short}`, `Reply #${number}: ${who}, ${times.short}`) +
                (isLatest ? t(', najnowsza', ', latest') : '');
              return (
                <li key={member.id}>
                  <button
                    type="button"
                    class={`sp-e4-thread-item${member === selected ? ' is-current' : ''}`}
                    aria-current={member === selected ? 'true' : undefined}
                    aria-label={label}
                    disabled={busy}
                    onClick={() => choose(member)}
                  >
                    <span class="sp-e4-thread-number">{number}</span>
                    <bdi class="sp-e4-thread-who">{who}</bdi>
                    <time title={times.full}>{times.short}</time>
                    <span class="sp-e4-thread-preview">
                      {isLatest ? t('Najnowsza', 'Latest') : <bdi>{previewText(member)}</bdi>}
                    </span>
                  </button>
                </li>
              );
            })}
          </ol>
          {limit === FIRST_SHOWN && members.length > FIRST_SHOWN ? (
            <button type="button" class="sp-button is-quiet" onClick={() => setLimit(MORE_STEP)}>
              {t('Wcześniejsze odpowiedzi', 'Earlier replies')} · {members.length - FIRST_SHOWN}
            </button>
          ) : limit > FIRST_SHOWN && remaining > 0 ? (
            <button type="button" class="sp-button is-quiet" onClick={() => setLimit((value) => value + MORE_STEP)}>
              {t('Pokaż wcześniejsze', 'Show earlier')} · {Math.min(MORE_STEP, remaining)}
            </button>
          ) : null}
          {selected !== latest ? (
            <button type="button" class="sp-button is-quiet" disabled={busy} onClick={() => choose(latest)}>
              {t('Do najnowszej', 'Go to latest')} #{members.length}
            </button>
          ) : null}
        </>
      )}
    </aside>
  );
}
