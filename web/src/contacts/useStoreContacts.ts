import { useEffect, useState } from 'preact/hooks';
import type { Contact } from './contactModel';
import { useOptionalContactsStore } from './ContactsProvider';

const NONE: Contact[] = [];

/** The address book's contacts, or none where no store is provided. */
export function useStoreContacts(): Contact[] {
  const store = useOptionalContactsStore();
  const [contacts, setContacts] = useState<Contact[]>(() => store?.getState().contacts ?? NONE);
  useEffect(() => {
    if (!store) return undefined;
    setContacts(store.getState().contacts);
    return store.subscribe((state) => setContacts(state.contacts));
  }, [store]);
  return contacts;
}
