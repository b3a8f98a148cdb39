import { useEffect, useRef } from 'preact/hooks';
import { AboutPanel } from '../about/AboutPanel';
import { NotificationsDialog, ShortcutsDialog } from '../help/HelpDialogs';
import { accountName } from '../components/accountScope';
import { registerFlushHook } from '../components/exitGuard';
import { folderLabels } from '../models/mailbox';
import { SettingsDialog, type SettingsAccount, type SettingsLabel } from '../settings/SettingsDialog';
import type { MailboxModel } from './mailboxModel';

const LABELS = ['work', 'personal', 'inspiration'] as const;
const SUPPORT_NAME = 'Orrisfield support';

/** The settings, about, help and notifications dialogs of the main window, and the ways between them. */
export function MainDialogs({ m }: { m: MailboxModel }) {
  const { dialogs, accounts, engineState, collapsed, setCollapsed, viewState, setPanel, switchView, openSetup } = m;
  const { dialog } = dialogs;
  const returnAction = useRef<string | null>(null);
  const latest = useRef(m);
  latest.current = m;

  // The settings' pending saves are kept before the program quits, ahead of the mailbox's own flush.
  useEffect(
    () =>
      registerFlushHook(async () => {
        await latest.current.dialogs.navigation.current?.flush();
      }, 19),
    [],
  );

  // Back from the account setup that the settings opened: the settings open again.
  const setupWasOpen = useRef(false);
  useEffect(() => {
    if (setupWasOpen.current && !m.setupOpen && returnAction.current) {
      const action = returnAction.current;
      returnAction.current = null;
      dialogs.returnToSettings(action);
    }
    setupWasOpen.current = m.setupOpen;
  }, [m.setupOpen]);

  // Back from the logo preview.
  useEffect(() => {
    const onDismissed = (): void => {
      if (returnAction.current !== 'preview-logo') return;
      returnAction.current = null;
      latest.current.dialogs.returnToSettings('preview-logo');
    };
    window.addEventListener('velmora:preview-intro-dismissed', onDismissed);
    return () => window.removeEventListener('velmora:preview-intro-dismissed', onDismissed);
  }, []);

  const startSupport = (email: string): void => {
    const now = latest.current;
    // Nothing starts while the composer or another send or save is busy.
    if (now.composerOpen || now.busy || now.sendPhase !== null || now.actions.replySaving) return;
    dialogs.close();
    now.composeTo({ email, name: SUPPORT_NAME });
  };

  if (dialog === 'settings') {
    const settingsAccounts: SettingsAccount[] = accounts.map((account) => ({
      id: account.id,
      name: accountName(account),
      email: account.email,
    }));
    const names = folderLabels();
    const labels: SettingsLabel[] = LABELS.map((id) => ({ id, name: names[id] }));
    return (
      <SettingsDialog
        category={dialogs.category}
        onCategory={dialogs.setCategory}
        onClose={dialogs.close}
        onAbout={() => {
          dialogs.aboutFromSettings.current = true;
          dialogs.open('about');
        }}
        onAddAccount={() => {
          returnAction.current = 'add-account';
          dialogs.close();
          openSetup();
        }}
        onManageAccounts={() => {
          dialogs.close();
          setPanel({ kind: 'accounts', opener: null });
        }}
        onPreviewLogo={() => {
          returnAction.current = 'preview-logo';
          dialogs.close();
          window.dispatchEvent(new CustomEvent('velmora:preview-intro'));
        }}
        accounts={settingsAccounts}
        collapsed={collapsed}
        onToggleCollapsed={() => setCollapsed((value) => !value)}
        onResetLayout={() => {
          dialogs.resetLayout();
          setCollapsed(false);
        }}
        labels={labels}
        onChooseLabel={(id) => {
          dialogs.close();
          switchView(id as (typeof LABELS)[number]);
        }}
        theme={viewState.theme}
        onTheme={dialogs.requestTheme}
        navigation={dialogs.navigation}
      />
    );
  }
  if (dialog === 'about') {
    return (
      <AboutPanel
        onClose={() => {
          if (dialogs.aboutFromSettings.current) {
            dialogs.aboutFromSettings.current = false;
            dialogs.returnToSettings('about');
          } else dialogs.close();
        }}
        onSupport={(email) => {
          dialogs.aboutFromSettings.current = false;
          startSupport(email);
        }}
      />
    );
  }
  if (dialog === 'help') return <ShortcutsDialog onClose={dialogs.close} />;
  if (dialog === 'notifications') {
    return (
      <NotificationsDialog
        error={engineState.error ?? ''}
        hasAccounts={accounts.length > 0}
        onClose={dialogs.close}
        onShowShortcuts={() => dialogs.open('help')}
      />
    );
  }
  return null;
}
