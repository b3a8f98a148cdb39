import { isMailMessage, type MailMessage } from '../models/types';

// eslint-disable-next-line no-control-regex
const UNSAFE_ID = /[\s\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]/;

/** The message id of an "open unread" request, or empty when the payload is not a clean id. */
export function openUnreadId(payload: unknown): string {
  if (typeof payload !== 'string' || payload.length > 256 || payload !== payload.trim()) return '';
  return UNSAFE_ID.test(payload) ? '' : payload;
}

export const TRAY_ACTIONS = ['open', 'compose', 'unread', 'contacts', 'settings'] as const;
export type TrayAction = (typeof TRAY_ACTIONS)[number];

export function trayAction(answer: unknown): TrayAction | undefined {
  return (TRAY_ACTIONS as readonly unknown[]).includes(answer) ? (answer as TrayAction) : undefined;
}

/** A record announced by the compose window: a text id and account and a body list. */
export function composedMessage(payload: unknown): MailMessage | undefined {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return undefined;
  const record = payload as Record<string, unknown>;
  if (typeof record['id'] !== 'string' || typeof record['account'] !== 'string' || !Array.isArray(record['body'])) {
    return undefined;
  }
  return isMailMessage(record) ? record : undefined;
}

/** The same payload sent as a window message in the browser preview. */
export function composedWindowMessage(data: unknown): MailMessage | undefined {
  if (data === null || typeof data !== 'object') return undefined;
  const message = data as { type?: unknown; mail?: unknown };
  return message.type === 'quon:message' ? composedMessage(message.mail) : undefined;
}

export const JUMP_TIMEOUT_MS = 10_000;
export const NOTICE_MS = 6000;
export const NOTICE_BUSY_DELAY_MS = 300;
export const ACTIVITY_MS = 1500;
export const LIST_TICK_MS = 60_000;

/** The narrowest reader column that still gives a message a readable text column. */
export const READER_MIN_WIDTH = 480;

/**
 * Whether the window is too narrow for list and reader side by side: then the
 * open reader takes the list's place (its "Back to the message list" returns),
 * and without an open message the list takes the reader's.
 */
export function singlePane(viewportWidth: number, widths: { sidebarWidth: number; listWidth: number }): boolean {
  return viewportWidth - widths.sidebarWidth - widths.listWidth < READER_MIN_WIDTH;
}
