/**
 * Text from outside (a sender's name, a subject, an address, a file name) shown beside the
 * program's own text. Its bidi controls must not reorder what stands around it, and its length must
 * not push the window's controls out of reach.
 */

/** Embeddings and overrides, isolates, and the directional marks. */
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

export function withoutBidiControls(text: string): string {
  return text.replace(BIDI_CONTROLS, '');
}

/** C0 controls, DEL and C1 controls. */
const CONTROLS = /\p{Cc}/gu;
/**
 * Characters that draw nothing of their own: the format characters (direction controls, zero-width
 * spaces and joiners, the soft hyphen, the byte-order mark, tags…), the whole block of invisible
 * operators around them and the combining grapheme joiner. Text made only of these shows nothing.
 */
const UNSEEN = /[\p{Cf}\u034f\u2060-\u206f]/gu;
/**
 * Of those, the ones taken out of a text that does show. The joiners (U+200C, U+200D) and tag
 * characters stay: they shape scripts and join emoji, so a name keeps how it is written.
 */
const DROPPED = /[\u00ad\u034f\u200b\u200e\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g;
/** What the new-mail popup turns into spaces: every zero-width and direction character. */
const SPACED = /[\u061c\u200b-\u200f\u202a-\u202e\u2060-\u206f\ufeff]/g;

/**
 * Outside text as it is seen: controls as spaces, invisible characters dropped (or, with `unseenAs`
 * ' ', the popup's set made spaces), white space collapsed and trimmed. Empty when nothing of the
 * text would show: a name or subject made only of such characters is no name at all, in every place
 * that shows, saves or sends one.
 */
export function visibleText(text: string, unseenAs: '' | ' ' = ''): string {
  const shown = text
    .replace(CONTROLS, ' ')
    .replace(unseenAs === '' ? DROPPED : SPACED, unseenAs)
    .replace(/\s+/g, ' ')
    .trim();
  return shown.replace(UNSEEN, '').trim() === '' ? '' : shown;
}

/** `text` trimmed when something of it shows, else `fallback` (the address, or a placeholder). */
export function visibleOr(text: unknown, fallback: string): string {
  return typeof text === 'string' && visibleText(text) !== '' ? text.trim() : fallback;
}

/** The most of an outside text a tooltip shows: enough to read a clamped text, never a screenful. */
export const OUTSIDE_TITLE_LIMIT = 1000;

/**
 * Outside text for an attribute (a tooltip), where no element can isolate it: without bidi controls,
 * cut to the tooltip limit.
 */
export function outsideTitle(text: string): string {
  const plain = withoutBidiControls(text);
  return plain.length <= OUTSIDE_TITLE_LIMIT ? plain : `${withinLength(plain, OUTSIDE_TITLE_LIMIT)}…`;
}

/** `text` cut to `limit` UTF-16 code units (as an input's maxLength counts), never inside a surrogate pair. */
export function withinLength(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const high = text.charCodeAt(limit - 1);
  return text.slice(0, high >= 0xd800 && high <= 0xdbff ? limit - 1 : limit);
}

/**
 * Outside text in its own bidi isolate (`<bdi>`), so that no control inside it reaches the text
 * after it. With `clamped`, the view cuts it by lines or with an ellipsis and the tooltip offers the
 * text.
 */
export function Outside({
  text,
  class: className,
  clamped = false,
}: {
  text: string;
  class?: string;
  clamped?: boolean;
}) {
  return (
    <bdi class={className} title={clamped ? outsideTitle(text) : undefined}>
      {text}
    </bdi>
  );
}
