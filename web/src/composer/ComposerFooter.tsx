import { t } from '../foundation/language';
import { attachmentTexts } from './attachments';
import { hasContent } from './composeRules';
import type { ComposerState } from './composerState';
import { Image, Paperclip, Send, Trash2 } from './icons';

function statusLine(state: ComposerState, inDrafts: boolean): string {
  if (state.status === 'protected') {
    if (state.submission?.active) return t('Oczekiwanie na wynik wysyłki', 'Waiting for the sending result');
    return state.recoverySaved
      ? t('Kopia do odzyskania zapisana na urządzeniu', 'Recovery copy saved on this device')
      : t('Zachowywanie kopii do odzyskania…', 'Saving a recovery copy…');
  }
  if (state.sent || state.status === 'sent') return t('Wiadomość wysłana', 'Message sent');
  if (state.savesInFlight > 0) return t('Zapisywanie…', 'Saving…');
  if (state.status === 'error') return t('Treść zachowana w edytorze', 'Content retained in the editor');
  if (state.status === 'saved') return t('Wersja robocza zapisana', 'Draft saved');
  if (state.status === 'saving') return t('Niezapisane zmiany', 'Unsaved changes');
  if (inDrafts) return t('Lokalny szkic zapisany', 'Local draft saved');
  if (hasContent(state.fields)) return t('Niezapisane zmiany', 'Unsaved changes');
  return t('Nowy szkic', 'New draft');
}

export interface ComposerFooterProps {
  state: ComposerState;
  /** This message is listed among the drafts (a local draft when no account sends it). */
  inDrafts: boolean;
  locked: boolean;
  isConnected: boolean;
  isProtected: boolean;
  fileInput: { current: HTMLInputElement | null };
  photoInput: { current: HTMLInputElement | null };
  onFilesChosen: (event: Event) => void;
  onOpenPicker: (input: HTMLInputElement | null) => void;
  onDiscard: () => void;
  onSend: () => void;
}

/** The file pickers, the save state and the discard and send buttons. */
export function ComposerFooter({
  state,
  inDrafts,
  locked,
  isConnected,
  isProtected,
  fileInput,
  photoInput,
  onFilesChosen,
  onOpenPicker,
  onDiscard,
  onSend,
}: ComposerFooterProps) {
  const sendLabel =
    state.phase === 'saving'
      ? t('Zapisywanie szkicu…', 'Saving draft…')
      : state.phase === 'sending' || state.sending
        ? t('Wysyłanie…', 'Sending…')
        : state.sent
          ? t('Wysłano', 'Sent')
          : t('Wyślij', 'Send');

  return (
    <footer class="sp-compose-footer">
      <input ref={fileInput} type="file" multiple hidden onChange={onFilesChosen} />
      <input ref={photoInput} type="file" accept="image/*" multiple hidden onChange={onFilesChosen} />
      <button
        type="button"
        class="sp-button is-quiet"
        title={attachmentTexts.limitsHint()}
        disabled={locked}
        onClick={() => onOpenPicker(fileInput.current)}
      >
        <Paperclip size={14} aria-hidden="true" />
        {t('Dodaj pliki', 'Add files')}
      </button>
      <button
        type="button"
        class="sp-button is-quiet"
        disabled={locked}
        onClick={() => onOpenPicker(photoInput.current)}
      >
        <Image size={14} aria-hidden="true" />
        {t('Dodaj zdjęcia', 'Add photos')}
      </button>
      <span class="sp-compose-status" role="status">
        {statusLine(state, inDrafts)}
      </span>
      <button
        type="button"
        class="sp-button is-quiet sp-compose-discard"
        disabled={state.sending || state.sent || state.persisting}
        onClick={onDiscard}
      >
        <Trash2 size={14} aria-hidden="true" />
        {t('Odrzuć wiadomość', 'Discard message')}
      </button>
      <button
        type="button"
        class="sp-button is-primary sp-compose-send"
        disabled={!isConnected || state.sending || state.sent || isProtected || state.checking || state.persisting}
        onClick={onSend}
      >
        <Send size={14} aria-hidden="true" />
        {sendLabel}
        <kbd class="sp-hint">Ctrl ↵</kbd>
      </button>
    </footer>
  );
}
