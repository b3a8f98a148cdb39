import DOMPurify from 'dompurify';
import { MAIL_LINK_TARGET } from './mailLinks';

/** The image that stands in for every blocked resource. */
export const BLOCKED_IMAGE = 'data:image/gif;base64,R0lGODlhAQABAAD/ACwAAAAAAQABAAACADs=';

/** The frame's own policy: nothing may load except inline styles and data images. */
export const FRAME_POLICY =
  "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src 'none'; media-src 'none'; frame-src 'none'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

export const FRAME_STYLE =
  'html{color-scheme:light;background:#fff;color:#202124}body{margin:0;padding:20px;font:14px/1.6 Arial,Helvetica,sans-serif}img{max-width:100%;height:auto}pre{white-space:pre-wrap;overflow-wrap:anywhere}a{color:#2463b8}img[data-blocked-image]{background:#f1f3f5;color:#68717d;font:12px Arial,sans-serif}';

/**
 * The frame runs no script and submits no form. Pop-ups are allowed only so
 * that a link click, together with the injected base target, becomes a request
 * for a window the desktop shell hands back to the page (mailLinks.ts): web
 * views that run none of the page's handlers inside a script-free frame would
 * otherwise leave links dead.
 */
export const FRAME_SANDBOX = 'allow-same-origin allow-popups allow-popups-to-escape-sandbox';

export const MAX_REMOTE_URL = 8192;

const REMOVED_TAGS = [
  'script',
  'iframe',
  'object',
  'embed',
  'form',
  'input',
  'textarea',
  'select',
  'button',
  'link',
  'base',
  'meta',
  'audio',
  'video',
  'source',
  'track',
  'canvas',
  'svg',
  'math',
  'template',
];
const REMOVED_ATTRIBUTES = ['srcdoc', 'ping', 'autofocus', 'contenteditable', 'formaction', 'action', 'srcset'];

export interface InlineImage {
  cid?: unknown;
  location?: unknown;
  data?: unknown;
}

const IMAGE_DATA_URL = /^data:image\/(?:png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\s]*$/i;

/** An inline or downloaded image the view dares to show: a base64 PNG, JPEG, GIF or WebP data URL. */
export function isAcceptedImageData(value: unknown): value is string {
  return typeof value === 'string' && IMAGE_DATA_URL.test(value);
}

function bareContentId(value: string): string {
  let id = value.trim();
  if (id.startsWith('<')) id = id.slice(1);
  if (id.endsWith('>')) id = id.slice(0, -1);
  return id.toLowerCase();
}

/** Content-ID and Content-Location keys of the message's usable inline images. */
export function inlineImageMap(images: unknown): Map<string, string> {
  const map = new Map<string, string>();
  if (!Array.isArray(images)) return map;
  for (const image of images as InlineImage[]) {
    if (image === null || typeof image !== 'object' || !isAcceptedImageData(image.data)) continue;
    if (typeof image.cid === 'string' && image.cid.trim() !== '')
      map.set(`cid:${bareContentId(image.cid)}`, image.data);
    if (typeof image.location === 'string' && image.location !== '') map.set(image.location, image.data);
  }
  return map;
}

function percentDecoded(value: string): string {
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

/** The https address a remote image reference stands for, or nothing. */
export function remoteImageAddress(value: string): string | undefined {
  const text = value.startsWith('//') ? `https:${value}` : value;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return undefined;
  }
  if (url.protocol === 'http:') url.protocol = 'https:';
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.port !== '') return undefined;
  if (text.length > MAX_REMOTE_URL) return undefined;
  url.hash = '';
  return url.href;
}

export interface ResolveContext {
  inline: Map<string, string>;
  loaded: ReadonlyMap<string, string>;
  /** Remote image addresses in order of first appearance. */
  remote: string[];
}

function inlineLookup(inline: Map<string, string>, key: string): string | undefined {
  if (/^cid:/i.test(key)) return inline.get(`cid:${bareContentId(key.slice(4))}`) ?? inline.get(key);
  return inline.get(key);
}

