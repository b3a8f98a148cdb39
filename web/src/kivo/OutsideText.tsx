import { shownName } from './kivoRules';

/**
 * A name that comes from outside the program (a message's subject, an
 * attachment's name, a vault's label from the vault application): in its own
 * bidi-isolated box, so that its direction cannot reorder the program's text
 * around it, shown without direction controls, so that its letters read in the
 * order they are stored, and cut by the style sheet to the lines its place has,
 * so that a name of any length leaves the buttons in view. The whole text stays
 * available as the box's title.
 */
export function OutsideText({ text, class: className }: { text: string; class: string }) {
  const shown = shownName(text);
  return (
    <bdi class={`kivo-outside ${className}`} dir="auto" title={shown}>
      {shown}
    </bdi>
  );
}
