import { useEffect } from 'preact/hooks';
import { applyAppearance, readAppearance } from '../foundation/appearance';
import { UpdateProgress } from '../updates/UpdateProgress';

/** Root of the update-progress window. */
export function UpdaterPage() {
  useEffect(() => {
    const onStorage = (): void => applyAppearance(readAppearance());
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  return (
    <main class="native-updater">
      <UpdateProgress />
    </main>
  );
}