/** What an image source, a background attribute or a CSS url() shows; nothing when it stays blocked. */
export function resolveReference(raw: string, context: ResolveContext): string | undefined {
  const value = raw.trim();
  if (isAcceptedImageData(value)) return value;
  const decoded = percentDecoded(value);
  const inline = inlineLookup(context.inline, value) ?? inlineLookup(context.inline, decoded);
  if (inline !== undefined) return inline;
  const remote = remoteImageAddress(value);
  if (remote === undefined) return undefined;
  if (!context.remote.includes(remote)) context.remote.push(remote);
  const loaded = context.loaded.get(remote);
  return isAcceptedImageData(loaded) ? loaded : undefined;
}

/** Decodes the escapes of a CSS reference: hexadecimal code points and escaped characters. */
export function decodeCssEscapes(text: string): string {
  return text.replace(
    /\\(?:([0-9a-fA-F]{1,6})[ \t\n\r\f]?|([^\n\r\f]))/g,
    (whole, hex: string | undefined, char: string | undefined) => {
      if (hex !== undefined) {
        const code = Math.min(parseInt(hex, 16), 0x10ffff);
        return code === 0 ? '\ufffd' : String.fromCodePoint(code);
      }
      return char ?? whole;
    },
  );
}

// "url(" also when its letters are written as CSS escapes, which the style engine decodes the same way.
const ESCAPED = (letter: string, upper: string, lower: string): string =>
  `(?:${letter}|\\\\${letter}|\\\\0{0,4}(?:${upper}|${lower})[ \\t\\n\\r\\f]?)`;
const URL_FUNCTION = new RegExp(
  `${ESCAPED('u', '55', '75')}${ESCAPED('r', '52', '72')}${ESCAPED('l', '4c', '6c')}\\(\\s*(?:"((?:[^"\\\\]|\\\\[\\s\\S])*)"|'((?:[^'\\\\]|\\\\[\\s\\S])*)'|((?:[^)\\\\]|\\\\[\\s\\S])*?))\\s*\\)`,
  'gi',
);
const AT_KEYWORD = /@((?:[A-Za-z0-9_-]|\\[0-9a-fA-F]{1,6}[ \t\n\r\f]?|\\[^\n\r\f0-9a-fA-F])+)/g;

/** Removes every @import rule (also with an escaped name) up to its closing semicolon. */
export function stripCssImports(css: string): string {
  let result = '';
  let last = 0;
  AT_KEYWORD.lastIndex = 0;
  for (let match = AT_KEYWORD.exec(css); match; match = AT_KEYWORD.exec(css)) {
    if (decodeCssEscapes(match[1] ?? '').toLowerCase() !== 'import') continue;
    const end = css.indexOf(';', AT_KEYWORD.lastIndex);
    result += css.slice(last, match.index);
    last = end < 0 ? css.length : end + 1;
    AT_KEYWORD.lastIndex = last;
  }
  return result + css.slice(last);
}

// Functions through which a declaration can load a resource from a string as well as from url().
const LOADING_FUNCTION = /(?:^|[^a-z0-9_-])(?:-webkit-)?(?:image-set|image|src|url|cross-fade|element)\s*\(/;
const LOCAL_REFERENCE = /^\s*(?:data|cid):/i;
const CSS_STRING = /"((?:[^"\\]|\\[\s\S])*)"|'((?:[^'\\]|\\[\s\S])*)'/g;

