import { invoke } from '../bridge/bridge';
import { errorText, isRecord } from '../foundation/errors';
import { t } from '../foundation/language';

export interface DesktopSettings {
  autoStart: boolean;
  closeToTray: boolean;
  notifications: boolean;
  sound: boolean;
}

export type DesktopSettingKey = keyof DesktopSettings;

export const DESKTOP_SETTINGS_CHANGED = 'velmra:desktop-settings-changed';

export function isDesktopSettings(value: unknown): value is DesktopSettings {
  return (
    isRecord(value) &&
    (['autoStart', 'closeToTray', 'notifications', 'sound'] as const).every((key) => typeof value[key] === 'boolean')
  );
}

export const genericFailure = (): string => t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.');

/**
 * The user-facing text of a failed command. The dispatcher's own answer for a
 * command this build does not have yet is no text for the user: the generic
 * failure stands in for it.
 */
export function commandFailureText(error: unknown): string {
  const text = errorText(error, '');
  return text === '' || /^command \S+ not found$/.test(text) ? genericFailure() : text;
}

interface Read {
  number: number;
  promise: Promise<DesktopSettings>;
}

/**
 * The reads of the desktop settings: each read is numbered, only the newest
 * may show its record or its failure, and settling waits for the newest read
 * (again when another started meanwhile).
 */
export class DesktopSettingsReads {
  private counter = 0;
  private newest: Read | null = null;
  private live = true;

  constructor(private readonly show: (result: { settings: DesktopSettings } | { error: string }) => void) {}

  read(): Promise<DesktopSettings> {
    const number = ++this.counter;
    const promise = invoke('read_desktop_settings').then((value) => {
      if (!isDesktopSettings(value)) throw new Error('');
      return value;
    });
    this.newest = { number, promise };
    promise.then(
      (settings) => {
        if (this.live && number === this.counter) this.show({ settings });
      },
      (error: unknown) => {
        if (this.live && number === this.counter) this.show({ error: commandFailureText(error) });
      },
    );
    return promise;
  }

  async settle(): Promise<DesktopSettings> {
    for (;;) {
      if (!this.newest) void this.read().catch(() => undefined);
      const current = this.newest as unknown as Read;
      try {
        const value = await current.promise;
        if (this.newest === current) return value;
      } catch (error) {
        if (this.newest === current) throw error;
      }
    }
  }

  /** Starts a read and settles on the newest one. */
  refresh(): Promise<DesktopSettings> {
    void this.read().catch(() => undefined);
    return this.settle();
  }

  dispose(): void {
    this.live = false;
  }
}
