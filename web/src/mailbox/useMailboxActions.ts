import { useCallback, useRef } from 'preact/hooks';
import { useMessageActions } from '../actions/useMessageActions';
import { errorUiText } from '../foundation/errors';
import { t } from '../foundation/language';
import { openComposeWindow } from '../engine/viewState';
import { isSynchronisedMessage } from '../models/localMessages';
import type { MailMessage } from '../models/types';
import { findRecordById } from '../components/conversations';
import type { MailboxBase } from './mailboxViewTypes';
import type { MailboxLists } from './useMailboxLists';
import type { MailboxState } from './useMailboxState';
import type { Notices } from './useNotices';
import type { ViewStateStore } from './useViewStateStore';

export type MessageActions = ReturnType<typeof useMessageActions>;

export interface MailboxActions {
  markRead: (message: MailMessage) => void;
  openMessage: (message: MailMessage) => void;
  /** A row the user opens: a draft continues in the composer, anything else opens in the reader. */
  openRow: (message: MailMessage) => void;
  moveSelection: (id: string, step: 1 | -1) => void;
  actions: MessageActions;
  busy: boolean;
  choicesRefused: boolean;
  actionsRef: { current: MessageActions };
  rowImportance: (id: string) => void;
  rowMenu: (id: string, opener: HTMLElement) => void;
  toggleCheck: (id: string) => void;
  openSetup: () => void;
  composeTo: (recipient?: { email: string; name?: string }) => void;
  startCompose: () => void;
}

/** Opening, reading and moving through messages, the message actions and starting a new message. */
export function useMailboxActions(
  m: MailboxBase & Notices & ViewStateStore & MailboxState & MailboxLists,
): MailboxActions {
  const {
    props,
    engine,
    accounts,
    notice,
    showNotice,
    closeNotice,
    viewState,
    updateViewState,
    view,
    scope,
    filters,
    selectedId,
    setSelectedId,
    checked,
    setChecked,
    setReaderOpen,
    setFocusMode,
    setKeepId,
    panel,
    setPanel,
    setupOpen,
    setSetupOpen,
    setupOpener,
    sendPhase,
    contactsOpen,
    setContactsOpen,
    setContactPerson,
    activeCompose,
    setCollapsed,
    listControl,
    searchField,
    blocked,
    allMessages,
    visible,
    dialogs,
  } = m;
  const { onCompose, onOpenDraft } = props;
  const markRead = useCallback(
    (message: MailMessage) => {
      if (message.unread !== true) return;
      const read = (list: MailMessage[]): MailMessage[] =>
        list.map((item) => (item.id === message.id ? { ...item, unread: false } : item));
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
        showNotice(() => t('Trwa wysyłanie wiadomości.', 'A message is being sent.'));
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
    overlayOpen: () =>
      panel !== null ||
      setupOpen ||
      contactsOpen ||
      dialogs.dialog !== null ||
      document.querySelector('.sp-compose-dialog') !== null,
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
    showShortcuts: () => dialogs.open('help'),
  });

  // A row other than the open message waits for an unsaved private note's question first.
  const openRowAsked = useCallback(
    (message: MailMessage) => {
      const link = actionsRef.current.reader.current;
      if (link.confirmLeave && link.openId !== message.id) link.confirmLeave(() => openRow(message));
      else openRow(message);
    },
    [openRow],
  );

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

  const composeTo = useCallback(
    (recipient?: { email: string; name?: string }) => {
      if (accounts.length === 0) {
        openSetup();
        return;
      }
      // The scoped account writes the new message (the composer falls back when it is gone).
      const sender = scope !== 'all' ? scope : undefined;
      Promise.resolve(onCompose ? onCompose(recipient, sender) : openComposeWindow()).catch((error: unknown) =>
        showNotice(
          errorUiText(error, () =>
            t('Nie udało się wykonać operacji. Spróbuj ponownie.', 'The operation could not be completed. Try again.'),
          ),
          'error',
        ),
      );
    },
    [accounts.length, onCompose, openSetup, showNotice, scope],
  );
  const startCompose = useCallback(() => composeTo(), [composeTo]);

  return {
    markRead,
    openMessage,
    openRow: openRowAsked,
    moveSelection,
    actions,
    busy,
    choicesRefused,
    actionsRef,
    rowImportance,
    rowMenu,
    toggleCheck,
    openSetup,
    composeTo,
    startCompose,
  };
}
