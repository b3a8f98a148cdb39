// The Updates group of the settings' General section: the state of the main
// window's update store, its buttons and the automatic-check preference.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../foundation/errors';
import { currentLocale, t } from '../foundation/language';
import type { ActivityRegistry } from '../components/settingsActivity';
import { TileSpinner } from '../components/TileSpinner';
import { updateStore, operationFailedText, type UpdateStore } from '../updates/updateStore';
import { formatMegabytes, isBusyPhase, type UpdateStatus } from '../updates/updateStatus';
import { useUpdateSnapshot } from '../updates/useUpdateSnapshot';
import { CircleAlert, CircleCheck, Download, RefreshCw } from './icons';
import { Group, SettingRow, Switch } from './sections';

const NOTES_SHOWN: readonly string[] = ['available', 'ready', 'cancelled', 'permissionRequired'];

/** The status line's text; null while idle. */
export function updateStatusText(status: UpdateStatus): string | null {
  const latest = status.latestVersion ?? '';
  switch (status.status) {
    case 'idle':
      return null;
    case 'checking':
      return t('Sprawdzam dostępność nowej wersji…', 'Checking for a new version…');
    case 'upToDate':
      return t('Masz najnowszą wersję.', 'You have the latest version.');
    case 'available':
      return t(`Dostępna wersja ${latest}`, `Version ${latest} available`);
    case 'downloading':
      return t('Pobieranie aktualizacji…', 'Downloading update…');
    case 'verifying':
      return t('Sprawdzam pobrany plik…', 'Verifying downloaded file…');
    case 'ready':
      return t(`Wersja ${latest} jest gotowa do instalacji.`, `Version ${latest} is ready to install.`);
    case 'installing':
      return t('Przekazuję aktualizację do instalatora…', 'Handing the update to the installer…');
    case 'cancelled':
      return t('Pobieranie anulowane.', 'Download cancelled.');
    case 'error':
      return (
        status.error ??
        t('Nie udało się sprawdzić aktualizacji. Spróbuj ponownie.', 'Could not check for updates. Try again.')
      );
    case 'unsupported':
      return t('To wydanie nie obsługuje aktualizacji ze strony.', 'This edition does not support website updates.');
    default:
      return t('Sprawdź, czy jest dostępna nowa wersja.', 'Check whether a new version is available.');
  }
}

/** The download's percentage, when the total is known. */
function downloadPercent(status: UpdateStatus): number | null {
  if (status.totalBytes <= 0) return null;
  return Math.min(100, Math.floor((status.downloadedBytes / status.totalBytes) * 100));
}

function StateIcon({ status }: { status: UpdateStatus }) {
  if (isBusyPhase(status.status)) return <TileSpinner busy size={20} />;
  const Icon =
    status.status === 'error'
      ? CircleAlert
      : status.status === 'upToDate'
        ? CircleCheck
        : status.status === 'available' || status.status === 'ready' || status.status === 'cancelled'
          ? Download
          : RefreshCw;
  return <Icon class="sp-update-icon" size={20} aria-hidden="true" />;
}

