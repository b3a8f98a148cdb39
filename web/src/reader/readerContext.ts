import type { ComponentType } from 'preact';
import type { MessageActions } from '../actions/useMessageActions';
import type { MailAccount, MailMessage } from '../models/types';
import type { UiText } from '../foundation/language';
import type { NotesLink } from '../notes/noteModel';
import type { MailPins } from '../pins/pinModel';

export type ReplyKind = 'reply' | 'forward';

/** A reply or forward the reader asks for; an inline composer may render into `host`. */
export interface ReplyRequest {
  kind: ReplyKind;
  /** The message replied to or forwarded, with its full text. */
  message: MailMessage;
  /** The passage selected in the message when the reply started, or an empty text. */
  quote: string;
  /** The element under the message where an inline composer goes. */
  host: HTMLElement;
  /** The composer is done (sent, discarded or saved and closed): the reader shows its reply card again. */
  close: () => void;
}

/** What an inline composer hands back to the reader. */
export interface ReplyHandle {
  /** Saves the reply; resolves false when it could not be saved (the reply then stays open). */
  save(): Promise<boolean>;
  focus(): void;
  /** Puts a selected passage, quoted line by line, in place of the reply's quoted part. */
  quote?(passage: string): void;
}

/** What the mailbox lends the reader beyond the open message. */
export interface ReaderContext {
  actions?: MessageActions;
  /** The list as shown, for the position and for "previous" and "next". */
  visible: MailMessage[];
  selectedId: string | null;
  view: string;
  searching: boolean;
  focusMode: boolean;
  /** A message is being sent. */
  sending?: boolean;
  onToggleFocus: () => void;
  onStep: (step: 1 | -1) => void;
  onMarkRead: (message: MailMessage) => void;
  /** Opens the composer addressed to this address. */
  onComposeTo: (address: string) => void;
  /** Opens the address book at this person's contact (or a new one for them); without it the header offers no contact button. */
  onOpenContact?: (person: { email: string; name: string }) => void;
  onNotice: (text: UiText, kind?: 'info' | 'error') => void;
  /** Starts a reply or forward; without it the reader offers neither. */
  onReply?: (request: ReplyRequest) => ReplyHandle | void;
  onShowShortcuts?: () => void;
  /** Pins the open message to the sidebar; without it the toolbar offers no pin. */
  pins?: MailPins | null;
  /** Private notes and the correspondence; without them the toolbar offers neither. */
  notes?: NotesLink;
}

/** What the mailbox hands to the reader column. */
export interface ReaderSlotProps {
  /** The open message, or none. */
  message: MailMessage | null;
  /** Every message of the mailbox (for the conversation of the open message). */
  messages: MailMessage[];
  accounts: MailAccount[];
  /** The mailbox is busy: conversation members cannot be chosen. */
  busy: boolean;
  open: boolean;
  onClose: () => void;
  onOpenMessage: (message: MailMessage) => void;
  onNewMessage: () => void;
  /** Actions, position and callbacks the full reader uses. */
  context?: ReaderContext;
}

export type ReaderSlot = ComponentType<ReaderSlotProps>;
