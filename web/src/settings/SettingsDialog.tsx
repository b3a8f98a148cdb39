import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Theme } from '../foundation/appearance';
import { t } from '../foundation/language';
import { CloseButton } from '../components/CloseButton';
import { cycleFocus } from '../components/focusCycle';
import { createActivityRegistry, SettingsActivityContext } from '../components/settingsActivity';
import { TileSpinner } from '../components/TileSpinner';
import { APP_VERSION } from '../foundation/appInfo';
import { settingsCategories, SYSTEM_NAME, type SettingsCategory } from './categories';
import { DesktopSettingsSection } from './DesktopSettingsSection';
import { Check, CircleAlert, Info } from './icons';
import { KivoConnections } from '../kivo/KivoConnections';
import {
  AppearanceSection,
  GeneralSection,
  LayoutSection,
  SecuritySection,
  securityTitle,
  type SettingsAccount,
  type SettingsLabel,
} from './sections';
import './settings.css';

export type { SettingsCategory } from './categories';
export type { SettingsAccount, SettingsLabel } from './sections';

/** What the main layout holds of the open dialog: leaving waits for blocking saves, and the exit flushes them. */
export interface SettingsNavigation {
  requestLeave(action: () => void): void;
  flush(): Promise<void>;
}

export const KIVO_PANEL_BACK = 'velmora:kivo-panel-back';

export interface SettingsDialogProps {
  category: SettingsCategory;
  onCategory: (category: SettingsCategory) => void;
  onClose: () => void;
  onAbout: () => void;
  onAddAccount: () => void;
  onManageAccounts: () => void;
  onPreviewLogo: () => void;
  accounts: SettingsAccount[];
  collapsed: boolean;
  onToggleCollapsed: () => void;
  onResetLayout: () => void;
  labels: SettingsLabel[];
  onChooseLabel: (id: string) => void;
  theme: Theme;
  onTheme: (theme: Theme) => void;
  navigation?: { current: SettingsNavigation | null };
}

/** Asks an open panel (the vault connections' detail) to step back; true when it did. */
function panelStepsBack(): boolean {
  return !window.dispatchEvent(new CustomEvent(KIVO_PANEL_BACK, { cancelable: true }));
}

