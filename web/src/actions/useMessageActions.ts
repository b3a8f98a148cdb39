import { useEffect, useRef, useState } from 'preact/hooks';
import { errorUiText } from '../foundation/errors';
import { shown, t, type UiText } from '../foundation/language';
import type { RestoreAnswer } from '../engine/records';
import type { MailMessage } from '../models/types';
import { findRecordById } from '../components/conversations';
import {
  allInTrash,
  applyChange,
  applyImportanceValues,
  changeFor,
  importancePlan,
  isTextField,
  keyCommand,
  leavesView,
  noticeFor,
  operationLabel,
  passSelection,
  purgeNotice,
  rememberKeys,
  restoreKeys,
  restoreNotice,
  trashFailureNotice,
  type ChangeAction,
  type TrashRun,
} from './actionRules';

export type NoticeKind = 'info' | 'error' | 'pending';

/** What the mailbox gives the actions: its lists, its selection and its ways to change them. */
export interface ActionEnvironment {
  /** Every message the mailbox knows (engine snapshot and local messages). */
  messages: MailMessage[];
  /** The list as shown. */
  visible: MailMessage[];
  view: string;
  selectedId: string | null;
  checked: ReadonlySet<string>;
  setChecked: (change: (current: ReadonlySet<string>) => ReadonlySet<string>) => void;
  select: (id: string | null) => void;
  /** Selects a message and opens it in the reader. */
  open: (id: string) => void;
  /** Applies a change to the shown messages at once and confirms it with the back end. */
  apply: (change: (messages: MailMessage[]) => MailMessage[]) => void;
  restoreTrash: (id: string) => Promise<RestoreAnswer>;
  purgeTrash: (id: string) => Promise<void>;
  notice: (text: UiText, kind?: NoticeKind, undo?: () => void) => void;
  /** Drafts are being moved or the account setup is open: nothing may change. */
  blocked: boolean;
  /** A message is being sent. */
  sending?: boolean;
  /** The account setup covers the mailbox: the keys leave it alone. */
  setupOpen?: boolean;
  /** A composer is open (Trash runs wait until it closes). */
  composing?: boolean;
  /** The contacts panel is open: Escape closes it. */
  contactsOpen?: boolean;
  closeContacts?: () => void;
  /** Whether a composer, a panel or a preview covers the mailbox (the single-key shortcuts pause). */
  overlayOpen?: () => boolean;
  next: () => void;
  previous: () => void;
  compose: () => void;
  focusSearch: () => void;
  /** Collapses or expands the sidebar. */
  toggleSidebar?: () => void;
  /** Runs the shown notice's undo and closes the notice; false when it offers none. */
  undoNotice?: () => boolean;
  toggleFocus: () => void;
  /** Escape with nothing else to close: focus mode ends, the reader closes, the search field lets go. */
  leaveReader: () => void;
  showShortcuts?: () => void;
}

export interface MenuState {
  id: string;
  x: number;
  y: number;
  opener: HTMLElement | null;
}

export interface PanelState {
  kind: 'snooze' | 'label';
  id: string;
  opener: HTMLElement | null;
}

/** What the reader lends the actions while it shows a message. */
export interface ReaderLink {
  /** The message the reader shows (a conversation member or the selected row). */
  openId: string | null;
  /** Forgets the chosen conversation member when it is among the ids. */
  forget?: (ids: ReadonlySet<string>) => void;
  /** Starts a reply to the open message (the "r" key); false when that is not possible now. */
  reply?: () => void;
  /** An inline reply is open: Escape saves and closes it. Resolves false when saving failed. */
  closeReply?: () => Promise<boolean> | null;
  /** Closes the reader's own menus and preview; true when something was closed. */
  closeMenus?: () => boolean;
  /** Whether an inline reply to the open message is open. */
  replying?: () => boolean;
  /** Gives the focus to the open inline reply. */
  focusReply?: () => void;
  /** The attachment preview covers the mailbox (the single-key shortcuts pause). */
  previewOpen?: boolean;
  /** Lets an open, unsaved private note ask before the reader leaves the message; runs `proceed` after the choice. */
  confirmLeave?: (proceed: () => void) => void;
}

