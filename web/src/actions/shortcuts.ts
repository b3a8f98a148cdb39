import { t } from '../foundation/language';
import type { KeyCommand, KeyPress } from './actionRules';

/** What a key of the table does: a mailbox command, or sending from the composer. */
export type ShortcutCommand = KeyCommand | 'send';

export interface Shortcut {
  label: [string, string];
  /** The keys as the help dialog shows them. */
  keys: string;
  presses: ReadonlyArray<readonly [KeyPress, ShortcutCommand]>;
  /** Only where a keyboard drives the whole window (not on a phone). */
  desktopOnly?: true;
}

/**
 * The keyboard shortcuts, in the order the help dialog lists them. The
 * mailbox takes its single keys from here, so the list and the keys cannot
 * drift apart.
 */
export const SHORTCUTS: readonly Shortcut[] = [
  { label: ['Nowa wiadomość', 'New message'], keys: 'C', presses: [[{ key: 'c' }, 'new']] },
  { label: ['Szukaj w poczcie', 'Search mail'], keys: 'Ctrl K', presses: [[{ key: 'k', ctrlKey: true }, 'search']] },
  {
    label: ['Następna / poprzednia', 'Next / previous'],
    keys: 'J / K',
    presses: [
      [{ key: 'j' }, 'next'],
      [{ key: 'k' }, 'previous'],
    ],
  },
  { label: ['Odpowiedz', 'Reply'], keys: 'R', presses: [[{ key: 'r' }, 'reply']] },
  { label: ['Archiwizuj', 'Archive'], keys: 'E', presses: [[{ key: 'e' }, 'archive']] },
  { label: ['Oznacz / usuń ważność', 'Mark / remove importance'], keys: 'I', presses: [[{ key: 'i' }, 'importance']] },
  { label: ['Przenieś do kosza', 'Move to Trash'], keys: 'Delete', presses: [[{ key: 'Delete' }, 'delete']] },
  { label: ['Tryb skupienia', 'Focus mode'], keys: 'F', presses: [[{ key: 'f' }, 'focus']] },
  {
    label: ['Zwiń / rozwiń panel boczny', 'Collapse / expand sidebar'],
    keys: 'Ctrl Shift B',
    presses: [[{ key: 'b', ctrlKey: true, shiftKey: true }, 'sidebar']],
    desktopOnly: true,
  },
  { label: ['Cofnij operację', 'Undo action'], keys: 'Ctrl Z', presses: [[{ key: 'z', ctrlKey: true }, 'undo']] },
  {
    label: ['Wyślij wiadomość', 'Send message'],
    keys: 'Ctrl Enter',
    presses: [[{ key: 'Enter', ctrlKey: true }, 'send']],
  },
  { label: ['Zamknij panel', 'Close panel'], keys: 'Esc', presses: [[{ key: 'Escape' }, 'escape']] },
];

/** The shortcuts to list, with their labels in the interface language. */
export function shortcutList(phone: boolean): Array<{ label: string; keys: string }> {
  return SHORTCUTS.filter((row) => !(phone && row.desktopOnly)).map((row) => ({
    label: t(row.label[0], row.label[1]),
    keys: row.keys,
  }));
}

/** The single keys of the table (no modifier), by key. */
export function singleKeys(): Record<string, KeyCommand> {
  const keys: Record<string, KeyCommand> = {};
  for (const row of SHORTCUTS) {
    for (const [press, command] of row.presses) {
      if (press.ctrlKey || press.shiftKey || press.altKey || press.metaKey) continue;
      if (command === 'send' || command === 'escape') continue;
      keys[press.key] = command;
    }
  }
  return keys;
}
