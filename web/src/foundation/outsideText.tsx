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
