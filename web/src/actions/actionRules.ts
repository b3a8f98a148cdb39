import { t } from '../foundation/language';
import { folderLabels, type FolderKey } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import { singleKeys } from './shortcuts';

export type Label = 'work' | 'personal' | 'inspiration';
export type SnoozeHours = 1 | 3 | 24;

/** The state changes of the message actions; each is applied at once and offers an undo. */
export type ChangeAction =
  | { kind: 'archive'; batch?: boolean }
  | { kind: 'trash'; batch?: boolean }
  | { kind: 'read' }
  | { kind: 'unread' }
  | { kind: 'star'; value: boolean }
  | { kind: 'label'; label: Label | null }
  | { kind: 'snooze'; hours: SnoozeHours; from: 'menu' | 'panel' }
  | { kind: 'restore-now' }
  | { kind: 'end-snooze' }
  | { kind: 'to-inbox' }
  | { kind: 'restore-to-inbox' };

export const HOUR_MS = 3_600_000;

/** The keys an action sets; null removes the key. */
export type Change = Partial<
  Record<'folder' | 'unread' | 'starred' | 'label' | 'snoozedUntil', string | number | boolean | null>
>;

export function changeFor(action: ChangeAction, now: number): Change {
  switch (action.kind) {
    case 'archive':
      return { folder: 'archive' };
    case 'trash':
      return { folder: 'trash' };
    case 'read':
      return { unread: false };
    case 'unread':
      return { unread: true };
    case 'star':
      return { starred: action.value };
    case 'label':
      return { label: action.label };
    case 'snooze':
      return { snoozedUntil: now + action.hours * HOUR_MS };
    case 'restore-now':
    case 'end-snooze':
      return { snoozedUntil: null };
    case 'to-inbox':
    case 'restore-to-inbox':
      return { folder: 'inbox', snoozedUntil: null };
  }
}

export interface SnoozeOption {
  hours: SnoozeHours;
  label: string;
}

/** The snooze choices; the snooze panel words the first one slightly differently. */
export function snoozeOptions(place: 'menu' | 'panel' = 'menu'): SnoozeOption[] {
  return [
    { hours: 1, label: place === 'panel' ? t('Za godzinę', 'In one hour') : t('Za godzinę', 'In an hour') },
    { hours: 3, label: t('Za 3 godziny', 'In 3 hours') },
    { hours: 24, label: t('Jutro o tej porze', 'Tomorrow at this time') },
  ];
}

export const LABELS: Label[] = ['work', 'personal', 'inspiration'];

export function labelName(label: Label): string {
  return folderLabels()[label as FolderKey];
}

export function noticeFor(action: ChangeAction): string {
  switch (action.kind) {
    case 'archive':
      return action.batch
        ? t('Zarchiwizowano zaznaczone wiadomości', 'Selected messages archived')
        : t('Przeniesiono do archiwum', 'Archived');
    case 'trash':
      return action.batch
        ? t('Przeniesiono zaznaczone do kosza', 'Selected messages moved to Trash')
        : t('Przeniesiono do kosza', 'Moved to Trash');
    case 'read':
      return t('Oznaczono jako przeczytane', 'Marked as read');
    case 'unread':
      return t('Oznaczono jako nieprzeczytane', 'Marked as unread');
    case 'star':
      return action.value ? t('Dodano do oznaczonych', 'Starred') : t('Usunięto oznaczenie', 'Unstarred');
    case 'label':
      return action.label ? t('Zmieniono etykietę', 'Label changed') : t('Usunięto etykietę', 'Label removed');
    case 'snooze': {
      if (action.from === 'panel') return t('Wiadomość odłożona', 'Message snoozed');
      const option = snoozeOptions('menu').find((item) => item.hours === action.hours)?.label ?? '';
      const lower = option.toLocaleLowerCase(t('pl-PL', 'en-GB'));
      return t(`Odłożono: ${lower}`, `Snoozed: ${lower}`);
    }
    case 'restore-now':
      return t('Przywrócono do skrzynki', 'Restored to mailbox');
    case 'end-snooze':
      return t('Cofnięto odłożenie', 'Snooze ended');
    case 'to-inbox':
      return t('Przeniesiono do Odebranych', 'Moved to Inbox');
    case 'restore-to-inbox':
      return t('Przywrócono do Odebranych', 'Restored to Inbox');
  }
}

