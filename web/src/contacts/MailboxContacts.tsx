import { t } from '../foundation/language';
import type { Recipient } from './contactModel';
import { ContactsPanel } from './ContactsPanel';
import { useOptionalContactsStore } from './ContactsProvider';
import { BookUser } from './icons';

/** The header's "Open contacts" toggle; nothing where the window has no address book. */
export function ContactsToggle({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  if (!useOptionalContactsStore()) return null;
  return (
    <button
      type="button"
      class={`sp-icon-button sp-contacts-toggle${open ? ' is-active' : ''}`}
      aria-pressed={open}
      aria-label={t('Otwórz kontakty', 'Open contacts')}
      title={t('Otwórz kontakty', 'Open contacts')}
      onClick={onToggle}
    >
      <BookUser size={16} aria-hidden="true" />
    </button>
  );
}

/** The main window's address book drawer; choosing a contact starts a new message to it. */
export function ContactsDrawer({
  open,
  onClose,
  onWrite,
  initialRecipient,
}: {
  open: boolean;
  onClose: () => void;
  onWrite: (recipient: Recipient) => void;
  initialRecipient?: Recipient | null;
}) {
  if (!useOptionalContactsStore() || !open) return null;
  return (
    <ContactsPanel
      initialRecipient={initialRecipient ?? null}
      onClose={onClose}
      onChoose={(recipient) => {
        onClose();
        onWrite(recipient);
      }}
    />
  );
}
