import { useMemo } from 'preact/hooks';
import { currentLocale } from '../foundation/language';
import type { MailMessage } from '../models/types';
import {
  accountIdentities,
  normaliseAccountPreferences,
  orderAccounts,
  unreadByAccount,
  type AccountIdentity,
  type AccountPreferences,
} from '../components/accountScope';
import { findRecordById } from '../components/conversations';
import {
  canLoadOlder,
  sidebarCounts,
  unreadInView,
  visibleMessages,
  type SidebarCounts,
} from '../components/listRules';
import type { MailboxBase } from './mailboxViewTypes';
import type { MailboxState } from './useMailboxState';
import type { ViewStateStore } from './useViewStateStore';

export interface MailboxLists {
  preferences: AccountPreferences;
  /** The engine's messages with the local ones kept in the view state. */
  allMessages: MailMessage[];
  unread: Map<string, number>;
  orderedAccounts: MailboxBase['accounts'];
  identities: AccountIdentity[];
  identityById: Map<string, AccountIdentity>;
  visible: MailMessage[];
  counts: SidebarCounts;
  viewUnread: number;
  searching: boolean;
  headingCount: number;
  scopeIds: string[];
  olderOffered: boolean;
  selectedMessage: MailMessage | null;
}

/** The lists the view derives: every message, the visible ones, the counts and the accounts in their order. */
export function useMailboxLists(m: MailboxBase & ViewStateStore & MailboxState): MailboxLists {
  const {
    engineState,
    accounts,
    viewState,
    view,
    query,
    filters,
    scope,
    keepId,
    oldestFirst,
    order,
    now,
    fetchLimit,
    selectedId,
  } = m;
  const preferences = useMemo(
    () => normaliseAccountPreferences(viewState.accountPreferences),
    [viewState.accountPreferences],
  );
  const allMessages = useMemo(() => {
    const live = engineState.messages;
    if (viewState.messages.length === 0) return live;
    const ids = new Set(live.map((message) => message.id));
    return [...viewState.messages.filter((message) => !ids.has(message.id)), ...live];
  }, [engineState.messages, viewState.messages]);
  const unread = useMemo(() => unreadByAccount(allMessages), [allMessages]);
  // Addresses are ordered by the interface language's collation: a language switch orders them anew.
  const locale = currentLocale();
  const orderedAccounts = useMemo(
    () => orderAccounts(accounts, preferences, unread),
    [accounts, preferences, unread, locale],
  );
  const identities = useMemo(() => accountIdentities(orderedAccounts), [orderedAccounts]);
  const identityById = useMemo(() => new Map(identities.map((identity) => [identity.id, identity])), [identities]);
  const visible = useMemo(
    () =>
      visibleMessages(allMessages, {
        view,
        query,
        filters,
        scope,
        keepId,
        oldestFirst,
        order,
        accounts: identities,
        now,
      }),
    [allMessages, view, query, filters, scope, keepId, oldestFirst, order, identities, now],
  );
  // While the first read is still arriving the counts would be those of the
  // newest records only: they stay blank until every record is there.
  const partial = engineState.partial === true;
  const counts = useMemo(
    () => sidebarCounts(partial ? [] : allMessages, scope, now),
    [partial, allMessages, scope, now],
  );
  // What the view lists without search and filters (spam stays out of the organisation views here too).
  const viewUnread = useMemo(
    () => unreadInView(allMessages, view, scope, keepId, now),
    [allMessages, view, scope, keepId, now],
  );
  const searching = query.trim() !== '';
  const headingCount = view === 'unread' && !searching ? counts.unread : visible.length;
  const scopeIds = useMemo(
    () =>
      scope === 'all'
        ? accounts.map((account) => account.id)
        : accounts.filter((account) => account.id === scope).map((a) => a.id),
    [accounts, scope],
  );
  const olderOffered = canLoadOlder(view, fetchLimit, engineState.folderCounts, scopeIds);
  const selectedMessage = useMemo(
    () =>
      selectedId
        ? (visible.find((message) => message.id === selectedId) ?? findRecordById(allMessages, selectedId) ?? null)
        : null,
    [selectedId, visible, allMessages],
  );

  return {
    preferences,
    allMessages,
    unread,
    orderedAccounts,
    identities,
    identityById,
    visible,
    counts,
    viewUnread,
    searching,
    headingCount,
    scopeIds,
    olderOffered,
    selectedMessage,
  };
}
