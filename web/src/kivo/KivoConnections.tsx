import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { SettingsActivityContext } from '../components/settingsActivity';
import { TileSpinner } from '../components/TileSpinner';
import { t } from '../foundation/language';
import { isDesktopApp } from '../foundation/runMode';
import { ArrowLeft } from './icons';
import './kivo.css';
import { OutsideText } from './OutsideText';
import {
  connectionStateLabel,
  connectionsOf,
  isUsableConnection,
  payloadLimitText,
  shownName,
  KIVO_CONNECTIONS_CHANGED_EVENT,
  KIVO_PANEL_BACK_EVENT,
  readStoredDefault,
  readTargetList,
  storeDefault,
  type KivoConnection,
} from './kivoRules';

type Listing =
  | { kind: 'checking' }
  | { kind: 'failed' }
  | { kind: 'unsupported' }
  | { kind: 'listed'; connections: KivoConnection[] };

async function discoverConnections(): Promise<Listing> {
  if (!isDesktopApp) return { kind: 'unsupported' };
  const list = readTargetList(await invoke('kivo_discover_targets'));
  if (!list) throw new Error('invalid_kivo_metadata');
  if (!list.supported) return { kind: 'unsupported' };
  return { kind: 'listed', connections: connectionsOf(list.targets, readStoredDefault()) };
}

class TargetUnavailable extends Error {
  readonly code = 'kivo_target_unavailable';
}

/**
 * The vault connections of the settings' Integrations section, with the default
 * vault. Inside the settings dialog a change of the default runs as one of its
 * activities (its feedback line, its retry); alone the group reports itself.
 */
