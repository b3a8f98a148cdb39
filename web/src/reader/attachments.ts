import { invoke } from '../bridge/bridge';
import { errorText } from '../foundation/errors';
import { t } from '../foundation/language';
import { rewordedSize, sizeText } from '../foundation/sizeText';
import { isDesktopApp } from '../foundation/runMode';
import type { MailAttachment } from '../models/types';

export type AttachmentKind = 'image' | 'pdf' | 'text' | 'other';

const BASE64_HEADER = /^data:([^,]*);base64,/i;

/** The bytes an attachment's data URL holds; 0 without data or for anything but a base64 data URL. */
export function decodedSize(data: unknown): number {
  if (typeof data !== 'string') return 0;
  const comma = data.indexOf(',');
  if (comma < 0 || !/;base64$/i.test(data.slice(0, comma))) return 0;
  const payload = data.slice(comma + 1);
  const padding = payload.endsWith('==') ? 2 : payload.endsWith('=') ? 1 : 0;
  return Math.max(0, Math.floor((payload.length * 3) / 4) - padding);
}

export { sizeText };

/** The size shown on a card: measured from the data when present, else the record's display size. */
export function attachmentSizeText(attachment: { data?: unknown; size?: unknown }): string {
  if (typeof attachment.data === 'string' && attachment.data !== '') return sizeText(decodedSize(attachment.data));
  const size: unknown = attachment.size;
  if (typeof size === 'string' && size.trim() !== '') return rewordedSize(size);
  return sizeText(size);
}

const TEXT_DATA = /^data:(?:text\/plain|text\/csv)(?:;charset=[^;,]*)?;base64,/i;

export function attachmentKind(attachment: MailAttachment): AttachmentKind {
  if (attachment.type === 'image') return 'image';
  if (attachment.type === 'pdf') return 'pdf';
  if (typeof attachment.data === 'string' && TEXT_DATA.test(attachment.data)) return 'text';
  return 'other';
}

