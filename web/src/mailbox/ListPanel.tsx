import { BatchBar } from '../actions/ActionViews';
import { shown, t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { Check, Paperclip, RefreshCw, SlidersHorizontal, TriangleAlert } from './icons';
import { formatCount, hasActiveFilters } from '../components/listRules';
import type { MailboxModel } from './mailboxModel';
import { NO_FILTERS } from './mailboxViewTypes';
import { MessageList, SkeletonRows } from './MessageList';
import { WidthHandle } from './WidthHandle';

const STORAGE_FULL = (): string =>
  t(
    'Brak miejsca na lokalny zapis. Usuń duże załączniki, aby zachować zmiany.',
    'There is no space for local storage. Remove large attachments to save your changes.',
  );

export interface EmptyState {
  heading: string;
  text: string;
  action?: { label: string; run: () => void };
}

/** What an empty list says, and the way out it offers. */
export function emptyStateOf(m: MailboxModel): EmptyState {
  const { accounts, searching, filters, view, openSetup, setSearch, setFilters } = m;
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
  if (view === 'important')
    return {
      heading,
      text: t('Oznacz wiadomość znakiem !, aby znaleźć ją tutaj.', 'Mark a message with ! to find it here.'),
    };
  if (view === 'unread')
    return { heading, text: t('Wszystkie wiadomości są przeczytane.', 'All messages have been read.') };
  if (view === 'snoozed')
    return {
      heading,
      text: t('Odłożone wiadomości wrócą, gdy nadejdzie ich czas.', 'Snoozed messages will return when they are due.'),
    };
  return { heading, text: t('W tym folderze nie ma wiadomości.', 'There are no messages in this folder.') };
}

export interface ListPanelProps {
  m: MailboxModel;
  viewLabel: string;
  checkTitle: string;
  filterCount: number;
  empty: EmptyState | null;
  listWidth: number;
  setWidth: (key: 'sidebarWidth' | 'listWidth') => (width: number) => void;
  /** The pinned messages and the rows' pin button; without them the rows offer no pin. */
  pinnedIds?: ReadonlySet<string>;
  onPin?: (id: string) => void;
}

/** The message list column: heading, filter bar, warnings, the list or its empty state, and its footer. */
export function ListPanel(props: ListPanelProps) {
  const { m, viewLabel, checkTitle, filterCount, empty, listWidth, setWidth, pinnedIds, onPin } = props;
  const {
    engine,
    engineState,
    accounts,
    activity,
    stateLoading,
    stateReadError,
    storageFailed,
    filters,
    setFilters,
    setPanel,
    selectedId,
    checked,
    setChecked,
    loadingOlder,
    sendPhase,
    setResizing,
    nowDate,
    listControl,
    blocked,
    visible,
    identityById,
    viewUnread,
    searching,
    headingCount,
    olderOffered,
    actions,
    busy,
    openRow,
    toggleCheck,
    moveSelection,
    rowImportance,
    rowMenu,
    checkMail,
    loadOlder,
    setUnreadFilter,
  } = m;
  return (
    <section
      class="sp-list-panel"
      aria-label={t('Lista wiadomości', 'Message list')}
      onContextMenu={(event) => {
        const row = (event.target as Element).closest<HTMLElement>('.sp-mail-row');
        if (!row?.dataset['id']) return;
        event.preventDefault();
        actions.openMenu(
          row.dataset['id'],
          event.clientX,
          event.clientY,
          row.querySelector<HTMLElement>('.sp-row-main'),
        );
      }}
      onKeyDown={(event) => {
        if (event.key !== 'F10' || !event.shiftKey) return;
        const row = (event.target as Element).closest<HTMLElement>('.sp-mail-row');
        if (!row?.dataset['id']) return;
        event.preventDefault();
        const box = row.getBoundingClientRect();
        actions.openMenu(
          row.dataset['id'],
          box.right,
          box.top + box.height / 2,
          row.querySelector<HTMLElement>('.sp-row-main'),
        );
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
          <button
            type="button"
            role="tab"
            aria-selected={filters.unread === true}
            onClick={() => setUnreadFilter(true)}
          >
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

      <BatchBar
        actions={actions}
        visible={visible}
        checked={checked}
        setChecked={setChecked}
        disabled={blocked || sendPhase !== null}
      />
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
          <span>{shown(stateReadError)}</span>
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
            {t(
              ' na komputerze lub telefonie, aby odbierać i wysyłać pocztę.',
              ' on your computer or phone to receive and send mail.',
            )}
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
          {...(pinnedIds ? { pinnedIds } : {})}
          {...(onPin ? { onPin } : {})}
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
        value={listWidth}
        min={300}
        max={520}
        step={20}
        onChange={setWidth('listWidth')}
        onResizing={setResizing}
      />
    </section>
  );
}
