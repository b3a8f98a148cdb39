/**
 * The "auto" size mode: text of a received HTML message is brought to a
 * readable size and made to wrap inside the reading pane, and everything it
 * changed can be put back exactly as the sender wrote it.
 */

const READING_WIDTH = '--velmra-reading-width';
const SHEET_MARK = 'data-velmora-reading';
const READING_SHEET = `*,*::before,*::after{box-sizing:border-box}
body{width:var(${READING_WIDTH});max-width:100%}
table,div,section,article,header,footer,center,p,ul,ol,blockquote,img{max-width:100%!important}
table{width:auto}
img{height:auto}
td,th,p,li,a,span,pre{overflow-wrap:anywhere;word-break:normal}
pre{white-space:pre-wrap}
[nowrap]{white-space:normal!important}`;

type Kind = 'headline' | 'small' | 'plain';

interface Remembered {
  element: HTMLElement;
  kind: Kind;
  ownSize: number;
  noWrap: boolean;
  saved: Array<[string, string, string]>;
}

export interface ReadingAdaptation {
  apply(width: number): void;
  undo(): void;
}

const SKIPPED = new Set(['style', 'script', 'noscript']);
const HEADLINES = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6']);

function ownText(element: Element): string {
  let text = '';
  for (const node of element.childNodes) if (node.nodeType === Node.TEXT_NODE) text += node.textContent ?? '';
  return text.trim();
}

function isHidden(style: CSSStyleDeclaration): boolean {
  return style.display === 'none' || style.visibility === 'hidden' || style.opacity === '0';
}

function isClippedBox(style: CSSStyleDeclaration): boolean {
  if (style.overflow !== 'hidden' && style.overflowY !== 'hidden') return false;
  const limit = (value: string): boolean => {
    const pixels = parseFloat(value);
    return Number.isFinite(pixels) && pixels <= 2;
  };
  return limit(style.maxHeight) || limit(style.height);
}

const bounded = (value: number, low: number, high: number): number => Math.min(high, Math.max(low, value));

/** The base text size for a pane of the given width: 15 + W/600 pixels, between 15.5 and 17. */
export function baseTextSize(width: number): number {
  return bounded(15 + width / 600, 15.5, 17);
}

/** The size an element of a kind gets; its own size is kept when it lies within the bounds. */
export function adaptedTextSize(kind: Kind, ownSize: number, width: number): number {
  if (kind === 'small') return bounded(ownSize, 12, 14);
  if (kind === 'headline') return bounded(ownSize, 22, 32);
  return bounded(ownSize, baseTextSize(width), 18);
}

const LINE_HEIGHTS: Record<Kind, string> = { headline: '1.3', small: '1.5', plain: '1.65' };

/** Measures the frame document once; nothing when it has no body or no window to measure with. */
export function prepareReadingAdaptation(doc: Document): ReadingAdaptation | undefined {
  const view = doc.defaultView;
  const body = doc.body;
  if (!view || !body) return undefined;
  const remembered: Remembered[] = [];
  const hiddenCache = new Map<Element, boolean>();
  const hiddenWithAncestors = (element: Element | null): boolean => {
    if (!element) return false;
    const known = hiddenCache.get(element);
    if (known !== undefined) return known;
    const hidden = isHidden(view.getComputedStyle(element)) || hiddenWithAncestors(element.parentElement);
    hiddenCache.set(element, hidden);
    return hidden;
  };
  for (const element of [body, ...body.querySelectorAll<HTMLElement>('*')]) {
    if (SKIPPED.has(element.localName) || !(element instanceof view.HTMLElement)) continue;
    const text = ownText(element);
    if (text === '') continue;
    const style = view.getComputedStyle(element);
    const size = parseFloat(style.fontSize);
    if (!Number.isFinite(size) || size < 6 || hiddenWithAncestors(element) || isClippedBox(style)) continue;
    const kind: Kind =
      HEADLINES.has(element.localName) || (size >= 24 && text.length <= 180)
        ? 'headline'
        : element.closest('small, sup, sub') !== null
          ? 'small'
          : 'plain';
    const noWrap = style.whiteSpace === 'nowrap' && text.length > 60;
    const saved: Array<[string, string, string]> = ['font-size', 'line-height', 'white-space'].map((name) => [
      name,
      element.style.getPropertyValue(name),
      element.style.getPropertyPriority(name),
    ]);
    remembered.push({ element, kind, ownSize: size, noWrap, saved });
  }
  const root = doc.documentElement;
  const savedWidth: [string, string] = [
    root.style.getPropertyValue(READING_WIDTH),
    root.style.getPropertyPriority(READING_WIDTH),
  ];
  let applied = false;

  return {
    apply(width: number) {
      let sheet = doc.head?.querySelector(`style[${SHEET_MARK}]`) ?? null;
      if (!sheet) {
        sheet = doc.createElement('style');
        sheet.setAttribute(SHEET_MARK, '');
        sheet.textContent = READING_SHEET;
        (doc.head ?? root).appendChild(sheet);
      }
      root.style.setProperty(READING_WIDTH, `${Math.round(width)}px`);
      for (const entry of remembered) {
        const size = adaptedTextSize(entry.kind, entry.ownSize, width);
        entry.element.style.setProperty('font-size', `${size}px`, 'important');
        entry.element.style.setProperty('line-height', LINE_HEIGHTS[entry.kind], 'important');
        if (entry.noWrap) entry.element.style.setProperty('white-space', 'normal', 'important');
      }
      applied = true;
    },
    undo() {
      if (!applied) return;
      applied = false;
      for (const entry of remembered) {
        for (const [name, value, priority] of entry.saved) {
          if (value === '') entry.element.style.removeProperty(name);
          else entry.element.style.setProperty(name, value, priority);
        }
      }
      doc.head?.querySelector(`style[${SHEET_MARK}]`)?.remove();
      if (savedWidth[0] === '') root.style.removeProperty(READING_WIDTH);
      else root.style.setProperty(READING_WIDTH, savedWidth[0], savedWidth[1]);
    },
  };
}