/** The modal settings dialog of the main window with its six categories. */
export function SettingsDialog(props: SettingsDialogProps) {
  const { category, onCategory } = props;
  const [registry] = useState(() => createActivityRegistry());
  const [, setTick] = useState(0);
  const [detail, setDetail] = useState<string | null>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => registry.subscribe(() => setTick((count) => count + 1)), [registry]);

  useLayoutEffect(() => {
    const element = dialog.current;
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (element && !element.open) {
      if (typeof element.showModal === 'function') {
        try {
          element.showModal();
        } catch {
          element.setAttribute('open', '');
        }
      } else element.setAttribute('open', '');
    }
    closeButton.current?.focus();
    return () => {
      registry.close(t('Ustawienia zamknięto przed zakończeniem zapisu', 'Settings closed before save completed'));
      if (element?.open && typeof element.close === 'function') element.close();
      if (returnTo?.isConnected) returnTo.focus();
    };
  }, [registry]);

  useEffect(() => {
    if (!props.navigation) return undefined;
    const handle: SettingsNavigation = {
      requestLeave: (action) => registry.requestLeave(action),
      flush: () => registry.flush(),
    };
    props.navigation.current = handle;
    return () => {
      if (props.navigation?.current === handle) props.navigation.current = null;
    };
  }, [registry, props.navigation]);

  const go = (action: () => void): void => registry.requestLeave(action);
  const close = (): void => {
    if (panelStepsBack()) return;
    go(() => latest.current.onClose());
  };
  const leaveDetail = (): void => {
    const id = detail;
    setDetail(null);
    requestAnimationFrame(() =>
      dialog.current?.querySelector<HTMLElement>(`[data-account-id="${CSS.escape(id ?? '')}"]`)?.focus(),
    );
  };
  const onEscape = (): void => {
    if (panelStepsBack()) return;
    if (detail !== null) {
      leaveDetail();
      return;
    }
    go(() => latest.current.onClose());
  };
  const choose = (next: SettingsCategory): void =>
    go(() => {
      setDetail(null);
      onCategory(next);
      if (content.current) content.current.scrollTop = 0;
    });

  const { feedback, blocking } = registry;
  const categories = settingsCategories();
  const current = categories.find((item) => item.id === category) ?? categories[0];
  const CurrentIcon = current?.icon ?? Info;

  let body: preact.ComponentChildren = null;
  switch (category) {
    case 'appearance':
      body = <AppearanceSection theme={props.theme} blocking={blocking} onTheme={props.onTheme} />;
      break;
    case 'security':
      body = <SecuritySection />;
      break;
    case 'delivery':
      body = <DesktopSettingsSection registry={registry} blocking={blocking} />;
      break;
    case 'layout':
      body = (
        <LayoutSection
          collapsed={props.collapsed}
          blocking={blocking}
          labels={props.labels}
          go={go}
          onToggleCollapsed={props.onToggleCollapsed}
          onResetLayout={props.onResetLayout}
          onChooseLabel={props.onChooseLabel}
        />
      );
      break;
    case 'integrations':
      body = <KivoConnections />;
      break;
    default:
      body = (
        <GeneralSection
          registry={registry}
          blocking={blocking}
          accounts={props.accounts}
          detail={detail}
          onDetail={(id) => (id === null ? leaveDetail() : setDetail(id))}
          go={go}
          onAddAccount={props.onAddAccount}
          onManageAccounts={props.onManageAccounts}
          onPreviewLogo={props.onPreviewLogo}
        />
      );
  }

  return (
    <dialog
      ref={dialog}
      class="sp-dialog sp-e5-settings sp-windows-settings"
      aria-label={t('Ustawienia', 'Settings')}
      onCancel={(event) => {
        event.preventDefault();
        onEscape();
      }}
      onKeyDown={(event) => {
        // The mailbox's shortcuts stay quiet while the settings are open.
        event.stopPropagation();
        if (event.key === 'Escape') {
          event.preventDefault();
          onEscape();
          return;
        }
        if (dialog.current) cycleFocus(event, dialog.current);
      }}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <SettingsActivityContext.Provider value={{ registry, blocking }}>
        <div class="sp-settings-shell">
          <header class="sp-settings-header">
            <h2>{t('Ustawienia', 'Settings')}</h2>
            <span class="sp-chip">{SYSTEM_NAME}</span>
            <CloseButton
              buttonRef={closeButton}
              class="sp-icon-button sp-settings-close"
              label={t('Zamknij ustawienia', 'Close settings')}
              onClick={close}
            />
          </header>
          <div class="sp-settings-main">
            <nav class="sp-settings-sidebar" aria-label={t('Kategorie ustawień', 'Settings categories')}>
              <ul>
                {categories.map((item) => {
                  const Icon = item.icon;
                  return (
                    <li key={item.id}>
                      <button
                        type="button"
                        class={`sp-settings-category${item.id === category ? ' is-current' : ''}`}
                        aria-current={item.id === category ? 'page' : undefined}
                        onClick={() => choose(item.id)}
                      >
                        <Icon size={16} aria-hidden="true" />
                        {item.name}
                      </button>
                    </li>
                  );
                })}
              </ul>
              <div class="sp-settings-product">
                <p>
                  <strong>Velmora</strong> <span class="sp-settings-version">{APP_VERSION}</span>{' '}
                  <span class="sp-chip is-small">beta</span>
                </p>
                <button
                  type="button"
                  class="sp-settings-link"
                  data-settings-action="about"
                  onClick={() => go(() => latest.current.onAbout())}
                >
                  {t('O Velmorze', 'About Velmora')}
                </button>
              </div>
            </nav>
            <div class="sp-settings-content" ref={content}>
              <h2 class="sp-settings-title">
                <CurrentIcon size={18} aria-hidden="true" />
                {category === 'security' ? securityTitle() : current?.name}
              </h2>
              {body}
            </div>
          </div>
          <footer class="sp-settings-footer">
            {feedback.kind === 'error' ? (
              <p class="sp-settings-feedback is-error" role="alert">
                <CircleAlert size={16} aria-hidden="true" />
                {feedback.message}
                {feedback.retry ? (
                  <button type="button" class="sp-settings-link" onClick={feedback.retry}>
                    {t('Spróbuj ponownie', 'Try again')}
                  </button>
                ) : null}
              </p>
            ) : (
              <p class={`sp-settings-feedback is-${feedback.kind}`} role="status" aria-live="polite">
                {feedback.kind === 'busy' ? <TileSpinner busy size={16} /> : null}
                {feedback.kind === 'success' ? <Check size={16} aria-hidden="true" /> : null}
                {feedback.message}
              </p>
            )}
          </footer>
        </div>
      </SettingsActivityContext.Provider>
    </dialog>
  );
}
