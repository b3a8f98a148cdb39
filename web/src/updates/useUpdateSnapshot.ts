import { useEffect, useState } from 'preact/hooks';
import type { UpdateSnapshot, UpdateStore } from './updateStore';

/** The store's state for rendering; subscribing does not start the store. */
export function useUpdateSnapshot(store: UpdateStore): UpdateSnapshot {
  const [snapshot, setSnapshot] = useState(store.snapshot());
  useEffect(() => {
    setSnapshot(store.snapshot());
    return store.subscribe(() => setSnapshot(store.snapshot()));
  }, [store]);
  return snapshot;
}
