import type { ComponentChild } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Minus, Square, X } from '../icons/x';
import { t } from '../foundation/language';

type Operation = 'minimize' | 'toggleMaximize' | 'close';

function run(operation: Operation): void {
  import('./window').then((w) => w[operation]()).catch(() => undefined);
}

/**
 * Minimise, maximise and close buttons of the undecorated main window.
 *
 * The highlight under the pointer is kept here rather than left to :hover: a
 * window hidden by its own close button (to the tray) never hears the pointer
 * leave, and the web view would show it again with "Close" still lit.
 */
export function WindowControls() {
  const [lit, setLit] = useState<Operation | null>(null);

  useEffect(() => {
    const clear = (): void => setLit(null);
    document.addEventListener('visibilitychange', clear);
    window.addEventListener('blur', clear);
    return () => {
      document.removeEventListener('visibilitychange', clear);
      window.removeEventListener('blur', clear);
    };
  }, []);

  const control = (operation: Operation, label: string, icon: ComponentChild) => (
    <button
      type="button"
      class={lit === operation ? 'is-lit' : undefined}
      aria-label={label}
      title={label}
      onPointerMove={() => setLit(operation)}
      onPointerLeave={() => setLit(null)}
      onClick={() => {
        setLit(null);
        run(operation);
      }}
    >
      {icon}
    </button>
  );

  return (
    <div
      class="native-window-controls sp-window-controls"
      role="group"
      aria-label={t('Sterowanie oknem', 'Window controls')}
    >
      {control('minimize', t('Minimalizuj', 'Minimise'), <Minus size={14} aria-hidden="true" />)}
      {control('toggleMaximize', t('Maksymalizuj', 'Maximise'), <Square size={12} aria-hidden="true" />)}
      {control('close', t('Zamknij aplikację', 'Close app'), <X size={14} aria-hidden="true" />)}
    </div>
  );
}
