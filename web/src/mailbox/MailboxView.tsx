import { useEffect, useRef } from 'preact/hooks';
import type { MarkActivity } from '../brand/velmora-micro';
import { ActionPanel, ContextMenu, OperationOverlay, PurgeDialog } from '../actions/ActionViews';
import { ContactsDrawer } from '../contacts/MailboxContacts';
import { ContactPinsContext } from '../contacts/ContactsProvider';
import { PinnedShelf } from '../pins/PinnedShelf';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { t } from '../foundation/language';
import { isApp, isDesktopApp } from '../foundation/runMode';
import { KivoDialog } from '../kivo/KivoDialog';
import { folderLabels, type FolderKey } from '../models/mailbox';
import { setLayoutWidth, effectiveLayoutWidths, type ViewState } from '../models/viewState';
import { MessageReader } from '../reader/MessageReader';
import { scopeName, syncTarget } from '../components/accountScope';
import { activeFilterCount } from '../components/listRules';
import { singlePane } from './frameRules';
import { emptyStateOf, ListPanel } from './ListPanel';
import { MailboxPanels } from './MailboxPanels';
import { MainDialogs } from './MainDialogs';
import type { MailboxModel } from './mailboxModel';
import type { MailboxBase, MailboxViewProps } from './mailboxViewTypes';
import { NoticeView } from './Notice';
import { ReaderColumn } from './ReaderColumn';
import { updateStore } from '../updates/updateStore';
import { Sidebar, type StatusLine } from './Sidebar';
import { TopBar } from './TopBar';
import { useDraftsMove } from './useDraftsMove';
import { useMailboxActions } from './useMailboxActions';
import { useMailboxChoices } from './useMailboxChoices';
import { useMailboxEvents } from './useMailboxEvents';
import { useMailboxLists } from './useMailboxLists';
import { useMailboxState } from './useMailboxState';
import { useNotices } from './useNotices';
import { usePinning } from './usePinning';
import { useReaderNotes } from './useReaderNotes';
import { useSelectionUpkeep } from './useSelectionUpkeep';
import { useViewStateStore } from './useViewStateStore';
import { WidthHandle } from './WidthHandle';

export type { MailboxViewProps } from './mailboxViewTypes';

/**
 * The main window's mailbox: header, sidebar, message list and reader, with
 * the events, notices and view-state persistence around them.
 */
