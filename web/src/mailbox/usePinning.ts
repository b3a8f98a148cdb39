import { useCallback, useMemo, useRef } from 'preact/hooks';
import { t } from '../foundation/language';
import type { MailMessage } from '../models/types';
import type { ContactPins } from '../contacts/ContactsProvider';
import { useOptionalContactsStore } from '../contacts/ContactsProvider';
import type { Contact } from '../contacts/contactModel';
import { pinTexts, type MailPins, type Pin } from '../pins/pinModel';
import { useOptionalPinsStore, useStoreState } from '../pins/PinsProvider';
import type { PinsState } from '../pins/pinsStore';
import type { PinnedShelfProps } from '../pins/PinnedShelf';
import { NO_FILTERS } from './mailboxViewTypes';
import type { MailboxModel } from './mailboxModel';

export interface Pinning {
  /** Ids of the pinned messages (the list's pin marks). */
  pinnedIds: ReadonlySet<string>;
  /** Pins or unpins messages, with the undo notice; none without a pins store. */
  mailPins: MailPins | null;
  /** The rows' pin button: one callback for the life of the view. */
  rowPin: ((id: string) => void) | undefined;
  contactPins: ContactPins | null;
  /** The shelf's data and callbacks (the same object while they stay); none without a pins store. */
  shelf: Omit<PinnedShelfProps, 'collapsed'> | null;
  /** Opens a message from outside the list (a pin, the correspondence); an open reply is saved first, as `operation` when given. */
  openElsewhere: (message: MailMessage, operation?: string) => void;
}

const NO_CONTACTS: Contact[] = [];

/** The mailbox's side of the pins: the list and reader buttons, the contacts panel's toggle and the shelf. */
export function usePinning(m: MailboxModel): Pinning {
  const { showNotice, allMessages, actionsRef, composeTo, busy, openRow, setCollapsed } = m;
  const { setJump, setSelectedId, setScope, setSearch, setFilters, setChecked, setReaderOpen, setPanel } = m;
  const store = useOptionalPinsStore();
  const pinsState = useStoreState<PinsState>(store);
  const contactsState = useStoreState(useOptionalContactsStore());
  const pins = pinsState?.pins;

  const pinnedIds = useMemo(
    () => new Set((pins ?? []).filter((pin) => pin.kind === 'mail').map((pin) => pin.id)),
    [pins],
  );

  const toggle = (pin: Pin): void => {
    if (!store) return;
    const before = store.getState().pins;
    const result = store.toggle(pin);
    if (result === 'full') {
      showNotice(pinTexts.full, 'error');
      return;
    }
    showNotice(
      result === 'pinned' ? () => t('Dodano do przypiętych', 'Pinned') : () => t('Usunięto z przypiętych', 'Unpinned'),
      'info',
      () => store.restore(before),
    );
  };

  const openElsewhere = (message: MailMessage, operation?: string): void => {
    if (busy) return;
    const actions = actionsRef.current;
    actions.afterReplySaved(() => {
      if (message.folder === 'drafts') {
        openRow(message);
        return;
      }
      // The message is looked for in every account and folder; the jump selects its folder once it is listed.
      setPanel(null);
      setScope('all');
      setSearch('');
      setFilters(NO_FILTERS);
      setChecked(new Set());
      setSelectedId(message.id);
      setReaderOpen(true);
      setJump({ id: message.id, started: Date.now() });
    }, operation);
  };

  const contactPins = useMemo<ContactPins | null>(
    () =>
      store && pins
        ? {
            isPinned: (id) => pins.some((pin) => pin.kind === 'contact' && pin.id === id),
            toggle: (id) => toggle({ kind: 'contact', id }),
          }
        : null,
    [store, pins, showNotice],
  );

  // The shelf keeps one set of callbacks, so a long shelf is not drawn again on every render of the mailbox.
  const latest = useRef({ toggle, openElsewhere, composeTo });
  latest.current = { toggle, openElsewhere, composeTo };
  const handlers = useMemo(
    () => ({
      onOpenMail: (message: MailMessage) => latest.current.openElsewhere(message),
      onOpenContact: (contact: Contact) => latest.current.composeTo({ email: contact.email, name: contact.name }),
      onRemove: (pin: Pin) => latest.current.toggle(pin),
      onMove: (pin: Pin, target: Pin) => store?.move(pin, target),
      onExpand: () => setCollapsed(false),
    }),
    [store],
  );
  const contacts = contactsState?.contacts ?? NO_CONTACTS;
  const shelf = useMemo(
    () =>
      store && pinsState
        ? { pins: pinsState.pins, error: pinsState.error, messages: allMessages, contacts, ...handlers }
        : null,
    [store, pinsState, allMessages, contacts, handlers],
  );

  const mailPins = useMemo<MailPins | null>(
    () => (store ? { isPinned: (id) => pinnedIds.has(id), toggle: (id) => toggle({ kind: 'mail', id }) } : null),
    [store, pinnedIds, showNotice],
  );

  const toggleRef = useRef(toggle);
  toggleRef.current = toggle;
  const rowPinCallback = useCallback((id: string) => toggleRef.current({ kind: 'mail', id }), []);

  return { pinnedIds, mailPins, rowPin: store ? rowPinCallback : undefined, contactPins, shelf, openElsewhere };
}
