import type { ComponentType } from 'preact';
import { useState } from 'preact/hooks';
import type { OutgoingMail } from '../engine/client';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { t, type UiText } from '../foundation/language';
import { putMessageFirst } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import { isConnectedSender } from './composeRules';
import { Composer, type SendPhase } from './Composer';
import { useActiveCompose, useComposer } from './controller';
import { RecoveryGate } from './RecoveryGate';

/** What the main window's mailbox lends its composer. */
export interface ComposerSlotProps {
  notify: (text: UiText, kind?: 'info' | 'error') => void;
  /** Plays the header activity of a sent message. */
  playSent: () => void;
  /** The view state's local messages (drafts and sent records of accounts that are not connected). */
  localMessages: readonly MailMessage[];
  /** Changes the local messages of the view state and writes them at once. */
  updateLocalMessages: (change: (messages: MailMessage[]) => MailMessage[]) => Promise<void>;
  onSendingChange: (phase: SendPhase) => void;
}

export type ComposerSlot = ComponentType<ComposerSlotProps>;

/** The notice of a sent record: its delivery warning when it has one. */
export function sentNotice(record: MailMessage, connected: boolean): string {
  if (record['deliveryWarningCode'] === 'smtp_copy_failed') {
    return t(
      'SMTP przyjął wiadomość. Nie udało się zapisać kopii w folderze Wysłane na serwerze; lokalna kopia jest zachowana.',
      'SMTP accepted the message. A copy could not be saved in the server’s Sent folder; the local copy has been kept.',
    );
  }
  if (typeof record['deliveryWarning'] === 'string' && record['deliveryWarning'] !== '')
    return record['deliveryWarning'];
  return connected
    ? t('Wiadomość wysłana', 'Message sent')
    : t('Wiadomość zapisana w Wysłanych', 'Message saved to Sent');
}

/**
 * The main window's composer: a dialog over the mailbox or, for a reply,
 * inline under the message. Drafts and sent records go into the engine's list
 * for connected accounts and into the view state's local messages otherwise.
 */
export function ComposerHost({
  notify,
  playSent,
  localMessages,
  updateLocalMessages,
  onSendingChange,
}: ComposerSlotProps) {
  const controller = useComposer();
  const active = useActiveCompose(controller);
  const engine = useMailEngine();
  const { accounts } = useMailEngineState();
  const [phase, setPhase] = useState<SendPhase>(null);
  const [expanded, setExpanded] = useState<number | null>(null);

  if (!controller || !active) return null;
  const sequence = active.sequence;
  const close = (): void => {
    setPhase(null);
    onSendingChange(null);
    setExpanded(null);
    controller.close(sequence);
  };

  const onDraft = async (record: OutgoingMail): Promise<void> => {
    if (isConnectedSender(record.account, engine.getState().accounts)) await engine.saveDraft(record);
    else await updateLocalMessages((messages) => putMessageFirst(messages, record));
    notify(() => t('Wersja robocza zapisana', 'Draft saved'));
  };

  const onSend = async (record: MailMessage): Promise<void> => {
    const connected = isConnectedSender(record.account, engine.getState().accounts);
    if (connected) void engine.updateMessages((messages) => putMessageFirst(messages, record));
    else await updateLocalMessages((messages) => putMessageFirst(messages, record));
    close();
    playSent();
    notify(() => sentNotice(record, connected));
  };

  const onDiscard = async (id: string): Promise<void> => {
    await updateLocalMessages((messages) => messages.filter((message) => message.id !== id));
    await engine.updateMessages((messages) => messages.filter((message) => message.id !== id));
  };

  const isExpanded = expanded === sequence;
  return (
    <>
      <RecoveryGate key={sequence} request={active} onCancel={close}>
        {(gate) => (
          <Composer
            {...gate}
            draft={gate.draft ?? null}
            localMessages={localMessages}
            {...(active.inlineHost ? { inlineHost: active.inlineHost } : {})}
            expanded={isExpanded}
            onToggleExpanded={() => setExpanded(isExpanded ? null : sequence)}
            {...(active.editorRef ? { editorRef: active.editorRef } : {})}
            minimized={phase !== null}
            onClose={close}
            onDraft={onDraft}
            onSend={onSend}
            onDiscard={onDiscard}
            onSendingChange={(next) => {
              setPhase(next);
              onSendingChange(next);
            }}
          />
        )}
      </RecoveryGate>
      {phase !== null ? (
        <div class="mail-activity" role="status" aria-live="polite">
          <p class="mail-activity-title">
            {phase === 'saving'
              ? t('Zapisywanie szkicu przed wysłaniem…', 'Saving draft before sending…')
              : t('Wysyłanie wiadomości…', 'Sending message…')}
          </p>
          <p class="mail-activity-text">
            {phase === 'sending'
              ? t(
                  'Możesz czytać pocztę. Treść i załączniki są zapisane.',
                  'You can keep reading mail. The message and attachments have been saved.',
                )
              : t('Zabezpieczam treść i załączniki.', 'Saving the message and attachments.')}
          </p>
        </div>
      ) : null}
    </>
  );
}
