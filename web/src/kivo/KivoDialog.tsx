import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { CloseButton } from '../components/CloseButton';
import { registerFlushHook } from '../components/exitGuard';
import { cycleFocus, focusableIn } from '../components/focusCycle';
import { TileSpinner } from '../components/TileSpinner';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';
import { visibleText } from '../foundation/outsideText';
import { isDesktopApp } from '../foundation/runMode';
import {
  chooseTarget,
  isAcceptedFile,
  isFullyAccepted,
  readAttachmentOptions,
  readExportResult,
  readStoredDefault,
  readTargetList,
  RequestMemory,
  SEND_TO_KIVO_EVENT,
  sizeText,
  storeDefault,
  targetOptionLabel,
  type KivoAttachmentOption,
  type KivoExportRequest,
  type KivoExportResult,
  type KivoMode,
  type KivoTarget,
  type SendToKivoDetail,
} from './kivoRules';
import { Check, CircleAlert } from './icons';
import './kivo.css';
import { OutsideText } from './OutsideText';

interface DialogMessage {
  id: string;
  subject: string;
}

const exportUnconfirmed = (): string =>
  t(
    'Nie potwierdzono eksportu. Ponów tę samą operację, aby sprawdzić jej stan.',
    'Export has not been confirmed. Retry the same operation to check its status.',
  );

/**
 * The send-to-vault dialog of the main window: finds the vaults, lets the user
 * choose one and what to send, exports with a stable request id, and shows the
 * outcome per file. Opened by the window event "velmora:send-to-kivo".
 */
