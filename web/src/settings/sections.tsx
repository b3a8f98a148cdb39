import { useEffect, useRef, useState } from 'preact/hooks';
import type { Theme } from '../foundation/appearance';
import { isLanguagePreference, setUiLanguagePreference, t, useUiLanguage } from '../foundation/language';
import type { ActivityRegistry } from '../components/settingsActivity';
import { SYSTEM_NAME } from './categories';
import { ArrowLeft, Plus, Sparkles } from './icons';
import { UpdatesGroup } from './UpdatesGroup';

export interface SettingsAccount {
  id: string;
  name: string;
  email: string;
}

export interface SettingsLabel {
  id: string;
  name: string;
}

/** The first letters of the first two words of the name (or of the address), upper case. */
export function accountInitials(account: SettingsAccount): string {
  const words = (account.name || account.email).trim().split(/\s+/).filter(Boolean);
  return words
    .slice(0, 2)
    .map((word) => [...word][0] ?? '')
    .join('')
    .toLocaleUpperCase();
}

export function Group({
  title,
  side,
  children,
}: {
  title: string;
  side?: preact.ComponentChildren;
  children: preact.ComponentChildren;
}) {
  return (
    <section class="sp-settings-group">
      <div class="sp-settings-group-heading">
        <h3 class="sp-settings-group-title">{title}</h3>
        {side}
      </div>
      {children}
    </section>
  );
}

export function Switch({
  label,
  checked,
  disabled,
  onToggle,
}: {
  label: string;
  checked: boolean;
  disabled: boolean;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      class="sp-switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={onToggle}
    >
      <span class="sp-switch-thumb" aria-hidden="true" />
    </button>
  );
}

/** One setting: its label and note on the left, its control on the right. */
export function SettingRow({
  label,
  note,
  children,
}: {
  label: string;
  note?: string | undefined;
  children: preact.ComponentChildren;
}) {
  return (
    <div class="sp-settings-row">
      <div class="sp-settings-info-text">
        <p class="sp-settings-row-label">{label}</p>
        {note ? <p class="sp-settings-note">{note}</p> : null}
      </div>
      {children}
    </div>
  );
}

export interface GeneralProps {
  registry: ActivityRegistry;
  blocking: boolean;
  accounts: SettingsAccount[];
  detail: string | null;
  onDetail: (id: string | null) => void;
  go: (action: () => void) => void;
  onAddAccount: () => void;
  onManageAccounts: () => void;
  onPreviewLogo: () => void;
}

