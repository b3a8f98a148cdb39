import { emit, invoke, listen, type Unlisten } from '../bridge/bridge';
import { isApp } from '../foundation/runMode';
import { PINS_KEY, readJson, storageSet } from '../foundation/storageKeys';
import { isOwnMessage, PINS_MESSAGE, windowSource } from '../foundation/windowMessages';
import { movePin, pinTexts, samePin, togglePin, validPinList, type Pin, type ToggleResult } from './pinModel';

export interface PinsState {
  pins: Pin[];
  ready: boolean;
  error: string;
}

export interface PinsStoreOptions {
  /** Whether the command bridge is there; the browser preview keeps the list in local storage only. */
  app?: boolean;
}

const preventDefault = (event: Event): void => event.preventDefault();

/**
 * The window's pinned items: shown at once, mirrored in local storage, saved
 * to the pins file one save after another, and kept in step with the other
 * windows through "quon:pins" and the storage event.
 */
export class PinsStore {
  private readonly app: boolean;
  private state: PinsState;
  private readonly listeners = new Set<(state: PinsState) => void>();
  private chain: Promise<void> = Promise.resolve();
  /** Set by the first change made in this window: a slower first read must not undo it. */
  private changedHere = false;
  private mounted = false;
  private stopEvent: Unlisten | null = null;

  constructor(options: PinsStoreOptions = {}) {
    this.app = options.app ?? isApp;
    this.state = { pins: validPinList(readJson(PINS_KEY)) ?? [], ready: !this.app, error: '' };
  }

  getState(): PinsState {
    return this.state;
  }

  subscribe(listener: (state: PinsState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<PinsState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  /** Shows a list and mirrors it in local storage. */
  private show(pins: Pin[]): void {
    this.update({ pins });
    if (!storageSet(PINS_KEY, JSON.stringify(pins))) this.update({ error: pinTexts.noSpace() });
  }

  private applyOutside(value: unknown): void {
    const pins = validPinList(value);
    if (pins && this.mounted) this.show(pins);
  }

  private readonly onStorage = (event: StorageEvent): void => {
    if (event.key !== PINS_KEY || event.newValue === null) return;
    let value: unknown;
    try {
      value = JSON.parse(event.newValue) as unknown;
    } catch {
      return;
    }
    this.applyOutside(value);
  };

  start(): void {
    if (this.mounted) return;
    this.mounted = true;
    // A drop outside the shelf must not make the web view navigate to the dropped item.
    window.addEventListener('dragover', preventDefault);
    window.addEventListener('drop', preventDefault);
    window.addEventListener('storage', this.onStorage);
    if (!this.app) return;
    void (async () => {
      try {
        const stop = await listen(PINS_MESSAGE, (event) => {
          if (isOwnMessage(event.payload)) return;
          const payload = event.payload as { pins?: unknown } | null;
          this.applyOutside(payload?.pins);
        });
        if (this.mounted) this.stopEvent = stop;
        else stop();
      } catch {
        if (this.mounted) this.update({ error: pinTexts.readFailed() });
      }
      try {
        const answer = await invoke('read_pins');
        if (this.mounted && !this.changedHere && answer !== null) this.applyOutside(answer);
      } catch {
        if (this.mounted) this.update({ error: pinTexts.readFailed() });
      }
      if (this.mounted) this.update({ ready: true });
    })();
  }

  dispose(): void {
    this.mounted = false;
    window.removeEventListener('dragover', preventDefault);
    window.removeEventListener('drop', preventDefault);
    window.removeEventListener('storage', this.onStorage);
    this.stopEvent?.();
    this.stopEvent = null;
  }

  has(pin: Pin): boolean {
    return this.state.pins.some((item) => samePin(item, pin));
  }

  private change(pins: Pin[]): void {
    this.changedHere = true;
    this.show(pins);
    if (!this.app) return;
    this.chain = this.chain
      .then(async () => {
        await invoke('save_pins', { pins });
        await emit(PINS_MESSAGE, { source: windowSource, pins });
        this.update({ error: '' });
      })
      .catch(() => this.update({ error: pinTexts.saveFailed() }));
  }

  /** Removes the pin when present, otherwise puts it first; "full" leaves the list as it is. */
  toggle(pin: Pin): ToggleResult {
    const { list, result } = togglePin(this.state.pins, pin);
    if (result !== 'full') this.change(list);
    return result;
  }

  move(pin: Pin, target: Pin): void {
    const next = movePin(this.state.pins, pin, target);
    if (next.some((item, index) => !samePin(item, this.state.pins[index] as Pin))) this.change(next);
  }

  /** Replaces the whole list (the undo of a pin or unpin). */
  restore(pins: readonly Pin[]): void {
    this.change([...pins]);
  }

  /** Resolves once every queued save has run. */
  async settled(): Promise<void> {
    for (;;) {
      const chain = this.chain;
      await chain;
      if (chain === this.chain) return;
    }
  }
}