export function UpdatesGroup({
  registry,
  blocking,
  store = updateStore,
}: {
  registry: ActivityRegistry;
  blocking: boolean;
  store?: UpdateStore;
}) {
  const { status, cancelling } = useUpdateSnapshot(store);
  const [saving, setSaving] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const phase = status.status;
  const busy = isBusyPhase(phase);
  const ignore = (): undefined => undefined;

  const changeAutomatic = (requested: boolean): void => {
    const finish = registry.begin(t('Zapisywanie ustawień aktualizacji…', 'Saving update settings…'));
    setSaving(true);
    store
      .setAutomatic(requested)
      .then((answer) => {
        if (answer.automatic !== requested)
          throw new Error(
            answer.error ?? t('Nie zapisano ustawienia aktualizacji.', 'The update preference was not saved.'),
          );
        finish({ message: t('Ustawienia aktualizacji zapisane.', 'Update settings saved.') });
      })
      .catch((error: unknown) =>
        finish({
          error: true,
          message: errorText(error, operationFailedText()),
          retry: () => changeAutomatic(requested),
        }),
      )
      .finally(() => {
        if (live.current) setSaving(false);
      });
  };

  const text = updateStatusText(status);
  const feedbackShowsError =
    registry.feedback.kind === 'error' && status.error !== null && registry.feedback.message === status.error;
  const percent = downloadPercent(status);
  const locale = currentLocale();

  const action = (name: string, caption: string, run: () => Promise<unknown>, disabled = false) => (
    <button
      type="button"
      class="sp-button"
      data-update-action={name}
      disabled={disabled || blocking}
      onClick={() => run().catch(ignore)}
    >
      {caption}
    </button>
  );

  let main: preact.ComponentChildren = null;
  if (phase === 'ready' || phase === 'permissionRequired') {
    main = action('open', t('Otwórz aktualizację', 'Open update'), store.openWindow);
  } else if (phase === 'available' || (phase === 'cancelled' && status.latestVersion !== null)) {
    main = action('download', t('Pobierz aktualizację', 'Download update'), store.download);
  } else if (phase !== 'downloading' && phase !== 'verifying' && phase !== 'installing') {
    const label =
      phase === 'checking'
        ? t('Sprawdzanie…', 'Checking…')
        : phase === 'error' && !feedbackShowsError
          ? t('Spróbuj ponownie', 'Try again')
          : t('Sprawdź aktualizacje', 'Check for updates');
    main = action('check', label, store.check, busy);
  }

  return (
    <Group
      title={t('Aktualizacje', 'Updates')}
      side={<span class="sp-chip" data-update-version>{`${status.currentVersion} · beta`}</span>}
    >
      <div class="sp-update" data-update-status={phase}>
        <SettingRow
          label={t('Wersja aplikacji', 'App version')}
          note={t(
            'Sprawdzaj najnowsze aktualizacje, poprawki bezpieczeństwa i nowe funkcje.',
            'Check for the latest updates, security fixes and new features.',
          )}
        >
          <StateIcon status={status} />
        </SettingRow>
        {phase !== 'unsupported' ? (
          <div class="sp-settings-actions">
            {main}
            {phase === 'downloading' || phase === 'verifying'
              ? action(
                  'cancel',
                  cancelling ? t('Anulowanie…', 'Cancelling…') : t('Anuluj pobieranie', 'Cancel download'),
                  store.cancel,
                  cancelling,
                )
              : null}
            {phase === 'downloading' || phase === 'verifying' || phase === 'installing'
              ? action('show', t('Pokaż aktualizację', 'Show update'), store.openWindow)
              : null}
          </div>
        ) : null}
        {text !== null ? (
          <p
            class={`sp-update-status${phase === 'error' ? ' is-error' : ''}`}
            role={phase === 'error' ? 'alert' : 'status'}
          >
            {text}
          </p>
        ) : null}
        {phase === 'downloading' || phase === 'verifying' ? (
          <progress
            class="sp-update-progress"
            aria-label={t('Pobieranie aktualizacji', 'Update download')}
            max={100}
            {...(percent !== null ? { value: percent } : {})}
          />
        ) : null}
        {phase === 'downloading' ? (
          <p class="sp-update-bytes">
            {percent !== null
              ? t(
                  `${formatMegabytes(status.downloadedBytes, locale)} z ${formatMegabytes(status.totalBytes, locale)} MB · ${percent}%`,
                  `${formatMegabytes(status.downloadedBytes, locale)} of ${formatMegabytes(status.totalBytes, locale)} MB · ${percent}%`,
                )
              : t(
                  `Pobrano ${formatMegabytes(status.downloadedBytes, locale)} MB`,
                  `${formatMegabytes(status.downloadedBytes, locale)} MB downloaded`,
                )}
          </p>
        ) : null}
        {phase === 'ready' ? (
          <p class="sp-settings-note">
            {t('Velmora zapisze szkice przed ponownym uruchomieniem.', 'Velmora will save drafts before restarting.')}
          </p>
        ) : null}
        {status.notes !== null && NOTES_SHOWN.includes(phase) ? (
          <div class="sp-update-notes">
            <p class="sp-settings-row-label">{t('Co nowego', 'What’s new')}</p>
            {/* Release notes come from the release server: shown as text, never as markup. */}
            <p class="sp-update-notes-text">{status.notes}</p>
          </div>
        ) : null}
      </div>
      <SettingRow
        label={t('Sprawdzaj automatycznie', 'Check automatically')}
        note={t('Przy uruchomieniu i raz dziennie.', 'At startup and once a day.')}
      >
        <Switch
          label={t('Automatyczne sprawdzanie aktualizacji', 'Automatic update checks')}
          checked={status.automatic}
          disabled={busy || saving || blocking}
          onToggle={() => changeAutomatic(!status.automatic)}
        />
      </SettingRow>
    </Group>
  );
}
