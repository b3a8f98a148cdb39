import { render, type ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { signalPageReady } from '../bridge/native';
import { applyAppearance, readAppearance, watchAppearance } from '../foundation/appearance';
import { startUiLanguage } from '../foundation/language';
import { LanguageRoot } from '../foundation/LanguageRoot';

/** Re-applies the stored appearance on start and follows changes made in other windows. */
export function AppearanceFollower({ children }: { children: ComponentChildren }) {
  useEffect(() => {
    applyAppearance(readAppearance());
    return watchAppearance();
  }, []);
  return <>{children}</>;
}

/** The common start of the quick menu and the two popups. */
export function startSmallPage(surface: string, Component: () => ComponentChildren): void {
  document.documentElement.dataset['surface'] = surface;
  applyAppearance(readAppearance());
  void startUiLanguage()
    .catch(() => undefined)
    .then(() => {
      const root = document.getElementById('root');
      if (!root) return;
      render(
        <LanguageRoot>
          {() => (
            <AppearanceFollower>
              <Component />
            </AppearanceFollower>
          )}
        </LanguageRoot>,
        root,
      );
      signalPageReady();
    });
}
