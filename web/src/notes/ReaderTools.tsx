import type { VNode } from 'preact';
import { useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../foundation/language';
import type { MailMessage } from '../models/types';
import { CorrespondencePanel } from './CorrespondencePanel';
import { MessagesSquare, NotebookPen, TextQuote } from './icons';
import { counterpartAddresses, MAX_QUOTE_CHARS, noteKey, ownAddresses, type NotesLink } from './noteModel';
import { NotePanel, type CloseGuard } from './NotePanel';
import './notes.css';

type ToolMode = 'note' | 'correspondence';

export interface ReaderTools {
  /** The note, correspondence and quote buttons for the toolbar. */
  buttons: VNode | null;
  /** The open panel, shown between the toolbar and the message. */
  panel: VNode | null;
  /** The passage now selected in the message (empty when none). */
  setPassage: (text: string) => void;
  /** Before the reader leaves the message: an open, unsaved note asks first; `proceed` runs after the choice. */
  confirmLeave: (proceed: () => void) => void;
}

export interface ReaderToolsOptions {
  link: NotesLink | undefined;
  message: MailMessage;
  /** The tools wait: an operation, a send, a forward, or the text is not loaded yet. */
  disabled: boolean;
  /** Starts a reply quoting the passage, or puts it into the open reply. */
  onQuote: (passage: string) => void;
}

/** The reader's private note, correspondence list and "reply to the selected passage". */
export function useReaderTools({ link, message, disabled, onQuote }: ReaderToolsOptions): ReaderTools {
  const [mode, setMode] = useState<ToolMode | null>(null);
  const [passage, setPassage] = useState('');
  const guard: CloseGuard = useRef(null);
  const accounts = link?.accounts;
  const counterparts = useMemo(
    () => (accounts ? counterpartAddresses(message, ownAddresses(accounts)) : []),
    [message, accounts],
  );
  const confirmLeave = (proceed: () => void): void => {
    if (mode === 'note' && guard.current) guard.current(proceed);
    else proceed();
  };
  if (!link) return { buttons: null, panel: null, setPassage, confirmLeave };

  const key = noteKey(message);
  const hasNote = (link.notes[key] ?? '') !== '';
  const off = disabled || link.status !== 'ready';
  // Only one panel is open; an unsaved note is asked about before it gives way.
  const switchTo = (next: ToolMode | null): void => {
    if (mode === 'note' && guard.current) guard.current(() => setMode(next));
    else setMode(next);
  };
  const tooLong = [...passage].length > MAX_QUOTE_CHARS;
  const noteLabel = hasNote
    ? t('Prywatna notatka — zapisana', 'Private note — saved')
    : t('Prywatna notatka', 'Private note');
  const correspondenceLabel = t('Korespondencja z nadawcą', 'Correspondence with sender');
  const quoteLabel = tooLong
    ? t('Zaznacz najwyżej 4000 znaków', 'Select up to 4000 characters')
    : t('Odpowiedz na zaznaczony fragment', 'Reply to selected text');

  const buttons = (
    <>
      <button
        type="button"
        class={`sp-icon-button${hasNote ? ' has-note' : ''}`}
        aria-label={noteLabel}
        title={noteLabel}
        aria-pressed={mode === 'note'}
        disabled={off}
        onClick={() => switchTo(mode === 'note' ? null : 'note')}
      >
        <NotebookPen size={16} aria-hidden="true" />
      </button>
      <button
        type="button"
        class="sp-icon-button"
        aria-label={correspondenceLabel}
        title={correspondenceLabel}
        aria-pressed={mode === 'correspondence'}
        disabled={off || counterparts.length === 0}
        onClick={() => switchTo(mode === 'correspondence' ? null : 'correspondence')}
      >
        <MessagesSquare size={16} aria-hidden="true" />
      </button>
      {passage !== '' && mode === null ? (
        <button
          type="button"
          class="sp-icon-button sp-quote-button"
          aria-label={quoteLabel}
          title={quoteLabel}
          disabled={disabled || tooLong}
          onClick={() => onQuote(passage)}
        >
          <TextQuote size={16} aria-hidden="true" />
        </button>
      ) : null}
    </>
  );

  const panel =
    mode === 'note' ? (
      <NotePanel link={link} noteKey={key} guard={guard} onClose={() => setMode(null)} />
    ) : mode === 'correspondence' ? (
      <CorrespondencePanel link={link} message={message} counterparts={counterparts} onClose={() => setMode(null)} />
    ) : null;

  return { buttons, panel, setPassage, confirmLeave };
}
