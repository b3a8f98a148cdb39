import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../foundation/language';
import type { MailAttachment } from '../models/types';
import {
  attachmentKind,
  attachmentSavedName,
  attachmentSizeText,
  isPdf,
  isPreviewableImage,
  saveAttachments,
  textPreview,
  type AttachmentKind,
  type RunReport,
} from './attachments';
import { CircleAlert, Download, File, FileText, Image, LoaderCircle, X } from './icons';

const BUSY_DELAY_MS = 300;

function KindIcon({ kind, size = 20 }: { kind: AttachmentKind; size?: number }) {
  if (kind === 'image') return <Image size={size} aria-hidden="true" />;
  if (kind === 'pdf' || kind === 'text') return <FileText size={size} aria-hidden="true" />;
  return <File size={size} aria-hidden="true" />;
}

/** A result line: it shows a report only from a run at least as new as the one it shows. */
function useResultLine(): { report: RunReport | null; accept: (entry: RunReport) => void } {
  const [report, setReport] = useState<RunReport | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const accept = (entry: RunReport): void => {
    if (live.current) setReport((shown) => (shown && shown.run > entry.run ? shown : entry));
  };
  return { report, accept };
}

/** One control's downloads: one run at a time, each reported to the given result line. */
function useDownloadControl(report: (entry: RunReport) => void): {
  running: boolean;
  start: (files: MailAttachment[]) => void;
} {
  const [running, setRunning] = useState(false);
  const busy = useRef(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const start = (files: MailAttachment[]): void => {
    if (busy.current || files.length === 0) return;
    busy.current = true;
    setRunning(true);
    void saveAttachments(files, report).finally(() => {
      busy.current = false;
      if (live.current) setRunning(false);
    });
  };
  return { running, start };
}

function TransferNotice({ report }: { report: RunReport | null }) {
  const [busyShown, setBusyShown] = useState(false);
  const pending = report?.status === 'pending';
  useEffect(() => {
    setBusyShown(false);
    if (!pending) return undefined;
    const timer = setTimeout(() => setBusyShown(true), BUSY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [pending, report?.run]);
  if (!report) return null;
  const error = report.status === 'error';
  return (
    <p class={`sp-e4-transfer-notice${error ? ' is-error' : ''}`} role={error ? 'alert' : 'status'}>
      {error ? (
        <CircleAlert size={14} aria-hidden="true" />
      ) : pending && busyShown ? (
        <LoaderCircle size={14} class="is-spinning" aria-hidden="true" />
      ) : null}
      <span>{report.text}</span>
    </p>
  );
}

function AttachmentCard({
  attachment,
  onPreview,
  report,
}: {
  attachment: MailAttachment;
  onPreview: () => void;
  report: (entry: RunReport) => void;
}) {
  const { running, start } = useDownloadControl(report);
  // The card names the file as it is written: the same name in the card, its labels and on disk.
  const name = attachmentSavedName(attachment);
  const hasData = typeof attachment.data === 'string' && attachment.data !== '';
  return (
    <li class="sp-attachment-card">
      <button
        type="button"
        class="sp-attachment-open"
        aria-label={t(`Podgląd załącznika: ${name}`, `Preview attachment: ${name}`)}
        onClick={onPreview}
      >
        <span class={`sp-attachment-icon kind-${attachmentKind(attachment)}`}>
          <KindIcon kind={attachmentKind(attachment)} />
        </span>
        <bdi class="sp-attachment-name" title={name}>
          {name}
        </bdi>
        <span class="sp-attachment-size">{attachmentSizeText(attachment)}</span>
      </button>
      <button
        type="button"
        class="sp-icon-button sp-attachment-download"
        aria-label={t(`Pobierz: ${name}`, `Download: ${name}`)}
        title={t(`Pobierz: ${name}`, `Download: ${name}`)}
        disabled={!hasData || running}
        onClick={() => start([attachment])}
      >
        <Download size={15} aria-hidden="true" />
      </button>
    </li>
  );
}

/** The attachments of the open message: cards, "Download all" and the preview. */
export function AttachmentsSection({
  attachments,
  onPreview,
}: {
  attachments: MailAttachment[];
  onPreview: (attachment: MailAttachment) => void;
}) {
  const line = useResultLine();
  const all = useDownloadControl(line.accept);
  return (
    <section class="sp-attachments sp-e4-mail-files" aria-label={t('Załączniki', 'Attachments')}>
      <header class="sp-attachments-heading">
        <h3>
          {t('Załączniki', 'Attachments')} <span class="sp-attachments-count">{attachments.length}</span>
        </h3>
        <button type="button" class="sp-button is-quiet" disabled={all.running} onClick={() => all.start(attachments)}>
          <Download size={14} aria-hidden="true" />
          {t('Pobierz wszystkie', 'Download all')}
        </button>
      </header>
      <ul class="sp-attachment-grid">
        {attachments.map((attachment, index) => (
          <AttachmentCard
            key={`${index}:${attachmentSavedName(attachment)}`}
            attachment={attachment}
            report={line.accept}
            onPreview={() => onPreview(attachment)}
          />
        ))}
      </ul>
      <TransferNotice report={line.report} />
    </section>
  );
}

/** The preview of one attachment; also used by the composer's cards. */
export function AttachmentPreview({ attachment, onClose }: { attachment: MailAttachment; onClose: () => void }) {
  const { report, accept } = useResultLine();
  const { running, start } = useDownloadControl(accept);
  const [imageFailed, setImageFailed] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  const name = attachmentSavedName(attachment);
  const data = typeof attachment.data === 'string' && attachment.data !== '' ? attachment.data : '';
  const kind = attachmentKind(attachment);

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.querySelector<HTMLElement>('.sp-preview-close')?.focus();
    const onKey = (event: KeyboardEvent): void => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      onClose();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (opener?.isConnected) opener.focus();
    };
  }, [onClose]);

  let content;
  if (!data) {
    content = (
      <div class="sp-preview-empty">
        <strong>{t('Plik nie jest dostępny', 'File unavailable')}</strong>
        <p>
          {t(
            'Pobierz pełną treść wiadomości, aby otworzyć załącznik.',
            'Download the complete message to open its attachment.',
          )}
        </p>
      </div>
    );
  } else if (isPreviewableImage(data)) {
    content = imageFailed ? (
      <p class="sp-preview-empty">
        {t(
          'Podgląd jest niedostępny. Możesz pobrać oryginalny plik.',
          'Preview unavailable. You can download the original file.',
        )}
      </p>
    ) : (
      <img class="sp-preview-image" src={data} alt={name} onError={() => setImageFailed(true)} />
    );
  } else {
    const text = kind === 'text' ? textPreview(data) : undefined;
    content = text ? (
      <div class="sp-preview-text">
        <pre>{text.text}</pre>
        {text.more ? (
          <p>
            {t(
              'Wyświetlono początek pliku. Pobierz pełną treść.',
              'Showing the beginning of the file. Download the complete file.',
            )}
          </p>
        ) : null}
      </div>
    ) : (
      <div class="sp-preview-generic">
        <KindIcon kind={kind} size={40} />
        <strong>{isPdf(attachment) ? t('Dokument PDF', 'PDF document') : name}</strong>
        <p>{t('Ten format otworzysz po pobraniu.', 'Download this file to open it.')}</p>
      </div>
    );
  }

  return (
    <div
      class="sp-preview-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={panel} class="sp-preview-dialog sp-e4-preview" role="dialog" aria-modal="true" aria-label={name}>
        <header class="sp-dialog-heading">
          <h2 title={name}>
            <bdi>{name}</bdi>
          </h2>
          <button
            type="button"
            class="sp-icon-button sp-preview-close"
            aria-label={t('Zamknij okno', 'Close window')}
            title={t('Zamknij okno', 'Close window')}
            onClick={onClose}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div class="sp-preview-body">{content}</div>
        <footer class="sp-preview-footer">
          <span>{attachmentSizeText(attachment)}</span>
          <button
            type="button"
            class="sp-button is-primary"
            disabled={!data || running}
            onClick={() => start([attachment])}
          >
            <Download size={14} aria-hidden="true" />
            {t('Pobierz plik', 'Download file')}
          </button>
        </footer>
        <TransferNotice report={report} />
      </div>
    </div>
  );
}
