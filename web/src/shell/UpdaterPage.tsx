import { useEffect } from 'preact/hooks';
import { applyAppearance, readAppearance } from '../foundation/appearance';

/** Root of the update-progress window; its content comes with the update progress view. */
export function UpdaterPage() {
  useEffect(() => {
    const onStorage = (): void => applyAppearance(readAppearance());
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  return <main class="native-updater" data-drag-region />;
}
