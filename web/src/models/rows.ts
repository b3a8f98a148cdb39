import { visibleText } from '../foundation/outsideText';
import type { MailMessage } from './types';

export const GROUP_ROW_HEIGHT = 28;
export const MAIL_ROW_HEIGHT = 80;

export interface RowOptions {
  rowHeight?: number;
  dateGroups?: boolean;
}

export type MailRow =
  | { type: 'group'; top: number; height: number; title: string }
  | { type: 'mail'; top: number; height: number; mail: MailMessage };

export function buildMailRows(
  messages: MailMessage[],
  labelOfDate: (date: string) => string,
  options: RowOptions = {},
): { rows: MailRow[]; height: number } {
  const rowHeight = options.rowHeight ?? MAIL_ROW_HEIGHT;
  const groups = options.dateGroups !== false;
  const rows: MailRow[] = [];
  let top = 0;
  let previousDate: string | undefined;
  messages.forEach((mail, index) => {
    const date = mail.date ?? '';
    if (groups && (index === 0 || date !== previousDate)) {
      rows.push({ type: 'group', top, height: GROUP_ROW_HEIGHT, title: labelOfDate(date) });
      top += GROUP_ROW_HEIGHT;
    }
    previousDate = date;
    rows.push({ type: 'mail', top, height: rowHeight, mail });
    top += rowHeight;
  });
  return { rows, height: top };
}

export function mailRowOffset(messages: MailMessage[], id: string, options: RowOptions = {}): number {
  const { rows } = buildMailRows(messages, () => '', options);
  const row = rows.find((item) => item.type === 'mail' && item.mail.id === id);
  if (!row) return 0;
  return options.dateGroups !== false ? Math.max(0, row.top - GROUP_ROW_HEIGHT) : row.top;
}

const PREVIEW_INVISIBLE = /[\u200c\u034f\u200b\u2060\ufeff\u00ad]/g;
const BOX_DRAWING = /[\u2500-\u257f]/g;
const RULE_LINE = /^[\s_=\-—–*~·•|.]*$/;
const RULE_CHAR = /[_=\-—–*~·•|.]/g;
const LINK_REFERENCE = /^\s*\[\d+\]:?\s+(?:https?:\/\/|www\.)\S*\s*$/i;
const SEPARATOR_RUN = /(?:[_=\-—–~|]\s*){5,}/g;

export function cleanPreview(text: string): string {
  const lines = text
    .slice(0, 4096)
    .replace(PREVIEW_INVISIBLE, '')
    .replace(BOX_DRAWING, ' ')
    .split(/\r\n|\r|\n/)
    .filter((line) => {
      if (RULE_LINE.test(line) && (line.match(RULE_CHAR)?.length ?? 0) >= 4) return false;
      return !LINK_REFERENCE.test(line);
    });
  return visibleText(lines.join(' ')).replace(SEPARATOR_RUN, ' ').replace(/\s+/g, ' ').trim();
}

/** The back end's placeholder for a message whose body is not fetched yet. */
export const BODY_PLACEHOLDER = 'Kliknij, aby pobrać treść wiadomości.';

export function previewText(message: MailMessage): string {
  const preview = typeof message.preview === 'string' ? cleanPreview(message.preview) : '';
  let text = preview;
  if (!text || text === BODY_PLACEHOLDER) {
    const body = Array.isArray(message.body) ? message.body.slice(0, 3) : [];
    text = cleanPreview(body.map((paragraph) => String(paragraph).slice(0, 4096)).join('\n'));
    if (!text) text = visibleText(typeof message.email === 'string' ? message.email : '');
  }
  return text.slice(0, 180);
}
