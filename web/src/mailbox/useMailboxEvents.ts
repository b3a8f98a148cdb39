import { useCallback, useEffect, useRef } from 'preact/hooks';
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { t } from '../foundation/language';
import { isApp, isDesktopApp } from '../foundation/runMode';
import { COMPOSED_MESSAGE } from '../foundation/windowMessages';
import { putMessageFirst } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import { attachmentResultKind } from '../reader/attachments';
import { registerFlushHook } from '../components/exitGuard';
import { composedMessage, composedWindowMessage, openUnreadId, trayAction, type TrayAction } from './frameRules';
import type { MailboxBase } from './mailboxViewTypes';
import type { MailboxActions } from './useMailboxActions';
import type { MailboxChoices } from './useMailboxChoices';
import type { MailboxState } from './useMailboxState';
import type { Notices } from './useNotices';
import type { ViewStateStore } from './useViewStateStore';

/** Events from the back end and from other windows, the quick menu's requests and the flush before the program quits. */
export function useMailboxEvents(
  m: MailboxBase & Notices & ViewStateStore & MailboxState & MailboxActions & MailboxChoices,
): void {
  const {
    engine,
    engineState,
    accounts,
    showNotice,
    startActivity,
    stateLoading,
    persistence,
    stateRef,
    updateViewState,
    setupOpen,
    setContactsOpen,
    composerOpen,
    replySending,
    choicesRefused,
    actionsRef,
    startCompose,
    openUnread,
    dialogs,
  } = m;
  const acceptComposed = useCallback(
    (record: MailMessage) => {
      const connected = accounts.some((account) => account.id === record.account);
      if (connected) void engine.updateMessages((list) => putMessageFirst(list, record));
      else updateViewState((state) => ({ ...state, messages: putMessageFirst(state.messages, record) }));
      if (record.folder === 'sent') startActivity('sent');
      showNotice(
        record.folder === 'drafts'
          ? () => t('Wersja robocza zapisana', 'Draft saved')
          : () => t('Wiadomość zapisana w Wysłanych', 'Message saved to Sent'),
      );
    },
    [accounts, engine, updateViewState, startActivity, showNotice],
  );

  const handleTray = useCallback(
    (action: TrayAction | undefined, settingsLeft = false) => {
      if (!action) return;
      // An open settings dialog first agrees to be left (its blocking saves end).
      const settings = dialogs.dialog === 'settings' && !settingsLeft ? dialogs.navigation.current : null;
      if (settings && action !== 'open') {
        settings.requestLeave(() => {
          dialogs.close();
          latest.current.handleTray(action, true);
        });
        return;
      }
      if (action === 'open') return;
      if (setupOpen || choicesRefused || actionsRef.current.replySaving) {
        showNotice(() => t('Dokończ bieżącą operację w Velmorze.', 'Complete the current action in Velmora.'));
        return;
      }
      if (composerOpen) return;
      if (action === 'unread') openUnread('');
      else if (action === 'compose') startCompose();
      else if (action === 'contacts') setContactsOpen(true);
      else if (action === 'settings') dialogs.open('settings');
    },
    [setupOpen, choicesRefused, composerOpen, showNotice, openUnread, startCompose, dialogs],
  );

  const latest = useRef({ showNotice, openUnread, acceptComposed, handleTray });
  latest.current = { showNotice, openUnread, acceptComposed, handleTray };

  useEffect(() => {
    const stops: Array<Promise<Unlisten>> = [];
    if (isApp) {
      stops.push(
        listen('velmra:desktop-error', (event) => {
          if (typeof event.payload === 'string' && event.payload !== '')
            latest.current.showNotice(event.payload, 'error');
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
      latest.current.showNotice(
        detail,
        event.type === 'velmora:attachment-result' ? attachmentResultKind(detail) : 'error',
      );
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

  // Requests from the quick menu: taken one at a time, again when more arrived
  // meanwhile, once every message is there (the one asked for may be among the last).
  const trayReady = isDesktopApp && engineState.ready && !engineState.partial && !stateLoading;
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
    // Asked once the page is ready, whenever the main window is brought forward (a request may
    // have been left while the page was not listening) and when the quick menu announces one.
    void take();
    const stops = [listen('velmra:tray-navigate', () => void take()), listen('velmora:main-shown', () => void take())];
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
          throw new Error(
            t(
              'Trwa wysyłanie odpowiedzi. Poczekaj na zakończenie wysyłki.',
              'Your reply is being sent. Please wait until sending is complete.',
            ),
          );
        }
        // What is written in an open inline reply is kept before the program quits.
        if (actionsNow.reader.current.replying?.() && !(await actionsNow.saveReply())) {
          throw new Error(
            t(
              'Nie udało się zapisać odpowiedzi. Velmora pozostaje otwarta.',
              'Could not save your reply. Velmora will stay open.',
            ),
          );
        }
        await persistence.flush(stateRef.current ?? undefined);
        await engine.flush();
      }, 20),
    [persistence, engine],
  );
}