export function isPdf(attachment: MailAttachment): boolean {
  return (
    attachment.type === 'pdf' ||
    (typeof attachment.data === 'string' && /^data:application\/pdf[;,]/i.test(attachment.data))
  );
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const PREVIEW_TYPES = /^data:image\/(png|jpeg|gif|webp|avif|bmp);base64,/i;
const ascii = (bytes: Uint8Array, from: number, text: string): boolean =>
  [...text].every((char, i) => bytes[from + i] === char.charCodeAt(0));

/** An image the preview dares to show: a known image type whose first bytes carry that format's signature. */
export function isPreviewableImage(data: unknown): data is string {
  if (typeof data !== 'string') return false;
  const match = PREVIEW_TYPES.exec(data);
  if (!match) return false;
  let head: Uint8Array;
  try {
    const start = data.slice(match[0].length, match[0].length + 32).replace(/\s+/g, '');
    head = decodeBase64(start.slice(0, start.length - (start.length % 4)));
  } catch {
    return false;
  }
  // The content must carry the signature of the type it claims.
  switch ((match[1] ?? '').toLowerCase()) {
    case 'png':
      return [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((byte, i) => head[i] === byte);
    case 'jpeg':
      return head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff;
    case 'gif':
      return ascii(head, 0, 'GIF87a') || ascii(head, 0, 'GIF89a');
    case 'bmp':
      return ascii(head, 0, 'BM');
    case 'webp':
      return ascii(head, 0, 'RIFF') && ascii(head, 8, 'WEBP');
    default:
      return ascii(head, 4, 'ftyp') && (ascii(head, 8, 'avif') || ascii(head, 8, 'avis'));
  }
}

export const TEXT_PREVIEW_BYTES = 200_000;
const TEXT_PREVIEW_CHARS = 266_668;

/** The beginning of a plain-text or CSV attachment and whether the file goes on beyond it. */
export function textPreview(data: string): { text: string; more: boolean } | undefined {
  const match = TEXT_DATA.exec(data);
  if (!match) return undefined;
  const payload = data.slice(match[0].length).replace(/\s+/g, '');
  const part = payload.slice(0, TEXT_PREVIEW_CHARS);
  try {
    const bytes = decodeBase64(part.slice(0, part.length - (part.length % 4))).slice(0, TEXT_PREVIEW_BYTES);
    return { text: new TextDecoder('utf-8').decode(bytes), more: decodedSize(data) > TEXT_PREVIEW_BYTES };
  } catch {
    return undefined;
  }
}

// ---- saving -----------------------------------------------------------------------------

export interface SaveResult {
  status: 'saved' | 'started' | 'error';
  text: string;
}

const ATTACHMENT_RESULT = 'velmora:attachment-result';
const unavailable = (): string =>
  t(
    'Załącznik nie jest dostępny. Spróbuj ponownie pobrać wiadomość.',
    'This attachment is unavailable. Try downloading the message again.',
  );
const invalidData = (): string => t('Nieprawidłowe dane załącznika.', 'Invalid attachment data.');
const unexpected = (): string =>
  t('Nie udało się pobrać pliku. Spróbuj ponownie.', 'Could not download the file. Try again.');
const downloaded = (): string => t('Pobrano.', 'Downloaded.');
const downloadStarted = (): string => t('Rozpoczęto pobieranie.', 'Download started.');

/**
 * How an announced save result is shown: the announcement carries only its
 * text, and only a saved or started download reads as a success.
 */
export function attachmentResultKind(text: string): 'info' | 'error' {
  return text === downloaded() || text === downloadStarted() ? 'info' : 'error';
}

function clickDownload(url: string, name: string): void {
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
  }
}

function attachmentName(attachment: MailAttachment): string {
  return typeof attachment.name === 'string' && attachment.name.trim() !== '' ? attachment.name : 'załącznik';
}

const SAVED_NAME_BYTES = 200;
const SAVED_EXTENSION_BYTES = 32;
const utf8Length = (text: string): number => new TextEncoder().encode(text).length;

// Characters the web view itself never writes into a download's name: controls (C0, DEL, C1) and the
// invisible format characters of the basic plane, bidi controls among them. It would write "_" for
// each; the name shown drops them, so that it reads as it is written.
// eslint-disable-next-line no-control-regex
const UNWRITTEN = /[\u0000-\u001f\u007f-\u009f]|(?![\u{10000}-\u{10ffff}])\p{Cf}/gu;
// Characters the web view writes as "_".
const REPLACED = /["*:<>?|~]/g;

/**
 * The name a download is written under, as the web view and the desktop shell make it safe: the last
 * path component, without control, format and bidi characters, "_" for the characters the web view
 * replaces, without leading dots and spaces and trailing dots and spaces, and within 200 bytes with its
 * extension kept; "załącznik" when nothing is left. The card names the file that will really be written,
 * and the download asks for exactly this name.
 */
export function savedFileName(suggested: string): string {
  const last = Math.max(suggested.lastIndexOf('/'), suggested.lastIndexOf('\\'));
  let name = suggested
    .slice(last + 1)
    .replace(UNWRITTEN, '')
    .replace(REPLACED, '_');
  name = name.replace(/^[. ]+/, '').replace(/[. ]+$/, '');
  if (utf8Length(name) > SAVED_NAME_BYTES) {
    const dot = name.lastIndexOf('.');
    const extension = dot > 0 && utf8Length(name.slice(dot)) <= SAVED_EXTENSION_BYTES ? name.slice(dot) : '';
    const budget = SAVED_NAME_BYTES - utf8Length(extension);
    let stem = '';
    let used = 0;
    for (const character of extension !== '' ? name.slice(0, dot) : name) {
      used += utf8Length(character);
      if (used > budget) break;
      stem += character;
    }
    name = stem + extension;
  }
  // The attachment's default name, which the stored record and the vault's name fall back to as well.
  return name === '' ? 'załącznik' : name;
}

/** The name under which `attachment` is saved. */
export function attachmentSavedName(attachment: MailAttachment): string {
  return savedFileName(attachmentName(attachment));
}

/**
 * Saves one attachment into the Downloads folder through the web view's own
 * download, which the back end registers and confirms; the registration is
 * released and the object URL revoked whatever happens.
 */
export async function saveAttachment(
  attachment: MailAttachment,
  options: { announce?: boolean } = {},
): Promise<SaveResult> {
  const result = await saveQuietly(attachment);
  if (options.announce !== false) window.dispatchEvent(new CustomEvent(ATTACHMENT_RESULT, { detail: result.text }));
  return result;
}

async function saveQuietly(attachment: MailAttachment): Promise<SaveResult> {
  const data = attachment.data;
  if (typeof data !== 'string' || data === '') return { status: 'error', text: unavailable() };
  // The link suggests the name the shell will write, so that the card's name is the file's name.
  const name = attachmentSavedName(attachment);
  if (!isDesktopApp) {
    clickDownload(data, name);
    return { status: 'started', text: downloadStarted() };
  }
  const match = BASE64_HEADER.exec(data);
  if (!match) return { status: 'error', text: invalidData() };
  let url = '';
  let id: unknown = null;
  try {
    let bytes: Uint8Array;
    try {
      bytes = decodeBase64(data.slice(match[0].length).replace(/\s+/g, ''));
    } catch {
      return { status: 'error', text: invalidData() };
    }
    const type = (match[1] ?? '').trim() || 'application/octet-stream';
    url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
    id = await invoke('register_attachment_download', { url });
    clickDownload(url, name);
    await invoke('wait_attachment_download', { id });
    return { status: 'saved', text: downloaded() };
  } catch (error) {
    return { status: 'error', text: errorText(error, unexpected()) };
  } finally {
    if (id !== null && id !== undefined) await invoke('cancel_attachment_download', { id }).catch(() => undefined);
    if (url) URL.revokeObjectURL(url);
  }
}

export interface RunReport {
  run: number;
  status: 'pending' | 'saved' | 'started' | 'error';
  text: string;
}

let runCounter = 0;

/** The number of the next download run; shared by every control so that older runs never overwrite newer ones. */
export function nextRunNumber(): number {
  runCounter += 1;
  return runCounter;
}

/** Saves files one after another, reporting progress and the final result of the run. */
export async function saveAttachments(
  attachments: MailAttachment[],
  report: (entry: RunReport) => void,
  save: (attachment: MailAttachment) => Promise<SaveResult> = (attachment) =>
    saveAttachment(attachment, { announce: false }),
): Promise<void> {
  const run = nextRunNumber();
  const total = attachments.length;
  report({ run, status: 'pending', text: t('Pobieranie…', 'Downloading…') });
  try {
    const results: SaveResult[] = [];
    for (const [index, attachment] of attachments.entries()) {
      results.push(await save(attachment));
      if (index < total - 1)
        report({
          run,
          status: 'pending',
          text: t(`Pobieranie… ${index + 1}/${total}`, `Downloading… ${index + 1}/${total}`),
        });
    }
    if (total === 1 && results[0]) {
      report({ run, ...results[0] });
      return;
    }
    const saved = results.filter((result) => result.status === 'saved').length;
    const started = results.filter((result) => result.status === 'started').length;
    const failed = total - saved - started;
    if (failed > 0) {
      const done = saved + started;
      report({
        run,
        status: 'error',
        text: t(
          `Obsłużono ${done} z ${total} plików. Nie udało się pobrać: ${failed}.`,
          `Processed ${done} of ${total} files. Could not download: ${failed}.`,
        ),
      });
    } else if (saved === total) {
      report({ run, status: 'saved', text: t(`Pobrano pliki: ${total}.`, `Files downloaded: ${total}.`) });
    } else {
      report({
        run,
        status: 'started',
        text: t(`Rozpoczęto pobieranie ${started} plików.`, `Started downloading ${started} files.`),
      });
    }
  } catch {
    report({ run, status: 'error', text: unexpected() });
  }
}
