import { t } from '../foundation/language';
import { Outside, outsideTitle } from '../foundation/outsideText';
import type { ComposePresentation } from './composeRules';
import { ChevronDown, ChevronUp } from './icons';

export interface QuotedMessageProps {
  presentation: ComposePresentation;
  open: boolean;
  /** The quoted text below its header lines. */
  quoteBody: string;
  onToggle: () => void;
}

/**
 * The quoted or forwarded message below the text, folded until opened. Its sender and subject are
 * outside text: each in its own isolate, cut by the style sheet, the text in the tooltip.
 */
export function QuotedMessage({ presentation, open, quoteBody, onToggle }: QuotedMessageProps) {
  const { sender, subject, date } = presentation.source;
  return (
    <div class="sp-compose-quote">
      <button type="button" class="sp-compose-quote-toggle" aria-expanded={open} onClick={onToggle}>
        {open ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
        <span>
          {presentation.kind === 'forward'
            ? t('Przekazywana wiadomość', 'Forwarded message')
            : t('Cytowana wiadomość', 'Quoted message')}
        </span>
        <Outside text={sender} class="sp-compose-quote-sender" clamped />
      </button>
      {open ? (
        <div class="sp-compose-quote-body">
          <p class="sp-compose-quote-meta sp-compose-quote-subject" title={outsideTitle(subject)}>
            <bdi>{subject}</bdi>
          </p>
          <p class="sp-compose-quote-meta">{date}</p>
          <pre>{quoteBody}</pre>
        </div>
      ) : null}
    </div>
  );
}
