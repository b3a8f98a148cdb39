import { shown, t, type UiText } from '../foundation/language';
import { attachmentSizeText } from '../reader/attachments';
import { sizeText, type ComposeAttachment } from './attachments';
import type { ComposerState } from './composerState';
import { File, FileText, Image, LoaderCircle, X } from './icons';

export interface ComposeAttachmentListProps {
  attachments: ComposeAttachment[];
  /** The decoded size of all attachments, in bytes. */
  total: number;
  locked: boolean;
  progress: ComposerState['progress'];
  addErrors: UiText[];
  onPreview: (attachment: ComposeAttachment) => void;
  /** An attachment whose data is missing: its file is chosen again. */
  onAttachAgain: (name: string) => void;
  onRemove: (index: number) => void;
  onCancelAdding: () => void;
}

/** The attached files, the progress of files being added and why some were not. */
export function ComposeAttachmentList({
  attachments,
  total,
  locked,
  progress,
  addErrors,
  onPreview,
  onAttachAgain,
  onRemove,
  onCancelAdding,
}: ComposeAttachmentListProps) {
  return (
    <>
      {attachments.length > 0 ? (
        <section class="sp-compose-attachments" aria-label={t('Załączniki', 'Attachments')}>
          <p class="sp-compose-attachments-heading">
            {t('Załączniki', 'Attachments')} <span>{attachments.length}</span> · <span>{sizeText(total)}</span>
          </p>
          <ul>
            {attachments.map((attachment: ComposeAttachment, index) => (
              <li key={`${index}:${attachment.name}`} class="sp-attachment-card">
                {attachment.type === 'image' ? (
                  <Image size={15} aria-hidden="true" />
                ) : attachment.type === 'pdf' ? (
                  <FileText size={15} aria-hidden="true" />
                ) : (
                  <File size={15} aria-hidden="true" />
                )}
                <button
                  type="button"
                  class="sp-attachment-name"
                  title={attachment.name}
                  aria-label={t(`Podgląd załącznika: ${attachment.name}`, `Preview attachment: ${attachment.name}`)}
                  onClick={() => onPreview(attachment)}
                >
                  {attachment.name}
                </button>
                <span class="sp-attachment-size">{attachmentSizeText(attachment)}</span>
                {!attachment.data ? (
                  <button
                    type="button"
                    class="sp-link-button"
                    disabled={locked}
                    onClick={() => onAttachAgain(attachment.name)}
                  >
                    {t('Dołącz ponownie', 'Attach again')}
                  </button>
                ) : null}
                <button
                  type="button"
                  class="sp-icon-button"
                  aria-label={t(`Usuń załącznik: ${attachment.name}`, `Remove attachment: ${attachment.name}`)}
                  disabled={locked}
                  onClick={() => onRemove(index)}
                >
                  <X size={13} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {progress ? (
        <p class="sp-compose-progress" role="status">
          <LoaderCircle size={14} aria-hidden="true" class="is-spinning" />
          {t('Dodawanie…', 'Adding…')} {progress.name} · {progress.done} / {progress.total}
          <button type="button" class="sp-link-button" onClick={onCancelAdding}>
            {t('Anuluj', 'Cancel')}
          </button>
        </p>
      ) : null}
      {addErrors.length > 0 ? (
        <p class="sp-field-error" role="alert">
          {addErrors.map(shown).join(' ')}
        </p>
      ) : null}
    </>
  );
}
