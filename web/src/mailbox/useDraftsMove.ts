import { useEffect, useRef } from 'preact/hooks';
import { errorUiText } from '../foundation/errors';
import { shown, t } from '../foundation/language';
import { isDemoMessage, isSynchronisedMessage, toLocalDrafts } from '../models/localMessages';
import type { MailboxBase } from './mailboxViewTypes';
import type { MailboxState } from './useMailboxState';
import type { Notices } from './useNotices';
import type { ViewStateStore } from './useViewStateStore';

/** Local drafts move into the first account once there is one. */
export function useDraftsMove(m: MailboxBase & Notices & ViewStateStore & MailboxState): void {
  const { engine, engineState, accounts, showNotice, stateLoading, viewState, updateViewState, setMovingDrafts } = m;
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
        updateViewState((state) => ({
          ...state,
          messages: state.messages.filter((message) => !moved.has(message.id)),
        }));
        showNotice(() =>
          t('Własne szkice zostały przeniesione do konta.', 'Your drafts have been moved to the account.'),
        );
      })
      .catch((error: unknown) => {
        const failure = errorUiText(error, () =>
          t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.'),
        );
        showNotice(() => {
          const text = shown(failure);
          return t(`Nie udało się przenieść szkiców: ${text}`, `Could not move drafts: ${text}`);
        }, 'error');
      })
      .finally(() => setMovingDrafts(false));
  }, [engineState.ready, stateLoading, accounts, viewState.messages, engine, updateViewState, showNotice]);
}
