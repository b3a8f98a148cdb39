import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge/bridge';
import { t } from '../foundation/language';
import { isDesktopApp } from '../foundation/runMode';
import type { ActivityRegistry } from '../components/settingsActivity';
import { TileSpinner } from '../components/TileSpinner';
import { SYSTEM_NAME } from './categories';
import {
  commandFailureText,
  DESKTOP_SETTINGS_CHANGED,
  DesktopSettingsReads,
  type DesktopSettingKey,
  type DesktopSettings,
} from './desktopSettings';
import { SettingRow, Switch } from './sections';

interface Row {
  key: DesktopSettingKey;
  label: string;
  description?: string;
}

function startupRows(): Row[] {
  return [
    {
      key: 'autoStart',
      label: t(`Uruchamiaj z systemem ${SYSTEM_NAME}`, `Launch with ${SYSTEM_NAME}`),
      description: t('Start w tle, z ikoną przy zegarze.', 'Start in the background, with an icon by the clock.'),
    },
    {
      key: 'closeToTray',
      label: t('Działaj po zamknięciu okna', 'Keep running when the window closes'),
      description: t(
        'Przycisk × chowa aplikację w zasobniku systemowym.',
        'The × button hides the app in the system tray.',
      ),
    },
  ];
}

function messageRows(): Row[] {
  return [
    {
      key: 'notifications',
      label: t('Powiadomienia o nowej poczcie', 'New mail notifications'),
      description: t('Do 3 nadawców i łączna liczba wiadomości.', 'Up to 3 senders and the total message count.'),
    },
    { key: 'sound', label: t('Dźwięk nowej wiadomości', 'New message sound') },
  ];
}

