import { t, type UiText } from '../foundation/language';

export const MAX_ATTACHMENTS = 100;
export const MAX_FILE_BYTES = 10_485_760;
export const MAX_TOTAL_BYTES = 15_728_640;
export const MAX_LOCAL_FILE_BYTES = 2_097_152;

export type AttachmentType = 'image' | 'pdf' | 'file';

/** An attachment as the composer keeps it: `size` is the display text, `data` a base64 data URL. */
export interface ComposeAttachment {
  name: string;
  size: string;
  type: AttachmentType;
  data?: string;
  [key: string]: unknown;
}

// Sizes are measured and written the same way as on the reader's cards.
export { decodedSize, sizeText } from '../reader/attachments';
import { decodedSize, sizeText } from '../reader/attachments';

export function attachmentType(mime: string): AttachmentType {
  if (mime.startsWith('image/')) return 'image';
  if (mime === 'application/pdf') return 'pdf';
  return 'file';
}

export function totalDecodedSize(attachments: ReadonlyArray<{ data?: unknown }>): number {
  return attachments.reduce((sum, attachment) => sum + decodedSize(attachment.data), 0);
}

export function hasData(attachment: { data?: unknown }): boolean {
  return typeof attachment.data === 'string' && attachment.data !== '';
}

export const attachmentTexts = {
  limitReached: (remaining: number): string =>
    t(
      `Osiągnięto limit 100 załączników. Pominięto ${remaining} plików.`,
      `The limit of 100 attachments has been reached. Skipped ${remaining} files.`,
    ),
  tooLarge: (): string =>
    t('Maksymalny rozmiar pojedynczego załącznika to 10 MB.', 'The maximum size of an attachment is 10 MB.'),
  totalTooLarge: (): string =>
    t('Łączny rozmiar załączników nie może przekraczać 15 MB.', 'Attachments cannot exceed 15 MB in total.'),
  localTooLarge: (): string =>
    t(
      'Lokalny szkic bez połączonego konta obsługuje załączniki do 2 MB.',
      'A local draft without a connected account supports attachments up to 2 MB.',
    ),
  unreadable: (): string =>
    t('Nie udało się odczytać pliku. Wybierz go ponownie.', 'Could not read the file. Select it again.'),
  pickerFailed: (): string =>
    t('Nie udało się otworzyć wyboru plików. Spróbuj ponownie.', 'Could not open the file picker. Try again.'),
  /** The tooltip of "Add files". */
  limitsHint: (): string => t('Do 10 MB na plik, 15 MB łącznie', 'Up to 10 MB per file, 15 MB total'),
};

export interface FileLike {
  name: string;
  size: number;
  type: string;
}

export interface AddRunOptions<F extends FileLike> {
  /** A connected sender (or the preview) lifts the 2 MB limit of local drafts. */
  connected: boolean;
  read: (file: F) => Promise<string>;
  /** False once the run was cancelled or the composer went away. */
  current: () => boolean;
  progress?: (done: number, total: number, name: string) => void;
}

export interface AddRunResult {
  attachments: ComposeAttachment[];
  /** Each refused file's name and reason, worded when shown. */
  errors: UiText[];
  cancelled: boolean;
}

/** Adds files in order under the limits; the caller replaces its list only with a finished run's result. */
export async function addFiles<F extends FileLike>(
  files: readonly F[],
  existing: readonly ComposeAttachment[],
  options: AddRunOptions<F>,
): Promise<AddRunResult> {
  const attachments = [...existing];
  const errors: UiText[] = [];
  let total = totalDecodedSize(existing);
  for (let index = 0; index < files.length; index += 1) {
    const file = files[index] as F;
    if (!options.current()) return { attachments: [...existing], errors: [], cancelled: true };
    options.progress?.(index, files.length, file.name);
    if (attachments.length >= MAX_ATTACHMENTS) {
      const remaining = files.length - index;
      errors.push(() => attachmentTexts.limitReached(remaining));
      break;
    }
    const reject = (reason: () => string): void => {
      errors.push(() => `${file.name}: ${reason()}`);
    };
    if (file.size > MAX_FILE_BYTES) {
      reject(attachmentTexts.tooLarge);
      continue;
    }
    if (total + file.size > MAX_TOTAL_BYTES) {
      reject(attachmentTexts.totalTooLarge);
      continue;
    }
    if (!options.connected && file.size > MAX_LOCAL_FILE_BYTES) {
      reject(attachmentTexts.localTooLarge);
      continue;
    }
    let data: string;
    try {
      data = await options.read(file);
    } catch {
      if (!options.current()) return { attachments: [...existing], errors: [], cancelled: true };
      reject(attachmentTexts.unreadable);
      continue;
    }
    if (!options.current()) return { attachments: [...existing], errors: [], cancelled: true };
    attachments.push({ name: file.name, size: sizeText(file.size), type: attachmentType(file.type), data });
    total += file.size;
  }
  options.progress?.(files.length, files.length, '');
  return { attachments, errors, cancelled: false };
}

/** Reads a file as a data URL; the signal aborts the read. */
export function readAsDataUrl(file: Blob, signal?: AbortSignal): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    const abort = (): void => reader.abort();
    reader.onload = () => {
      signal?.removeEventListener('abort', abort);
      if (typeof reader.result === 'string') resolve(reader.result);
      else reject(new Error('unreadable'));
    };
    reader.onerror = reader.onabort = () => {
      signal?.removeEventListener('abort', abort);
      reject(new Error('unreadable'));
    };
    signal?.addEventListener('abort', abort);
    reader.readAsDataURL(file);
  });
}
