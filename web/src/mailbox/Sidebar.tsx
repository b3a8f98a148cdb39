import type { ComponentChildren } from 'preact';
import { BrandMark } from '../brand/BrandMark';
import type { MarkActivity } from '../brand/velmora-micro';
import { t } from '../foundation/language';
import { folderLabels, type FolderKey } from '../models/mailbox';
import type { MailAccount } from '../models/types';
import { accountName, connectedCountText, scopedAccount, scopeName } from '../components/accountScope';
import { ChevronDown, CircleHelp, Info, Layers, Mail, PanelLeftClose, PanelLeftOpen, PenLine, Settings } from './icons';
import { formatCount, isOrganisationView, MAIL_FOLDER_ITEMS, type SidebarCounts } from '../components/listRules';
import { ViewIcon } from './viewIcons';

export interface StatusLine {
  text: string;
  pulsing: boolean;
}

export function Sidebar({
  view,
  counts,
  collapsed,
  accounts,
  scope,
  activity,
  theme,
  status,
  newMessageDisabled,
  onToggleCollapse,
  onNewMessage,
  onSwitchView,
  onOpenAccounts,
  onOpenViews,
  pinned,
  onOpenDialog,
  children,
}: {
  view: string;
  counts: SidebarCounts;
  collapsed: boolean;
  accounts: MailAccount[];
  scope: string;
  activity: MarkActivity;
  theme: 'light' | 'dark';
  status: StatusLine | null;
  newMessageDisabled: boolean;
  onToggleCollapse: () => void;
  onNewMessage: () => void;
  onSwitchView: (view: FolderKey) => void;
  onOpenAccounts: (opener: HTMLElement) => void;
  onOpenViews: (opener: HTMLElement) => void;
  /** The pinned items, above the status line. */
  pinned?: ComponentChildren;
  /** Opens the settings, the keyboard shortcuts or the about panel. */
  onOpenDialog?: (kind: 'settings' | 'help' | 'about') => void;
  /** The width handle, rendered at the sidebar's edge. */
  children?: ComponentChildren;
}) {
  const labels = folderLabels();
  const name = scopeName(accounts, scope);
  const scoped = scope !== 'all' ? scopedAccount(accounts, scope) : undefined;
  const switchName =
    accounts.length === 0
      ? t('Twoja poczta', 'Your mail')
      : scoped
        ? accountName(scoped)
        : t('Wszystkie konta', 'All accounts');
  const switchSmall =
    accounts.length === 0
      ? t('Dodaj pierwsze konto', 'Add your first account')
      : scoped
        ? scoped.email
        : connectedCountText(accounts.length);
  const markText = scoped ? accountName(scoped).slice(0, 2).toLocaleUpperCase('pl-PL') || 'V' : null;
  const organisation = isOrganisationView(view) ? (view as FolderKey) : null;

  return (
    <aside class="sp-sidebar" aria-label={t('Konta i foldery', 'Accounts and folders')}>
      <div class="sp-sidebar-brand">
        <BrandMark activity={activity} theme={theme} />
        <span class="sp-brand-name">
          Velmora<span class="sp-brand-dot">.</span>
        </span>
        <button
          type="button"
          class="sp-icon-button sp-collapse-toggle"
          aria-label={
            collapsed ? t('Rozwiń panel boczny', 'Expand sidebar') : t('Zwiń panel boczny', 'Collapse sidebar')
          }
          title={collapsed ? t('Rozwiń panel boczny', 'Expand sidebar') : t('Zwiń panel boczny', 'Collapse sidebar')}
          aria-expanded={!collapsed}
          onClick={onToggleCollapse}
        >
          {collapsed ? <PanelLeftOpen size={16} aria-hidden="true" /> : <PanelLeftClose size={16} aria-hidden="true" />}
        </button>
      </div>
      <button type="button" class="sp-new-message" disabled={newMessageDisabled} onClick={onNewMessage}>
        <PenLine size={16} aria-hidden="true" />
        <span class="sp-new-message-label">{t('Nowa wiadomość', 'New message')}</span>
        <kbd class="sp-hint">N</kbd>
      </button>
      <button
        type="button"
        class="sp-account-switch"
        title={name}
        onClick={(event) => onOpenAccounts(event.currentTarget)}
      >
        <span class="sp-account-switch-mark" aria-hidden="true">
          {markText ?? <Mail size={15} />}
        </span>
        <span class="sp-account-switch-text">
          <span class="sp-account-switch-name">{switchName}</span>
          <span class="sp-account-switch-small">{switchSmall}</span>
        </span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      <p class="sp-caption">{t('POCZTA', 'MAIL')}</p>
      <nav class="sp-folders" aria-label={t('Foldery poczty', 'Mail folders')}>
        {MAIL_FOLDER_ITEMS.map((item) => {
          const count = counts[item];
          const label = labels[item];
          return (
            <button
              key={item}
              type="button"
              class={`sp-folder${view === item ? ' is-active' : ''}`}
              aria-current={view === item ? 'page' : undefined}
              title={count !== 0 ? `${label} · ${formatCount(count)}` : label}
              onClick={() => onSwitchView(item)}
            >
              <ViewIcon view={item} />
              <span class="sp-folder-label">{label}</span>
              {count > 0 ? <span class="sp-folder-count">{formatCount(count)}</span> : null}
            </button>
          );
        })}
        <button
          type="button"
          class={`sp-folder sp-views-toggle${organisation ? ' is-active' : ''}`}
          onClick={(event) => onOpenViews(event.currentTarget)}
        >
          {organisation ? (
            <ViewIcon view={organisation} />
          ) : (
            <Layers size={16} aria-hidden="true" class="sp-view-icon" />
          )}
          <span class="sp-folder-label">
            {organisation ? labels[organisation] : t('Widoki i etykiety', 'Views and labels')}
          </span>
        </button>
      </nav>
      <div class="sp-sidebar-bottom">
        {pinned}
        <p class="sync-status" role="status">
          {status ? (
            <>
              <span class={`sync-dot${status.pulsing ? ' is-pulsing' : ''}`} aria-hidden="true" />
              {status.text}
            </>
          ) : null}
        </p>
        {onOpenDialog ? (
          <div class="sp-sidebar-tools">
            {(
              [
                ['settings', t('Ustawienia', 'Settings'), Settings],
                ['help', t('Skróty klawiaturowe', 'Keyboard shortcuts'), CircleHelp],
                ['about', t('O Velmorze', 'About Velmora'), Info],
              ] as const
            ).map(([kind, label, Icon]) => (
              <button
                key={kind}
                type="button"
                class={`sp-icon-button sp-sidebar-${kind}`}
                aria-label={label}
                title={label}
                onClick={() => onOpenDialog(kind)}
              >
                <Icon size={16} aria-hidden="true" />
              </button>
            ))}
          </div>
        ) : null}
      </div>
      {children}
    </aside>
  );
}