export interface MessageActions {
  operation: string | null;
  purge: MailMessage[] | null;
  menu: MenuState | null;
  panel: PanelState | null;
  /** Refused right now: an operation runs, the purge confirmation is open or the mailbox is blocked. */
  busy: boolean;
  /** The snooze and label panels wait as well while a message is sent or a reply saved. */
  panelBusy: boolean;
  /** A reply asked for from a menu, waiting for the reader to open that message. */
  pendingReply: string | null;
  /** An open inline reply is being saved before the reader moves on. */
  replySaving: boolean;
  reader: { current: ReaderLink };
  find: (id: string) => MailMessage | undefined;
  targets: () => MailMessage[];
  change: (action: ChangeAction, ids?: string[]) => void;
  importance: (ids?: string[]) => void;
  restore: (ids?: string[]) => void;
  askPurge: (ids?: string[]) => void;
  confirmPurge: () => void;
  cancelPurge: () => void;
  openMenu: (id: string, x: number, y: number, opener: HTMLElement | null) => void;
  closeMenu: () => void;
  openPanel: (kind: PanelState['kind'], id: string, opener: HTMLElement | null) => void;
  closePanel: () => void;
  replyTo: (id: string) => void;
  takePendingReply: (id: string) => boolean;
  /**
   * Saves and closes the open inline reply before the reader leaves it; with a
   * label the save runs as the operation of that name. Resolves true when the
   * reader may move on (nothing to save, or saved), false when it must stay.
   */
  saveReply: (label?: string) => Promise<boolean>;
  /**
   * Runs `proceed` once the reader may leave its open inline reply: at once
   * without one, after saving it otherwise. Nothing runs while an operation or
   * another save is under way, nor when the save fails (the reply keeps its error).
   * With `operation` the save runs as the operation of that name.
   */
  afterReplySaved: (proceed: () => void, operation?: string) => void;
}

const CHANGE_KEYS = ['folder', 'unread', 'starred', 'label', 'snoozedUntil'] as const;

