import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Theme } from '../foundation/appearance';
import { SIDEBAR_DEFAULT, LIST_DEFAULT } from '../models/viewState';
import type { SettingsCategory, SettingsNavigation } from '../settings/SettingsDialog';
import { createThemeTransition } from '../settings/themeTransition';
import type { ViewStateStore } from './useViewStateStore';

export type MainDialog = 'settings' | 'about' | 'help' | 'notifications';

export interface DialogState {
  dialog: MainDialog | null;
  open: (kind: MainDialog) => void;
  close: () => void;
  category: SettingsCategory;
  setCategory: (category: SettingsCategory) => void;
  /** The open settings dialog's handle: leaving waits for its blocking saves. */
  navigation: { current: SettingsNavigation | null };
  /** The about panel was opened from the settings: closing it goes back there. */
  aboutFromSettings: { current: boolean };
  /** Opens the settings again and gives the focus back to the control that left them. */
  returnToSettings: (action: string) => void;
  /** Changes the theme through the fading transition. */
  requestTheme: (theme: Theme) => void;
  /** The widths and layout modes back to their defaults. */
  resetLayout: () => void;
}

/** Which dialog of the main layout is open: settings, about, help or notifications. */
export function useDialogState({ updateViewState }: Pick<ViewStateStore, 'updateViewState'>): DialogState {
  const [dialog, setDialog] = useState<MainDialog | null>(null);
  const [category, setCategory] = useState<SettingsCategory>('general');
  const navigation = useRef<SettingsNavigation | null>(null);
  const aboutFromSettings = useRef(false);
  const update = useRef(updateViewState);
  update.current = updateViewState;
  const [transition] = useState(() =>
    createThemeTransition((theme) => update.current((state) => ({ ...state, theme }))),
  );
  useEffect(() => () => transition.dispose(), [transition]);

  return useMemo(
    () => ({
      dialog,
      open: setDialog,
      close: () => setDialog(null),
      category,
      setCategory,
      navigation,
      aboutFromSettings,
      returnToSettings: (action: string) => {
        setDialog('settings');
        setTimeout(() => {
          const dialogElement = document.querySelector('.sp-e5-settings');
          const target =
            dialogElement?.querySelector<HTMLElement>(`[data-settings-action="${action}"]`) ??
            dialogElement?.querySelector<HTMLElement>('.sp-settings-close');
          target?.focus();
        }, 50);
      },
      requestTheme: (theme: Theme) => transition.request(theme),
      resetLayout: () =>
        update.current((state) => ({
          ...state,
          sidebarWidth: SIDEBAR_DEFAULT,
          listWidth: LIST_DEFAULT,
          desktopLayout: { version: 1, sidebar: 'auto', list: 'auto' },
        })),
    }),
    [dialog, category, transition],
  );
}
