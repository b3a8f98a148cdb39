import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import type { MarkActivity } from '../brand/velmora-micro';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { setAppearance, PALETTES } from '../foundation/appearance';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';
import { isApp, isDesktopApp } from '../foundation/runMode';
import { createViewStatePersistence } from '../engine/viewStatePersistence';
import { openComposeWindow } from '../engine/viewState';
import { COMPOSED_MESSAGE } from '../foundation/windowMessages';
import { isDemoMessage, isSynchronisedMessage, toLocalDrafts } from '../models/localMessages';
import { folderLabels, putMessageFirst, type FolderKey, type MailboxFilters } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import { setLayoutWidth, effectiveLayoutWidths, type ViewState } from '../models/viewState';
import { usePageHiddenFlag } from '../components/visibility';
import { registerFlushHook } from '../components/exitGuard';
import { WindowControls } from '../components/WindowControls';
import { AccountSetupView } from '../setup/AccountSetupView';
import {
  accountIdentities,
  normaliseAccountPreferences,
  orderAccounts,
  recordVisit,
  scopeName,
  storedAccountPreferences,
  syncTarget,
  unreadByAccount,
  type AccountSort,
} from '../components/accountScope';
import { AccountsPanel } from './AccountsPanel';
import { findRecordById } from '../components/conversations';
import { FiltersPanel, ViewsPanel, type FilterChoice } from './FiltersPanel';
import {
  ACTIVITY_MS,
  composedMessage,
  composedWindowMessage,
  JUMP_TIMEOUT_MS,
  LIST_TICK_MS,
  openUnreadId,
  trayAction,
  type TrayAction,
} from './frameRules';
import { Check, Moon, Paperclip, RefreshCw, Search, SlidersHorizontal, Sun, TriangleAlert, X } from './icons';
import {
  activeFilterCount,
  canLoadOlder,
  FETCH_LIMIT_MAX,
  FETCH_STEP,
  formatCount,
  hasActiveFilters,
  isServerFolder,
  sidebarCounts,
  upkeepSelection,
  visibleMessages,
  type MailboxOrder,
} from '../components/listRules';
import { MessageList, SkeletonRows, type ListControl } from './MessageList';
import { NoticeView, type Notice } from './Notice';
import { ActionPanel, BatchBar, ContextMenu, OperationOverlay, PurgeDialog } from '../actions/ActionViews';
import { useMessageActions } from '../actions/useMessageActions';
import { attachmentResultKind } from '../reader/attachments';
import { MessageReader } from '../reader/MessageReader';
import type { ReaderContext, ReaderSlot } from '../reader/readerContext';
import type { ComposerSlot } from '../composer/ComposerHost';
import { useActiveCompose, useComposer } from '../composer/controller';
import { ContactsDrawer, ContactsToggle } from '../contacts/MailboxContacts';
import { Sidebar, type StatusLine } from './Sidebar';
import { WidthHandle } from './WidthHandle';

type PanelKind = 'accounts' | 'filters' | 'views';
type ActivityKind = Exclude<MarkActivity, 'idle'>;

const NO_FILTERS: MailboxFilters = {};
const STORAGE_FULL = (): string =>
  t(
    'Brak miejsca na lokalny zapis. Usuń duże załączniki, aby zachować zmiany.',
    'There is no space for local storage. Remove large attachments to save your changes.',
  );

function isSnoozedNow(message: MailMessage, now: number): boolean {
  const value = message.snoozedUntil;
  const until = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Date.parse(value) : Number.NaN;
  return Number.isFinite(until) && until > now;
}

function newestOf(messages: MailMessage[]): string | null {
  let best: MailMessage | undefined;
  let bestKey = '';
  for (const message of messages) {
    const key = `${message.date ?? ''} ${message.time ?? ''}`;
    if (!best || key > bestKey) {
      best = message;
      bestKey = key;
    }
  }
  return best?.id ?? null;
}

/** The search text the list filters by, a moment behind the typing so that typing stays responsive. */
function useDeferredText(value: string, delay = 120): string {
  const [deferred, setDeferred] = useState(value);
  useEffect(() => {
    if (value === deferred) return undefined;
    if (value === '') {
      setDeferred('');
      return undefined;
    }
    const timer = setTimeout(() => setDeferred(value), delay);
    return () => clearTimeout(timer);
  }, [value, deferred, delay]);
  return deferred;
}

function useViewportWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth || 1280);
  useEffect(() => {
    let frame = 0;
    const onResize = (): void => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setWidth(window.innerWidth || 1280);
      });
    };
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('resize', onResize);
      cancelAnimationFrame(frame);
    };
  }, []);
  return width;
}

export interface MailboxViewProps {
  /** Called once the view state has been restored (the first read settled). */
  onHydrated: () => void;
  /** The reader column; the placeholder until the full reader is built. */
  reader?: ReaderSlot;
  /** Starts a new message; by default the standalone compose window opens. */
  onCompose?: (recipient?: { email: string; name?: string }, accountId?: string) => Promise<unknown> | void;
  /** Starts a message to one address (the reader's sender link and mailto links); by default through `onCompose`. */
  onComposeTo?: (address: string) => void;
  /** Starts a reply or forward from the reader; without it the reader offers neither. */
  onReply?: ReaderContext['onReply'];
  /** Continues a draft in the composer (a draft row opens there instead of the reader). */
  onOpenDraft?: (draft: MailMessage) => void;
  /** The window's composer, lent the mailbox's notices, activity and local messages. */
  composer?: ComposerSlot;
}

/**
 * The main window's mailbox: header, sidebar, message list and reader, with
 * the events, notices and view-state persistence around them.
 */
