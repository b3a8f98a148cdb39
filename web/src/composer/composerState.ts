import type { Recipient } from '../contacts/contactModel';
import type { OutgoingMail } from '../engine/client';
import type { SubmissionState } from '../engine/records';
import { t, type UiText } from '../foundation/language';
import type { MailMessage } from '../models/types';
import type { ComposeAttachment } from './attachments';
import { slotTexts } from './composeSlot';
import { wholeText, type ComposeFields } from './composeRules';

export const AUTOSAVE_DELAY_MS = 800;

export type SendPhase = 'saving' | 'sending' | null;
export type SaveStatus = 'local' | 'saving' | 'saved' | 'error' | 'sent' | 'protected';

/** What the reader holds of an inline composer. */
export interface ComposerHandle {
  save(): Promise<boolean>;
  focus(): void;
  appendQuote(quote: string): void;
}

export interface ComposerProps {
  draft?: MailMessage | null;
  accountId?: string | null;
  /** Local drafts and sent records, kept in the view state rather than by the engine. */
  localMessages?: readonly MailMessage[];
  initialRecipients?: Recipient[];
  standalone?: boolean;
  inlineHost?: HTMLElement | null;
  /** An inline composer shown as the dialog for now. */
  expanded?: boolean;
  onToggleExpanded?: () => void;
  editorRef?: { current: ComposerHandle | null };
  /** Compose window: filled with the composer's close, which a close request of the window runs. */
  closeRef?: { current: (() => void) | null };
  minimized?: boolean;
  coveredByModal?: boolean;
  initialError?: UiText;
  recoverySubmission?: SubmissionState | null;
  ignoreStored?: boolean;
  recoveryCount?: number;
  onClose: () => void;
  onSend: (record: MailMessage) => void | Promise<void>;
  onDraft: (record: OutgoingMail) => Promise<void>;
  onDiscard: (id: string) => void | Promise<void>;
  onSendingChange?: (phase: SendPhase) => void;
  onStartFresh?: () => void;
  onOpenRecoveries?: () => void;
}

export interface ComposerState {
  fields: ComposeFields;
  ccShown: boolean;
  status: SaveStatus;
  phase: SendPhase;
  savesInFlight: number;
  sending: boolean;
  sent: boolean;
  adding: boolean;
  persisting: boolean;
  checking: boolean;
  submission: SubmissionState | null;
  recoverySaved: boolean;
  /** The error line; the composer's own texts are kept as their wording, to follow a language switch. */
  error: UiText;
  retrySave: boolean;
  confirm: null | 'discard' | 'saveFailed' | 'chooseContact';
  picker: null | 'to' | 'cc';
  savingContact: Recipient | null;
  contactBusy: boolean;
  progress: { done: number; total: number; name: string } | null;
  addErrors: UiText[];
  quoteOpen: boolean;
  preview: ComposeAttachment | null;
}

export const composerTexts = {
  sending: (): string =>
    t(
      'Trwa wysyłanie wiadomości. Poczekaj na zakończenie wysyłki.',
      'A message is being sent. Wait until sending is complete.',
    ),
  adding: (): string =>
    t('Trwa dodawanie załączników. Poczekaj na zakończenie.', 'Attachments are being added. Please wait.'),
  savingDraft: (): string =>
    t('Trwa zapisywanie szkicu. Poczekaj na zakończenie.', 'The draft is being saved. Please wait.'),
  contactSaving: (): string =>
    t('Trwa zapisywanie kontaktu. Poczekaj na zakończenie.', 'A contact is being saved. Please wait.'),
  slotNotWritten: slotTexts.notSaved,
  referenceNotStored: (): string =>
    t(
      'Kopia jest zapisana na urządzeniu, ale nie udało się zapamiętać odnośnika do jej przywrócenia. Ponów zamknięcie.',
      'The recovery copy is saved on this device, but its restore reference could not be saved. Try closing again.',
    ),
  failed: (): string => t('Operacja pocztowa nie powiodła się.', 'The mail operation failed.'),
};

export function slotValueOf(fields: ComposeFields, connected: boolean): { id: string } & Record<string, unknown> {
  if (connected) return { id: fields.id, accountId: fields.accountId };
  return {
    id: fields.id,
    accountId: fields.accountId,
    to: fields.to,
    toQuery: fields.toQuery,
    cc: fields.cc,
    ccQuery: fields.ccQuery,
    subject: fields.subject,
    body: wholeText(fields),
    attachments: fields.attachments,
    writing: fields.writing,
    ...(fields.presentation ? { composePresentation: { ...fields.presentation, ownLength: fields.own.length } } : {}),
    ...(fields.inReplyTo !== undefined ? { inReplyTo: fields.inReplyTo } : {}),
    ...(fields.references !== undefined ? { references: fields.references } : {}),
    ...(fields.outgoingMessageId !== undefined ? { outgoingMessageId: fields.outgoingMessageId } : {}),
  };
}
