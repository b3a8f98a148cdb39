// The one size text of the interface, for attachments wherever they are shown
// (reader, preview, composer, vault export): "0 B", "{n} B", kilobytes rounded
// up, megabytes with at most one decimal in the interface's locale.
import { currentLocale } from './language';

export function sizeText(size: unknown): string {
  if (typeof size !== 'number' || !Number.isFinite(size) || size <= 0) return '0 B';
  if (size < 1024) return `${Math.round(size)} B`;
  if (size < 1_048_576) return `${Math.ceil(size / 1024)} KB`;
  return `${new Intl.NumberFormat(currentLocale(), { maximumFractionDigits: 1 }).format(size / 1_048_576)} MB`;
}

const UNIT_BYTES: Record<string, number> = { B: 1, KB: 1024, MB: 1_048_576 };
const SIZE_WORDS = /^(\d+(?:[.,]\d+)?)\s*(B|KB|MB)$/i;

/**
 * A size written as text (a stored record says "0.0 KB", an older one "2 KB")
 * in the interface's own wording; a text of no known form stays as it is.
 */
export function rewordedSize(text: string): string {
  const match = SIZE_WORDS.exec(text.trim());
  if (!match) return text;
  const amount = Number((match[1] ?? '').replace(',', '.'));
  return sizeText(amount * (UNIT_BYTES[(match[2] ?? '').toUpperCase()] ?? 0));
}
