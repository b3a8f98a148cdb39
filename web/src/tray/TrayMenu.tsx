// The quick menu's panel: the status line and eight actions for the
// generation the shell opened. Answers and events of an older generation are
// dropped; one action at a time.
import { Fragment, type ComponentType } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { applyAppearance, readAppearance } from '../foundation/appearance';
import { currentLocale, t } from '../foundation/language';
import {
  ArrowUpRight,
  BookUser,
  CircleAlert,
  Inbox,
  LoaderCircle,
  LogOut,
  MailPlus,
  RefreshCw,
  SlidersHorizontal,
  Volume2,
  VolumeX,
  X,
} from '../icons/tray';
import { isWholeNumber, statusLineText, validateTrayStatus, type TrayStatus } from './trayStatus';

export type TrayActionId = 'open' | 'compose' | 'sync' | 'unread' | 'contacts' | 'sound' | 'settings' | 'quit';

interface Row {
  id: TrayActionId;
  pl: string;
  en: string;
  divider?: boolean;
}

export const TRAY_ROWS: readonly Row[] = [
  { id: 'open', pl: 'Otwórz Velmorę', en: 'Open Velmora' },
  { id: 'compose', pl: 'Nowa wiadomość', en: 'New message' },
  { id: 'sync', pl: 'Sprawdź pocztę', en: 'Check mail' },
  { id: 'unread', pl: 'Nieprzeczytane', en: 'Unread', divider: true },
  { id: 'contacts', pl: 'Kontakty', en: 'Contacts' },
  { id: 'sound', pl: 'Dźwięk nowej poczty', en: 'New mail sound', divider: true },
  { id: 'settings', pl: 'Ustawienia', en: 'Settings' },
  { id: 'quit', pl: 'Zakończ Velmorę', en: 'Quit Velmora', divider: true },
];

interface PageState {
  generation: number;
  lastClosed: number;
  open: boolean;
  mounted: boolean;
  inFlight: boolean;
  reported: number;
  reading: Promise<void> | null;
  again: boolean;
  record: TrayStatus | null;
}

function rowEnabled(row: Row, record: TrayStatus | null, busy: TrayActionId | null): boolean {
  if (!record || busy) return false;
  if (row.id === 'compose') return record.accountCount !== 0;
  if (row.id === 'sync') return !record.checking && record.accountCount !== 0;
  return true;
}

function RowIcon({ row, record }: { row: Row; record: TrayStatus | null }) {
  const icons: Record<TrayActionId, ComponentType<{ size?: number; class?: string }>> = {
    open: ArrowUpRight,
    compose: MailPlus,
    sync: record?.checking ? LoaderCircle : RefreshCw,
    unread: Inbox,
    contacts: BookUser,
    sound: record && !record.sound ? VolumeX : Volume2,
    settings: SlidersHorizontal,
    quit: LogOut,
  };
  const Icon = icons[row.id];
  return <Icon size={14} class={row.id === 'sync' && record?.checking ? 'tray-spin' : undefined} />;
}

