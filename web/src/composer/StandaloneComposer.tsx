import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge/bridge';
import type { OutgoingMail } from '../engine/client';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { errorUiText } from '../foundation/errors';
import { shown, t, type UiText } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { announceComposedMessage } from '../engine/viewState';
import type { MailMessage } from '../models/types';
import { isConnectedSender } from './composeRules';
import { Composer } from './Composer';
import { CircleAlert } from './icons';
import { RecoveryGate } from './RecoveryGate';

/** What the shell sends instead of closing the compose window (the window manager's close, Alt+F4). */
export const CLOSE_REQUESTED_EVENT = 'velmora:close-requested';

/** Closes the compose window itself (in the browser preview, the pop-up). */
export async function closeComposeWindow(): Promise<void> {
  if (isApp) await invoke('plugin:window|close');
  else window.close();
}

/**
 * The whole content of the compose window: the composer continuing the
 * message the compose slot names, its drafts and sent record announced to the
 * main window.
 */
export function StandaloneComposer() {
  const engine = useMailEngine();
  const { ready } = useMailEngineState();
  const [done, setDone] = useState(false);
  const [closed, setClosed] = useState(false);
  const [error, setError] = useState<UiText>('');
  const composerClose = useRef<(() => void) | null>(null);

  const closeWindow = (): void => {
    closeComposeWindow().catch((failure: unknown) =>
      setError(errorUiText(failure, () => t('Nie udało się zamknąć okna.', 'Could not close the window.'))),
    );
  };
  const closeWindowRef = useRef(closeWindow);
  closeWindowRef.current = closeWindow;

  // A close request of the window is held back while a composer is shown: it
  // closes (saving the draft, or saying why it cannot yet) as its own close
  // button does. Without a composer there is nothing to keep.
  useEffect(() => {
    if (!isApp) return undefined;
    const stop = listen(CLOSE_REQUESTED_EVENT, () => {
      if (composerClose.current) composerClose.current();
      else closeWindowRef.current();
    });
    return () => {
      stop.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, []);

  if (!ready) {
    return (
      <p class="sp-standalone-status" role="status">
        {t('Otwieranie edytora…', 'Opening composer…')}
      </p>
    );
  }

  if (done || closed) {
    return (
      <section class="sp-standalone-done">
        {done ? (
          <>
            <h2>{t('Gotowe.', 'All done.')}</h2>
            <p>{t('Wiadomość została zapisana w Twojej skrzynce.', 'The message has been saved in your mailbox.')}</p>
          </>
        ) : null}
        <button type="button" class="sp-button" onClick={closeWindow}>
          {t('Zamknij okno', 'Close window')}
        </button>
        {error ? (
          <p class="sp-compose-error" role="alert">
            <CircleAlert size={14} aria-hidden="true" />
            {shown(error)}
          </p>
        ) : null}
      </section>
    );
  }

  const onDraft = async (record: OutgoingMail): Promise<void> => {
    if (isConnectedSender(record.account, engine.getState().accounts)) await engine.saveDraft(record);
    await announceComposedMessage(record);
  };

  const onSend = async (record: MailMessage): Promise<void> => {
    await announceComposedMessage(record);
    setDone(true);
  };

  const onDiscard = async (id: string): Promise<void> => {
    await engine.updateMessages((messages) => messages.filter((message) => message.id !== id));
  };

  return (
    <RecoveryGate
      request={{ intent: 'continue', draft: null, initialRecipients: [], accountId: null }}
      standalone
      onCancel={() => setClosed(true)}
    >
      {(gate) => (
        <Composer
          {...gate}
          draft={gate.draft ?? null}
          standalone
          closeRef={composerClose}
          onClose={() => {
            setClosed(true);
            closeWindow();
          }}
          onDraft={onDraft}
          onSend={onSend}
          onDiscard={onDiscard}
        />
      )}
    </RecoveryGate>
  );
}
