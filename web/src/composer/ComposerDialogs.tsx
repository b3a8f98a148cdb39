import type { Recipient } from '../contacts/contactModel';
import { ContactsPanel } from '../contacts/ContactsPanel';
import { t } from '../foundation/language';
import type { MailAttachment } from '../models/types';
import { AttachmentPreview } from '../reader/Attachments';
import type { ComposeFields } from './composeRules';
import type { ComposerState } from './composerState';
import { DialogFrame } from './DialogFrame';
import type { ComposerPatch } from './useComposerCore';

export interface ComposerDialogsProps {
  state: ComposerState;
  fields: ComposeFields;
  isProtected: boolean;
  /** Recipients that are not contacts yet. */
  unsaved: Recipient[];
  /** The contacts panels need the contacts store; without it they stay closed. */
  hasContacts: boolean;
  patch: ComposerPatch;
  onDiscard: () => void;
  onCloseWithoutSaving: () => void;
  onClosePreview: () => void;
  /** A contact chosen in the picker for the field it was opened from. */
  onPick: (recipient: Recipient) => void;
}

interface ConfirmDialogProps {
  title: string;
  text: string;
  /** The button that leaves the message; a protected message offers only the way back. */
  action: string;
  isProtected: boolean;
  onReturn: () => void;
  onAction: () => void;
}

/** A confirmation over the composer: back to the message, or the action that leaves it. */
function ConfirmDialog({ title, text, action, isProtected, onReturn, onAction }: ConfirmDialogProps) {
  return (
    <DialogFrame mode="modal" alert title={title} onEscape={onReturn} onClose={onReturn}>
      <p>{text}</p>
      <div class="sp-dialog-buttons">
        <button type="button" class="sp-button is-quiet" data-autofocus onClick={onReturn}>
          {t('Wróć do wiadomości', 'Return to message')}
        </button>
        {!isProtected ? (
          <button type="button" class="sp-button is-danger" onClick={onAction}>
            {action}
          </button>
        ) : null}
      </div>
    </DialogFrame>
  );
}

/** What opens over the composer: the confirmations, an attachment's preview and the contacts panels. */
export function ComposerDialogs({
  state,
  fields,
  isProtected,
  unsaved,
  hasContacts,
  patch,
  onDiscard,
  onCloseWithoutSaving,
  onClosePreview,
  onPick,
}: ComposerDialogsProps) {
  return (
    <>
      {state.confirm === 'discard' ? (
        <ConfirmDialog
          title={t('Odrzucić wiadomość?', 'Discard message?')}
          text={t(
            'Treść i dołączone pliki zostaną usunięte z tego szkicu.',
            'The content and attached files will be removed from this draft.',
          )}
          action={t('Odrzuć szkic', 'Discard draft')}
          isProtected={isProtected}
          onReturn={() => patch({ confirm: null })}
          onAction={onDiscard}
        />
      ) : null}
      {state.confirm === 'saveFailed' ? (
        <ConfirmDialog
          title={t('Nie udało się zapisać szkicu', 'The draft could not be saved')}
          text={t(
            'Zapis się nie powiódł. Możesz wrócić do treści albo zamknąć bez zapisywania ostatnich zmian.',
            'Saving failed. Return to the editor or close without saving the latest changes.',
          )}
          action={t('Zamknij bez zapisywania', 'Close without saving')}
          isProtected={isProtected}
          onReturn={() => patch({ confirm: null })}
          onAction={onCloseWithoutSaving}
        />
      ) : null}
      {state.confirm === 'chooseContact' ? (
        <DialogFrame
          mode="modal"
          title={t('Zapisz kontakt', 'Save contact')}
          onEscape={() => patch({ confirm: null })}
          onClose={() => patch({ confirm: null })}
        >
          <p>{t('Który adres chcesz zapisać?', 'Which address would you like to save?')}</p>
          <ul class="sp-compose-address-choice">
            {unsaved.map((recipient, index) => (
              <li key={recipient.email}>
                <button
                  type="button"
                  class="sp-button is-quiet"
                  data-autofocus={index === 0 ? true : undefined}
                  onClick={() => patch({ confirm: null, savingContact: recipient })}
                >
                  {recipient.name && recipient.name !== recipient.email
                    ? `${recipient.name} <${recipient.email}>`
                    : recipient.email}
                </button>
              </li>
            ))}
          </ul>
        </DialogFrame>
      ) : null}
      {state.preview ? (
        <AttachmentPreview attachment={state.preview as unknown as MailAttachment} onClose={onClosePreview} />
      ) : null}
      {state.picker && hasContacts ? (
        <ContactsPanel
          picking
          selected={state.picker === 'to' ? fields.to : fields.cc}
          onClose={() => patch({ picker: null })}
          onChoose={onPick}
        />
      ) : null}
      {state.savingContact && hasContacts ? (
        <ContactsPanel
          saveOnly
          initialRecipient={state.savingContact}
          onBusy={(busy) => patch({ contactBusy: busy })}
          onClose={() => patch({ savingContact: null, contactBusy: false })}
        />
      ) : null}
    </>
  );
}
