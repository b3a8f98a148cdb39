import type { SubmissionState } from '../engine/records';
import { t } from '../foundation/language';
import { ShieldAlert } from './icons';

function protectedText(submission: SubmissionState): string {
  if (submission.state === 'accepted') {
    return t(
      'Wcześniejsza wersja tej wiadomości została wysłana. Bieżąca treść nie jest potwierdzona jako wysłana.',
      'An earlier version of this message was sent. The current content is not confirmed as sent.',
    );
  }
  if (submission.active)
    return t(
      'Wysyłka nadal trwa. Nie wysyłamy tej wiadomości ponownie.',
      'Sending is still in progress. This message will not be sent again.',
    );
  return t(
    'Nie można potwierdzić wyniku wysyłki. Sprawdź Wysłane u dostawcy przed ponownym wysłaniem.',
    'The sending result is uncertain. Check Sent with your provider before sending again.',
  );
}

export interface ProtectedNoticeProps {
  submission: SubmissionState;
  persisting: boolean;
  onSeparateDraft: () => void;
}

/** Why a message whose earlier sending result is open cannot be sent again, and the way to a separate draft. */
export function ProtectedNotice({ submission, persisting, onSeparateDraft }: ProtectedNoticeProps) {
  return (
    <div class="sp-compose-protected" role="status">
      <ShieldAlert size={16} aria-hidden="true" />
      <div>
        <p class="sp-compose-protected-title">{t('Sprawdź wynik wysyłki', 'Check the sending result')}</p>
        <p>{protectedText(submission)}</p>
        {submission.state === 'accepted' && !submission.active ? (
          <button type="button" class="sp-button is-quiet" disabled={persisting} onClick={onSeparateDraft}>
            {t('Utwórz osobny szkic z tej treści', 'Create a separate draft from this content')}
          </button>
        ) : null}
      </div>
    </div>
  );
}