export function MailboxView(props: MailboxViewProps) {
  const { reader: Reader = MessageReader, composer: ComposerView } = props;
  const engine = useMailEngine();
  const engineState = useMailEngineState();
  const { accounts } = engineState;
  const base: MailboxBase = { props, engine, engineState, accounts };

  const notices = useNotices();
  const store = useViewStateStore({ ...base, ...notices });
  const state = useMailboxState(store);
  const lists = useMailboxLists({ ...base, ...store, ...state });
  useSelectionUpkeep({ ...state, ...lists });
  const acts = useMailboxActions({ ...base, ...notices, ...store, ...state, ...lists });
  const choices = useMailboxChoices({ ...base, ...notices, ...store, ...state, ...lists, ...acts });
  useDraftsMove({ ...base, ...notices, ...store, ...state });
  useMailboxEvents({ ...base, ...notices, ...store, ...state, ...acts, ...choices });
  const m: MailboxModel = { ...base, ...notices, ...store, ...state, ...lists, ...acts, ...choices };
  const pinning = usePinning(m);
  const notes = useReaderNotes(m, pinning.openElsewhere);
  // The main window follows the update status while its mailbox is shown.
  useEffect(() => updateStore.start(), []);

  const { notice, closeNotice, showNotice, activity, startActivity, hidden } = notices;
  const { stateLoading, persistence, viewState, stateRef, setStateRef, updateViewState } = store;
  const {
    view,
    scope,
    setSearch,
    filters,
    readerOpen,
    setReaderOpen,
    focusMode,
    setFocusMode,
    setPanel,
    movingDrafts,
    sendPhase,
    setSendPhase,
  } = state;
  const {
    contactsOpen,
    setContactsOpen,
    contactPerson,
    setContactPerson,
    collapsed,
    setCollapsed,
    resizing,
    setResizing,
    viewportWidth,
  } = state;
  const { counts, orderedAccounts, visible } = lists;
  const { actions, busy, composeTo, startCompose } = acts;
  const { switchView } = choices;

  const widths = effectiveLayoutWidths(viewState, viewportWidth, collapsed);
  const setWidth = (key: 'sidebarWidth' | 'listWidth') => (width: number) =>
    updateViewState((state) => setLayoutWidth(state, key, width));
  const dark = viewState.theme === 'dark';
  const rootClass = [
    'native-desktop sp-app sp-e3',
    dark ? 'dark' : '',
    collapsed ? 'collapsed sidebar-collapsed' : '',
    readerOpen ? 'compact-reader' : '',
    singlePane(viewportWidth, widths) ? 'single-pane' : '',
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

  const pendingSearch = useRef<string | null>(null);
  const onSearchInput = (value: string): void => {
    if (busy || actions.replySaving) return;
    const search = (text: string): void => {
      setSearch(text);
      setFocusMode(false);
      setReaderOpen(false);
    };
    const leave = readerOpen ? actions.reader.current.confirmLeave : undefined;
    if (!leave) {
      search(value);
      return;
    }
    // Searching leaves the open message: an unsaved note is asked about first, and the
    // field keeps the current search until the user chose (the typed text follows then).
    pendingSearch.current = value;
    let left = false;
    leave(() => {
      left = true;
      const text = pendingSearch.current ?? value;
      pendingSearch.current = null;
      search(text);
      m.searchField.current?.focus();
    });
    if (!left && m.searchField.current) m.searchField.current.value = state.search;
  };

  const empty = visible.length === 0 ? emptyStateOf(m) : null;
  const checkTitle =
    syncTarget(accounts, scope) !== null
      ? t('Sprawdź pocztę wybranego konta', 'Check mail for the selected account')
      : t('Sprawdź pocztę wszystkich połączonych kont', 'Check mail for all connected accounts');

  const layout = (
    <div
      class={rootClass}
      style={{
        '--sidebar-width': `${widths.sidebarWidth}px`,
        '--list-width': `${widths.listWidth}px`,
        '--list-column-width': `${widths.listWidth}px`,
      }}
    >
      <TopBar m={m} name={name} dark={dark} onSearchInput={onSearchInput} />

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
          pinned={pinning.shelf ? <PinnedShelf {...pinning.shelf} collapsed={collapsed} /> : null}
          onOpenDialog={state.dialogs.open}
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

        <ListPanel
          m={m}
          viewLabel={viewLabel}
          checkTitle={checkTitle}
          filterCount={filterCount}
          empty={empty}
          listWidth={widths.listWidth}
          setWidth={setWidth}
          pinnedIds={pinning.pinnedIds}
          {...(pinning.rowPin ? { onPin: pinning.rowPin } : {})}
        />

        <ReaderColumn m={m} Reader={Reader} pins={pinning.mailPins} notes={notes} />
      </div>

      <MailboxPanels m={m} />
      <MainDialogs m={m} />

      <ContextMenu actions={actions} pins={pinning.mailPins} />
      <ActionPanel actions={actions} />
      {isDesktopApp ? <KivoDialog /> : null}
      <PurgeDialog actions={actions} />
      <OperationOverlay label={actions.operation} replySaving={actions.replySaving} />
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
            const next = {
              ...(stateRef.current as ViewState),
              messages: change((stateRef.current as ViewState).messages),
            };
            setStateRef.current(next);
            await persistence.writeNow(next);
          }}
          onSendingChange={setSendPhase}
        />
      ) : null}
      {notice ? <NoticeView notice={notice} onClose={closeNotice} /> : null}
    </div>
  );
  // The address book's pin toggles get the mailbox's notices (and its refusal at the limit).
  return pinning.contactPins ? (
    <ContactPinsContext.Provider value={pinning.contactPins}>{layout}</ContactPinsContext.Provider>
  ) : (
    layout
  );
}
