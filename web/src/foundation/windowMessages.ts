/** Events that the windows of the interface exchange among themselves. */
export const APPEARANCE_MESSAGE = 'quon:appearance';
export const COMPOSED_MESSAGE = 'quon:message';
export const PINS_MESSAGE = 'quon:pins';
export const CONTACTS_MESSAGE = 'quon:contacts';

function randomId(): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

/** Identifies this window in {source, …} messages; a window ignores its own. */
export const windowSource: string = randomId();

export function isOwnMessage(payload: unknown): boolean {
  return payload !== null && typeof payload === 'object' && (payload as { source?: unknown }).source === windowSource;
}