export function KivoDialog() {
  const [open, setOpen] = useState(false);
  const [message, setMessage] = useState<DialogMessage | null>(null);
  const [mode, setMode] = useState<KivoMode>('message');
  const [targets, setTargets] = useState<KivoTarget[]>([]);
  const [targetId, setTargetId] = useState<string | null>(null);
  const [useDefault, setUseDefault] = useState(false);
  const [options, setOptions] = useState<KivoAttachmentOption[] | null>(null);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [result, setResult] = useState<KivoExportResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [lastRequest, setLastRequest] = useState<KivoExportRequest | null>(null);
  const [discovering, setDiscovering] = useState(false);
  const [loadingOptions, setLoadingOptions] = useState(false);
  const [exporting, setExporting] = useState(false);

  const generation = useRef(0);
  const memory = useRef(new RequestMemory());
  const exportRun = useRef<Promise<void> | null>(null);
  const openRef = useRef(false);
  const returnFocus = useRef<HTMLElement | null>(null);
  const root = useRef<HTMLDivElement>(null);

  const clear = (): void => {
    setMessage(null);
    setTargets([]);
    setTargetId(null);
    setUseDefault(false);
    setOptions(null);
    setChosen(new Set());
    setResult(null);
    setError(null);
    setLastRequest(null);
    setDiscovering(false);
    setLoadingOptions(false);
  };

  const close = (): void => {
    if (exportRun.current) return;
    generation.current += 1;
    clear();
    openRef.current = false;
    setOpen(false);
    returnFocus.current?.focus?.();
  };

  const runExport = (request: KivoExportRequest): void => {
    if (exportRun.current) return;
    const run = generation.current;
    setLastRequest(request);
    setExporting(true);
    setError(null);
    const task = (async () => {
      try {
        const answer = readExportResult(await invoke('kivo_export_message', { ...request }));
        if (run !== generation.current) return;
        if (!answer) {
          setError(exportUnconfirmed());
          return;
        }
        setResult(answer);
        if (!isFullyAccepted(answer)) {
          setError(
            t(
              'Nie wszystkie pliki zostały przyjęte. Ponowienie sprawdzi już przyjęte przesyłki i ponowi pozostałe.',
              'Not all files were accepted. Retrying will check accepted transfers and retry the remaining ones.',
            ),
          );
        }
      } catch (failure) {
        if (run === generation.current) setError(errorText(failure, exportUnconfirmed()));
      } finally {
        exportRun.current = null;
        setExporting(false);
      }
    })();
    exportRun.current = task;
  };

  const loadOptions = async (run: number, id: string): Promise<void> => {
    setLoadingOptions(true);
    try {
      const answer = readAttachmentOptions(await invoke('kivo_message_options', { messageId: id }));
      if (run !== generation.current) return;
      if (!answer) {
        setError(exportUnconfirmed());
        return;
      }
      setOptions(answer);
      setChosen(new Set(answer.map((option) => option.index)));
      if (answer.length === 0) setError(t('Ta wiadomość nie ma załączników.', 'This message has no attachments.'));
    } catch (failure) {
      if (run === generation.current) setError(errorText(failure, exportUnconfirmed()));
    } finally {
      if (run === generation.current) setLoadingOptions(false);
    }
  };

  const discover = async (target: DialogMessage, nextMode: KivoMode, autoSend: boolean): Promise<void> => {
    generation.current += 1;
    const run = generation.current;
    setError(null);
    if (!isDesktopApp) {
      setError(
        t(
          'Połączenie z Kivo jest dostępne w aplikacji. Nie przesłano danych.',
          'Kivo connections are available in the app. No data was transferred.',
        ),
      );
      return;
    }
    setDiscovering(true);
    try {
      const list = readTargetList(await invoke('kivo_discover_targets'));
      if (run !== generation.current) return;
      if (!list) throw new Error(exportUnconfirmed());
      if (!list.supported) {
        setError(
          t(
            'Ta platforma nie obsługuje jeszcze połączenia z Kivo.',
            'This platform does not yet support Kivo connections.',
          ),
        );
        return;
      }
      setTargets(list.targets);
      const choice = chooseTarget(list.targets, readStoredDefault());
      setTargetId(choice.targetId);
      setUseDefault(choice.defaultFound);
      if (list.targets.length === 0) {
        setError(
          t(
            'Brak połączonego sejfu. Otwórz Kivo, odblokuj wybrany sejf i włącz „Połączenie z Velmorą”. Potem odśwież listę.',
            'No vault is connected. Open Kivo, unlock a vault and enable “Connection with Velmora”. Then refresh this list.',
          ),
        );
        return;
      }
      setDiscovering(false);
      if (autoSend && choice.defaultFound && choice.targetId) {
        runExport(memory.current.request(target.id, choice.targetId, null));
        return;
      }
      if (nextMode === 'attachments') await loadOptions(run, target.id);
    } catch (failure) {
      if (run === generation.current) setError(errorText(failure, exportUnconfirmed()));
    } finally {
      if (run === generation.current) setDiscovering(false);
    }
  };

  useEffect(() => {
    const onSend = (event: Event): void => {
      const detail = (event as CustomEvent<SendToKivoDetail>).detail;
      if (exportRun.current || openRef.current) return;
      const id = detail?.mail?.id;
      if (typeof id !== 'string' || !id) return;
      const subject = typeof detail.mail.subject === 'string' ? detail.mail.subject : '';
      returnFocus.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      clear();
      const next: DialogMessage = { id, subject };
      const nextMode: KivoMode = detail.mode === 'attachments' ? 'attachments' : 'message';
      setMessage(next);
      setMode(nextMode);
      openRef.current = true;
      setOpen(true);
      void discover(next, nextMode, nextMode === 'message' && detail.chooseTarget !== true);
    };
    window.addEventListener(SEND_TO_KIVO_EVENT, onSend);
    const unregister = registerFlushHook(async () => {
      generation.current += 1;
      while (exportRun.current) await exportRun.current;
      clear();
      openRef.current = false;
      setOpen(false);
    }, -1);
    return () => {
      window.removeEventListener(SEND_TO_KIVO_EVENT, onSend);
      unregister();
    };
  }, []);

  useEffect(() => {
    if (!open) return undefined;
    root.current?.querySelector<HTMLElement>('button')?.focus();
    // The dialog is modal: focus that lands outside it (a click on the page behind, a
    // window that comes back) returns to the dialog.
    const onFocusIn = (event: FocusEvent): void => {
      const dialog = root.current;
      if (!openRef.current || !dialog || !(event.target instanceof Node) || dialog.contains(event.target)) return;
      focusableIn(dialog)[0]?.focus();
    };
    document.addEventListener('focusin', onFocusIn);
    return () => document.removeEventListener('focusin', onFocusIn);
  }, [open]);

  if (!open || !message) return null;

  const locked = lastRequest !== null;
  const checking = discovering || loadingOptions;
  const done = result !== null && isFullyAccepted(result);
  const chosenIndices = options ? options.filter((option) => chosen.has(option.index)).map((o) => o.index) : [];
  const canSend =
    isDesktopApp && !checking && !exporting && targetId !== null && (mode === 'message' || chosenIndices.length > 0);

  const send = (): void => {
    if (!canSend || !targetId) return;
    if (lastRequest) {
      runExport(lastRequest);
      return;
    }
    storeDefault(useDefault ? targetId : null);
    runExport(memory.current.request(message.id, targetId, mode === 'message' ? null : chosenIndices));
  };

  const switchMode = (next: KivoMode): void => {
    if (locked || next === mode) return;
    setMode(next);
    setError(null);
    if (next === 'attachments' && targets.length > 0 && options === null) {
      void loadOptions(generation.current, message.id);
    }
  };

  const earlierReceipt = result?.files.some((file) => file.status === 'imported_receipt') ?? false;
  const fileNote = (status: string, note: string | null): string => {
    if (status === 'queued_unverified') return t('Zapisano zaszyfrowaną przesyłkę', 'Encrypted transfer saved');
    if (status === 'imported_receipt') {
      return t(
        'Wcześniejszy import został potwierdzony. Sprawdź bieżącą zawartość w Kivo.',
        'An earlier import was confirmed. Check the current contents in Kivo.',
      );
    }
    return note ?? t('Nie potwierdzono odbioru', 'Receipt has not been confirmed');
  };

  const onKeyDown = (event: KeyboardEvent): void => {
    // The main layout's shortcuts stay out of the dialog, and Tab goes round inside it.
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (root.current) cycleFocus(event, root.current);
  };

  return (
    <div class="kivo-backdrop">
      <div
        ref={root}
        class="kivo-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="kivo-dialog-title"
        onKeyDown={onKeyDown}
      >
        <header class="kivo-header">
          <h2 id="kivo-dialog-title">{t('Wyślij do Kivo', 'Send to Kivo')}</h2>
          <CloseButton
            class="sp-icon-button kivo-close"
            label={t('Zamknij przesyłanie do Kivo', 'Close transfer to Kivo')}
            onClick={close}
          />
        </header>
        <div class="kivo-body">
          <p class="kivo-subject">
            {visibleText(message.subject) !== '' ? (
              <OutsideText class="kivo-subject-text" text={message.subject} />
            ) : (
              t('(bez tematu)', '(no subject)')
            )}
          </p>
          <p class="kivo-note">
            {t(
              'Zaszyfrowana kopia, także do zablokowanego sejfu. Oryginał zostaje w poczcie.',
              'An encrypted copy, even to a locked vault. The original stays in your mailbox.',
            )}
          </p>
          <label class="kivo-field">
            <span class="kivo-field-label">{t('Sejf', 'Vault')}</span>
            <select
              class="kivo-select"
              aria-label={t('Sejf docelowy', 'Destination vault')}
              disabled={locked || targets.length === 0}
              value={targetId ?? ''}
              onChange={(event) => setTargetId((event.target as HTMLSelectElement).value)}
            >
              {targets.length === 0 ? (
                <option value="">{t('Brak połączonego sejfu', 'No connected vault')}</option>
              ) : null}
              {targets.map((target) => (
                <option key={target.id} value={target.id} title={target.label}>
                  {targetOptionLabel(target)}
                </option>
              ))}
            </select>
          </label>
          {locked ? null : (
            <div class="kivo-modes" role="group">
              <button
                type="button"
                class="kivo-mode"
                aria-pressed={mode === 'message'}
                onClick={() => switchMode('message')}
              >
                {t('Cała wiadomość .eml', 'Entire message .eml')}
              </button>
              <button
                type="button"
                class="kivo-mode"
                aria-pressed={mode === 'attachments'}
                onClick={() => switchMode('attachments')}
              >
                {t('Załączniki', 'Attachments')}
              </button>
            </div>
          )}
          {mode === 'attachments' && options ? (
            <ul class="kivo-options">
              {options.map((option) => (
                <li key={option.index}>
                  <label class="kivo-option">
                    <input
                      type="checkbox"
                      disabled={locked}
                      checked={chosen.has(option.index)}
                      onChange={() => {
                        const next = new Set(chosen);
                        if (next.has(option.index)) next.delete(option.index);
                        else next.add(option.index);
                        setChosen(next);
                      }}
                    />
                    <OutsideText class="kivo-file" text={option.name} />
                    <small class="kivo-size">{sizeText(option.size)}</small>
                  </label>
                </li>
              ))}
            </ul>
          ) : null}
          {locked ? null : (
            <label class="kivo-default">
              <input type="checkbox" checked={useDefault} onChange={() => setUseDefault(!useDefault)} />
              <span>
                {t(
                  'Używaj tego sejfu domyślnie — przycisk przy wiadomości od razu wyśle całą wiadomość.',
                  'Use this vault by default — the row button will send the entire message immediately.',
                )}
              </span>
            </label>
          )}
          {checking ? (
            <p class="kivo-status" role="status">
              <TileSpinner busy size={16} />
              {t('Sprawdzanie połączenia…', 'Checking connection…')}
            </p>
          ) : null}
          {exporting ? (
            <p class="kivo-status" role="status">
              <TileSpinner busy size={16} />
              {t('Szyfrowanie i przesyłanie do Kivo…', 'Encrypting and transferring to Kivo…')}
            </p>
          ) : null}
          {error ? (
            <p class="kivo-error" role="alert">
              {error}
            </p>
          ) : null}
          {result ? (
            <ul class="kivo-results" aria-label={t('Wyniki', 'Results')}>
              {result.files.map((file) => (
                <li key={file.requestId} class={isAcceptedFile(file) ? 'is-accepted' : 'is-failed'}>
                  <span class="kivo-mark" aria-hidden="true">
                    {isAcceptedFile(file) ? <Check size={14} /> : <CircleAlert size={14} />}
                  </span>
                  <OutsideText class="kivo-file" text={file.name} />
                  <small class="kivo-file-note">{fileNote(file.status, file.message)}</small>
                </li>
              ))}
            </ul>
          ) : null}
          {done ? (
            <p class="kivo-note">
              {earlierReceipt
                ? t(
                    'Wcześniejsze potwierdzenie nie dowodzi obecności pliku po przywróceniu starszej kopii sejfu. Sprawdź pliki w Kivo.',
                    'An earlier receipt does not prove the file is present after restoring an older vault backup. Check the files in Kivo.',
                  )
                : t(
                    'Kivo zaimportuje zawartość po odblokowaniu sejfu i weryfikacji przesyłki.',
                    'Kivo will import the contents after the vault is unlocked and the transfer is verified.',
                  )}
            </p>
          ) : null}
        </div>
        <footer class="kivo-buttons">
          {locked || exporting ? null : (
            <button
              type="button"
              class="sp-button is-quiet kivo-refresh"
              disabled={checking}
              onClick={() => void discover(message, mode, false)}
            >
              {t('Odśwież', 'Refresh')}
            </button>
          )}
          <button type="button" class="sp-button" onClick={close}>
            {done ? t('Gotowe', 'Done') : t('Zamknij', 'Close')}
          </button>
          {done ? null : (
            <button type="button" class="sp-button is-primary" disabled={!canSend} onClick={send}>
              {exporting
                ? t('Wysyłanie…', 'Sending…')
                : locked
                  ? t('Sprawdź i ponów', 'Check and retry')
                  : t('Wyślij do Kivo', 'Send to Kivo')}
            </button>
          )}
        </footer>
      </div>
    </div>
  );
}