/** The "Mail and notifications" section: the back end's desktop settings, the sound and popup tests, and quitting. */
export function DesktopSettingsSection({ registry, blocking }: { registry: ActivityRegistry; blocking: boolean }) {
  const [settings, setSettings] = useState<DesktopSettings | null>(null);
  const [readError, setReadError] = useState('');
  const [busy, setBusy] = useState(false);
  // Taken at once, so a second quick click finds it set before the next render.
  const running = useRef(false);
  const refreshing = useRef(false);
  const settingsRef = useRef<DesktopSettings | null>(null);
  const [reads] = useState(
    () =>
      new DesktopSettingsReads((result) => {
        if ('settings' in result) {
          settingsRef.current = result.settings;
          setSettings(result.settings);
          setReadError('');
        } else {
          setReadError(result.error);
        }
      }),
  );

  useEffect(() => {
    if (!isDesktopApp) return undefined;
    void reads.read().catch(() => undefined);
    const stop = listen(DESKTOP_SETTINGS_CHANGED, () => void reads.read().catch(() => undefined));
    return () => {
      reads.dispose();
      stop.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, [reads]);

  /** Runs one change, test or quit at a time; further clicks meanwhile are ignored. */
  const exclusive = (work: () => Promise<void>): void => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    void work().finally(() => {
      running.current = false;
      setBusy(false);
    });
  };

  const change = (key: DesktopSettingKey): void => {
    const current = settingsRef.current;
    if (!current) return;
    const value = !current[key];
    exclusive(async () => {
      const finish = registry.begin(t('Zapisywanie ustawień…', 'Saving settings…'));
      const retry = (): void => change(key);
      try {
        await invoke('patch_desktop_setting', { key, value });
      } catch {
        if (key !== 'autoStart') {
          finish({
            error: true,
            message: t(
              'Nie zapisano zmiany. Poprzednie ustawienie pozostaje aktywne.',
              'The change was not saved. Your previous setting is still active.',
            ),
            retry,
          });
          return;
        }
        // The system may or may not have taken the change: what it holds now is read back.
        let confirmed = true;
        try {
          await reads.refresh();
        } catch {
          confirmed = false;
        }
        finish({
          error: true,
          message: confirmed
            ? t(
                `Nie udało się zakończyć zmiany autostartu. Pokazano aktualny stan odczytany z systemu ${SYSTEM_NAME}.`,
                `Could not complete the startup change. The current setting read from ${SYSTEM_NAME} is shown.`,
              )
            : t(
                `Nie udało się potwierdzić stanu autostartu w systemie ${SYSTEM_NAME}. Pokazano ostatni odczyt; aktualny stan jest nieznany.`,
                `Could not confirm the ${SYSTEM_NAME} startup setting. The last known value is shown; the current state is unknown.`,
              ),
          retry,
        });
        return;
      }
      try {
        await reads.refresh();
        finish({ message: t('Ustawienia zapisane.', 'Settings saved.') });
      } catch {
        finish({
          error: true,
          message: t(
            'Zmiana została zapisana, ale nie udało się odświeżyć ustawień.',
            'The change was saved, but settings could not be refreshed.',
          ),
          retry: refresh,
        });
      }
    });
  };

  function refresh(): void {
    if (refreshing.current) return;
    refreshing.current = true;
    const finish = registry.begin(t('Odświeżanie ustawień…', 'Refreshing settings…'));
    reads
      .refresh()
      .then(
        () => finish({ message: t('Ustawienia odświeżone.', 'Settings refreshed.') }),
        () =>
          finish({
            error: true,
            message: t('Nie udało się odświeżyć ustawień. Sprawdź ponownie.', 'Could not refresh settings. Try again.'),
            retry: refresh,
          }),
      )
      .finally(() => {
        refreshing.current = false;
      });
  }

  const command = (call: () => Promise<unknown>, progress: string, done: () => string | undefined): void => {
    const run = (): void =>
      exclusive(async () => {
        const finish = registry.begin(progress, false);
        try {
          await call();
          const message = done();
          finish(message ? { message } : {});
        } catch (error) {
          finish({ error: true, message: commandFailureText(error), retry: run });
        }
      });
    run();
  };

  if (!isDesktopApp) {
    return (
      <p class="sp-settings-note">
        {t('Te ustawienia są dostępne w aplikacji na komputer.', 'These settings are available in the desktop app.')}
      </p>
    );
  }

  const controlsOff = settings === null || busy || blocking;
  const rowView = (row: Row) => (
    <SettingRow key={row.key} label={row.label} note={row.description}>
      <Switch
        label={row.label}
        checked={settings?.[row.key] ?? false}
        disabled={controlsOff}
        onToggle={() => change(row.key)}
      />
    </SettingRow>
  );
  const tests = [
    {
      label: t('Odsłuchaj dźwięk', 'Preview sound'),
      run: () =>
        command(
          () => invoke('test_mail_sound'),
          t('Uruchamianie dźwięku…', 'Starting sound…'),
          () => t('Uruchomiono odsłuch dźwięku.', 'Sound playback started.'),
        ),
    },
    {
      label: t('Testuj powiadomienie', 'Test notification'),
      run: () =>
        command(
          () => invoke('test_mail_notification'),
          t('Uruchamianie powiadomienia…', 'Starting notification…'),
          () => t('Uruchomiono podgląd powiadomienia.', 'Notification preview opened.'),
        ),
    },
  ];

  return (
    <>
      <section class="sp-settings-group">
        <div class="sp-settings-group-heading">
          <h3 class="sp-settings-group-title">{t('Sprawdzanie poczty', 'Checking mail')}</h3>
          <span class="sp-chip">{t('Co 2 minuty', 'Every 2 minutes')}</span>
        </div>
        <p class="sp-settings-note">
          {t(
            'Przy uruchomieniu i w trakcie działania Velmory, także gdy jest schowana w zasobniku systemowym.',
            'At startup and while Velmora is running, including when hidden in the system tray.',
          )}
        </p>
      </section>
      {settings === null && readError === '' ? (
        <p class="sp-settings-loading" role="status">
          <TileSpinner busy size={18} />
          {t('Wczytywanie ustawień…', 'Loading settings…')}
        </p>
      ) : null}
      <section class="sp-settings-group">
        <h3 class="sp-settings-group-title">{t('Uruchamianie', 'Startup')}</h3>
        {startupRows().map(rowView)}
      </section>
      <section class="sp-settings-group">
        <h3 class="sp-settings-group-title">{t('Nowe wiadomości', 'New messages')}</h3>
        {messageRows().map(rowView)}
        <div class="sp-settings-actions">
          {tests.map((test) => (
            <button key={test.label} type="button" class="sp-button" disabled={controlsOff} onClick={test.run}>
              {test.label}
            </button>
          ))}
        </div>
      </section>
      {readError !== '' ? (
        <p class="sp-settings-error" role="alert">
          {readError}
          <button type="button" class="sp-settings-link" onClick={() => void reads.read().catch(() => undefined)}>
            {t('Spróbuj ponownie', 'Try again')}
          </button>
        </p>
      ) : null}
      <div class="sp-settings-actions">
        <button
          type="button"
          class="sp-button is-danger"
          data-settings-action="quit"
          disabled={busy || blocking}
          onClick={() =>
            command(
              () => invoke('quit_velmra'),
              t('Kończenie Velmory…', 'Quitting Velmora…'),
              () => undefined,
            )
          }
        >
          {t('Zakończ Velmorę', 'Quit Velmora')}
        </button>
      </div>
    </>
  );
}
