const CANDIDATES = 'button, a[href], input, select, textarea, summary, [tabindex="0"]';

/** Whether an element can take the focus: enabled, and not hidden by an attribute, inertness or style. */
function reachable(element: HTMLElement, container: HTMLElement): boolean {
  if ((element as HTMLButtonElement).disabled) return false;
  if (element.getAttribute('type') === 'hidden') return false;
  for (let node: HTMLElement | null = element; node && node !== container.parentElement; node = node.parentElement) {
    if (node.hidden || node.hasAttribute('inert') || node.getAttribute('aria-hidden') === 'true') return false;
    const style = node.ownerDocument.defaultView?.getComputedStyle(node);
    if (style && (style.display === 'none' || style.visibility === 'hidden')) return false;
    // Inside a closed details element only its summary is reachable.
    const details = node.parentElement;
    if (details instanceof HTMLDetailsElement && !details.open && node.localName !== 'summary') return false;
  }
  return true;
}

/** The focusable elements of a dialog, in document order. */
export function focusableIn(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(CANDIDATES)].filter((element) => reachable(element, container));
}

/** Keeps Tab and Shift+Tab inside the container; true when the key press was taken. */
export function cycleFocus(event: KeyboardEvent, container: HTMLElement): boolean {
  if (event.key !== 'Tab' || event.ctrlKey || event.altKey || event.metaKey) return false;
  const items = focusableIn(container);
  if (items.length === 0) return false;
  const index = items.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey
    ? items[index <= 0 ? items.length - 1 : index - 1]
    : items[index < 0 || index >= items.length - 1 ? 0 : index + 1];
  event.preventDefault();
  next?.focus();
  return true;
}
