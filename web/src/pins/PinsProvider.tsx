import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useMemo, useState } from 'preact/hooks';
import { ContactPinsContext, type ContactPins } from '../contacts/ContactsProvider';
import { PinsStore, type PinsState } from './pinsStore';

const PinsContext = createContext<PinsStore | null>(null);

/** The state of a subscribable store (none without a store); re-renders the caller on every change. */
export function useStoreState<S>(store: { getState(): S; subscribe(listener: (state: S) => void): () => void } | null) {
  const [state, setState] = useState<S | null>(() => store?.getState() ?? null);
  useEffect(() => {
    if (!store) return undefined;
    setState(store.getState());
    return store.subscribe(setState);
  }, [store]);
  return state;
}

/** Creates the window's pins store and keeps it in step while the view tree lives. */
export function PinsProvider({ children, store }: { children: ComponentChildren; store?: PinsStore }) {
  const [pins] = useState(() => store ?? new PinsStore());
  useEffect(() => {
    pins.start();
    return () => pins.dispose();
  }, [pins]);
  const state = useStoreState(pins);
  // The address book's views see contact pins through their own small interface.
  const contactPins = useMemo<ContactPins>(
    () => ({
      isPinned: (id) => pins.has({ kind: 'contact', id }),
      toggle: (id) => void pins.toggle({ kind: 'contact', id }),
    }),
    [pins, state],
  );
  return (
    <PinsContext.Provider value={pins}>
      <ContactPinsContext.Provider value={contactPins}>{children}</ContactPinsContext.Provider>
    </PinsContext.Provider>
  );
}

export function usePinsStore(): PinsStore {
  const store = useContext(PinsContext);
  if (!store) throw new Error('Pins are not available');
  return store;
}

/** The store when one is provided (windows and tests without it show no pins). */
export function useOptionalPinsStore(): PinsStore | null {
  return useContext(PinsContext);
}

export function usePinsState(): PinsState {
  const state = useStoreState(usePinsStore());
  return state as PinsState;
}

/** The ready flag of the window's pins; a window without the store does not wait for it. */
export function usePinsReady(): boolean {
  return useStoreState(useOptionalPinsStore())?.ready ?? true;
}
