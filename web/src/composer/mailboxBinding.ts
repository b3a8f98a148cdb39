import type { MailMessage } from '../models/types';
import type { ReplyHandle, ReplyRequest } from '../reader/readerContext';
import type { ComposerHandle } from './Composer';
import { quotePassage } from './composeRules';
import { ComposerHost, type ComposerSlot } from './ComposerHost';
import type { ComposerController } from './controller';

export interface MailboxComposerProps {
  onCompose: (recipient?: { email: string; name?: string }, accountId?: string) => void;
  onReply: (request: ReplyRequest) => ReplyHandle | void;
  onOpenDraft: (draft: MailMessage) => void;
  composer: ComposerSlot;
}

/**
 * The mailbox's ways into the window's composer: a new message (optionally to
 * one recipient, written by the account the mailbox is scoped to), a draft to
 * continue, and the reader's inline replies.
 */
export function mailboxComposerProps(controller: ComposerController): MailboxComposerProps {
  const compose = (recipient?: { email: string; name?: string }, accountId?: string): void => {
    controller.open({
      mode: 'new',
      ...(recipient ? { initialRecipients: [{ email: recipient.email, name: recipient.name ?? '' }] } : {}),
      ...(accountId ? { accountId } : {}),
    });
  };
  return {
    onCompose: compose,
    onReply: (request) => {
      const editor: { current: ComposerHandle | null } = { current: null };
      const opened = controller.open({
        mode: request.kind,
        source: request.message,
        ...(request.quote.trim() !== '' ? { selection: request.quote } : {}),
        inlineHost: request.host,
        editorRef: editor,
        onClosed: request.close,
      });
      if (!opened) return undefined;
      const sequence = controller.current()?.sequence;
      return {
        async save() {
          const saved = editor.current ? await editor.current.save() : true;
          if (saved) controller.close(sequence);
          return saved;
        },
        focus() {
          editor.current?.focus();
        },
        quote(passage) {
          editor.current?.appendQuote(quotePassage(passage));
        },
      };
    },
    onOpenDraft: (draft) => {
      controller.open({ mode: 'draft', draft });
    },
    composer: ComposerHost,
  };
}
