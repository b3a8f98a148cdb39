import { useEffect, useState } from 'preact/hooks';
import { shown, t, type UiText } from '../foundation/language';
import { CircleAlert, CircleCheck, LoaderCircle, X } from './icons';
import { NOTICE_BUSY_DELAY_MS, NOTICE_MS } from './frameRules';

export interface Notice {
  id: number;
  /** Worded when drawn, so a notice on screen follows a language switch. */
  text: UiText;
  kind: 'info' | 'error' | 'pending';
  undo?: () => void;
}

/**
 * The notice ("toast"): closes by itself after 6 seconds unless it waits for
 * something. Ctrl+Z runs its undo through the mailbox's keyboard, which knows
 * when keys must wait.
 */
export function NoticeView({ notice, onClose }: { notice: Notice; onClose: () => void }) {
  const [busyShown, setBusyShown] = useState(false);

  useEffect(() => {
    setBusyShown(false);
    if (notice.kind === 'pending') {
      const timer = setTimeout(() => setBusyShown(true), NOTICE_BUSY_DELAY_MS);
      return () => clearTimeout(timer);
    }
    const timer = setTimeout(onClose, NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice, onClose]);

  return (
    <div class={`toast is-${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
      <span class="toast-icon" aria-hidden="true">
        {notice.kind === 'pending' ? (
          busyShown ? (
            <LoaderCircle size={16} class="is-spinning" />
          ) : null
        ) : notice.kind === 'error' ? (
          <CircleAlert size={16} />
        ) : (
          <CircleCheck size={16} />
        )}
      </span>
      <span class="toast-text">{shown(notice.text)}</span>
      {notice.undo ? (
        <button
          type="button"
          class="toast-undo"
          onClick={() => {
            notice.undo?.();
            onClose();
          }}
        >
          {t('Cofnij', 'Undo')}
        </button>
      ) : null}
      <button
        type="button"
        class="toast-close"
        aria-label={t('Zamknij powiadomienie', 'Close notification')}
        title={t('Zamknij powiadomienie', 'Close notification')}
        onClick={onClose}
      >
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