/** The message actions of the mailbox: state changes with undo, Trash runs, menus and the keyboard. */
export function useMessageActions(env: ActionEnvironment): MessageActions {
  const [operation, setOperation] = useState<string | null>(null);
  const [purge, setPurge] = useState<MailMessage[] | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [panel, setPanel] = useState<PanelState | null>(null);
  const [pendingReply, setPendingReply] = useState<string | null>(null);
  const [replySaving, setReplySaving] = useState(false);
  const saving = useRef(false);
  const reader = useRef<ReaderLink>({ openId: null });
  const latest = useRef(env);
  latest.current = env;
  const running = useRef(false);
  const state = useRef({ operation, purge });
  state.current = { operation, purge };

  const find = (id: string): MailMessage | undefined => findRecordById(latest.current.messages, id);
  const resolve = (ids: string[]): MailMessage[] => {
    const seen = new Set<string>();
    const found: MailMessage[] = [];
    for (const id of ids) {
      const message = find(id);
      if (message && !seen.has(message.id)) {
        seen.add(message.id);
        found.push(message);
      }
    }
    return found;
  };
  const targets = (): MailMessage[] => {
    const { checked, selectedId } = latest.current;
    if (checked.size > 0) return resolve([...checked]);
    const open = reader.current.openId ?? selectedId;
    return open ? resolve([open]) : [];
  };
  const refused = (): boolean => running.current || state.current.purge !== null || latest.current.blocked;

  const closeMenu = (): void => {
    setMenu((current) => {
      const opener = current?.opener;
      if (current) queueMicrotask(() => opener?.isConnected && opener.focus());
      return null;
    });
  };
  const closePanel = (): void => {
    setPanel((current) => {
      const opener = current?.opener;
      if (current) {
        queueMicrotask(() => {
          if (opener?.isConnected) opener.focus();
          else document.querySelector<HTMLElement>('.sp-mail-row.current .sp-row-main')?.focus();
        });
      }
      return null;
    });
  };

  // One save of the open reply at a time; a second request while it runs is refused.
  const saveReply = async (label?: string): Promise<boolean> => {
    if (saving.current) return false;
    if (label !== undefined && running.current) return false;
    const pending = reader.current.closeReply?.();
    if (!pending) return true;
    saving.current = true;
    setReplySaving(true);
    if (label !== undefined) {
      running.current = true;
      setOperation(label);
    }
    try {
      return await pending;
    } catch {
      return false;
    } finally {
      saving.current = false;
      setReplySaving(false);
      if (label !== undefined) {
        running.current = false;
        setOperation(null);
      }
    }
  };

  const savingReplyNotice = (): void =>
    latest.current.notice(
      latest.current.sending
        ? () => t('Zapisuję odpowiedź przed wysłaniem.', 'Saving your reply before sending.')
        : () => t('Zapisuję odpowiedź przed otwarciem edytora.', 'Saving your reply before opening the composer.'),
    );

  const afterReplySaved = (proceed: () => void, operation?: string): void => {
    const leave = reader.current.confirmLeave;
    if (leave) leave(() => afterNoteAsked(proceed, operation));
    else afterNoteAsked(proceed, operation);
  };

  const afterNoteAsked = (proceed: () => void, operation?: string): void => {
    if (refused()) return;
    if (saving.current) {
      savingReplyNotice();
      return;
    }
    if (!reader.current.replying?.()) {
      proceed();
      return;
    }
    void saveReply(operation).then((saved) => {
      if (saved && !refused()) proceed();
    });
  };

  const change = (action: ChangeAction, ids?: string[]): void => {
    if (refused()) return;
    if (saving.current) {
      savingReplyNotice();
      return;
    }
    const chosen = ids ? resolve(ids) : targets();
    if (chosen.length === 0) return;
    // Moving the open message away lets its unsaved private note ask first.
    const leave = reader.current.confirmLeave;
    if (leave && 'folder' in changeFor(action, 0) && chosen.some((message) => message.id === reader.current.openId))
      leave(() => {
        if (!refused()) applyChangeTo(action, chosen);
      });
    else applyChangeTo(action, chosen);
  };

  const applyChangeTo = (action: ChangeAction, chosen: MailMessage[]): void => {
    const current = latest.current;
    const delta = changeFor(action, Date.now());
    const keys = CHANGE_KEYS.filter((key) => key in delta);
    // The earlier values are copied now: the records themselves may be replaced or changed later.
    const remembered = new Map(chosen.map((message) => [message.id, rememberKeys(message, keys)]));
    const wanted = new Set(remembered.keys());
    current.apply((messages) => applyChange(messages, wanted, delta));
    current.setChecked((checked) => (checked.size === 0 ? checked : new Set()));
    setMenu(null);
    setPanel(null);
    if (leavesView(delta, current.view)) {
      reader.current.forget?.(wanted);
      const next = passSelection(current.visible, current.selectedId, wanted);
      if (next !== current.selectedId) current.select(next);
    }
    current.notice(
      () => noticeFor(action),
      'info',
      () => {
        latest.current.apply((messages) => restoreKeys(messages, remembered, keys));
        latest.current.select(chosen[0]?.id ?? null);
      },
    );
  };

  const importance = (ids?: string[]): void => {
    if (refused()) return;
    const plan = importancePlan(ids ? resolve(ids) : targets());
    if (!plan) return;
    const values = new Map([...plan.previous.keys()].map((id) => [id, plan.value]));
    latest.current.apply((messages) => applyImportanceValues(messages, values));
    setMenu(null);
    latest.current.notice(plan.notice, 'info', () =>
      latest.current.apply((messages) => applyImportanceValues(messages, plan.previous)),
    );
  };

  const runTrash = async (run: TrashRun, chosen: MailMessage[]): Promise<void> => {
    const current = latest.current;
    if (running.current || saving.current || current.blocked || current.sending || current.composing) return;
    const inTrash = chosen.filter((message) => message.folder === 'trash');
    if (inTrash.length === 0) return;
    if (inTrash.some((message) => message.id === reader.current.openId) && !(await saveReply())) return;
    running.current = true;
    setOperation(operationLabel(run));
    setMenu(null);
    const answers: RestoreAnswer[] = [];
    let done = 0;
    try {
      for (const message of inTrash) {
        if (run === 'restore') answers.push(await latest.current.restoreTrash(message.id));
        else await latest.current.purgeTrash(message.id);
        done += 1;
        latest.current.setChecked((checked) => {
          if (!checked.has(message.id)) return checked;
          const next = new Set(checked);
          next.delete(message.id);
          return next;
        });
      }
      const count = done;
      latest.current.notice(run === 'restore' ? () => restoreNotice(answers) : () => purgeNotice(count));
    } catch (error) {
      const text = errorUiText(error, () => t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.'));
      const count = done;
      latest.current.notice(() => trashFailureNotice(run, count, inTrash.length, shown(text)), 'error');
    } finally {
      running.current = false;
      setOperation(null);
    }
  };

  const restore = (ids?: string[]): void => {
    if (state.current.purge !== null) return;
    void runTrash('restore', ids ? resolve(ids) : targets());
  };

  const askPurge = (ids?: string[]): void => {
    if (refused() || latest.current.sending) return;
    const listed = (ids ? resolve(ids) : targets()).filter((message) => message.folder === 'trash');
    if (listed.length === 0) return;
    setMenu(null);
    setPurge(listed);
  };

  const confirmPurge = (): void => {
    const listed = state.current.purge;
    setPurge(null);
    if (listed)
      void runTrash(
        'purge',
        listed.map((message) => find(message.id) ?? message),
      );
  };

  const openMenu = (id: string, x: number, y: number, opener: HTMLElement | null): void => {
    if (refused()) return;
    setMenu({ id, x, y, opener });
  };

  const openPanel = (kind: PanelState['kind'], id: string, opener: HTMLElement | null): void => {
    setMenu(null);
    setPanel({ kind, id, opener });
  };

  const replyTo = (id: string): void => {
    const current = latest.current;
    if (current.sending) {
      current.notice(() => t('Trwa wysyłanie wiadomości.', 'A message is being sent.'));
      return;
    }
    setMenu(null);
    const link = reader.current;
    if (link.openId !== null && link.openId === find(id)?.id && link.replying?.()) {
      current.open(id);
      link.focusReply?.();
      return;
    }
    // Whatever reply is open is kept first; the new one starts once its message's text is there.
    void saveReply(t('Przygotowywanie wiadomości…', 'Preparing message…')).then((ready) => {
      if (!ready) return;
      // A draft continues in the composer: there is no reply to wait for.
      if (find(id)?.folder !== 'drafts') setPendingReply(id);
      latest.current.open(id);
    });
  };

  const takePendingReply = (id: string): boolean => {
    if (pendingReply === null || find(pendingReply)?.id !== id) return false;
    setPendingReply(null);
    return true;
  };

  // One listener on the window: it sees only what no other handler took.
  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (event.defaultPrevented) return;
      const current = latest.current;
      const command = keyCommand(event, {
        purgeOpen: state.current.purge !== null,
        operation: running.current,
        blocked: current.blocked || current.setupOpen === true,
        replySaving: saving.current,
        inTextField: isTextField(event.target instanceof Element ? event.target : document.activeElement),
        overlayOpen:
          panel !== null || menu !== null || reader.current.previewOpen === true || (current.overlayOpen?.() ?? false),
        contactsOpen: current.contactsOpen === true,
      });
      if (command === null) return;
      if (command === 'undo') {
        if (current.undoNotice?.()) event.preventDefault();
        return;
      }
      event.preventDefault();
      switch (command) {
        case 'close-purge':
          setPurge(null);
          break;
        case 'close-contacts':
          current.closeContacts?.();
          break;
        case 'search':
          current.focusSearch();
          break;
        case 'sidebar':
          current.toggleSidebar?.();
          break;
        case 'escape': {
          const menuOpen = menu !== null;
          if (menuOpen) closeMenu();
          if (reader.current.closeMenus?.() || menuOpen) break;
          if (reader.current.replying?.()) {
            void saveReply();
            break;
          }
          setPendingReply(null);
          current.setChecked((checked) => (checked.size === 0 ? checked : new Set()));
          current.leaveReader();
          break;
        }
        case 'new':
          current.compose();
          break;
        case 'next':
          current.next();
          break;
        case 'previous':
          current.previous();
          break;
        case 'archive':
          change({ kind: 'archive' });
          break;
        case 'delete':
          if (allInTrash(targets())) askPurge();
          else change({ kind: 'trash' });
          break;
        case 'importance':
          importance();
          break;
        case 'reply':
          if (!running.current && !current.sending) reader.current.reply?.();
          break;
        case 'focus':
          if (reader.current.openId) current.toggleFocus();
          break;
        case 'shortcuts':
          current.showShortcuts?.();
          break;
        default:
          break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const busy = operation !== null || purge !== null || env.blocked;
  return {
    operation,
    purge,
    menu,
    panel,
    busy,
    panelBusy: busy || env.sending === true || replySaving,
    pendingReply,
    replySaving,
    reader,
    find,
    targets,
    change,
    importance,
    restore,
    askPurge,
    confirmPurge,
    cancelPurge: () => setPurge(null),
    openMenu,
    closeMenu,
    openPanel,
    closePanel,
    replyTo,
    takePendingReply,
    saveReply,
    afterReplySaved,
  };
}
