import { t } from '../foundation/language';
import type { ComposePresentation } from './composeRules';
import { ChevronDown, ChevronUp } from './icons';

export interface QuotedMessageProps {
  presentation: ComposePresentation;
  open: boolean;
  /** The quoted text below its header lines. */
  quoteBody: string;
  onToggle: () => void;
}

/** The quoted or forwarded message below the text, folded until opened. */
export function QuotedMessage({ presentation, open, quoteBody, onToggle }: QuotedMessageProps) {
  return (
    <div class="sp-compose-quote">
      <button type="button" class="sp-compose-quote-toggle" aria-expanded={open} onClick={onToggle}>
        {open ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
        <span>
          {presentation.kind === 'forward'
            ? t('Przekazywana wiadomość', 'Forwarded message')
            : t('Cytowana wiadomość', 'Quoted message')}
        </span>
        <span class="sp-compose-quote-sender">{presentation.source.sender}</span>
      </button>
      {open ? (
        <div class="sp-compose-quote-body">
          <p class="sp-compose-quote-meta">{presentation.source.subject}</p>
          <p class="sp-compose-quote-meta">{presentation.source.date}</p>
          <pre>{quoteBody}</pre>
        </div>
      ) : null}
    </div>
  );
}
