import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { registerFlushHook } from '../components/exitGuard';
import { t } from '../foundation/language';
import { X } from './icons';
import { MAX_NOTE_CHARS, noteTexts, type NotesLink } from './noteModel';

/** A tool panel's heading with its close button. */
export function ToolHeader({ children, onClose }: { children: ComponentChildren; onClose: () => void }) {
  return (
    <header class="sp-reader-tools-header">
      <h3>{children}</h3>
      <button
        type="button"
        class="sp-icon-button"
        aria-label={t('Zamknij narzędzie wiadomości', 'Close message tool')}
        title={t('Zamknij narzędzie wiadomości', 'Close message tool')}
        onClick={onClose}
      >
        <X size={15} aria-hidden="true" />
      </button>
    </header>
  );
}

/** Lets the tools ask the open panel before it closes: at once when clean, after the user's choice when dirty. */
export type CloseGuard = { current: ((proceed: () => void) => void) | null };

export interface NotePanelProps {
  link: NotesLink;
  noteKey: string;
  guard: CloseGuard;
  onClose: () => void;
}

/** The private note of one message: kept on this computer only, saved on request, guarded when closed unsaved. */
export function NotePanel({ link, noteKey, guard, onClose }: NotePanelProps) {
  const [saved, setSaved] = useState(() => link.notes[noteKey] ?? '');
  const [text, setText] = useState(saved);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const [asking, setAsking] = useState<(() => void) | null>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const running = useRef<Promise<boolean> | null>(null);
  const latest = useRef({ text, saved, link });
  latest.current = { text, saved, link };
  const dirty = text !== saved;

  const save = (): Promise<boolean> => {
    const { text: wanted, link: current } = latest.current;
    if (!current.storageAvailable) {
      setError(noteTexts.noStorage());
      return Promise.resolve(false);
    }
    if (running.current) return running.current;
    setSaving(true);
    setError('');
    const run = current.save(noteKey, wanted).then(
      (ok) => ok,
      () => false,
    );
    running.current = run;
    void run.then((ok) => {
      running.current = null;
      setSaving(false);
      if (ok) setSaved(wanted);
      else setError(noteTexts.saveFailed());
    });
    return run;
  };

  const askBeforeClosing = (proceed: () => void): void => {
    if (latest.current.text === latest.current.saved && !running.current) proceed();
    else setAsking(() => proceed);
  };
  guard.current = askBeforeClosing;

  useEffect(() => {
    field.current?.focus();
    // The quit saves what is typed; a failure keeps the program open.
    const unregister = registerFlushHook(async () => {
      if (running.current) await running.current;
      if (latest.current.text === latest.current.saved) return;
      if (!(await save())) throw new Error(noteTexts.exitFailed());
    }, 15);
    const onLeave = (event: BeforeUnloadEvent): void => {
      if (latest.current.text === latest.current.saved && !running.current) return;
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onLeave);
    return () => {
      unregister();
      window.removeEventListener('beforeunload', onLeave);
      if (guard.current === askBeforeClosing) guard.current = null;
      // A panel that goes away with unsaved text (its message was left) keeps the text: saved now, or at the quit.
      const { text: left, saved: stored, link: current } = latest.current;
      if (left !== stored && current.storageAvailable) {
        current.keepUnsaved(noteKey, left);
        void current.save(noteKey, left).then((ok) => ok && current.keepUnsaved(noteKey, null));
      }
    };
  }, []);

  const status = !link.storageAvailable
    ? t('Zapis lokalny niedostępny', 'Local storage unavailable')
    : saving
      ? t('Zapisywanie…', 'Saving…')
      : dirty
        ? t('Niezapisane zmiany', 'Unsaved changes')
        : saved === ''
          ? t('Pusta notatka', 'Empty note')
          : t('Zapisano lokalnie', 'Saved locally');

  return (
    <section
      class="sp-reader-tools sp-reader-tools-note"
      aria-label={t('Prywatna notatka do wiadomości', 'Private message note')}
      onKeyDown={(event) => {
        // The mailbox's shortcuts stay out of the panel; Escape closes it (asking first when unsaved).
        event.stopPropagation();
        if (event.key === 'Escape' && !asking) {
          event.preventDefault();
          askBeforeClosing(onClose);
        }
      }}
    >
      <ToolHeader onClose={() => askBeforeClosing(onClose)}>{t('Prywatna notatka', 'Private note')}</ToolHeader>
      <p class="sp-reader-tools-caption">
        {t(
          'Tylko na tym urządzeniu. Nie jest wysyłana z wiadomością.',
          'Only on this device. Never sent with the message.',
        )}
      </p>
      <textarea
        ref={field}
        class="sp-note-text"
        aria-label={t('Prywatna notatka', 'Private note')}
        maxLength={MAX_NOTE_CHARS}
        placeholder={t(
          'Ustalenie, szczegół do sprawdzenia, kolejny krok…',
          'An agreement, a detail to check, the next step…',
        )}
        value={text}
        onInput={(event) => setText(event.currentTarget.value)}
      />
      {error ? (
        <p class="sp-reader-tools-error" role="alert">
          {error}
        </p>
      ) : null}
      {asking ? (
        <div class="sp-note-confirm" role="group" aria-label={t('Niezapisana notatka', 'Unsaved note')}>
          <p>{t('Zapisać zmiany przed zamknięciem?', 'Save changes before closing?')}</p>
          <button
            type="button"
            class="sp-button is-quiet"
            onClick={() => {
              setAsking(null);
              field.current?.focus();
            }}
          >
            {t('Wróć', 'Back')}
          </button>
          <button
            type="button"
            class="sp-button is-quiet"
            onClick={() => {
              setAsking(null);
              setText(saved);
              latest.current = { ...latest.current, text: saved };
              asking();
            }}
          >
            {t('Odrzuć zmiany', 'Discard changes')}
          </button>
          <button
            type="button"
            class="sp-button"
            onClick={() => {
              const proceed = asking;
              setAsking(null);
              void save().then((ok) => ok && proceed());
            }}
          >
            {t('Zapisz i zamknij', 'Save and close')}
          </button>
        </div>
      ) : (
        <footer class="sp-reader-tools-footer">
          <span class="sp-note-state" role="status">
            {status}
          </span>
          <span class="sp-note-length">
            {[...text].length} / {MAX_NOTE_CHARS}
          </span>
          <button type="button" class="sp-button" disabled={saving} onClick={() => void save()}>
            {t('Zapisz notatkę', 'Save note')}
          </button>
        </footer>
      )}
    </section>
  );
}
