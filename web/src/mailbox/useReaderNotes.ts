import { useEffect, useMemo, useRef } from 'preact/hooks';
import { registerFlushHook } from '../components/exitGuard';
import { t } from '../foundation/language';
import { readNotes, noteTexts, withNote, type NotesLink } from '../notes/noteModel';
import type { ViewState } from '../models/viewState';
import type { MailMessage } from '../models/types';
import type { MailboxModel } from './mailboxModel';

function localStorageWorks(): boolean {
  try {
    return globalThis.localStorage !== undefined && globalThis.localStorage !== null;
  } catch {
    return false;
  }
}

/** The private notes in the view state, and the saves the reader's note panel asks for. */
export function useReaderNotes(m: MailboxModel, open: (message: MailMessage, operation: string) => void): NotesLink {
  const { viewState, stateLoading, stateReadError, persistence, stateRef, updateViewState, allMessages, accounts } = m;
  const notes = useMemo(() => readNotes(viewState.readerNotes), [viewState.readerNotes]);
  const status: NotesLink['status'] = stateLoading ? 'loading' : stateReadError ? 'failed' : 'ready';
  const unsaved = useRef(new Map<string, string>());
  const latest = useRef({ status, open });
  latest.current = { status, open };

  const save = async (key: string, text: string): Promise<boolean> => {
    if (latest.current.status !== 'ready') return false;
    const current = stateRef.current as ViewState;
    const next = withNote(readNotes(current.readerNotes), key, text);
    if (!next) return false;
    if (!(await persistence.writeNote({ ...current, readerNotes: next }))) return false;
    // Changes made meanwhile stay; the note joins them.
    updateViewState((state) => ({
      ...state,
      readerNotes: withNote(readNotes(state.readerNotes), key, text) ?? next,
    }));
    return true;
  };
  const saveRef = useRef(save);
  saveRef.current = save;

  // Notes typed in a panel that went away unsaved are saved before the quit is confirmed.
  useEffect(
    () =>
      registerFlushHook(async () => {
        for (const [key, text] of [...unsaved.current]) {
          if (!(await saveRef.current(key, text))) throw new Error(noteTexts.exitFailed());
          unsaved.current.delete(key);
        }
      }, 15),
    [],
  );

  return useMemo<NotesLink>(
    () => ({
      notes,
      status,
      storageAvailable: localStorageWorks(),
      save: (key, text) => saveRef.current(key, text),
      keepUnsaved: (key, text) => {
        if (text === null) unsaved.current.delete(key);
        else unsaved.current.set(key, text);
      },
      messages: allMessages,
      accounts,
      // A reply open under the message is saved first, shown as preparing the message to open.
      open: (message) => latest.current.open(message, t('Przygotowywanie wiadomości…', 'Preparing message…')),
    }),
    [notes, status, allMessages, accounts],
  );
}
