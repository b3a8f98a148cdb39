import { AccountSetupView } from '../setup/AccountSetupView';
import { AccountsPanel } from './AccountsPanel';
import { FiltersPanel, ViewsPanel } from './FiltersPanel';
import type { MailboxModel } from './mailboxModel';
import { NO_FILTERS } from './mailboxViewTypes';

/** The panels over the mailbox: accounts, filters, views, and the account setup. */
export function MailboxPanels({ m }: { m: MailboxModel }) {
  const {
    accounts,
    showNotice,
    view,
    setView,
    scope,
    setScope,
    setSearch,
    filters,
    setFilters,
    oldestFirst,
    order,
    setSelectedId,
    setKeepId,
    setReaderOpen,
    setJump,
    panel,
    setupOpen,
    setSetupOpen,
    setupOpener,
    preferences,
    unread,
    counts,
    choicesRefused,
    openSetup,
    switchView,
    closePanel,
    chooseScope,
    chooseSort,
    applyFilters,
  } = m;
  return (
    <>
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
        <FiltersPanel
          initial={{ filters, oldestFirst, order }}
          disabled={choicesRefused}
          onApply={applyFilters}
          onClose={closePanel}
        />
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
    </>
  );
}
