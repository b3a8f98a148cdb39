import type { ComponentType } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../foundation/language';
import type { MailAccount, MailMessage } from '../models/types';
import type { ReaderContext } from '../reader/readerContext';
import { conversationIndexFor, conversationOf, findRecordById } from './conversations';
import { PenLine } from './icons';
import { rowDateLabel, rowExcerpt, rowSender, rowSubject } from './listRules';
import { ReplyList } from './ReplyList';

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

/**
 * The reader column until the full reader takes its place: the open
 * message's header and excerpt, or the empty reader.
 */
export function ReaderPane({ message: selected, messages, accounts, busy, open, onNewMessage }: ReaderSlotProps) {
  // A member chosen in the reply list stays open while the list selection it was chosen from does.
  const [member, setMember] = useState<{ anchor: string; id: string } | null>(null);
  const chosen = member && selected && member.anchor === selected.id ? findRecordById(messages, member.id) : undefined;
  const message = chosen ?? selected;
  if (!message || !open) {
    return (
      <div class="sp-reader-empty">
        <p class="sp-reader-empty-title">{t('Wybierz wiadomość', 'Select a message')}</p>
        <button type="button" class="sp-button" onClick={onNewMessage}>
          <PenLine size={15} aria-hidden="true" />
          {t('Nowa wiadomość', 'New message')}
        </button>
      </div>
    );
  }
  const conversation = conversationOf(conversationIndexFor(messages), message);
  const content = (
    <article class="sp-message-content">
      <header class="sp-message-header">
        <h2>{rowSubject(message)}</h2>
        <p class="sp-message-sender">
          {rowSender(message)}
          {typeof message.email === 'string' && message.email !== '' ? <span class="sp-message-address"> {message.email}</span> : null}
        </p>
        <p class="sp-message-date">{rowDateLabel(message)}</p>
      </header>
      <p class="sp-message-excerpt">{rowExcerpt(message)}</p>
    </article>
  );
  if (conversation.members.length < 2) return content;
  return (
    <div class="sp-e4-reading">
      {content}
      <ReplyList
        key={selected?.id}
        conversation={conversation}
        accounts={accounts}
        busy={busy}
        onChoose={(next) => setMember(selected ? { anchor: selected.id, id: next.id } : null)}
      />
    </div>
  );
}

export type ReaderSlot = ComponentType<ReaderSlotProps>;
