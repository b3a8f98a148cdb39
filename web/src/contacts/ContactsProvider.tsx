import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import { registerFlushHook } from '../components/exitGuard';
import { ContactsStore, type ContactsState } from './contactsStore';

const ContactsContext = createContext<ContactsStore | null>(null);

/** Creates the window's address book, keeps it in step while the view tree lives and lets the exit wait for its saves. */
export function ContactsProvider({ children, store }: { children: ComponentChildren; store?: ContactsStore }) {
  const [contacts] = useState(() => store ?? new ContactsStore());
  useEffect(() => {
    contacts.start();
    const unregister = registerFlushHook(() => contacts.settled(), 0);
    return () => {
      unregister();
      contacts.dispose();
    };
  }, [contacts]);
  return <ContactsContext.Provider value={contacts}>{children}</ContactsContext.Provider>;
}

export function useContactsStore(): ContactsStore {
  const store = useContext(ContactsContext);
  if (!store) throw new Error('Contact book is not available');
  return store;
}

/** The store when one is provided; views that can live without it use this. */
export function useOptionalContactsStore(): ContactsStore | null {
  return useContext(ContactsContext);
}

export function useContactsState(): ContactsState {
  const store = useContactsStore();
  const [state, setState] = useState(store.getState());
  useEffect(() => {
    setState(store.getState());
    return store.subscribe(setState);
  }, [store]);
  return state;
}

/** Pins of contacts, provided by the pins store; without it no contact counts as pinned. */
export interface ContactPins {
  isPinned(contactId: string): boolean;
  toggle(contactId: string): void;
}

export const ContactPinsContext = createContext<ContactPins | null>(null);

export function useContactPins(): ContactPins | null {
  return useContext(ContactPinsContext);
}
