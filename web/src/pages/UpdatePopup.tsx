// The update popup's page: shows the newest valid record, reports each
// generation ready once and sends at most one action ("later" or "download")
// per generation. The back end decides when the popup appears and goes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge/bridge';
import { t, useUiLanguage } from '../foundation/language';
import { readUpdatePopupRecord, type UpdatePopupRecord } from './updatePopupRecord';

export const UPDATE_POPUP_EVENT = 'velmora:update-popup';

export function UpdatePopup() {
  useUiLanguage();
  const [record, setRecord] = useState<UpdatePopupRecord | null>(null);
  const [busy, setBusy] = useState<number | null>(null);
  const shownGeneration = useRef<number | null>(null);
  // Read synchronously, so two clicks in one moment send one action.
  const sentFor = useRef<number | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let unlisten: (() => void) | null = null;
    const offer = (value: unknown): void => {
      const next = readUpdatePopupRecord(value);
      if (!mounted.current || !next) return;
      if (shownGeneration.current !== null && next.generation <= shownGeneration.current) return;
      shownGeneration.current = next.generation;
      sentFor.current = null;
      setBusy(null);
      setRecord(next);
    };
    listen(UPDATE_POPUP_EVENT, (event) => offer(event.payload))
      .then((stop) => {
        if (!mounted.current) {
          stop();
          return;
        }
        unlisten = stop;
        invoke('read_update_popup').then(offer, () => undefined);
      })
      .catch(() => undefined);
    return () => {
      mounted.current = false;
      unlisten?.();
    };
  }, []);

  const generation = record?.generation;
  useEffect(() => {
    if (generation === undefined) return;
    invoke('ready_update_popup', { generation }).catch(() => undefined);
  }, [generation]);

  const act = (action: 'later' | 'download'): void => {
    if (!record || sentFor.current === record.generation) return;
    const forGeneration = record.generation;
    sentFor.current = forGeneration;
    setBusy(forGeneration);
    const args = { generation: forGeneration };
    const sent = action === 'download' ? invoke('download_update_popup', args) : invoke('dismiss_update_popup', args);
    sent.catch(() => {
      if (!mounted.current || sentFor.current !== forGeneration) return;
      sentFor.current = null;
      setBusy(null);
    });
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (event.key !== 'Escape' || !record || sentFor.current === record.generation) return;
      event.preventDefault();
      act('later');
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  if (!record) return null;
  const disabled = busy === record.generation;
  return (
    <div
      key={record.generation}
      class="update-panel"
      role="dialog"
      aria-modal="false"
      aria-busy={disabled}
      aria-label={t(`Aktualizacja Velmory: wersja ${record.version}`, `Velmora update: version ${record.version}`)}
      data-edge={record.edge}
    >
      <div class="update-heading">
        <img src="/brand/app-icon.svg" width={42} height={42} alt="" draggable={false} class="update-app-icon" />
        <span class="update-version" title={record.version}>
          {record.version}
        </span>
      </div>
      <div class="update-actions">
        <button type="button" class="update-button update-later" disabled={disabled} onClick={() => act('later')}>
          {t('Później', 'Later')}
        </button>
        <button
          type="button"
          class="update-button is-primary update-download"
          disabled={disabled}
          onClick={() => act('download')}
        >
          {t('Pobierz', 'Download')}
        </button>
      </div>
    </div>
  );
}
