import { t } from '../foundation/language';

export type PinKind = 'mail' | 'contact';

/** A shortcut to a message or a contact; two pins are the same when kind and id are. */
export interface Pin {
  kind: PinKind;
  id: string;
}

/** Pinning of messages as the list, the context menu and the reader offer it. */
export interface MailPins {
  isPinned(id: string): boolean;
  toggle(id: string): void;
}

export const MAX_PINS = 1000;
export const MAX_PIN_ID_CHARS = 200;
/** The drag data type that carries a pin's key between the shelf's rows. */
export const PIN_DRAG_TYPE = 'application/x-quon-pin';

export const pinKey = (pin: Pin): string => `${pin.kind}:${pin.id}`;
export const samePin = (a: Pin, b: Pin): boolean => a.kind === b.kind && a.id === b.id;

export const pinTexts = {
  readFailed: (): string =>
    t('Nie udało się odczytać przypiętych z dysku.', 'Pinned items could not be read from disk.'),
  noSpace: (): string => t('Brak miejsca na zapis przypiętych.', 'There is no space to save pinned items.'),
  saveFailed: (): string =>
    t(
      'Przypięte są dostępne w tym oknie, ale zapis na dysku się nie powiódł.',
      'Pinned items are available in this window, but could not be saved to disk.',
    ),
  full: (): string =>
    t(
      `Można przypiąć najwyżej ${MAX_PINS} elementów. Odepnij któryś, aby przypiąć nowy.`,
      `You can pin at most ${MAX_PINS} items. Unpin one to pin a new one.`,
    ),
};

function isPin(value: unknown): value is Pin {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const { kind, id } = value as { kind?: unknown; id?: unknown };
  return (
    (kind === 'mail' || kind === 'contact') &&
    typeof id === 'string' &&
    id.trim() !== '' &&
    [...id].length <= MAX_PIN_ID_CHARS
  );
}

/**
 * A pin list read from anywhere: at most 1000 valid pins, or nothing at all
 * (one bad entry refuses the whole list). Repeats are dropped, the first kept.
 */
export function validPinList(value: unknown): Pin[] | undefined {
  if (!Array.isArray(value) || value.length > MAX_PINS || !value.every(isPin)) return undefined;
  const seen = new Set<string>();
  const pins: Pin[] = [];
  for (const item of value as Pin[]) {
    const pin: Pin = { kind: item.kind, id: item.id };
    const key = pinKey(pin);
    if (seen.has(key)) continue;
    seen.add(key);
    pins.push(pin);
  }
  return pins;
}

export type ToggleResult = 'pinned' | 'unpinned' | 'full';

/** Removes a present pin, else puts it first; a new pin beyond the limit is refused (the list stays). */
export function togglePin(list: readonly Pin[], pin: Pin): { list: Pin[]; result: ToggleResult } {
  if (list.some((item) => samePin(item, pin)))
    return { list: list.filter((item) => !samePin(item, pin)), result: 'unpinned' };
  // A 1001st pin could never be saved and would make the local copy unreadable at the next start.
  if (list.length >= MAX_PINS) return { list: [...list], result: 'full' };
  return { list: [{ kind: pin.kind, id: pin.id }, ...list], result: 'pinned' };
}

/** Takes the pin out and inserts it at the target's former index; unchanged when either is missing or both are one. */
export function movePin(list: readonly Pin[], pin: Pin, target: Pin): Pin[] {
  const from = list.findIndex((item) => samePin(item, pin));
  const to = list.findIndex((item) => samePin(item, target));
  if (from < 0 || to < 0 || from === to) return [...list];
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved as Pin);
  return next;
}