/** Merges a change into the records with the given ids; a null value removes the key. */
export function applyChange(messages: MailMessage[], ids: ReadonlySet<string>, change: Change): MailMessage[] {
  return messages.map((message) => {
    if (!ids.has(message.id)) return message;
    const next: MailMessage = { ...message };
    for (const [key, value] of Object.entries(change)) {
      if (value === null) delete next[key];
      else next[key] = value;
    }
    return next;
  });
}

/** The values a record has for the given keys; keys it lacks stay absent. */
export function rememberKeys(message: MailMessage, keys: readonly string[]): Partial<MailMessage> {
  const saved: Partial<MailMessage> = {};
  for (const key of keys) if (key in message && message[key] !== undefined) saved[key] = structuredClone(message[key]);
  return saved;
}

/** Puts back the remembered values of the given keys (a key the record did not have is removed again). */
export function restoreKeys(
  messages: MailMessage[],
  remembered: ReadonlyMap<string, Partial<MailMessage>>,
  keys: readonly string[],
): MailMessage[] {
  return messages.map((message) => {
    const before = remembered.get(message.id);
    if (!before) return message;
    const next: MailMessage = { ...message };
    for (const key of keys) {
      if (key in before && before[key] !== undefined) next[key] = before[key];
      else delete next[key];
    }
    return next;
  });
}

/** Whether a change takes its messages out of the current view. */
export function leavesView(change: Change, view: string): boolean {
  if (typeof change.folder === 'string' && change.folder !== view) return true;
  return typeof change.snoozedUntil === 'number';
}

/**
 * Where the selection goes when the selected row leaves the list with others:
 * the next visible row that stays, else the nearest one above it.
 */
export function passSelection(
  visible: MailMessage[],
  selectedId: string | null,
  leaving: ReadonlySet<string>,
): string | null {
  if (selectedId === null || !leaving.has(selectedId)) return selectedId;
  const index = visible.findIndex((message) => message.id === selectedId);
  const staying = (message: MailMessage): boolean => !leaving.has(message.id);
  if (index < 0) return visible.find(staying)?.id ?? null;
  const after = visible.slice(index + 1).find(staying);
  if (after) return after.id;
  return [...visible.slice(0, index)].reverse().find(staying)?.id ?? null;
}

export function allInTrash(targets: MailMessage[]): boolean {
  return targets.length > 0 && targets.every((message) => message.folder === 'trash');
}

// ---- importance --------------------------------------------------------------------------

export interface ImportancePlan {
  value: boolean;
  previous: Map<string, boolean>;
  /** Worded when shown. */
  notice: () => string;
}

/** When not all targets are important they all become important, otherwise none stays important. */
export function importancePlan(targets: MailMessage[]): ImportancePlan | undefined {
  if (targets.length === 0) return undefined;
  const value = !targets.every((message) => message.important === true);
  const previous = new Map(targets.map((message) => [message.id, message.important === true]));
  const count = targets.length;
  const notice = !value
    ? () => t('Usunięto oznaczenie ważności', 'Removed importance')
    : count === 1
      ? () => t('Oznaczono wiadomość jako ważną', 'Message marked as important')
      : () => t(`Oznaczono ${count} wiadomości jako ważne`, `Marked ${count} messages as important`);
  return { value, previous, notice };
}

export function applyImportanceValues(messages: MailMessage[], values: ReadonlyMap<string, boolean>): MailMessage[] {
  return messages.map((message) => {
    const value = values.get(message.id);
    return value === undefined ? message : { ...message, important: value };
  });
}

// ---- restore and permanent deletion ----------------------------------------------------------

export type TrashRun = 'restore' | 'purge';

export function operationLabel(run: TrashRun): string {
  return run === 'restore'
    ? t('Przywracanie wiadomości…', 'Restoring messages…')
    : t('Trwałe usuwanie wiadomości…', 'Permanently deleting messages…');
}

/** The notice of a run that stopped at a failure after `done` of `total` messages. */
export function trashFailureNotice(run: TrashRun, done: number, total: number, error: string): string {
  const polishDone = run === 'restore' ? 'Przywrócono' : 'Usunięto trwale';
  const englishDone = run === 'restore' ? 'Restored' : 'Permanently deleted';
  const prefix =
    done > 0 ? t(`${polishDone} ${done} z ${total} wiadomości. `, `${englishDone} ${done} of ${total} messages. `) : '';
  const polishVerb = run === 'restore' ? 'przywrócić' : 'usunąć trwale';
  const englishVerb = run === 'restore' ? 'restore' : 'permanently delete';
  return prefix + t(`Nie udało się ${polishVerb} wiadomości: ${error}`, `Could not ${englishVerb} messages: ${error}`);
}

