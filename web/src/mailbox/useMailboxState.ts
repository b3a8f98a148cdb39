import { useEffect, useLayoutEffect, useMemo, useRef, useState, type Dispatch, type StateUpdater } from 'preact/hooks';
import { useActiveCompose, useComposer, type ActiveCompose } from '../composer/controller';
import type { MailboxFilters } from '../models/mailbox';
import { LIST_TICK_MS } from './frameRules';
import { FETCH_STEP, type MailboxOrder } from '../components/listRules';
import { NO_FILTERS, type PanelKind } from './mailboxViewTypes';
import type { ListControl } from './MessageList';
import { useDialogState, type DialogState } from './useDialogState';
import type { ViewStateStore } from './useViewStateStore';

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

export interface MailboxState {
  view: string;
  setView: Dispatch<StateUpdater<string>>;
  scope: string;
  setScope: Dispatch<StateUpdater<string>>;
  /** What the search field holds. */
  search: string;
  setSearch: Dispatch<StateUpdater<string>>;
  /** The search the list filters by, a moment behind the typing. */
  query: string;
  filters: MailboxFilters;
  setFilters: Dispatch<StateUpdater<MailboxFilters>>;
  oldestFirst: boolean;
  setOldestFirst: Dispatch<StateUpdater<boolean>>;
  order: MailboxOrder;
  selectedId: string | null;
  setSelectedId: Dispatch<StateUpdater<string | null>>;
  keepId: string | null;
  setKeepId: Dispatch<StateUpdater<string | null>>;
  checked: ReadonlySet<string>;
  setChecked: Dispatch<StateUpdater<ReadonlySet<string>>>;
  fetchLimit: number;
  setFetchLimit: Dispatch<StateUpdater<number>>;
  loadingOlder: boolean;
  setLoadingOlder: Dispatch<StateUpdater<boolean>>;
  readerOpen: boolean;
  setReaderOpen: Dispatch<StateUpdater<boolean>>;
  focusMode: boolean;
  setFocusMode: Dispatch<StateUpdater<boolean>>;
  jump: { id: string; started: number } | null;
  setJump: Dispatch<StateUpdater<{ id: string; started: number } | null>>;
  panel: { kind: PanelKind; opener: HTMLElement | null } | null;
  setPanel: Dispatch<StateUpdater<{ kind: PanelKind; opener: HTMLElement | null } | null>>;
  setupOpen: boolean;
  setSetupOpen: Dispatch<StateUpdater<boolean>>;
  setupOpener: { current: HTMLElement | null };
  movingDrafts: boolean;
  setMovingDrafts: Dispatch<StateUpdater<boolean>>;
  sendPhase: 'saving' | 'sending' | null;
  setSendPhase: Dispatch<StateUpdater<'saving' | 'sending' | null>>;
  contactsOpen: boolean;
  setContactsOpen: Dispatch<StateUpdater<boolean>>;
  contactPerson: { email: string; name: string } | null;
  setContactPerson: Dispatch<StateUpdater<{ email: string; name: string } | null>>;
  readerArea: { current: HTMLElement | null };
  readerScroll: { current: number | null };
  activeCompose: ActiveCompose | null;
  composerOpen: boolean;
  replySending: { current: boolean };
  collapsed: boolean;
  setCollapsed: Dispatch<StateUpdater<boolean>>;
  resizing: boolean;
  setResizing: Dispatch<StateUpdater<boolean>>;
  now: number;
  nowDate: Date;
  viewportWidth: number;
  listControl: { current: ListControl | null };
  searchField: { current: HTMLInputElement | null };
  pendingReveal: { current: string | null };
  blocked: boolean;
  /** The settings, about, help and notifications dialogs. */
  dialogs: DialogState;
}

/** What the mailbox shows and where: the view, scope, search, filters, selection, open panels and columns. */
export function useMailboxState(m: ViewStateStore): MailboxState {
  const { viewState } = m;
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
  const dialogs = useDialogState(m);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), LIST_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  return {
    view,
    setView,
    scope,
    setScope,
    search,
    setSearch,
    query,
    filters,
    setFilters,
    oldestFirst,
    setOldestFirst,
    order,
    selectedId,
    setSelectedId,
    keepId,
    setKeepId,
    checked,
    setChecked,
    fetchLimit,
    setFetchLimit,
    loadingOlder,
    setLoadingOlder,
    readerOpen,
    setReaderOpen,
    focusMode,
    setFocusMode,
    jump,
    setJump,
    panel,
    setPanel,
    setupOpen,
    setSetupOpen,
    setupOpener,
    movingDrafts,
    setMovingDrafts,
    sendPhase,
    setSendPhase,
    contactsOpen,
    setContactsOpen,
    contactPerson,
    setContactPerson,
    readerArea,
    readerScroll,
    activeCompose,
    composerOpen,
    replySending,
    collapsed,
    setCollapsed,
    resizing,
    setResizing,
    now,
    nowDate,
    viewportWidth,
    listControl,
    searchField,
    pendingReveal,
    blocked,
    dialogs,
  };
}
