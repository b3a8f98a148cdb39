import { useId } from 'preact/hooks';
import { t } from '../foundation/language';
import { normaliseKeywords } from './contactModel';
import { X } from './icons';

export interface KeywordEditorProps {
  keywords: string[];
  /** The unfinished keyword still in the input. */
  text: string;
  onChange: (keywords: string[]) => void;
  onText: (text: string) => void;
  disabled?: boolean;
}

const SEPARATORS = /[\s,;]+/u;

/** Free keywords as chips; Space, comma, semicolon, Enter, Tab and leaving the field add what was typed. */
export function KeywordEditor({ keywords, text, onChange, onText, disabled }: KeywordEditorProps) {
  const hintId = useId();

  const commit = (value: string): void => {
    if (value.trim() !== '') onChange(normaliseKeywords([...keywords, value]));
    onText('');
  };

  const onInput = (event: InputEvent): void => {
    const value = (event.currentTarget as HTMLInputElement).value;
    if (event.isComposing) {
      onText(value);
      return;
    }
    const pieces = value.split(SEPARATORS);
    const tail = SEPARATORS.test(value.slice(-1)) ? '' : (pieces.pop() ?? '');
    const finished = pieces.filter((piece) => piece !== '');
    if (finished.length > 0) onChange(normaliseKeywords([...keywords, ...finished]));
    onText(tail);
  };

  const onKeyDown = (event: KeyboardEvent): void => {
    if (event.isComposing) return;
    const input = event.currentTarget as HTMLInputElement;
    if (event.key === ' ' || event.key === ',' || event.key === ';' || event.key === 'Enter') {
      event.preventDefault();
      commit(input.value);
    } else if (event.key === 'Tab') {
      commit(input.value);
    } else if (event.key === 'Backspace' && input.value === '' && keywords.length > 0) {
      event.preventDefault();
      onChange(keywords.slice(0, -1));
    }
  };

  return (
    <div class="sp-keyword-editor">
      {keywords.length > 0 ? (
        <ul class="sp-keyword-chips">
          {keywords.map((keyword) => (
            <li key={keyword} class="sp-keyword-chip">
              <span>{keyword}</span>
              <button
                type="button"
                aria-label={t(`Usuń słowo kluczowe: ${keyword}`, `Remove keyword: ${keyword}`)}
                disabled={disabled}
                onClick={() => onChange(keywords.filter((item) => item !== keyword))}
              >
                <X size={12} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <input
        type="text"
        class="sp-keyword-input"
        aria-label={t('Słowa kluczowe kontaktu', 'Contact keywords')}
        aria-describedby={hintId}
        placeholder={
          keywords.length > 0
            ? t('Dodaj więcej…', 'Add more…')
            : t('np. księgowa remont wydarzenia', 'e.g. accountant renovation events')
        }
        value={text}
        disabled={disabled}
        onInput={onInput}
        onKeyDown={onKeyDown}
        onBlur={(event) => commit((event.currentTarget as HTMLInputElement).value)}
      />
      <p id={hintId} class="sp-keyword-hint">
        {t(
          'Naciśnij spację, aby dodać słowo kluczowe. Możesz wpisać kilka naraz.',
          'Press Space to add a keyword. You can enter several at once.',
        )}
      </p>
    </div>
  );
}