export function purgeNotice(count: number): string {
  return count === 1
    ? t('Wiadomość usunięta trwale', 'Message permanently deleted')
    : t(`Usunięto trwale ${count} wiadomości`, `Permanently deleted ${count} messages`);
}

export function restoreNotice(answers: Array<{ folder: string; fallback: boolean }>): string {
  if (answers.length === 1) {
    const answer = answers[0] as { folder: string; fallback: boolean };
    if (answer.fallback)
      return t(
        'Przywrócono do Odebranych — brak historii poprzedniego folderu',
        'Restored to Inbox because the previous folder is unknown',
      );
    const label = folderLabels()[answer.folder as FolderKey] ?? answer.folder;
    return t(`Przywrócono: ${label}`, `Restored: ${label}`);
  }
  const fallbacks = answers.filter((answer) => answer.fallback).length;
  const text = t(
    `Przywrócono ${answers.length} wiadomości do poprzednich folderów`,
    `Restored ${answers.length} messages to their previous folders`,
  );
  if (fallbacks === 0) return text;
  return (
    text +
    t(
      `; ${fallbacks} do Odebranych — brak historii poprzedniego folderu`,
      `; ${fallbacks} to Inbox because the previous folder is unknown`,
    )
  );
}

export function purgeTitle(count: number): string {
  return count === 1
    ? t('Usunąć trwale wiadomość?', 'Permanently delete message?')
    : t(`Usunąć trwale ${count} wiadomości?`, `Permanently delete ${count} messages?`);
}

// ---- keyboard -------------------------------------------------------------------------------

export interface KeyState {
  purgeOpen: boolean;
  operation: boolean;
  /** Account setup or the draft move is active. */
  blocked: boolean;
  replySaving: boolean;
  inTextField: boolean;
  /** A composer, a panel, the attachment preview or the contacts panel is open. */
  overlayOpen: boolean;
  aboutOpen?: boolean;
  settingsOpen?: boolean;
  contactsOpen?: boolean;
}

export type KeyCommand =
  | 'close-purge'
  | 'swallow'
  | 'about-back'
  | 'leave-settings'
  | 'close-contacts'
  | 'escape'
  | 'search'
  | 'sidebar'
  | 'undo'
  | 'new'
  | 'next'
  | 'previous'
  | 'archive'
  | 'delete'
  | 'importance'
  | 'reply'
  | 'focus'
  | 'shortcuts';

export interface KeyPress {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
}

// The single keys of the shortcut table, and the further keys that do the same.
const PLAIN_KEYS: Record<string, KeyCommand> = {
  ...singleKeys(),
  '/': 'search',
  s: 'search',
  n: 'new',
  ArrowDown: 'next',
  ArrowUp: 'previous',
  '#': 'delete',
  '?': 'shortcuts',
};

/** What a key press does in the mailbox; the first row of the shortcut table that matches applies. */
export function keyCommand(press: KeyPress, state: KeyState): KeyCommand | null {
  const escape = press.key === 'Escape';
  if (state.purgeOpen) return escape ? 'close-purge' : null;
  if (state.operation && escape) return 'swallow';
  if (state.aboutOpen && escape) return 'about-back';
  if (state.settingsOpen && escape) return 'leave-settings';
  if (state.blocked) return null;
  if (state.replySaving && escape) return 'swallow';
  if (state.contactsOpen && escape) return 'close-contacts';
  if (escape) return 'escape';
  const command = press.ctrlKey || press.metaKey;
  const key = press.key.length === 1 ? press.key.toLowerCase() : press.key;
  if (command && !press.altKey) {
    if (key === 'k' && !press.shiftKey) return 'search';
    if (key === 'b' && press.shiftKey) return state.overlayOpen ? null : 'sidebar';
    if (key === 'z' && !press.shiftKey && !state.inTextField) return 'undo';
  }
  if (state.inTextField || state.overlayOpen) return null;
  if (command || press.altKey) return null;
  // Letters count only without Shift: Shift+E is not "e".
  if (press.key.length === 1 && press.key !== press.key.toLowerCase()) return null;
  return PLAIN_KEYS[press.key] ?? null;
}

/** Whether an element takes typed text (where the single-key shortcuts stay quiet). */
export function isTextField(element: Element | null): boolean {
  if (!element) return false;
  if (element.closest('[contenteditable=""], [contenteditable="true"]')) return true;
  const name = element.localName;
  if (name === 'textarea' || name === 'select') return true;
  if (name !== 'input') return false;
  const type = (element.getAttribute('type') ?? 'text').toLowerCase();
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
}