export function MailboxView({ onHydrated, reader: Reader = MessageReader, onCompose, onComposeTo, onReply, onOpenDraft, composer: ComposerView }: MailboxViewProps) {
  const engine = useMailEngine();
  const engineState = useMailEngineState();
  const { accounts } = engineState;

  // ---- notices and header activity ----------------------------------------
  const [notice, setNotice] = useState<Notice | null>(null);
  const noticeSequence = useRef(0);
  const showNotice = useCallback((text: string, kind: Notice['kind'] = 'info', undo?: () => void) => {
    noticeSequence.current += 1;
    setNotice({ id: noticeSequence.current, text, kind, ...(undo ? { undo } : {}) });
  }, []);
  const closeNotice = useCallback(() => setNotice(null), []);

  const [activity, setActivity] = useState<{ kind: ActivityKind; sequence: number } | null>(null);
  const activitySequence = useRef(0);
  const startActivity = useCallback((kind: ActivityKind) => {
    activitySequence.current += 1;
    setActivity({ kind, sequence: activitySequence.current });
  }, []);
  useEffect(() => {
    if (!activity || activity.kind === 'checking') return undefined;
    const timer = setTimeout(() => setActivity((current) => (current?.sequence === activity.sequence ? null : current)), ACTIVITY_MS);
    return () => clearTimeout(timer);
  }, [activity]);
  const hidden = usePageHiddenFlag();

  // ---- view state and its persistence ------------------------------------------
  const [stateLoading, setStateLoading] = useState(isApp);
  const [stateReadError, setStateReadError] = useState('');
  const [storageFailed, setStorageFailed] = useState(false);
  const settled = useRef(!isApp);
  const noticeRef = useRef(showNotice);
  noticeRef.current = showNotice;
  const stateRef = useRef<ViewState | null>(null);
  const setStateRef = useRef<(state: ViewState) => void>(() => undefined);
  const [persistence] = useState(() =>
    createViewStatePersistence({
      replaceState: (state) => setStateRef.current(state),
      notice: (text) => {
        // Before the first read settled the only notice is the read failure: it becomes the list's error row.
        if (!settled.current) setStateReadError(text);
        else noticeRef.current(text, 'error');
      },
      storageWarning: (failed) => setStorageFailed(failed),
    }),
  );
  const [viewState, setViewStateRaw] = useState<ViewState>(() => persistence.start());
  stateRef.current = viewState;
  setStateRef.current = (state) => {
    stateRef.current = state;
    setViewStateRaw(state);
  };
  const updateViewState = useCallback(
    (change: (state: ViewState) => ViewState) => {
      const next = change(stateRef.current as ViewState);
      stateRef.current = next;
      setViewStateRaw(next);
      persistence.changed(next);
    },
    [persistence],
  );

  useEffect(() => {
    let live = true;
    void persistence.retryRead().then((ok) => {
      if (!live) return;
      settled.current = true;
      if (ok) setStateReadError('');
      setStateLoading(false);
      onHydrated();
    });
    return () => {
      live = false;
      persistence.dispose();
    };
  }, [persistence, onHydrated]);

  useEffect(() => {
    const theme = viewState.theme;
    if (document.documentElement.getAttribute('data-theme') !== theme) setAppearance({ theme, palettes: PALETTES });
  }, [viewState.theme]);

  // ---- mailbox state ---------------------------------------------------------------
  const [view, setView] = useState<string>('inbox');
  const [scope, setScope] = useState<string>('all');
  const [search, setSearch] = useState('');
  const query = useDeferredText(search);
  const [filters, setFilters] = useState<MailboxFilters>(NO_FILTERS);
  const [oldestFirst, setOldestFirst] = useState(false);
  const order: MailboxOrder = viewState.mailboxOrder;
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [keepId, setKeepId] = useState<string | null>(null);
  const [checked, setChecked] = useState<ReadonlySet<string>>(() => new Set());
  const [fetchLimit, setFetchLimit] = useState(FETCH_STEP);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [readerOpen, setReaderOpen] = useState(false);
  const [focusMode, setFocusMode] = useState(false);
  const [jump, setJump] = useState<{ id: string; started: number } | null>(null);
  const [panel, setPanel] = useState<{ kind: PanelKind; opener: HTMLElement | null } | null>(null);
  const [setupOpen, setSetupOpen] = useState(false);
  const setupOpener = useRef<HTMLElement | null>(null);
  const [movingDrafts, setMovingDrafts] = useState(false);
  const [sendPhase, setSendPhase] = useState<'saving' | 'sending' | null>(null);
  const [contactsOpen, setContactsOpen] = useState(false);
  const [contactPerson, setContactPerson] = useState<{ email: string; name: string } | null>(null);
  const readerArea = useRef<HTMLElement>(null);
  // Where the reader stood when its header opened a contact; it returns there once the panel closes.
  const readerScroll = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (contactsOpen || readerScroll.current === null) return;
    if (readerArea.current) readerArea.current.scrollTop = readerScroll.current;
    readerScroll.current = null;
  }, [contactsOpen]);
  const activeCompose = useActiveCompose(useComposer());
  const composerOpen = activeCompose !== null;
  // An inline reply on its way out: the exit waits for it.
  const replySending = useRef(false);
  replySending.current = sendPhase !== null && activeCompose !== null && activeCompose.inlineHost !== null;
  const [collapsed, setCollapsed] = useState(false);
  const [resizing, setResizing] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const nowDate = useMemo(() => new Date(now), [now]);
  const viewportWidth = useViewportWidth();
  const listControl = useRef<ListControl | null>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const pendingReveal = useRef<string | null>(null);

  // Choices are refused while drafts are being moved into an account.
  const blocked = movingDrafts;

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), LIST_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  // ---- derived lists -------------------------------------------------------------------
  const preferences = useMemo(() => normaliseAccountPreferences(viewState.accountPreferences), [viewState.accountPreferences]);
  const allMessages = useMemo(() => {
    const live = engineState.messages;
    if (viewState.messages.length === 0) return live;
    const ids = new Set(live.map((message) => message.id));
    return [...viewState.messages.filter((message) => !ids.has(message.id)), ...live];
  }, [engineState.messages, viewState.messages]);
  const unread = useMemo(() => unreadByAccount(allMessages), [allMessages]);
  const orderedAccounts = useMemo(() => orderAccounts(accounts, preferences, unread), [accounts, preferences, unread]);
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
  const counts = useMemo(() => sidebarCounts(allMessages, scope, now), [allMessages, scope, now]);
  // What the view lists without search and filters (spam stays out of the organisation views here too).
  const viewUnread = useMemo(
    () =>
      visibleMessages(allMessages, { view, query: '', filters: NO_FILTERS, scope, keepId, oldestFirst: false, order: 'date', accounts: [], now }).filter(
        (message) => message.unread === true,
      ).length,
    [allMessages, view, scope, keepId, now],
  );
  const searching = query.trim() !== '';
  const headingCount = view === 'unread' && !searching ? counts.unread : visible.length;
  const scopeIds = useMemo(
    () => (scope === 'all' ? accounts.map((account) => account.id) : accounts.filter((account) => account.id === scope).map((a) => a.id)),
    [accounts, scope],
  );
  const olderOffered = canLoadOlder(view, fetchLimit, engineState.folderCounts, scopeIds);
  const selectedMessage = useMemo(
    () => (selectedId ? visible.find((message) => message.id === selectedId) ?? findRecordById(allMessages, selectedId) ?? null : null),
    [selectedId, visible, allMessages],
  );

  // ---- selection upkeep ---------------------------------------------------------------
  const criteriaKey = JSON.stringify([view, query, filters, scope, order, oldestFirst]);
  // A message kept visible after it was read stays through a change of order, not of what is listed.
  const listedKey = JSON.stringify([view, query, filters, scope]);
  const previousCriteria = useRef({ criteriaKey, listedKey });
  // The selection the list made by itself; until the user picks or opens a row it follows the top of the
  // list, which matters while the first synchronisation fills the list older messages first.
  const autoPick = useRef<string | null>(null);
  useLayoutEffect(() => {
    const changed = previousCriteria.current.criteriaKey !== criteriaKey;
    const listedChanged = previousCriteria.current.listedKey !== listedKey;
    previousCriteria.current = { criteriaKey, listedKey };
    if (changed) {
      listControl.current?.scrollToTop();
      setChecked((current) => (current.size === 0 ? current : new Set()));
    }
    if (listedChanged) setKeepId(null);
    if (jump) return;
    const visibleIds = new Set(visible.map((message) => message.id));
    let current = selectedId;
    if (current !== null && current === autoPick.current && !readerOpen) current = null;
    if (current !== null && !visibleIds.has(current)) {
      // A record merged into another one keeps the selection on the survivor.
      const survivor = findRecordById(allMessages, current);
      if (survivor && visibleIds.has(survivor.id)) current = survivor.id;
    }
    const next = upkeepSelection(visible, current, { criteriaChanged: changed, view, newestId: newestOf(visible) });
    if (current === null) autoPick.current = next;
    if (next !== selectedId) setSelectedId(next);
    if (!changed && checked.size > 0) {
      const kept = [...checked].map((id) => (visibleIds.has(id) ? id : findRecordById(allMessages, id)?.id)).filter((id): id is string => Boolean(id));
      if (kept.length !== checked.size || kept.some((id) => !checked.has(id))) setChecked(new Set(kept));
    }
  }, [visible, criteriaKey, jump]);

  useEffect(() => {
    const id = pendingReveal.current;
    if (id === null || !visible.some((message) => message.id === id)) return;
    pendingReveal.current = null;
    listControl.current?.reveal(id);
  }, [visible]);

  // ---- actions -------------------------------------------------------------------------------
  const markRead = useCallback(
    (message: MailMessage) => {
      if (message.unread !== true) return;
      const read = (list: MailMessage[]): MailMessage[] => list.map((item) => (item.id === message.id ? { ...item, unread: false } : item));
      if (isSynchronisedMessage(message)) void engine.updateMessages(read);
      else updateViewState((state) => ({ ...state, messages: read(state.messages) }));
    },
    [engine, updateViewState],
  );

  const openMessage = useCallback(
    (message: MailMessage) => {
      setSelectedId(message.id);
      setReaderOpen(true);
      if (view === 'unread' || filters.unread) setKeepId(message.id);
      markRead(message);
    },
    [view, filters.unread, markRead],
  );

  // A row the user opens: a draft continues in the composer, anything else opens in the reader.
  const openRow = useCallback(
    (message: MailMessage) => {
      if (blocked) return;
      if (message.folder !== 'drafts' || !onOpenDraft) {
        openMessage(message);
        return;
      }
      if (sendPhase !== null) {
        showNotice(t('Trwa wysyłanie wiadomości.', 'A message is being sent.'));
        return;
      }
      onOpenDraft(message);
    },
    [blocked, openMessage, onOpenDraft, sendPhase, showNotice],
  );

  const moveSelection = useCallback(
    (id: string, step: 1 | -1) => {
      const index = visible.findIndex((message) => message.id === id);
      const next = visible[index + step];
      if (blocked || index < 0 || !next) return;
      openMessage(next);
      listControl.current?.reveal(next.id);
    },
    [blocked, visible, openMessage],
  );

  const applyToMessages = useCallback(
    (change: (list: MailMessage[]) => MailMessage[]) => {
      void engine.updateMessages(change);
      if (viewState.messages.length > 0) updateViewState((state) => ({ ...state, messages: change(state.messages) }));
    },
    [engine, viewState.messages.length, updateViewState],
  );
  const actions = useMessageActions({
    messages: allMessages,
    visible,
    view,
    selectedId,
    checked,
    setChecked: (change) => setChecked((current) => new Set(change(current))),
    select: setSelectedId,
    open: (id) => {
      const found = findRecordById(allMessages, id);
      if (found) openRow(found);
    },
    apply: applyToMessages,
    restoreTrash: (id) => engine.restoreTrash(id),
    purgeTrash: (id) => engine.purgeTrash(id),
    notice: (text, kind, undo) => showNotice(text, kind, undo),
    blocked,
    setupOpen,
    sending: sendPhase !== null,
    composing: activeCompose !== null && activeCompose.inlineHost === null,
    contactsOpen,
    closeContacts: () => {
      setContactsOpen(false);
      setContactPerson(null);
    },
    toggleSidebar: () => setCollapsed((value) => !value),
    undoNotice: () => {
      if (!notice?.undo) return false;
      notice.undo();
      closeNotice();
      return true;
    },
    // An open composer (dialog or inline reply) takes the keys for itself.
    overlayOpen: () => panel !== null || setupOpen || contactsOpen || document.querySelector('.sp-compose-dialog') !== null,
    next: () => (selectedId ? moveSelection(selectedId, 1) : visible[0] && openMessage(visible[0])),
    previous: () => selectedId && moveSelection(selectedId, -1),
    compose: () => !blocked && startCompose(),
    focusSearch: () => searchField.current?.focus(),
    toggleFocus: () => setFocusMode((value) => !value),
    leaveReader: () => {
      setFocusMode(false);
      setReaderOpen(false);
      searchField.current?.blur();
    },
  });

  // Choices wait while an operation runs, the purge confirmation is open or drafts are moved;
  // those made in the panels (and the quick menu's requests) also wait for a message being sent.
  const busy = actions.busy;
  const choicesRefused = busy || sendPhase !== null;

  // The rows keep one pair of callbacks; they reach the current actions through a ref.
  const actionsRef = useRef(actions);
  actionsRef.current = actions;
  const rowImportance = useCallback((id: string) => actionsRef.current.importance([id]), []);
  const rowMenu = useCallback((id: string, opener: HTMLElement) => {
    const box = opener.getBoundingClientRect();
    actionsRef.current.openMenu(id, box.right, box.bottom, opener);
  }, []);

  const toggleCheck = useCallback((id: string) => {
    setChecked((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const openSetup = useCallback(() => {
    setupOpener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setPanel(null);
    setSetupOpen(true);
  }, []);

  const composeTo = useCallback((recipient?: { email: string; name?: string }) => {
    if (accounts.length === 0) {
      openSetup();
      return;
    }
    // The scoped account writes the new message (the composer falls back when it is gone).
    const sender = scope !== 'all' ? scope : undefined;
    Promise.resolve(onCompose ? onCompose(recipient, sender) : openComposeWindow()).catch((error: unknown) =>
      showNotice(errorText(error, t('Nie udało się wykonać operacji. Spróbuj ponownie.', 'The operation could not be completed. Try again.')), 'error'),
    );
  }, [accounts.length, onCompose, openSetup, showNotice, scope]);
  const startCompose = useCallback(() => composeTo(), [composeTo]);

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
        if (isServerFolder(next) && accounts.length > 0 && !engineState.busy) synchronise(next, FETCH_STEP).catch(() => undefined);
      });
    },
    [busy, accounts.length, engineState.busy, synchronise],
  );

  const checkMail = useCallback(async (readStateFirst = false) => {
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
      if (clean) showNotice(t('Poczta zsynchronizowana', 'Mail synced'));
    } catch {
      startActivity('error');
    }
  }, [engineState.busy, stateLoading, movingDrafts, accounts.length, openSetup, startActivity, stateReadError, persistence, synchronise, showNotice]);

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
            accountPreferences: storedAccountPreferences(recordVisit(normaliseAccountPreferences(state.accountPreferences), next)),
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
        accountPreferences: storedAccountPreferences({ ...normaliseAccountPreferences(state.accountPreferences), sort }),
      })),
    [updateViewState],
  );

  const applyFilters = useCallback(
    (choice: FilterChoice) => {
      if (choicesRefused) return;
      actionsRef.current.afterReplySaved(() => {
        const changed =
          JSON.stringify(choice.filters) !== JSON.stringify(filters) || choice.oldestFirst !== oldestFirst || choice.order !== order;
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
    const target = found.folder !== 'trash' && isSnoozedNow(found, now) ? 'snoozed' : found.folder ?? 'inbox';
    setJump(null);
    setView(target);
    setSelectedId(found.id);
    setReaderOpen(true);
    pendingReveal.current = found.id;
    markRead(found);
  }, [jump, allMessages, query, scope, filters, stateLoading, now, markRead]);

  useEffect(() => {
    if (!jump) return undefined;
    const timer = setTimeout(() => {
      setJump(null);
      setView('unread');
      setReaderOpen(false);
    }, Math.max(0, jump.started + JUMP_TIMEOUT_MS - Date.now()));
    return () => clearTimeout(timer);
  }, [jump]);

  // ---- local drafts move into the first account -------------------------------------------------
  const draftsAttempted = useRef(false);
  useEffect(() => {
    if (draftsAttempted.current || !engineState.ready || stateLoading || accounts.length === 0) return;
    const account = accounts[0];
    if (!account) return;
    const local = viewState.messages.filter((message) => !isDemoMessage(message) && !isSynchronisedMessage(message));
    if (local.length === 0) return;
    draftsAttempted.current = true;
    const moved = new Set(local.map((message) => message.id));
    setMovingDrafts(true);
    engine
      .importDrafts(account.id, toLocalDrafts(local, account.id))
      .then(() => {
        updateViewState((state) => ({ ...state, messages: state.messages.filter((message) => !moved.has(message.id)) }));
        showNotice(t('Własne szkice zostały przeniesione do konta.', 'Your drafts have been moved to the account.'));
      })
      .catch((error: unknown) => {
        const text = errorText(error, t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.'));
        showNotice(t(`Nie udało się przenieść szkiców: ${text}`, `Could not move drafts: ${text}`), 'error');
      })
      .finally(() => setMovingDrafts(false));
  }, [engineState.ready, stateLoading, accounts, viewState.messages, engine, updateViewState, showNotice]);

  // ---- events from the back end and from other windows ---------------------------------------------
  const acceptComposed = useCallback(
    (record: MailMessage) => {
      const connected = accounts.some((account) => account.id === record.account);
      if (connected) void engine.updateMessages((list) => putMessageFirst(list, record));
      else updateViewState((state) => ({ ...state, messages: putMessageFirst(state.messages, record) }));
      if (record.folder === 'sent') startActivity('sent');
      showNotice(record.folder === 'drafts' ? t('Wersja robocza zapisana', 'Draft saved') : t('Wiadomość zapisana w Wysłanych', 'Message saved to Sent'));
    },
    [accounts, engine, updateViewState, startActivity, showNotice],
  );

  const handleTray = useCallback(
    (action: TrayAction | undefined) => {
      if (!action || action === 'open') return;
      if (setupOpen || choicesRefused || actionsRef.current.replySaving) {
        showNotice(t('Dokończ bieżącą operację w Velmorze.', 'Complete the current action in Velmora.'));
        return;
      }
      if (composerOpen) return;
      if (action === 'unread') openUnread('');
      else if (action === 'compose') startCompose();
      else if (action === 'contacts') setContactsOpen(true);
    },
    [setupOpen, choicesRefused, composerOpen, showNotice, openUnread, startCompose],
  );

  const latest = useRef({ showNotice, openUnread, acceptComposed, handleTray });
  latest.current = { showNotice, openUnread, acceptComposed, handleTray };

  useEffect(() => {
    const stops: Array<Promise<Unlisten>> = [];
    if (isApp) {
      stops.push(
        listen('velmra:desktop-error', (event) => {
          if (typeof event.payload === 'string' && event.payload !== '') latest.current.showNotice(event.payload, 'error');
        }),
        listen('velmra:open-unread', (event) => latest.current.openUnread(openUnreadId(event.payload))),
        listen(COMPOSED_MESSAGE, (event) => {
          const record = composedMessage(event.payload);
          if (record) latest.current.acceptComposed(record);
        }),
      );
    }
    const onWindowMessage = (event: MessageEvent): void => {
      if (isApp || event.origin !== window.location.origin) return;
      const record = composedWindowMessage(event.data);
      if (record) latest.current.acceptComposed(record);
    };
    const onDomNotice = (event: Event): void => {
      const detail = (event as CustomEvent).detail;
      if (typeof detail !== 'string' || detail === '') return;
      latest.current.showNotice(detail, event.type === 'velmora:attachment-result' ? attachmentResultKind(detail) : 'error');
    };
    window.addEventListener('message', onWindowMessage);
    window.addEventListener('velmora:attachment-result', onDomNotice);
    window.addEventListener('velmora:mobile-error', onDomNotice);
    return () => {
      for (const stop of stops) stop.then((unlisten) => unlisten()).catch(() => undefined);
      window.removeEventListener('message', onWindowMessage);
      window.removeEventListener('velmora:attachment-result', onDomNotice);
      window.removeEventListener('velmora:mobile-error', onDomNotice);
    };
  }, []);

  // Requests from the quick menu: taken one at a time, again when more arrived meanwhile.
  const trayReady = isDesktopApp && engineState.ready && !stateLoading;
  useEffect(() => {
    if (!trayReady) return undefined;
    let live = true;
    let running = false;
    let again = false;
    const take = async (): Promise<void> => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        do {
          again = false;
          let answer: unknown = null;
          try {
            answer = await invoke('take_tray_navigation');
          } catch {
            answer = null;
          }
          if (live) latest.current.handleTray(trayAction(answer));
        } while (again && live);
      } finally {
        running = false;
      }
    };
    // Asked only when the quick menu announces a request: the back end has no quick menu to leave one yet.
    const stops = [listen('velmra:tray-navigate', () => void take())];
    return () => {
      live = false;
      for (const stop of stops) stop.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, [trayReady]);

  // Before the program quits: the view state is written and the engine's work finished.
  useEffect(
    () =>
      registerFlushHook(async () => {
        const actionsNow = actionsRef.current;
        if (actionsNow.replySaving) {
          throw new Error(
            t(
              'Trwa zapisywanie odpowiedzi przed otwarciem edytora. Poczekaj na zakończenie.',
              'Your reply is being saved before opening the composer. Please wait.',
            ),
          );
        }
        if (replySending.current) {
          throw new Error(t('Trwa wysyłanie odpowiedzi. Poczekaj na zakończenie wysyłki.', 'Your reply is being sent. Please wait until sending is complete.'));
        }
        // What is written in an open inline reply is kept before the program quits.
        if (actionsNow.reader.current.replying?.() && !(await actionsNow.saveReply())) {
          throw new Error(t('Nie udało się zapisać odpowiedzi. Velmora pozostaje otwarta.', 'Could not save your reply. Velmora will stay open.'));
        }
        await persistence.flush(stateRef.current ?? undefined);
        await engine.flush();
      }, 20),
    [persistence, engine],
  );

  // ---- layout ------------------------------------------------------------------------------------------
  const widths = effectiveLayoutWidths(viewState, viewportWidth, collapsed);
  const setWidth = (key: 'sidebarWidth' | 'listWidth') => (width: number) => updateViewState((state) => setLayoutWidth(state, key, width));
  const dark = viewState.theme === 'dark';
  const rootClass = [
    'native-desktop sp-app sp-e3',
    dark ? 'dark' : '',
    collapsed ? 'collapsed sidebar-collapsed' : '',
    readerOpen ? 'compact-reader' : '',
    isApp ? 'is-native' : '',
    focusMode ? 'focus-mode' : '',
    resizing ? 'is-resizing' : '',
  ]
    .filter(Boolean)
    .join(' ');

  const status: StatusLine | null = actions.operation
    ? { text: actions.operation, pulsing: false }
    : sendPhase
    ? { text: t('Wysyłanie wiadomości…', 'Sending message…'), pulsing: false }
    : movingDrafts
    ? { text: t('Przenoszenie szkiców…', 'Moving drafts…'), pulsing: false }
    : engineState.busy || stateLoading
      ? { text: t('Pobieranie poczty…', 'Downloading mail…'), pulsing: true }
      : engineState.error
        ? { text: t('Sprawdź połączenie', 'Check connection'), pulsing: false }
        : null;

  const labels = folderLabels();
  const viewLabel = labels[view as FolderKey] ?? view;
  const name = scopeName(accounts, scope);
  const filterCount = activeFilterCount(filters);
  const markActivity: MarkActivity = hidden || !activity ? 'idle' : activity.kind;

  const emptyState = (): { heading: string; text: string; action?: { label: string; run: () => void } } => {
    if (accounts.length === 0) {
      return {
        heading: t('Dodaj konto pocztowe', 'Add mail account'),
        text: t('Dodaj konto, aby odbierać i wysyłać wiadomości.', 'Add an account to receive and send messages.'),
        action: { label: t('Dodaj konto pocztowe', 'Add mail account'), run: openSetup },
      };
    }
    if (searching || hasActiveFilters(filters)) {
      return {
        heading: t('Brak wyników', 'No results'),
        text: t('Spróbuj innego wyszukiwania lub zmień filtry.', 'Try another search term or change the filters.'),
        action: {
          label: t('Wyczyść wyszukiwanie', 'Clear search'),
          run: () => {
            setSearch('');
            setFilters(NO_FILTERS);
          },
        },
      };
    }
    const heading = t('Brak wiadomości', 'No messages');
    if (view === 'important') return { heading, text: t('Oznacz wiadomość znakiem !, aby znaleźć ją tutaj.', 'Mark a message with ! to find it here.') };
    if (view === 'unread') return { heading, text: t('Wszystkie wiadomości są przeczytane.', 'All messages have been read.') };
    if (view === 'snoozed') return { heading, text: t('Odłożone wiadomości wrócą, gdy nadejdzie ich czas.', 'Snoozed messages will return when they are due.') };
    return { heading, text: t('W tym folderze nie ma wiadomości.', 'There are no messages in this folder.') };
  };

  const onSearchInput = (value: string): void => {
    if (busy || actions.replySaving) return;
    setSearch(value);
    setFocusMode(false);
    setReaderOpen(false);
  };

  const empty = visible.length === 0 ? emptyState() : null;
  const checkTitle =
    syncTarget(accounts, scope) !== null
      ? t('Sprawdź pocztę wybranego konta', 'Check mail for the selected account')
      : t('Sprawdź pocztę wszystkich połączonych kont', 'Check mail for all connected accounts');

  return (
    <div
      class={rootClass}
      style={{
        '--sidebar-width': `${widths.sidebarWidth}px`,
        '--list-width': `${widths.listWidth}px`,
        '--list-column-width': `${widths.listWidth}px`,
      }}
    >
      <header class="sp-topbar" data-drag-region>
        <div class="sp-search">
          <Search size={15} aria-hidden="true" />
          <input
            ref={searchField}
            type="search"
            value={search}
            placeholder={t('Szukaj w poczcie…', 'Search mail…')}
            aria-label={
              scope === 'all'
                ? t('Szukaj we wszystkich wiadomościach', 'Search all messages')
                : t(`Szukaj wiadomości w ${name}`, `Search messages in ${name}`)
            }
            onInput={(event) => onSearchInput((event.currentTarget as HTMLInputElement).value)}
          />
          {search !== '' ? (
            <button type="button" class="sp-search-clear" aria-label={t('Wyczyść wyszukiwanie', 'Clear search')} title={t('Wyczyść wyszukiwanie', 'Clear search')} onClick={() => onSearchInput('')}>
              <X size={14} aria-hidden="true" />
            </button>
          ) : (
            <kbd class="sp-hint">Ctrl K</kbd>
          )}
        </div>
        <div class="sp-topbar-actions">
          <ContactsToggle
            open={contactsOpen}
            onToggle={() => {
              setContactPerson(null);
              setContactsOpen((value) => !value);
            }}
          />
          <button
            type="button"
            class="sp-icon-button sp-theme-switch"
            aria-pressed={dark}
            aria-label={dark ? t('Jasny motyw', 'Light theme') : t('Ciemny motyw', 'Dark theme')}
            title={dark ? t('Jasny motyw', 'Light theme') : t('Ciemny motyw', 'Dark theme')}
            onClick={() => updateViewState((state) => ({ ...state, theme: state.theme === 'dark' ? 'light' : 'dark' }))}
          >
            {dark ? <Sun size={16} aria-hidden="true" /> : <Moon size={16} aria-hidden="true" />}
          </button>
        </div>
        {isDesktopApp ? <WindowControls /> : null}
      </header>

      <div class="sp-columns">
        <Sidebar
          view={view}
          counts={counts}
          collapsed={collapsed}
          accounts={orderedAccounts}
          scope={scope}
          activity={markActivity}
          theme={dark ? 'dark' : 'light'}
          status={status}
          newMessageDisabled={movingDrafts || sendPhase !== null}
          onToggleCollapse={() => setCollapsed((value) => !value)}
          onNewMessage={() => {
            if (!busy) startCompose();
          }}
          onSwitchView={switchView}
          onOpenAccounts={(opener) => setPanel({ kind: 'accounts', opener })}
          onOpenViews={(opener) => setPanel({ kind: 'views', opener })}
        >
          {collapsed ? null : (
            <WidthHandle
              className="sp-sidebar-handle"
              label={t('Szerokość panelu bocznego', 'Sidebar width')}
              value={widths.sidebarWidth}
              min={190}
              max={300}
              step={10}
              onChange={setWidth('sidebarWidth')}
              onResizing={setResizing}
            />
          )}
        </Sidebar>

        <section
          class="sp-list-panel"
          aria-label={t('Lista wiadomości', 'Message list')}
          onContextMenu={(event) => {
            const row = (event.target as Element).closest<HTMLElement>('.sp-mail-row');
            if (!row?.dataset['id']) return;
            event.preventDefault();
            actions.openMenu(row.dataset['id'], event.clientX, event.clientY, row.querySelector<HTMLElement>('.sp-row-main'));
          }}
          onKeyDown={(event) => {
            if (event.key !== 'F10' || !event.shiftKey) return;
            const row = (event.target as Element).closest<HTMLElement>('.sp-mail-row');
            if (!row?.dataset['id']) return;
            event.preventDefault();
            const box = row.getBoundingClientRect();
            actions.openMenu(row.dataset['id'], box.right, box.top + box.height / 2, row.querySelector<HTMLElement>('.sp-row-main'));
          }}
        >
          <div class="sp-list-heading">
            <h1>
              {searching ? t('Wyniki wyszukiwania', 'Search results') : viewLabel}
              <span class="sp-list-count">{formatCount(headingCount)}</span>
            </h1>
            <button
              type="button"
              class={`sp-icon-button sp-check-mail${engineState.busy ? ' is-busy' : ''}`}
              aria-label={t('Sprawdź pocztę', 'Check mail')}
              title={checkTitle}
              onClick={() => void checkMail()}
            >
              {activity?.kind === 'checked' ? (
                <Check size={16} aria-hidden="true" />
              ) : (
                <RefreshCw size={16} aria-hidden="true" class={engineState.busy ? 'is-spinning' : undefined} />
              )}
            </button>
          </div>
          <div class="sp-filter-bar">
            <div class="sp-tabs" role="tablist">
              <button type="button" role="tab" aria-selected={!filters.unread} onClick={() => setUnreadFilter(false)}>
                {t('Wszystkie', 'All')}
              </button>
              <button type="button" role="tab" aria-selected={filters.unread === true} onClick={() => setUnreadFilter(true)}>
                {t('Nieprzeczytane', 'Unread')}
              </button>
            </div>
            <button
              type="button"
              class={`sp-icon-button${filters.attachments ? ' is-active' : ''}`}
              aria-pressed={filters.attachments === true}
              aria-label={t('Tylko z załącznikami', 'With attachments only')}
              title={t('Tylko z załącznikami', 'With attachments only')}
              onClick={() => {
                if (busy) return;
                setFilters((current) => {
                  const next = { ...current, attachments: !current.attachments };
                  return hasActiveFilters(next) ? next : NO_FILTERS;
                });
              }}
            >
              <Paperclip size={15} aria-hidden="true" />
            </button>
            <button
              type="button"
              class={`sp-icon-button${filterCount > 0 ? ' is-active' : ''}`}
              aria-label={
                filterCount > 0
                  ? t(`Filtry i sortowanie · aktywne: ${filterCount}`, `Filters and sorting · active: ${filterCount}`)
                  : t('Filtry i sortowanie', 'Filters and sorting')
              }
              title={t('Filtry i sortowanie', 'Filters and sorting')}
              onClick={(event) => setPanel({ kind: 'filters', opener: event.currentTarget })}
            >
              <SlidersHorizontal size={15} aria-hidden="true" />
            </button>
          </div>

          <BatchBar actions={actions} visible={visible} checked={checked} setChecked={setChecked} disabled={blocked || sendPhase !== null} />
          {engineState.cacheWarning ? (
            <div class="mail-cache-warning" role="alert">
              <TriangleAlert size={15} aria-hidden="true" />
              <span>{engineState.cacheWarning}</span>
              <button type="button" class="sp-button is-quiet" onClick={() => void engine.reload().catch(() => undefined)}>
                {t('Odśwież widok', 'Refresh view')}
              </button>
            </div>
          ) : null}
          {stateReadError ? (
            <div class="sp-list-error" role="alert">
              <span>{stateReadError}</span>
              <button type="button" class="sp-button is-quiet" onClick={() => void checkMail(true)}>
                {t('Spróbuj ponownie', 'Try again')}
              </button>
            </div>
          ) : null}
          {engineState.error ? (
            <div class="sp-list-error" role="alert">
              <span>{engineState.error}</span>
              <button type="button" class="sp-button is-quiet" disabled={engineState.busy} onClick={() => void checkMail()}>
                {t('Spróbuj ponownie', 'Try again')}
              </button>
            </div>
          ) : null}
          {storageFailed ? (
            <div class="sp-list-error" role="alert">
              <span>{STORAGE_FULL()}</span>
            </div>
          ) : null}
          {!isApp ? (
            <section class="preview-note">
              <h2>{t('Podgląd interfejsu', 'Interface preview')}</h2>
              <p>
                {t('Połącz konto w ', 'Connect an account in ')}
                <strong>Velmora</strong>
                {t(' na komputerze lub telefonie, aby odbierać i wysyłać pocztę.', ' on your computer or phone to receive and send mail.')}
              </p>
            </section>
          ) : null}

          {stateLoading ? (
            <SkeletonRows />
          ) : empty ? (
            <div class="sp-empty-state">
              <h2>{empty.heading}</h2>
              <p>{empty.text}</p>
              {empty.action ? (
                <button type="button" class="sp-button" onClick={empty.action.run}>
                  {empty.action.label}
                </button>
              ) : null}
            </div>
          ) : (
            <MessageList
              messages={visible}
              selectedId={selectedId}
              checked={checked}
              identities={identityById}
              showAccounts={accounts.length > 1}
              now={nowDate}
              control={listControl}
              onOpen={openRow}
              onToggleCheck={toggleCheck}
              onMove={moveSelection}
              onImportance={rowImportance}
              onMenu={rowMenu}
            />
          )}

          <footer class="sp-list-footer">
            <span>{t(`${formatCount(viewUnread)} nieprzeczytanych`, `${formatCount(viewUnread)} unread`)}</span>
            {engineState.busy && !loadingOlder ? (
              <span class="sp-list-footer-status">{t('Sprawdzanie…', 'Checking…')}</span>
            ) : olderOffered || loadingOlder ? (
              <button type="button" class="sp-button is-quiet" disabled={engineState.busy} onClick={loadOlder}>
                {engineState.busy ? t('Pobieranie…', 'Downloading…') : t('Pobierz starsze', 'Load older messages')}
              </button>
            ) : null}
          </footer>
          <WidthHandle
            className="sp-list-handle"
            label={t('Szerokość listy wiadomości', 'Message list width')}
            value={widths.listWidth}
            min={300}
            max={520}
            step={20}
            onChange={setWidth('listWidth')}
            onResizing={setResizing}
          />
        </section>

        <section ref={readerArea} class="sp-reader" aria-label={t('Czytnik', 'Reader')}>
          <Reader
            message={readerOpen ? selectedMessage : null}
            messages={allMessages}
            accounts={accounts}
            busy={choicesRefused}
            open={readerOpen}
            onClose={() => {
              setReaderOpen(false);
              setFocusMode(false);
            }}
            onOpenMessage={openMessage}
            onNewMessage={startCompose}
            context={{
              actions,
              visible,
              selectedId,
              view,
              searching,
              focusMode,
              onToggleFocus: () => setFocusMode((value) => !value),
              onStep: (step) => selectedId && moveSelection(selectedId, step),
              onMarkRead: (message) => {
                // Read in the unread view, the selected row stays listed; otherwise the next one would open and be read in turn.
                if (message.unread === true && message.id === selectedId && (view === 'unread' || filters.unread)) setKeepId(message.id);
                markRead(message);
              },
              onComposeTo: onComposeTo ?? ((address) => composeTo({ email: address })),
              onOpenContact: (person) => {
                readerScroll.current = readerArea.current?.scrollTop ?? null;
                setContactPerson(person);
                setContactsOpen(true);
              },
              onNotice: (text, kind) => showNotice(text, kind),
              sending: sendPhase !== null,
              ...(onReply ? { onReply } : {}),
            }}
          />
        </section>
      </div>

      {panel?.kind === 'accounts' ? (
        <AccountsPanel
          accounts={accounts}
          scope={scope}
          preferences={preferences}
          unread={unread}
          disabled={choicesRefused}
          onChoose={chooseScope}
          onSort={chooseSort}
          onAddAccount={openSetup}
          onClose={closePanel}
        />
      ) : null}
      {panel?.kind === 'filters' ? (
        <FiltersPanel initial={{ filters, oldestFirst, order }} disabled={choicesRefused} onApply={applyFilters} onClose={closePanel} />
      ) : null}
      {panel?.kind === 'views' ? (
        <ViewsPanel
          current={view}
          counts={counts}
          disabled={choicesRefused}
          onChoose={(next) => {
            switchView(next);
            closePanel();
          }}
          onClose={closePanel}
        />
      ) : null}

      {setupOpen ? (
        <AccountSetupView
          onClose={() => {
            setSetupOpen(false);
            const opener = setupOpener.current;
            if (opener?.isConnected) opener.focus();
          }}
          onConnected={(id, saveFailure) => {
            setSetupOpen(false);
            setJump(null);
            setKeepId(null);
            setSearch('');
            setFilters(NO_FILTERS);
            setScope(id);
            setSelectedId(null);
            setReaderOpen(false);
            setView('inbox');
            if (saveFailure) showNotice(saveFailure, 'error');
          }}
        />
      ) : null}

      <ContextMenu actions={actions} />
      <ActionPanel actions={actions} />
      <PurgeDialog actions={actions} />
      <OperationOverlay label={actions.operation} />
      <ContactsDrawer
        open={contactsOpen}
        initialRecipient={contactPerson}
        onClose={() => {
          setContactsOpen(false);
          setContactPerson(null);
        }}
        onWrite={(recipient) => composeTo(recipient)}
      />
      {ComposerView ? (
        <ComposerView
          notify={showNotice}
          playSent={() => startActivity('sent')}
          localMessages={viewState.messages}
          updateLocalMessages={async (change) => {
            const next = { ...(stateRef.current as ViewState), messages: change((stateRef.current as ViewState).messages) };
            setStateRef.current(next);
            await persistence.writeNow(next);
          }}
          onSendingChange={setSendPhase}
        />
      ) : null}
      {notice ? <NoticeView notice={notice} onClose={closeNotice} /> : null}
    </div>
  );
}
