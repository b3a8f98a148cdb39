import { shown, t, type UiText } from '../foundation/language';
import { CircleAlert } from './icons';

export interface ComposerNoticesProps {
  isConnected: boolean;
  hasAccounts: boolean;
  error: UiText;
  retrySave: boolean;
  persisting: boolean;
  onRetrySave: () => void;
}

/** Why the message stays a local draft, and the last error with its retry. */
export function ComposerNotices({
  isConnected,
  hasAccounts,
  error,
  retrySave,
  persisting,
  onRetrySave,
}: ComposerNoticesProps) {
  return (
    <>
      {!isConnected ? (
        <p class="sp-compose-notice" role="note">
          {hasAccounts
            ? t(
                'Wybierz połączone konto nadawcy. Wiadomość zostanie zachowana w lokalnym szkicu.',
                'Select a connected sender account. Your message will be kept in a local draft.',
              )
            : t(
                'Najpierw dodaj konto pocztowe. Wiadomość zostanie zachowana w lokalnym szkicu.',
                'Add a mail account first. Your message will be kept in a local draft.',
              )}
        </p>
      ) : null}
      {error ? (
        <p class="sp-compose-error" role="alert">
          <CircleAlert size={14} aria-hidden="true" />
          <span>{shown(error)}</span>
          {retrySave ? (
            <button type="button" class="sp-link-button" disabled={persisting} onClick={onRetrySave}>
              {t('Ponów zapis', 'Retry save')}
            </button>
          ) : null}
        </p>
      ) : null}
    </>
  );
}
