import { HeaderClock } from '../clock/HeaderClock';
import { ContactsToggle } from '../contacts/MailboxContacts';
import { t } from '../foundation/language';
import { isDesktopApp, isPhone } from '../foundation/runMode';
import { WindowControls } from '../components/WindowControls';
import { APP_VERSION } from '../foundation/appInfo';
import { Bell, Moon, Search, Sun, X } from './icons';
import type { MailboxModel } from './mailboxModel';

export interface TopBarProps {
  m: MailboxModel;
  /** The scope's name, for the search field's label. */
  name: string;
  dark: boolean;
  onSearchInput: (value: string) => void;
}

/** The window's header: the search, the contacts toggle, the theme group and the window controls. */
export function TopBar({ m, name, dark, onSearchInput }: TopBarProps) {
  const { search, scope, searchField, contactsOpen, setContactsOpen, setContactPerson, dialogs } = m;
  return (
    <header class="sp-topbar" data-drag-region>
      <div class="sp-search">
        <Search size={15} aria-hidden="true" />
        <input
          ref={searchField}
          type="search"
          value={search}
          placeholder={t('Szukaj w poczcie…', 'Search mail…')}
          aria-label={
            scope === 'all'
              ? t('Szukaj we wszystkich wiadomościach', 'Search all messages')
              : t(`Szukaj wiadomości w ${name}`, `Search messages in ${name}`)
          }
          onInput={(event) => onSearchInput((event.currentTarget as HTMLInputElement).value)}
        />
        {search !== '' ? (
          <button
            type="button"
            class="sp-search-clear"
            aria-label={t('Wyczyść wyszukiwanie', 'Clear search')}
            title={t('Wyczyść wyszukiwanie', 'Clear search')}
            onClick={() => onSearchInput('')}
          >
            <X size={14} aria-hidden="true" />
          </button>
        ) : (
          <kbd class="sp-hint">Ctrl K</kbd>
        )}
      </div>
      {isPhone ? null : <HeaderClock />}
      <div class="sp-topbar-actions">
        <ContactsToggle
          open={contactsOpen}
          onToggle={() => {
            setContactPerson(null);
            setContactsOpen((value) => !value);
          }}
        />
        {/* Keys pressed on the theme buttons stay with them: Space or Enter there must not also
            act as a mailbox shortcut. */}
        <div
          class="sp-theme-switch"
          role="group"
          aria-label={t('Motyw', 'Theme')}
          onKeyDown={(event) => event.stopPropagation()}
        >
          {(
            [
              ['light', t('Jasny motyw', 'Light theme'), Sun],
              ['dark', t('Ciemny motyw', 'Dark theme'), Moon],
            ] as const
          ).map(([theme, label, Icon]) => {
            const current = dark === (theme === 'dark');
            return (
              <button
                key={theme}
                type="button"
                class={`sp-icon-button sp-theme-option${current ? ' is-active' : ''}`}
                data-theme-option={theme}
                aria-pressed={current}
                aria-label={label}
                title={label}
                onClick={() => dialogs.requestTheme(theme)}
              >
                <Icon size={15} aria-hidden="true" />
              </button>
            );
          })}
        </div>
        <button
          type="button"
          class="sp-icon-button sp-notifications-button"
          aria-label={t('Powiadomienia', 'Notifications')}
          title={`${t('Powiadomienia', 'Notifications')} · Velmora ${APP_VERSION}`}
          onClick={() => dialogs.open('notifications')}
        >
          <Bell size={16} aria-hidden="true" />
          <span class="sp-version-mark">v{APP_VERSION}</span>
        </button>
      </div>
      {isDesktopApp ? <WindowControls /> : null}
    </header>
  );
}
