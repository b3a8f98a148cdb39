import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { shortcutList } from '../actions/shortcuts';
import { cycleFocus } from '../components/focusCycle';
import { t } from '../foundation/language';
import { isPhone } from '../foundation/runMode';
import { CloseButton } from '../components/CloseButton';
import { Bell, Keyboard } from './icons';
import './help.css';

let nextTitle = 1;

/** A modal section over a backdrop; a press on the backdrop itself closes it. */
function HelpFrame({
  kind,
  title,
  icon,
  onClose,
  children,
}: {
  kind: string;
  title: string;
  icon: ComponentChildren;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const titleId = useRef(`sp-help-title-${nextTitle++}`);
  const section = useRef<HTMLElement>(null);
  const latest = useRef(onClose);
  latest.current = onClose;
  useEffect(() => {
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    section.current?.querySelector<HTMLElement>('.sp-help-close')?.focus();
    return () => {
      if (returnTo?.isConnected) returnTo.focus();
    };
  }, []);
  return (
    <div
      class="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <section
        ref={section}
        class={`dialog sp-dialog sp-help-dialog sp-help-${kind}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId.current}
        onKeyDown={(event) => {
          // The mailbox's shortcuts stay quiet while the dialog is open.
          event.stopPropagation();
          if (event.key === 'Escape') {
            event.preventDefault();
            latest.current();
          } else if (section.current) cycleFocus(event, section.current);
        }}
      >
        <header class="sp-help-heading">
          <span class="sp-help-icon" aria-hidden="true">
            {icon}
          </span>
          <h2 id={titleId.current}>{title}</h2>
          <CloseButton class="sp-icon-button sp-help-close" label={t('Zamknij', 'Close')} onClick={onClose} />
        </header>
        {children}
      </section>
    </div>
  );
}

/** The keyboard shortcuts, listed from the table the mailbox's keys come from. */
export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  return (
    <HelpFrame
      kind="shortcuts"
      title={t('Skróty i gesty', 'Shortcuts and gestures')}
      icon={<Keyboard size={18} />}
      onClose={onClose}
    >
      <dl class="sp-shortcuts">
        {shortcutList(isPhone).map((row) => (
          <div class="sp-shortcut" key={row.label}>
            <dt>{row.label}</dt>
            <dd>
              <kbd>{row.keys}</kbd>
            </dd>
          </div>
        ))}
      </dl>
      <p class="sp-help-note">
        {t(
          'Wskazówka: przeciągnij krawędzie kolumn, aby dopasować układ.',
          'Tip: drag the column edges to adjust your layout.',
        )}
      </p>
    </HelpFrame>
  );
}

/** Explains the background mail check and points to the shortcuts. */
export function NotificationsDialog({
  error,
  hasAccounts,
  onClose,
  onShowShortcuts,
}: {
  error: string;
  hasAccounts: boolean;
  onClose: () => void;
  onShowShortcuts: () => void;
}) {
  return (
    <HelpFrame
      kind="notifications"
      title={t('Powiadomienia', 'Notifications')}
      icon={<Bell size={18} />}
      onClose={onClose}
    >
      <ul class="sp-help-items">
        <li class={`sp-help-item${error ? ' is-error' : ''}`}>
          <h3>
            {error
              ? t('Sprawdź połączenie ze skrzynką', 'Check your mailbox connection')
              : t('Poczta pod kontrolą', 'Your mail, organised')}
          </h3>
          <p>
            {error ||
              (hasAccounts
                ? t(
                    'Velmora sprawdza pocztę co 2 minuty, także gdy okno jest schowane obok zegara.',
                    'Velmora checks mail every 2 minutes, including while minimised to the system tray.',
                  )
                : t(
                    'Dodaj konto pocztowe, aby odbierać wiadomości w Velmorze.',
                    'Add a mail account to receive messages in Velmora.',
                  ))}
          </p>
          <small>
            {t('Powiadomienia dotyczą nowych wiadomości w Odebranych.', 'Notifications are for new messages in Inbox.')}
          </small>
        </li>
        <li class="sp-help-item">
          <h3>{t('Skróty klawiaturowe', 'Keyboard shortcuts')}</h3>
          <p>
            {t(
              'Naciśnij C, aby napisać wiadomość, lub Ctrl K, aby wyszukać.',
              'Press C to compose a message, or Ctrl K to search.',
            )}
          </p>
          <button type="button" class="sp-button" onClick={onShowShortcuts}>
            {t('Pokaż wszystkie skróty', 'View all shortcuts')}
          </button>
        </li>
      </ul>
    </HelpFrame>
  );
}