/** Whether a declaration could still load something that is not a local data: or cid: reference. */
function loadsRemotely(declaration: string): boolean {
  const text = decodeCssEscapes(declaration.replace(/\/\*[\s\S]*?\*\//g, ''));
  const customProperty = /^\s*--/.test(text);
  const lower = text.toLowerCase();
  if (!customProperty && !LOADING_FUNCTION.test(lower)) return false;
  // var() can bring a string into the loading function from elsewhere.
  if (!customProperty && lower.includes('var(')) return true;
  // A custom property's string can reach a loading function through var().
  for (const match of text.matchAll(CSS_STRING)) {
    if (!LOCAL_REFERENCE.test(match[1] ?? match[2] ?? '')) return true;
  }
  return false;
}

/**
 * Drops every declaration that could load something other than a local reference after the url()
 * rewrite: strings inside image-set(), image(), src() and the like, and custom properties holding an
 * address. An unclosed parenthesis (a "url(" that runs to the end) drops the rest of the text.
 */
export function dropRemoteDeclarations(css: string): string {
  let result = '';
  let start = 0;
  let depth = 0;
  // Whether the declaration ending at `end` is kept; a dropped one goes with its semicolon.
  const close = (end: number): boolean => {
    const declaration = css.slice(start, end);
    if (loadsRemotely(declaration)) return false;
    result += declaration;
    return true;
  };
  for (let i = 0; i < css.length; i += 1) {
    const c = css[i];
    if (c === '\\') {
      i += 1;
    } else if (c === '"' || c === "'") {
      for (i += 1; i < css.length && css[i] !== c; i += 1) if (css[i] === '\\') i += 1;
    } else if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      i = end < 0 ? css.length : end + 1;
    } else if (c === '(') {
      depth += 1;
    } else if (c === ')') {
      depth = Math.max(0, depth - 1);
    } else if (depth === 0 && (c === ';' || c === '}' || c === '{')) {
      if (c === '{') result += css.slice(start, i);
      const kept = c === '{' || close(i);
      if (kept || c !== ';') result += c;
      start = i + 1;
    }
  }
  if (depth > 0) return result;
  close(css.length);
  return result;
}

/** A style sheet or style attribute with its @import rules removed and every url() resolved or blanked. */
export function rewriteCss(css: string, context: ResolveContext): string {
  const rewritten = stripCssImports(css).replace(
    URL_FUNCTION,
    (_whole, double?: string, single?: string, bare?: string) => {
      const reference = decodeCssEscapes(double ?? single ?? bare ?? '');
      const resolved = resolveReference(reference, context) ?? BLOCKED_IMAGE;
      return `url("${resolved.replace(/\s+/g, '')}")`;
    },
  );
  return dropRemoteDeclarations(rewritten);
}

// Schemes that can run script wherever an engine reads an address from a style: script URLs, and data URLs
// of documents or scripts.
const SCRIPT_SCHEME =
  /(?:java|vb|live|ecma)script:|mocha:|data:(?:text\/(?:html|xml|javascript|ecmascript|jscript|vbscript|x-scriptlet)|application\/(?:xhtml|xml|javascript|ecmascript|x-javascript|x-ecmascript)|image\/svg)/;
// Characters an address parser drops or a reader overlooks: white space, controls, soft hyphens,
// zero-width and bidi marks, the byte order mark.
const IGNORED_IN_SCHEME =
  /[\u0000-\u0020\u007f-\u00a0\u00ad\u061c\u115f\u1160\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\u3164\ufeff\uffa0]/g;
const CSS_COMMENT = /\/\*[\s\S]*?(?:\*\/|$)/g;

/**
 * Whether style text still names a script-capable address after rewriting, also written with CSS
 * escapes, comments or white space inside the scheme. Such a style is dropped whole: no engine should
 * be left to decide whether it reads an address from it.
 */
export function holdsScriptScheme(css: string): boolean {
  const decoded = decodeCssEscapes(css.replace(CSS_COMMENT, ''));
  const text = decoded.replace(CSS_COMMENT, '').replace(IGNORED_IN_SCHEME, '').toLowerCase();
  return SCRIPT_SCHEME.test(text);
}

/** The rewritten style text, or nothing when it must be dropped whole. */
function safeCss(css: string, context: ResolveContext): string | null {
  const rewritten = rewriteCss(css, context);
  return holdsScriptScheme(rewritten) ? null : rewritten;
}

const SAFE_LINK = /^(?:https?:|mailto:|#)/i;

function rewriteLink(element: Element): void {
  const href = element.getAttribute('href');
  if (href === null) return;
  if (!SAFE_LINK.test(href)) {
    element.removeAttribute('href');
    return;
  }
  element.removeAttribute('target');
  element.setAttribute('rel', 'noreferrer noopener');
  if (!href.startsWith('#')) element.setAttribute('title', href);
}

function rewriteElement(element: Element, context: ResolveContext, imageAlt: string): void {
  const style = element.getAttribute('style');
  if (style !== null) {
    const css = safeCss(style, context);
    if (css === null) element.removeAttribute('style');
    else element.setAttribute('style', css);
  }
  const name = element.localName;
  if (name === 'style') element.textContent = safeCss(element.textContent ?? '', context) ?? '';
  const background = element.getAttribute('background');
  if (background !== null) {
    const resolved = resolveReference(background, context);
    if (resolved === undefined) element.removeAttribute('background');
    else element.setAttribute('background', resolved);
  }
  if (name === 'img') {
    const source = element.getAttribute('src');
    const resolved = source === null ? undefined : resolveReference(source, context);
    if (resolved === undefined) {
      element.removeAttribute('src');
      element.setAttribute('data-blocked-image', '');
      if (!element.hasAttribute('alt')) element.setAttribute('alt', imageAlt);
    } else {
      element.setAttribute('src', resolved);
    }
  } else {
    element.removeAttribute('src');
  }
  // An image map's areas are links as well: the same filter and the same click routing.
  if (name === 'a' || name === 'area') rewriteLink(element);
}

export interface MailDocumentInput {
  html: string;
  inlineImages?: unknown;
  loaded?: ReadonlyMap<string, string>;
  /** The alternative text of a blocked image, in the interface language. */
  imageAlt: string;
}

export interface MailDocument {
  /** The whole frame document as text. */
  source: string;
  /** Remote image addresses, in order of first appearance, without duplicates. */
  remoteImages: string[];
}

/** Sanitises received HTML into the frame document: no script, no form, no remote resource. */
export function buildMailDocument(input: MailDocumentInput): MailDocument {
  const root = DOMPurify.sanitize(input.html, {
    WHOLE_DOCUMENT: true,
    RETURN_DOM: true,
    USE_PROFILES: { html: true },
    ALLOW_DATA_ATTR: false,
    FORBID_TAGS: REMOVED_TAGS,
    FORBID_ATTR: REMOVED_ATTRIBUTES,
  }) as unknown as HTMLElement | null;
  const context: ResolveContext = {
    inline: inlineImageMap(input.inlineImages),
    loaded: input.loaded ?? new Map(),
    remote: [],
  };
  const doc = root?.ownerDocument ?? document.implementation.createHTMLDocument('');
  const html = root && root.localName === 'html' ? root : doc.documentElement;
  for (const element of [html, ...html.querySelectorAll('*')]) rewriteElement(element, context, input.imageAlt);

  let head = html.querySelector('head');
  if (!head) {
    head = doc.createElement('head');
    html.insertBefore(head, html.firstChild);
  }
  const policy = doc.createElement('meta');
  policy.setAttribute('http-equiv', 'Content-Security-Policy');
  policy.setAttribute('content', FRAME_POLICY);
  const base = doc.createElement('base');
  base.setAttribute('target', MAIL_LINK_TARGET);
  const style = doc.createElement('style');
  style.textContent = FRAME_STYLE;
  head.insertBefore(style, head.firstChild);
  head.insertBefore(base, style);
  head.insertBefore(policy, base);
  return { source: `<!doctype html>${html.outerHTML}`, remoteImages: context.remote };
}

// ---- quoted history ---------------------------------------------------------------

export const QUOTE_PARSE_LIMIT = 2_000_000;
export const QUOTE_ELEMENT_LIMIT = 10_000;
const QUOTE_SELECTOR = '.gmail_quote, .gmail_quote_container, .yahoo_quoted, blockquote[type="cite"]';

function endsMessage(node: Node): boolean {
  if (node.nodeType === Node.COMMENT_NODE) return true;
  if (node.nodeType === Node.TEXT_NODE) return (node.textContent ?? '').trim() === '';
  return node.nodeType === Node.ELEMENT_NODE && (node as Element).localName === 'br';
}

function hasTextOutsideStyles(body: Element): boolean {
  const walker = body.ownerDocument.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if ((node.parentElement?.closest('style') ?? null) !== null) continue;
    if ((node.textContent ?? '').trim() !== '') return true;
  }
  return false;
}

/** The frame document without its trailing quoted history, or nothing when the message does not end in one. */
export function htmlWithoutQuote(source: string): string | undefined {
  if (source.length > QUOTE_PARSE_LIMIT) return undefined;
  const doc = new DOMParser().parseFromString(source, 'text/html');
  if (doc.getElementsByTagName('*').length > QUOTE_ELEMENT_LIMIT) return undefined;
  const body = doc.body;
  if (!body) return undefined;
  const outermost = [...body.querySelectorAll(QUOTE_SELECTOR)].filter(
    (element) => element.parentElement?.closest(QUOTE_SELECTOR) === null || element.parentElement === null,
  );
  if (outermost.length !== 1) return undefined;
  const quote = outermost[0] as Element;
  if ((quote.textContent ?? '').trim() === '') return undefined;
  const kind = quote.matches('blockquote[type="cite"], .yahoo_quoted') || quote.querySelector('blockquote') !== null;
  if (!kind) return undefined;
  for (let node: Element | null = quote; node && node !== body; node = node.parentElement) {
    for (let next = node.nextSibling; next; next = next.nextSibling) if (!endsMessage(next)) return undefined;
  }
  let before = quote.previousSibling;
  while (before && before.nodeType === Node.TEXT_NODE && (before.textContent ?? '').trim() === '')
    before = before.previousSibling;
  if (before && before.nodeType === Node.ELEMENT_NODE && (before as Element).classList.contains('moz-cite-prefix'))
    before.parentNode?.removeChild(before);
  quote.parentNode?.removeChild(quote);
  if (!hasTextOutsideStyles(body)) return undefined;
  return `<!doctype html>${doc.documentElement.outerHTML}`;
}

const ATTRIBUTION =
  /^(?:On .+wrote:|W dniu .+napisa(?:ł|ła|li|ły)(?:\(a\))?:|Dnia .+napisa(?:ł|ła|li|ły)(?:\(a\))?:)\s*$/i;
const QUOTE_LINE = /^[ \t]*>/;

/** The paragraphs above a trailing quoted block of a plain message, or nothing when there is none. */
export function textWithoutQuote(paragraphs: string[]): string[] | undefined {
  const text = paragraphs.join('\n\n');
  if (text.length > QUOTE_PARSE_LIMIT) return undefined;
  const lines = text.split(/\r\n|\r|\n/);
  let end = lines.length - 1;
  while (end >= 0 && (lines[end] ?? '').trim() === '') end -= 1;
  if (end < 0 || !QUOTE_LINE.test(lines[end] ?? '')) return undefined;
  let start = end;
  let quoted = 0;
  for (let i = end; i >= 0; i -= 1) {
    const line = lines[i] ?? '';
    if (QUOTE_LINE.test(line)) quoted += 1;
    else if (line.trim() !== '') break;
    start = i;
  }
  let attribution = false;
  if (start > 0 && ATTRIBUTION.test((lines[start - 1] ?? '').trim())) {
    attribution = true;
    start -= 1;
  }
  if (quoted < 2 && !attribution) return undefined;
  const above = lines.slice(0, start);
  if (above.some((line) => QUOTE_LINE.test(line))) return undefined;
  const kept = above.join('\n').replace(/\s+$/, '');
  if (kept.trim() === '') return undefined;
  return kept
    .split(/\n[ \t]*\n/)
    .map((part) => part.replace(/^\n+/, ''))
    .filter((part) => part.trim() !== '');
}

// ---- selection ----------------------------------------------------------------------

export const SELECTION_LIMIT = 8000;

/** The selected passage inside `container`: one non-collapsed range within it, 1 to 8000 characters. */
export function selectedPassage(selection: Selection | null, container: Node | null): string {
  if (!selection || !container || selection.rangeCount !== 1) return '';
  const range = selection.getRangeAt(0);
  if (range.collapsed || !container.contains(range.commonAncestorContainer)) return '';
  const text = selection.toString().trim();
  return text.length >= 1 && text.length <= SELECTION_LIMIT ? text : '';
}

// ---- layout -------------------------------------------------------------------------

export type SizeMode = 'auto' | 'fit' | 'original';

export interface FrameLayout {
  height: number;
  width: number;
  scale: number;
  horizontal: boolean;
  truncated: boolean;
}

export const INITIAL_LAYOUT: FrameLayout = { height: 200, width: 0, scale: 1, horizontal: false, truncated: false };
export const MAX_FRAME_WIDTH = 8000;
export const MAX_FRAME_HEIGHT = 80_000;
export const MIN_FRAME_HEIGHT = 80;

export interface FrameMeasure {
  containerWidth: number;
  contentWidth: number;
  contentHeight: number;
}

const clamp = (value: number, low: number, high: number): number => Math.min(high, Math.max(low, value));

export function frameLayout(measure: FrameMeasure, mode: SizeMode): FrameLayout {
  const width = clamp(Math.max(measure.containerWidth, measure.contentWidth), 1, MAX_FRAME_WIDTH);
  const height = clamp(measure.contentHeight, MIN_FRAME_HEIGHT, MAX_FRAME_HEIGHT);
  const scale = mode === 'fit' ? Math.min(1, Math.max(1, measure.containerWidth) / width) : 1;
  return {
    width,
    height,
    scale,
    horizontal: mode !== 'fit' && width > measure.containerWidth + 2,
    truncated: measure.contentHeight > MAX_FRAME_HEIGHT,
  };
}

/** The height the container takes for a layout: the scaled frame, plus room for a horizontal scroll bar. */
export function containerHeight(layout: FrameLayout): number {
  return Math.ceil(layout.height * layout.scale) + (layout.horizontal ? 18 : 0);
}

// ---- remote images --------------------------------------------------------------------

export const REMOTE_IMAGE_LIMIT = 60;
export const REMOTE_IMAGE_WORKERS = 4;
export const REMOTE_IMAGE_TOTAL = 28 * 1024 * 1024;

export interface RemoteImagesResult {
  images: Map<string, string>;
  partial: boolean;
}

/**
 * Fetches the first 60 remote images with at most four workers; the answers
 * are kept while their total length stays within about 28 MiB.
 */
export async function loadRemoteImages(
  urls: readonly string[],
  fetchImage: (url: string) => Promise<unknown>,
  onProgress: (handled: number) => void,
): Promise<RemoteImagesResult> {
  const wanted = urls.slice(0, REMOTE_IMAGE_LIMIT);
  let partial = urls.length > REMOTE_IMAGE_LIMIT;
  const images = new Map<string, string>();
  let next = 0;
  let handled = 0;
  let total = 0;
  const worker = async (): Promise<void> => {
    while (next < wanted.length) {
      const url = wanted[next] as string;
      next += 1;
      try {
        const answer = await fetchImage(url);
        if (typeof answer !== 'string') throw new Error('not an image');
        total += answer.length;
        if (total <= REMOTE_IMAGE_TOTAL) images.set(url, answer);
        else partial = true;
      } catch {
        partial = true;
      }
      handled += 1;
      onProgress(handled);
    }
  };
  await Promise.all(Array.from({ length: Math.min(REMOTE_IMAGE_WORKERS, wanted.length) }, worker));
  return { images, partial };
}
