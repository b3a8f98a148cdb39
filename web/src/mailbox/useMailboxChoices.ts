import { useCallback, useEffect } from 'preact/hooks';
import { t } from '../foundation/language';
import type { MailMessage } from '../models/types';
import {
  normaliseAccountPreferences,
  recordVisit,
  storedAccountPreferences,
  syncTarget,
  type AccountSort,
} from '../components/accountScope';
import { findRecordById } from '../components/conversations';
import type { FilterChoice } from './FiltersPanel';
import { JUMP_TIMEOUT_MS } from './frameRules';
import { FETCH_LIMIT_MAX, FETCH_STEP, hasActiveFilters, isServerFolder } from '../components/listRules';
import { NO_FILTERS, type MailboxBase } from './mailboxViewTypes';
import type { MailboxActions } from './useMailboxActions';
import type { MailboxLists } from './useMailboxLists';
import type { MailboxState } from './useMailboxState';
import type { Notices } from './useNotices';
import type { ViewStateStore } from './useViewStateStore';

function isSnoozedNow(message: MailMessage, now: number): boolean {
  const value = message.snoozedUntil;
  const until =
    typeof value === 'number'
      ? value
      : typeof value === 'string' && value.trim() !== ''
        ? Date.parse(value)
        : Number.NaN;
  return Number.isFinite(until) && until > now;
}

export interface MailboxChoices {
  switchView: (next: string) => void;
  /** Checks the mail of the scope; after a failed read of the view state, reads it again first when asked. */
  checkMail: (readStateFirst?: boolean) => Promise<void>;
  loadOlder: () => void;
  closePanel: () => void;
  chooseScope: (next: string) => void;
  chooseSort: (sort: AccountSort) => void;
  applyFilters: (choice: FilterChoice) => void;
  setUnreadFilter: (value: boolean) => void;
  /** Opens one unread message (or, with an empty id, the unread view) from outside the window. */
  openUnread: (id: string) => void;
}