export function GeneralSection(props: GeneralProps) {
  const { accounts, detail, onDetail, go } = props;
  if (detail !== null) {
    const account = accounts.find((item) => item.id === detail);
    return (
      <div class="sp-settings-detail">
        <button type="button" class="sp-settings-back" onClick={() => onDetail(null)}>
          <ArrowLeft size={16} aria-hidden="true" />
          {t('Wstecz', 'Back')}
        </button>
        <h3 class="sp-settings-group-title">{t('Konto pocztowe', 'Email account')}</h3>
        {account ? (
          <>
            <p class="sp-settings-account-name">{account.name || account.email}</p>
            <p class="sp-settings-account-email">{account.email}</p>
            <button
              type="button"
              class="sp-button"
              data-settings-action="manage-accounts"
              onClick={() => go(props.onManageAccounts)}
            >
              {t('Zarządzaj kontami', 'Manage accounts')}
            </button>
          </>
        ) : (
          <p class="sp-settings-note">{t('To konto nie jest już dostępne.', 'This account is no longer available.')}</p>
        )}
      </div>
    );
  }
  return (
    <>
      <Group
        title={t('Konta e-mail', 'Email accounts')}
        side={
          <button
            type="button"
            class="sp-button is-small"
            data-settings-action="add-account"
            onClick={() => go(props.onAddAccount)}
          >
            <Plus size={14} aria-hidden="true" />
            {t('Dodaj konto', 'Add account')}
          </button>
        }
      >
        {accounts.length === 0 ? (
          <p class="sp-settings-note">{t('Nie dodano jeszcze żadnego konta.', 'No accounts have been added yet.')}</p>
        ) : (
          <ul class="sp-settings-accounts">
            {accounts.map((account, index) => (
              <li key={account.id}>
                <button
                  type="button"
                  class="sp-settings-account"
                  data-account-id={account.id}
                  onClick={() => go(() => onDetail(account.id))}
                >
                  <span class={`sp-settings-avatar tone-${index % 3}`} aria-hidden="true">
                    {accountInitials(account)}
                  </span>
                  <span class="sp-settings-account-text">
                    <span class="sp-settings-account-name">{account.name || account.email}</span>
                    <span class="sp-settings-account-email">{account.email}</span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </Group>
      <LanguageGroup registry={props.registry} blocking={props.blocking} />
      <UpdatesGroup registry={props.registry} blocking={props.blocking} />
      <Group title={t('Animacja logo', 'Logo animation')}>
        <button
          type="button"
          class="sp-button"
          data-settings-action="preview-logo"
          onClick={() => go(props.onPreviewLogo)}
        >
          <Sparkles size={16} aria-hidden="true" />
          {t('Podgląd animacji logo', 'Preview logo animation')}
        </button>
      </Group>
    </>
  );
}

function LanguageGroup({ registry, blocking }: { registry: ActivityRegistry; blocking: boolean }) {
  const language = useUiLanguage();
  const [saving, setSaving] = useState(false);
  const select = useRef<HTMLSelectElement>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const choose = (value: string): void => {
    if (!isLanguagePreference(value)) return;
    const hadFocus = document.activeElement === select.current;
    const finish = registry.begin(t('Zapisywanie języka…', 'Saving language…'));
    setSaving(true);
    setUiLanguagePreference(value)
      .then(
        () => finish({ message: t('Język zapisany.', 'Language saved.') }),
        () =>
          finish({
            error: true,
            message: t(
              'Nie udało się zapisać języka. Poprzedni wybór pozostaje aktywny.',
              'Could not save the language. Your previous choice is still active.',
            ),
            retry: () => choose(value),
          }),
      )
      .finally(() => {
        if (!live.current) return;
        setSaving(false);
        // The select was disabled while saving and lost the focus; it gets it back.
        if (hadFocus && document.activeElement !== select.current) {
          requestAnimationFrame(() => select.current?.focus());
        }
      });
  };

  return (
    <Group title={t('Język', 'Language')}>
      <label class="sp-settings-row">
        <span class="sp-settings-row-label">{t('Język interfejsu', 'Interface language')}</span>
        <select
          ref={select}
          class="sp-settings-select"
          value={language.preference}
          disabled={saving || blocking}
          onChange={(event) => {
            const target = event.currentTarget;
            const value = target.value;
            target.value = language.preference;
            choose(value);
          }}
        >
          <option value="system">{t('Domyślny systemu', 'System default')}</option>
          <option value="pl">Polski</option>
          <option value="en">English</option>
        </select>
      </label>
    </Group>
  );
}

export function AppearanceSection({
  theme,
  blocking,
  onTheme,
}: {
  theme: Theme;
  blocking: boolean;
  onTheme: (theme: Theme) => void;
}) {
  const options: Array<{ id: Theme; name: string }> = [
    { id: 'light', name: t('Jasny', 'Light') },
    { id: 'dark', name: t('Ciemny', 'Dark') },
  ];
  return (
    <Group title={t('Motyw aplikacji', 'App theme')}>
      <div class="sp-theme-options">
        {options.map((option) => (
          <button
            key={option.id}
            type="button"
            class={`sp-theme-option${theme === option.id ? ' is-current' : ''}`}
            aria-pressed={theme === option.id}
            disabled={blocking}
            onClick={() => onTheme(option.id)}
          >
            <span class={`sp-theme-miniature is-${option.id}`} aria-hidden="true">
              <span class="mini-sidebar" />
              <span class="mini-list" />
              <span class="mini-reader" />
            </span>
            <span class="sp-theme-name">{option.name}</span>
          </button>
        ))}
      </div>
      <p class="sp-settings-note">
        {t(
          'Motyw obowiązuje w całym obszarze roboczym, oknach wiadomości i panelach.',
          'The theme applies across the workspace, message windows and panels.',
        )}
      </p>
    </Group>
  );
}

export function SecuritySection() {
  return (
    <>
      <Group title={t('Ochrona dostępu', 'Access protection')}>
        <div class="sp-settings-info">
          <div class="sp-settings-info-text">
            <p class="sp-settings-row-label">{t('Biometria i blokada aplikacji', 'Biometrics and app lock')}</p>
            <p class="sp-settings-note">
              {t(
                'Odblokowanie aplikacji i potwierdzanie wysyłki odciskiem palca lub blokadą ekranu urządzenia są dostępne w Velmorze na Androida.',
                'Unlocking the app and confirming sending with a fingerprint or device screen lock are available in Velmora for Android.',
              )}
            </p>
          </div>
          <span class="sp-chip">Android</span>
        </div>
      </Group>
      <Group title={t('Treść wiadomości', 'Message content')}>
        <div class="sp-settings-info">
          <div class="sp-settings-info-text">
            <p class="sp-settings-row-label">{t('Izolowany podgląd HTML', 'Isolated HTML preview')}</p>
            <p class="sp-settings-note">
              {t(
                'Treść nadawcy jest oddzielona od interfejsu Velmory. Zewnętrznymi obrazami sterujesz w otwartej wiadomości.',
                'The sender’s content is separated from the Velmora interface. Control external images in the open message.',
              )}
            </p>
          </div>
        </div>
      </Group>
    </>
  );
}

/** The security section's heading names the system the program runs on. */
export function securityTitle(): string {
  return t(`Prywatność i bezpieczeństwo (${SYSTEM_NAME})`, `Privacy and security (${SYSTEM_NAME})`);
}

export function LayoutSection({
  collapsed,
  blocking,
  labels,
  go,
  onToggleCollapsed,
  onResetLayout,
  onChooseLabel,
}: {
  collapsed: boolean;
  blocking: boolean;
  labels: SettingsLabel[];
  go: (action: () => void) => void;
  onToggleCollapsed: () => void;
  onResetLayout: () => void;
  onChooseLabel: (id: string) => void;
}) {
  return (
    <>
      <Group title={t('Obszar roboczy', 'Workspace')}>
        <SettingRow
          label={t('Zwiń panel boczny', 'Collapse sidebar')}
          note={t(
            'Zostaw więcej miejsca na wiadomości i ich treść.',
            'Leave more room for messages and their content.',
          )}
        >
          <Switch
            label={t('Zwiń panel boczny', 'Collapse sidebar')}
            checked={collapsed}
            disabled={blocking}
            onToggle={onToggleCollapsed}
          />
        </SettingRow>
        <SettingRow
          label={t('Szerokości kolumn', 'Column widths')}
          note={t('Przywróć początkowy układ.', 'Restore the initial layout.')}
        >
          <button type="button" class="sp-button" disabled={blocking} onClick={onResetLayout}>
            {t('Przywróć', 'Restore')}
          </button>
        </SettingRow>
      </Group>
      <Group title={t('Twoje etykiety', 'Your labels')}>
        {labels.length === 0 ? (
          <p class="sp-settings-note">{t('Nie ma jeszcze etykiet.', 'No labels yet.')}</p>
        ) : (
          <ul class="sp-settings-labels">
            {labels.map((label) => (
              <li key={label.id}>
                <button
                  type="button"
                  class={`sp-settings-label label-${label.id}`}
                  onClick={() => go(() => onChooseLabel(label.id))}
                >
                  <span class="sp-label-dot" aria-hidden="true" />
                  {label.name}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Group>
    </>
  );
}
