import type { MarkActivity } from '../brand/velmora-micro';
import type { ComposerSlot } from '../composer/ComposerHost';
import type { MailEngineClient, EngineState } from '../engine/client';
import type { MailboxFilters } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import type { ReaderContext, ReaderSlot } from '../reader/readerContext';

export type PanelKind = 'accounts' | 'filters' | 'views';
export type ActivityKind = Exclude<MarkActivity, 'idle'>;

export const NO_FILTERS: MailboxFilters = {};

export interface MailboxViewProps {
  /** Called once the view state has been restored (the first read settled). */
  onHydrated: () => void;
  /** The reader column; the placeholder until the full reader is built. */
  reader?: ReaderSlot;
  /** Starts a new message; by default the standalone compose window opens. */
  onCompose?: (recipient?: { email: string; name?: string }, accountId?: string) => Promise<unknown> | void;
  /** Starts a message to one address (the reader's sender link and mailto links); by default through `onCompose`. */
  onComposeTo?: (address: string) => void;
  /** Starts a reply or forward from the reader; without it the reader offers neither. */
  onReply?: ReaderContext['onReply'];
  /** Continues a draft in the composer (a draft row opens there instead of the reader). */
  onOpenDraft?: (draft: MailMessage) => void;
  /** The window's composer, lent the mailbox's notices, activity and local messages. */
  composer?: ComposerSlot;
}

/** What every part of the mailbox view reads: its props and the engine. */
export interface MailboxBase {
  props: MailboxViewProps;
  engine: MailEngineClient;
  engineState: EngineState;
  accounts: EngineState['accounts'];
}