export function TrayMenu() {
  const [record, setRecord] = useState<TrayStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<TrayActionId | null>(null);
  const [active, setActive] = useState(0);
  const page = useRef<PageState>({
    generation: 0,
    lastClosed: 0,
    open: true,
    mounted: false,
    inFlight: false,
    reported: 0,
    reading: null,
    again: false,
    record: null,
  });
  const rows = useRef<Array<HTMLButtonElement | null>>([]);

  const keep = (next: TrayStatus | null): void => {
    page.current.record = next;
    setRecord(next);
  };
  const forgetGeneration = (): void => {
    page.current.inFlight = false;
    setBusy(null);
    setError(null);
  };

  const readStatus = useCallback((): Promise<void> => {
    const s = page.current;
    if (!s.mounted || !s.open) return Promise.resolve();
    if (s.reading) {
      s.again = true;
      return s.reading;
    }
    s.reading = (async () => {
      do {
        s.again = false;
        const g0 = s.generation;
        try {
          const answer = await invoke('read_tray_menu');
          if (!s.mounted || !s.open || (g0 > 0 && s.generation !== g0)) continue;
          const next = validateTrayStatus(answer);
          if (!next) throw new Error('invalid tray status');
          if (next.generation < s.generation) continue;
          const changed = next.generation !== s.generation;
          s.generation = next.generation;
          keep(next);
          if (changed) {
            forgetGeneration();
            setActive(0);
          }
        } catch {
          if (s.mounted && s.open && s.generation === g0)
            setError(t('Nie można odczytać stanu poczty.', 'Could not read the mailbox status.'));
        }
      } while (s.again && s.mounted && s.open);
      s.reading = null;
    })();
    return s.reading;
  }, []);

  const dismiss = useCallback((): void => {
    const s = page.current;
    const shown = s.record;
    if (!shown || !s.open) return;
    invoke('dismiss_tray_menu', { generation: shown.generation }).catch(() => {
      if (s.mounted && s.open && s.generation === shown.generation)
        setError(t('Nie można zamknąć menu.', 'Could not close the menu.'));
    });
  }, []);

  const act = useCallback(
    async (id: TrayActionId): Promise<void> => {
      const s = page.current;
      const shown = s.record;
      if (!shown || !s.open || s.inFlight) return;
      s.inFlight = true;
      setBusy(id);
      setError(null);
      const g = shown.generation;
      const current = () => s.mounted && s.open && s.generation === g;
      try {
        if (id === 'sound') {
          await invoke('set_tray_sound', { generation: g, value: !shown.sound });
        } else {
          await invoke('tray_menu_action', { generation: g, action: id });
        }
        if ((id === 'sound' || id === 'sync') && current()) await readStatus();
      } catch {
        if (current())
          setError(
            id === 'sound'
              ? t('Nie można zmienić ustawienia dźwięku.', 'Could not change the sound setting.')
              : t('Nie udało się wykonać działania.', 'Could not complete the action.'),
          );
      } finally {
        if (s.mounted && s.generation === g) {
          s.inFlight = false;
          setBusy(null);
        }
      }
    },
    [readStatus],
  );

  // The three events, then the first read.
  useEffect(() => {
    const s = page.current;
    s.mounted = true;
    const opened = (payload: unknown): void => {
      if (!isWholeNumber(payload) || payload <= 0 || payload < s.generation || payload <= s.lastClosed) return;
      applyAppearance(readAppearance());
      s.open = true;
      if (payload !== s.generation) {
        s.generation = payload;
        keep(null);
        forgetGeneration();
        setActive(0);
      }
      void readStatus();
    };
    const closed = (payload: unknown): void => {
      if (!isWholeNumber(payload) || payload <= 0 || payload < s.generation) return;
      s.generation = payload;
      s.lastClosed = payload;
      s.open = false;
      keep(null);
      forgetGeneration();
    };
    const subscriptions = [
      listen('velmra:tray-opened', (e) => opened(e.payload)),
      listen('velmra:tray-closed', (e) => closed(e.payload)),
      listen('velmra:tray-status-changed', () => {
        if (s.open) void readStatus();
      }),
    ];
    let stops: Unlisten[] = [];
    void Promise.allSettled(subscriptions).then((results) => {
      const kept = results.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
      if (!s.mounted) {
        for (const stop of kept) stop();
        return;
      }
      stops = kept;
      void readStatus();
    });
    return () => {
      s.mounted = false;
      for (const stop of stops) stop();
    };
  }, [readStatus]);

  // Ready once per rendered generation; the first row then takes the focus.
  useEffect(() => {
    const s = page.current;
    if (!record || record.generation === s.reported) return;
    const g = record.generation;
    s.reported = g;
    const current = () => s.mounted && s.open && s.generation === g;
    invoke('ready_tray_menu', { generation: g }).then(
      () => {
        if (current()) rows.current[0]?.focus({ preventScroll: true });
      },
      () => {
        if (current()) setError(t('Nie można otworzyć menu.', 'Could not open the menu.'));
      },
    );
  }, [record]);

  const enabled = TRAY_ROWS.map((row) => rowEnabled(row, record, busy));
  const enabledKey = enabled.join();

  // Rows enabled again: a disabled active row gives way to the first enabled one.
  useEffect(() => {
    if (enabled[active] || !enabled.includes(true)) return;
    const first = enabled.indexOf(true);
    setActive(first);
    const focused = document.activeElement;
    const focusedRow = rows.current.findIndex((el) => el === focused);
    if (focused === document.body || focused === null || (focusedRow >= 0 && !enabled[focusedRow]))
      rows.current[first]?.focus({ preventScroll: true });
  }, [enabledKey, active]);

  const moveTo = (index: number): void => {
    setActive(index);
    const el = rows.current[index];
    el?.focus({ preventScroll: true });
    el?.scrollIntoView?.({ block: 'nearest' });
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (event.key === 'Escape' || event.key === 'Tab') {
        event.preventDefault();
        dismiss();
        return;
      }
      const usable = enabled.flatMap((on, i) => (on ? [i] : []));
      if (usable.length === 0) return;
      const at = usable.indexOf(active);
      let next: number | null = null;
      if (event.key === 'Home' || (event.key === 'ArrowDown' && at < 0)) next = usable[0] ?? null;
      else if (event.key === 'End' || (event.key === 'ArrowUp' && at < 0)) next = usable[usable.length - 1] ?? null;
      else if (event.key === 'ArrowDown') next = usable[(at + 1) % usable.length] ?? null;
      else if (event.key === 'ArrowUp') next = usable[(at - 1 + usable.length) % usable.length] ?? null;
      if (next === null) return;
      event.preventDefault();
      moveTo(next);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const line = statusLineText(record, error, new Date(), currentLocale());
  const alert = error !== null || record?.hasSyncError === true;
  const dim = !record || record.accountCount === 0;

  return (
    <main class="tray-panel" aria-label={t('Menu Velmory', 'Velmora menu')}>
      <header class="tray-header">
        <div class="tray-status" role="status" aria-live="polite" aria-atomic="true" title={line}>
          {record?.checking ? (
            <LoaderCircle size={14} class="tray-spin" aria-hidden="true" />
          ) : alert ? (
            <CircleAlert size={14} class="tray-alert" aria-hidden="true" />
          ) : (
            <span class={dim ? 'tray-dot tray-dot-dim' : 'tray-dot'} aria-hidden="true" />
          )}
          <span class="tray-status-text">{line}</span>
        </div>
        <button
          type="button"
          class="tray-close"
          tabIndex={-1}
          aria-label={t('Zamknij menu', 'Close menu')}
          title={t('Zamknij menu', 'Close menu')}
          onClick={dismiss}
        >
          <X size={14} aria-hidden="true" />
        </button>
      </header>
      <div
        class="tray-actions"
        role="menu"
        aria-label={t('Szybkie działania Velmory', 'Velmora quick actions')}
        aria-busy={!record}
      >
        {TRAY_ROWS.map((row, index) => {
          const on = enabled[index] === true;
          const sound = row.id === 'sound';
          return (
            <Fragment key={row.id}>
              {row.divider && <div class="tray-divider" role="separator" />}
              <button
                type="button"
                ref={(el) => {
                  rows.current[index] = el;
                }}
                class={`tray-row${row.id === 'compose' ? ' tray-row-primary' : ''}`}
                role={sound ? 'menuitemcheckbox' : 'menuitem'}
                aria-checked={sound ? (record ? record.sound : 'mixed') : undefined}
                data-action={row.id}
                disabled={!on}
                aria-disabled={!on}
                tabIndex={on && index === active ? 0 : -1}
                onClick={() => void act(row.id)}
                onMouseMove={() => {
                  if (on && index !== active) moveTo(index);
                }}
                onFocus={() => setActive(index)}
              >
                <RowIcon row={row} record={record} />
                <span class="tray-label">{t(row.pl, row.en)}</span>
                {row.id === 'unread' && (
                  <span class="tray-count">
                    {record?.unreadCount != null ? record.unreadCount.toLocaleString(currentLocale()) : '—'}
                  </span>
                )}
                {sound && (
                  <span class={record?.sound ? 'tray-switch tray-switch-on' : 'tray-switch'} aria-hidden="true" />
                )}
              </button>
            </Fragment>
          );
        })}
      </div>
    </main>
  );
}
