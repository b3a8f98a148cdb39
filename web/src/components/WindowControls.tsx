import { Minus, Square, X } from '../icons/x';
import { t } from '../foundation/language';

type Operation = 'minimize' | 'toggleMaximize' | 'close';

function run(operation: Operation): void {
  import('./window').then((w) => w[operation]()).catch(() => undefined);
}

/** Minimise, maximise and close buttons of the undecorated main window. */
export function WindowControls() {
  return (
    <div
      class="native-window-controls sp-window-controls"
      role="group"
      aria-label={t('Sterowanie oknem', 'Window controls')}
    >
      <button
        type="button"
        aria-label={t('Minimalizuj', 'Minimise')}
        title={t('Minimalizuj', 'Minimise')}
        onClick={() => run('minimize')}
      >
        <Minus size={14} aria-hidden="true" />
      </button>
      <button
        type="button"
        aria-label={t('Maksymalizuj', 'Maximise')}
        title={t('Maksymalizuj', 'Maximise')}
        onClick={() => run('toggleMaximize')}
      >
        <Square size={12} aria-hidden="true" />
      </button>
      <button
        type="button"
        aria-label={t('Zamknij aplikację', 'Close app')}
        title={t('Zamknij aplikację', 'Close app')}
        onClick={() => run('close')}
      >
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
