/** Every key the interface keeps in local storage (shared by all windows of the program). */
export const UI_LANGUAGE_KEY = 'velmora-ui-language-v1';
export const APPEARANCE_KEY = 'quon-appearance-v1';
export const VIEW_STATE_KEY = 'quon-state-v1';
export const PINS_KEY = 'quon-pins-v1';
export const CONTACTS_KEY = 'quon-contacts-v1';
export const COMPOSE_KEY = 'quon-compose';
export const DEMO_COMPOSE_KEY = 'velmora-demo-compose';
export const COMPOSE_RECOVERY_PREFIX = 'velmora-compose-recovery-v1:';
export const KIVO_DEFAULT_TARGET_KEY = 'velmora.kivo.default-target.v1';

export const composeRecoveryKey = (messageId: string): string =>
  COMPOSE_RECOVERY_PREFIX + encodeURIComponent(messageId);

export function storageGet(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a key; returns false when the storage refused it. */
export function storageSet(key: string, value: string): boolean {
  try {
    if (!globalThis.localStorage) return false;
    globalThis.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function readJson(key: string): unknown {
  const text = storageGet(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}
