import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import type { Recipient } from '../contacts/contactModel';
import type { MailMessage } from '../models/types';
import { buildReplyDraft } from './composeRules';
import type { ComposerHandle } from './Composer';

/** How a composer is asked for: a new message, a reply or forward to a message, or a draft to continue. */
export interface ComposeRequest {
  mode?: 'new' | 'reply' | 'forward' | 'draft';
  /** The message replied to or forwarded. */
  source?: MailMessage;
  /** A passage of the source the user selected; quoted instead of the whole text. */
  selection?: string;
  /** The draft to continue (mode "draft"). */
  draft?: MailMessage;
  initialRecipients?: Recipient[];
  accountId?: string;
  /** Inline mode: the element under the message the composer renders into. */
  inlineHost?: HTMLElement | null;
  /** Inline mode: filled with the composer's handle (save, focus, appendQuote). */
  editorRef?: { current: ComposerHandle | null };
  /** Called once the composer has closed (sent, discarded or closed with its draft saved). */
  onClosed?: () => void;
}

/** A request as the host renders it. */
export interface ActiveCompose {
  sequence: number;
  intent: 'fresh' | 'continue';
  draft: MailMessage | null;
  initialRecipients: Recipient[];
  accountId: string | null;
  inlineHost: HTMLElement | null;
  editorRef?: { current: ComposerHandle | null };
  onClosed?: () => void;
}

/**
 * The window's one composer at a time. The mailbox, the reader and the
 * contacts panel ask it for a composer; the host renders what it holds.
 */
export class ComposerController {
  private active: ActiveCompose | null = null;
  private sequence = 0;
  private readonly listeners = new Set<(active: ActiveCompose | null) => void>();

  current(): ActiveCompose | null {
    return this.active;
  }

  subscribe(listener: (active: ActiveCompose | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(active: ActiveCompose | null): void {
    this.active = active;
    for (const listener of [...this.listeners]) listener(active);
  }

  /** Opens a composer; false (and nothing changes) while one is open or the request lacks its message. */
  open(request: ComposeRequest = {}): boolean {
    if (this.active) return false;
    const mode = request.mode ?? (request.draft ? 'draft' : 'new');
    let draft: MailMessage | null = null;
    if (mode === 'reply' || mode === 'forward') {
      if (!request.source) return false;
      draft = buildReplyDraft(
        request.source,
        mode,
        request.selection !== undefined ? { selection: request.selection } : {},
      );
    } else if (mode === 'draft') {
      if (!request.draft) return false;
      draft = request.draft;
    }
    this.sequence += 1;
    this.set({
      sequence: this.sequence,
      intent: mode === 'new' ? 'fresh' : 'continue',
      draft,
      initialRecipients: request.initialRecipients ?? [],
      accountId: request.accountId ?? (draft && typeof draft.account === 'string' ? draft.account : null),
      inlineHost: request.inlineHost ?? null,
      ...(request.editorRef ? { editorRef: request.editorRef } : {}),
      ...(request.onClosed ? { onClosed: request.onClosed } : {}),
    });
    return true;
  }

  /** Ends the current composer (the host calls this when it closed). */
  close(sequence?: number): void {
    const active = this.active;
    if (!active || (sequence !== undefined && active.sequence !== sequence)) return;
    this.set(null);
    active.onClosed?.();
  }
}

const ComposerContext = createContext<ComposerController | null>(null);

export function ComposerProvider({
  controller,
  children,
}: {
  controller: ComposerController;
  children: ComponentChildren;
}) {
  return <ComposerContext.Provider value={controller}>{children}</ComposerContext.Provider>;
}

/** The window's composer controller, or none where the window has no composer host. */
export function useComposer(): ComposerController | null {
  return useContext(ComposerContext);
}

export function useActiveCompose(controller: ComposerController | null): ActiveCompose | null {
  const [active, setActive] = useState(() => controller?.current() ?? null);
  useEffect(() => {
    if (!controller) return undefined;
    setActive(controller.current());
    return controller.subscribe(setActive);
  }, [controller]);
  return active;
}