export function KivoConnections() {
  const settings = useContext(SettingsActivityContext);
  const blocking = settings?.blocking === true;
  const [listing, setListing] = useState<Listing>({ kind: 'checking' });
  const [refreshing, setRefreshing] = useState(false);
  const [detail, setDetail] = useState(false);
  const [feedback, setFeedback] = useState<{ text: string; retry?: () => void } | null>(null);
  const operation = useRef(0);
  const manageButton = useRef<HTMLButtonElement>(null);

  const check = async (): Promise<void> => {
    operation.current += 1;
    const run = operation.current;
    setRefreshing(true);
    try {
      const next = await discoverConnections();
      if (run === operation.current) setListing(next);
    } catch {
      if (run === operation.current) setListing({ kind: 'failed' });
    } finally {
      if (run === operation.current) setRefreshing(false);
    }
  };

  useEffect(() => {
    void check();
    const onFocus = (): void => void check();
    const onVisible = (): void => {
      if (document.visibilityState === 'visible') void check();
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);

  // Read when the event comes, not when the view last rendered: a close pressed right after
  // "Back" must close the settings, not go back a second time.
  const detailOpen = useRef(false);
  const showDetail = (open: boolean): void => {
    detailOpen.current = open;
    setDetail(open);
  };
  useEffect(() => {
    const onBack = (event: Event): void => {
      if (!detailOpen.current) return;
      event.preventDefault();
      showDetail(false);
      setTimeout(() => manageButton.current?.focus(), 0);
    };
    window.addEventListener(KIVO_PANEL_BACK_EVENT, onBack);
    return () => window.removeEventListener(KIVO_PANEL_BACK_EVENT, onBack);
  }, []);

  const changeDefault = async (id: string | null): Promise<string> => {
    operation.current += 1;
    const run = operation.current;
    const fresh = await discoverConnections();
    if (fresh.kind !== 'listed') throw new TargetUnavailable();
    if (id !== null) {
      const target = fresh.connections.find((connection) => connection.id === id);
      if (!target || !isUsableConnection(target)) throw new TargetUnavailable();
    }
    if (!storeDefault(id)) throw new TargetUnavailable();
    if (run === operation.current) {
      setListing({
        kind: 'listed',
        connections: fresh.connections.map((connection) => ({ ...connection, isDefault: connection.id === id })),
      });
    }
    window.dispatchEvent(new CustomEvent(KIVO_CONNECTIONS_CHANGED_EVENT));
    return id === null
      ? t('Wyłączono automatyczny wybór sejfu.', 'Automatic vault selection disabled.')
      : t('Zapisano domyślny sejf.', 'Default vault saved.');
  };

  const setDefault = async (id: string | null): Promise<void> => {
    const retry = (): void => void setDefault(id);
    const failed = t(
      'Nie potwierdzono nowego wyboru. Sprawdź domyślny sejf po odświeżeniu listy.',
      'The new choice was not confirmed. Refresh the list and check the default vault.',
    );
    const label = t('Zapisywanie wyboru sejfu…', 'Saving the vault selection…');
    if (settings) {
      if (settings.registry.blocking) return;
      const finish = settings.registry.begin(label);
      try {
        finish({ message: await changeDefault(id) });
      } catch {
        finish({ error: true, message: failed, retry });
      }
      return;
    }
    setFeedback({ text: label });
    try {
      setFeedback({ text: await changeDefault(id) });
    } catch {
      setFeedback({ text: failed, retry });
    }
  };

  if (detail) {
    return (
      <section class="sp-settings-group kivo-connections" aria-label="Quarrybox Kivo">
        <button type="button" class="sp-settings-back" onClick={() => showDetail(false)}>
          <ArrowLeft size={16} aria-hidden="true" />
          {t('Wstecz', 'Back')}
        </button>
        <h3 class="sp-settings-group-title">Quarrybox Kivo</h3>
        <p class="kivo-detail-text">
          {t(
            'Włącz połączenie z Velmorą w odblokowanym sejfie Kivo na tym komputerze.',
            'Enable the Velmora connection in your unlocked Kivo vault on the computer.',
          )}
        </p>
        <p class="kivo-detail-text">
          {t('Oryginalne wiadomości zostają w poczcie.', 'Original messages stay in your mailbox.')}
        </p>
        <p class="sp-settings-note">
          {t(
            'Tutaj wybierasz domyślny sejf dla przycisku „Wyślij do Kivo”. Połączenie nie ujawnia hasła sejfu ani dostępu do odczytu. Dostępność przesyłania widać przy każdym połączeniu.',
            'Here you select the default vault for the “Send to Kivo” button. The connection exposes neither the vault password nor read access. Transfer availability is shown beside each connection.',
          )}
        </p>
      </section>
    );
  }

  return (
    <section class="sp-settings-group kivo-connections" aria-label="Quarrybox Kivo">
      <div class="sp-settings-group-heading">
        <h3 class="sp-settings-group-title">Quarrybox Kivo</h3>
      </div>
      <div class="kivo-feature">
        <p class="sp-settings-row-label">{t('Sejfy i połączone urządzenia', 'Vaults and connected devices')}</p>
        <p class="sp-settings-note">
          {t(
            'Wysyłaj wybrane wiadomości i załączniki do Kivo. Oryginały zostają w poczcie.',
            'Send selected messages and attachments to Kivo. Originals stay in your mailbox.',
          )}
        </p>
      </div>
      {listing.kind === 'checking' ? (
        <p class="kivo-status" role="status">
          <TileSpinner busy size={16} />
          {t('Sprawdzanie połączeń…', 'Checking connections…')}
        </p>
      ) : null}
      {listing.kind === 'failed' ? (
        <p class="kivo-error" role="alert">
          {t(
            'Nie udało się sprawdzić połączeń. Sprawdź sieć i spróbuj ponownie.',
            'Connections could not be checked. Check your network and try again.',
          )}
          <button type="button" class="sp-settings-link" onClick={() => void check()}>
            {t('Spróbuj ponownie', 'Try again')}
          </button>
        </p>
      ) : null}
      {listing.kind === 'unsupported' ? (
        <p class="sp-settings-note">
          {t(
            'Połączenie jest niedostępne w tej wersji. Wiadomości zostają w poczcie.',
            'The connection is unavailable in this edition. Messages stay in your mailbox.',
          )}
        </p>
      ) : null}
      {listing.kind === 'listed' && listing.connections.length === 0 ? (
        <p class="sp-settings-note">
          {t(
            'Nie znaleziono sejfu. Włącz połączenie z Velmorą w odblokowanym sejfie Kivo i odśwież listę.',
            'No vault found. Enable the Velmora connection in an unlocked Kivo vault and refresh the list.',
          )}
        </p>
      ) : null}
      {listing.kind === 'listed' && listing.connections.length > 0 ? (
        <>
          <h4 class="kivo-list-title">{t('Połączone sejfy', 'Connected vaults')}</h4>
          <ul class="kivo-connection-list">
            {listing.connections.map((connection) => {
              const usable = isUsableConnection(connection);
              return (
                <li key={connection.id} class="kivo-connection">
                  <div class="kivo-connection-text">
                    <p class="kivo-connection-name">
                      <OutsideText class="kivo-connection-label" text={connection.targetLabel} />
                      {connection.isDefault ? (
                        <span class={`sp-chip${usable ? '' : ' is-warning'}`}>
                          {usable ? t('Domyślny', 'Default') : t('Niedostępny wybór', 'Unavailable selection')}
                        </span>
                      ) : null}
                    </p>
                    <p class="sp-settings-note kivo-connection-meta">
                      {connection.nodeLabel} · {connectionStateLabel(connection)}
                      {' · '}
                      <span class={`kivo-availability${usable ? '' : ' is-unavailable'}`}>
                        {usable
                          ? payloadLimitText(connection.maxPayloadBytes)
                          : t('przesyłanie niedostępne', 'transfer unavailable')}
                      </span>
                    </p>
                  </div>
                  {connection.isDefault ? (
                    <button
                      type="button"
                      class="sp-button is-small"
                      disabled={blocking}
                      aria-label={`${t('Wyczyść domyślny sejf', 'Clear default vault')}: ${shownName(connection.targetLabel)}`}
                      onClick={() => void setDefault(null)}
                    >
                      {t('Nie wybieraj automatycznie', 'Do not choose automatically')}
                    </button>
                  ) : usable ? (
                    <button
                      type="button"
                      class="sp-button is-small"
                      disabled={blocking}
                      aria-label={`${t('Ustaw domyślny sejf', 'Set default vault')}: ${shownName(connection.targetLabel)}`}
                      onClick={() => void setDefault(connection.id)}
                    >
                      {t('Ustaw jako domyślny', 'Set as default')}
                    </button>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </>
      ) : null}
      <div class="sp-settings-actions">
        <button ref={manageButton} type="button" class="sp-button" onClick={() => showDetail(true)}>
          {t('Zarządzaj połączeniami', 'Manage connections')}
        </button>
        <button type="button" class="sp-button" disabled={refreshing} onClick={() => void check()}>
          {refreshing ? <TileSpinner busy size={14} /> : null}
          {t('Odśwież połączenia', 'Refresh connections')}
        </button>
      </div>
      <p class="sp-settings-note kivo-receipt-note">
        {t(
          '„Zapisano w Kivo” pojawia się dopiero po zweryfikowanym potwierdzeniu importu.',
          '“Saved in Kivo” appears only after a verified import receipt.',
        )}
      </p>
      {feedback ? (
        <p class={feedback.retry ? 'kivo-error' : 'kivo-status'} role={feedback.retry ? 'alert' : 'status'}>
          {feedback.text}
          {feedback.retry ? (
            <button type="button" class="sp-settings-link" onClick={feedback.retry}>
              {t('Spróbuj ponownie', 'Try again')}
            </button>
          ) : null}
        </p>
      ) : null}
    </section>
  );
}