/** The user's choices of what to list (view, scope, filters, a jump to one message) and the mail checks that fill it. */
export function useMailboxChoices(
  m: MailboxBase & Notices & ViewStateStore & MailboxState & MailboxLists & MailboxActions,
): MailboxChoices {
  const {
    engine,
    engineState,
    accounts,
    setNotice,
    showNotice,
    startActivity,
    stateLoading,
    stateReadError,
    setStateReadError,
    persistence,
    updateViewState,
    view,
    setView,
    scope,
    setScope,
    setSearch,
    query,
    filters,
    setFilters,
    oldestFirst,
    setOldestFirst,
    order,
    setSelectedId,
    setKeepId,
    setChecked,
    fetchLimit,
    setFetchLimit,
    setLoadingOlder,
    setReaderOpen,
    setFocusMode,
    jump,
    setJump,
    setPanel,
    movingDrafts,
    now,
    pendingReveal,
    allMessages,
    markRead,
    busy,
    choicesRefused,
    actionsRef,
    openSetup,
  } = m;
  const synchronise = useCallback(
    (folder: string | null, limit: number) => engine.refresh(syncTarget(accounts, scope), folder, limit),
    [engine, accounts, scope],
  );

  const switchView = useCallback(
    (next: string) => {
      if (busy) return;
      // An open inline reply is saved first; the switch is dropped when that fails.
      actionsRef.current.afterReplySaved(() => {
        setJump(null);
        setSearch('');
        setFilters(NO_FILTERS);
        setFocusMode(false);
        setReaderOpen(false);
        setPanel(null);
        actionsRef.current.closeMenu();
        actionsRef.current.closePanel();
        setSelectedId(null);
        setKeepId(null);
        setFetchLimit(FETCH_STEP);
        setView(next);
        if (isServerFolder(next) && accounts.length > 0 && !engineState.busy)
          synchronise(next, FETCH_STEP).catch(() => undefined);
      });
    },
    [busy, accounts.length, engineState.busy, synchronise],
  );

  const checkMail = useCallback(
    async (readStateFirst = false) => {
      if (engineState.busy || stateLoading || movingDrafts) return;
      // The read error's "Try again" reads the saved state again even when there is no account to check.
      if (readStateFirst && (await persistence.retryRead())) setStateReadError('');
      if (accounts.length === 0) {
        openSetup();
        return;
      }
      startActivity('checking');
      if (stateReadError && !readStateFirst) {
        if (await persistence.retryRead()) setStateReadError('');
      }
      try {
        const clean = await synchronise(null, FETCH_STEP);
        startActivity(clean ? 'checked' : 'error');
        if (clean) showNotice(() => t('Poczta zsynchronizowana', 'Mail synced'));
      } catch {
        startActivity('error');
      }
    },
    [
      engineState.busy,
      stateLoading,
      movingDrafts,
      accounts.length,
      openSetup,
      startActivity,
      stateReadError,
      persistence,
      synchronise,
      showNotice,
    ],
  );

  const loadOlder = useCallback(() => {
    if (engineState.busy || !isServerFolder(view)) return;
    const limit = Math.min(FETCH_LIMIT_MAX, fetchLimit + FETCH_STEP);
    setFetchLimit(limit);
    setLoadingOlder(true);
    synchronise(view, limit)
      .catch(() => undefined)
      .finally(() => setLoadingOlder(false));
  }, [engineState.busy, view, fetchLimit, synchronise]);

  const closePanel = useCallback(() => {
    setPanel((current) => {
      const opener = current?.opener;
      queueMicrotask(() => {
        if (opener?.isConnected) opener.focus();
        else document.querySelector<HTMLElement>('.sp-mail-row.current .sp-row-main')?.focus();
      });
      return null;
    });
  }, []);

  const chooseScope = useCallback(
    (next: string) => {
      if (next === scope || choicesRefused) return;
      actionsRef.current.afterReplySaved(() => {
        if (next !== 'all' && accounts.some((account) => account.id === next)) {
          updateViewState((state) => ({
            ...state,
            accountPreferences: storedAccountPreferences(
              recordVisit(normaliseAccountPreferences(state.accountPreferences), next),
            ),
          }));
        }
        setJump(null);
        setKeepId(null);
        setScope(next);
        setSelectedId(null);
        setFocusMode(false);
        setReaderOpen(false);
        closePanel();
      });
    },
    [scope, choicesRefused, accounts, updateViewState, closePanel],
  );

  const chooseSort = useCallback(
    (sort: AccountSort) =>
      updateViewState((state) => ({
        ...state,
        accountPreferences: storedAccountPreferences({
          ...normaliseAccountPreferences(state.accountPreferences),
          sort,
        }),
      })),
    [updateViewState],
  );

  const applyFilters = useCallback(
    (choice: FilterChoice) => {
      if (choicesRefused) return;
      actionsRef.current.afterReplySaved(() => {
        const changed =
          JSON.stringify(choice.filters) !== JSON.stringify(filters) ||
          choice.oldestFirst !== oldestFirst ||
          choice.order !== order;
        if (changed) setJump(null);
        setFilters(hasActiveFilters(choice.filters) ? { ...choice.filters } : NO_FILTERS);
        setOldestFirst(choice.oldestFirst);
        if (choice.order !== order) updateViewState((state) => ({ ...state, mailboxOrder: choice.order }));
        closePanel();
      });
    },
    [choicesRefused, filters, oldestFirst, order, updateViewState, closePanel],
  );

  const setUnreadFilter = (value: boolean): void => {
    if (busy) return;
    setFilters((current) => {
      const next = { ...current, unread: value };
      return hasActiveFilters(next) ? next : NO_FILTERS;
    });
  };

  const openUnread = useCallback(
    (id: string) => {
      if (busy) return;
      // An open inline reply is saved first; nothing changes when that fails.
      actionsRef.current.afterReplySaved(() => {
        setNotice(null);
        setPanel(null);
        actionsRef.current.closeMenu();
        actionsRef.current.closePanel();
        actionsRef.current.reader.current.closeMenus?.();
        setJump(id ? { id, started: Date.now() } : null);
        setSelectedId(id || null);
        setScope('all');
        setSearch('');
        setFilters(NO_FILTERS);
        setChecked(new Set());
        setView(id ? 'inbox' : 'unread');
        setReaderOpen(Boolean(id));
        engine.reload().catch(() => undefined);
      });
    },
    [busy, engine],
  );

  // A jump waits until the message is in the snapshot; after 10 seconds it falls back to the unread view.
  useEffect(() => {
    if (!jump || query.trim() !== '' || scope !== 'all' || hasActiveFilters(filters) || stateLoading) return;
    const found = findRecordById(allMessages, jump.id);
    if (!found) return;
    const target = found.folder !== 'trash' && isSnoozedNow(found, now) ? 'snoozed' : (found.folder ?? 'inbox');
    setJump(null);
    setView(target);
    setSelectedId(found.id);
    setReaderOpen(true);
    pendingReveal.current = found.id;
    markRead(found);
  }, [jump, allMessages, query, scope, filters, stateLoading, now, markRead]);

  useEffect(() => {
    if (!jump) return undefined;
    const timer = setTimeout(
      () => {
        setJump(null);
        setView('unread');
        setReaderOpen(false);
      },
      Math.max(0, jump.started + JUMP_TIMEOUT_MS - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [jump]);

  return {
    switchView,
    checkMail,
    loadOlder,
    closePanel,
    chooseScope,
    chooseSort,
    applyFilters,
    setUnreadFilter,
    openUnread,
  };
}
