import { t } from '../foundation/language';
import type { NotesLink } from '../notes/noteModel';
import type { MailPins } from '../pins/pinModel';
import type { ReaderSlot } from '../reader/readerContext';
import type { MailboxModel } from './mailboxModel';

export interface ReaderColumnProps {
  m: MailboxModel;
  Reader: ReaderSlot;
  pins?: MailPins | null;
  notes?: NotesLink;
}

/** The reader column and what the reader may do in the mailbox. */
export function ReaderColumn({ m, Reader, pins, notes }: ReaderColumnProps) {
  const {
    props,
    accounts,
    showNotice,
    view,
    filters,
    selectedId,
    setKeepId,
    readerOpen,
    setReaderOpen,
    focusMode,
    setFocusMode,
    sendPhase,
    setContactsOpen,
    setContactPerson,
    readerArea,
    readerScroll,
    allMessages,
    visible,
    searching,
    selectedMessage,
    actions,
    choicesRefused,
    markRead,
    openMessage,
    moveSelection,
    composeTo,
    startCompose,
    dialogs,
  } = m;
  const { onComposeTo, onReply } = props;
  return (
    <section ref={readerArea} class="sp-reader" aria-label={t('Czytnik', 'Reader')}>
      <Reader
        message={readerOpen ? selectedMessage : null}
        messages={allMessages}
        accounts={accounts}
        busy={choicesRefused}
        open={readerOpen}
        onClose={() => {
          setReaderOpen(false);
          setFocusMode(false);
        }}
        onOpenMessage={openMessage}
        onNewMessage={startCompose}
        context={{
          actions,
          visible,
          selectedId,
          view,
          searching,
          focusMode,
          onToggleFocus: () => setFocusMode((value) => !value),
          onStep: (step) => selectedId && moveSelection(selectedId, step),
          onMarkRead: (message) => {
            // Read in the unread view, the selected row stays listed; otherwise the next one would open and be read in turn.
            if (message.unread === true && message.id === selectedId && (view === 'unread' || filters.unread))
              setKeepId(message.id);
            markRead(message);
          },
          onComposeTo: onComposeTo ?? ((address) => composeTo({ email: address })),
          onOpenContact: (person) => {
            readerScroll.current = readerArea.current?.scrollTop ?? null;
            setContactPerson(person);
            setContactsOpen(true);
          },
          onNotice: (text, kind) => showNotice(text, kind),
          sending: sendPhase !== null,
          pins: pins ?? null,
          ...(notes ? { notes } : {}),
          onShowShortcuts: () => dialogs.open('help'),
          ...(onReply ? { onReply } : {}),
        }}
      />
    </section>
  );
}
