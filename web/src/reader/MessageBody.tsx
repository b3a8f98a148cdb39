import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { errorText } from '../foundation/errors';
import { t, useUiLanguage } from '../foundation/language';
import { isDesktopApp } from '../foundation/runMode';
import type { MailMessage } from '../models/types';
import {
  buildMailDocument,
  containerHeight,
  FRAME_SANDBOX,
  frameLayout,
  htmlWithoutQuote,
  INITIAL_LAYOUT,
  loadRemoteImages,
  MAX_FRAME_WIDTH,
  REMOTE_IMAGE_LIMIT,
  selectedPassage,
  textWithoutQuote,
  type FrameLayout,
  type SizeMode,
} from './htmlMail';
import { frameFragment, onMailLink } from './mailLinks';
import { prepareReadingAdaptation, type ReadingAdaptation } from './readingAdaptation';

/** The element id a fragment link ("#name", percent-encoded or not) names. */
function fragmentTarget(fragment: string): string {
  const raw = fragment.slice(1);
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

type Format = 'original' | 'text';
type ImageState = 'blocked' | 'loading' | 'loaded';

export interface MessageBodyProps {
  message: MailMessage;
  /** Hide a trailing quoted history (the message belongs to a conversation of several members). */
  collapseQuoted: boolean;
  /** A mailto link was chosen: the composer opens for this address. */
  onMailto: (address: string) => void;
  /** Receives the selected passage, or an empty text when there is none. */
  onSelection?: (text: string) => void;
  /** Filled with a reader of the passage selected now (web views that run no handler of ours in the frame never report it). */
  selectionReader?: { current: (() => string) | null };
}

/** The paragraphs shown as text: the record's body, or the fallback the back end marked. */
export function bodyParagraphs(message: MailMessage): string[] {
  const fallbacks = message['uiFallbacks'];
  const marker =
    fallbacks !== null && typeof fallbacks === 'object' ? (fallbacks as Record<string, unknown>)['text'] : undefined;
  if (marker === 'empty') return [t('Wiadomość nie zawiera treści tekstowej.', 'This message has no text content.')];
  if (marker === 'html-unavailable') {
    return [
      t(
        'Nie udało się przygotować tekstowego podglądu HTML. Otwórz oryginał wiadomości.',
        'Could not prepare a text preview of the HTML. Open the original message.',
      ),
    ];
  }
  return Array.isArray(message.body)
    ? message.body.filter((paragraph): paragraph is string => typeof paragraph === 'string')
    : [];
}

/** The address of a mailto link: its decoded path up to the first comma; nothing when it is no address. */
export function mailtoAddress(href: string): string | undefined {
  let path: string;
  try {
    path = decodeURIComponent(href.replace(/^mailto:/i, '').split('?')[0] ?? '');
  } catch {
    return undefined;
  }
  const address = path.split(',')[0] ?? '';
  const at = address.indexOf('@');
  if (/\s/.test(address) || at <= 0 || at !== address.lastIndexOf('@') || !address.slice(at + 1).includes('.'))
    return undefined;
  return address;
}

function elementOf(target: EventTarget | null): Element | null {
  const node = target as Node | null;
  if (!node || typeof node.nodeType !== 'number') return null;
  return node.nodeType === 1 ? (node as Element) : node.parentElement;
}

/**
 * The body of a received message: sanitised HTML in a script-free frame, or
 * the paragraphs as text, with the controls for format, size, remote images
 * and quoted history.
 */
export function MessageBody({ message, collapseQuoted, onMailto, onSelection, selectionReader }: MessageBodyProps) {
  const language = useUiLanguage().language;
  const html = typeof message['html'] === 'string' && message['html'].trim() !== '' ? message['html'] : '';
  const inlineImages = message['inlineImages'];
  const [format, setFormat] = useState<Format>('original');
  const [sizeMode, setSizeMode] = useState<SizeMode>('auto');
  const [imageState, setImageState] = useState<ImageState>('blocked');
  const [loaded, setLoaded] = useState<ReadonlyMap<string, string>>(() => new Map());
  const [progress, setProgress] = useState(0);
  const [notice, setNotice] = useState('');
  const [quotedShown, setQuotedShown] = useState(false);
  const [layout, setLayout] = useState<FrameLayout>(INITIAL_LAYOUT);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const mailDocument = useMemo(
    () =>
      html
        ? buildMailDocument({ html, inlineImages, loaded, imageAlt: t('Obraz z wiadomości', 'Message image') })
        : null,
    // The alternative text follows the interface language.
    [html, inlineImages, loaded, language],
  );
  const paragraphs = bodyParagraphs(message);
  const shorterHtml = useMemo(
    () => (collapseQuoted && mailDocument ? htmlWithoutQuote(mailDocument.source) : undefined),
    [collapseQuoted, mailDocument],
  );
  const paragraphKey = JSON.stringify(paragraphs);
  const shorterText = useMemo(
    () => (collapseQuoted ? textWithoutQuote(paragraphs) : undefined),
    [collapseQuoted, paragraphKey],
  );
  useEffect(() => setQuotedShown(false), [message.id]);

  const showFrame = mailDocument !== null && format === 'original';
  const frameSource = showFrame ? (shorterHtml !== undefined && !quotedShown ? shorterHtml : mailDocument.source) : '';
  const shownParagraphs = !showFrame && shorterText !== undefined && !quotedShown ? shorterText : paragraphs;
  const hasShorter = showFrame ? shorterHtml !== undefined : shorterText !== undefined;

  // ---- selection -----------------------------------------------------------------------
  const selectionCallback = useRef(onSelection);
  selectionCallback.current = onSelection;
  useEffect(() => selectionCallback.current?.(''), [message.id, format]);
  const textContainer = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (showFrame) return undefined;
    const onChange = (): void =>
      selectionCallback.current?.(selectedPassage(window.getSelection(), textContainer.current));
    document.addEventListener('selectionchange', onChange);
    return () => document.removeEventListener('selectionchange', onChange);
  }, [showFrame]);

  useEffect(() => {
    if (!selectionReader) return undefined;
    const read = (): string => {
      if (!showFrame) return selectedPassage(window.getSelection(), textContainer.current);
      const doc = frame.current?.contentDocument;
      return doc ? selectedPassage(doc.getSelection(), doc.body) : '';
    };
    selectionReader.current = read;
    return () => {
      if (selectionReader.current === read) selectionReader.current = null;
    };
  }, [selectionReader, showFrame]);

  // ---- the frame and its layout ------------------------------------------------------------
  const container = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  const adaptation = useRef<{ doc: Document; value: ReadingAdaptation | undefined } | null>(null);
  const layoutFrame = useRef(0);
  const sizeModeRef = useRef(sizeMode);
  sizeModeRef.current = sizeMode;
  const mailtoRef = useRef(onMailto);
  mailtoRef.current = onMailto;

  const runLayout = (): void => {
    const element = frame.current;
    const box = container.current;
    const doc = element?.contentDocument;
    if (!element || !box || !doc || !doc.documentElement) return;
    const mode = sizeModeRef.current;
    const width = box.clientWidth;
    element.style.width = `${width}px`;
    element.style.height = '1px';
    if (!adaptation.current || adaptation.current.doc !== doc)
      adaptation.current = { doc, value: prepareReadingAdaptation(doc) };
    if (mode === 'auto') adaptation.current.value?.apply(width);
    else adaptation.current.value?.undo();
    const root = doc.documentElement;
    const body = doc.body;
    const contentWidth = Math.max(width, root.scrollWidth, body?.scrollWidth ?? 0);
    element.style.width = `${Math.min(contentWidth, MAX_FRAME_WIDTH)}px`;
    const next = frameLayout(
      { containerWidth: width, contentWidth, contentHeight: Math.max(body?.scrollHeight ?? 0, root.scrollHeight) },
      mode,
    );
    element.style.width = `${next.width}px`;
    element.style.height = `${next.height}px`;
    element.style.transformOrigin = '0 0';
    element.style.transform = next.scale === 1 ? '' : `scale(${next.scale})`;
    setLayout((current) => (JSON.stringify(current) === JSON.stringify(next) ? current : next));
  };
  const scheduleLayout = (): void => {
    if (layoutFrame.current) return;
    layoutFrame.current = requestAnimationFrame(() => {
      layoutFrame.current = 0;
      if (live.current) runLayout();
    });
  };
  useEffect(() => () => cancelAnimationFrame(layoutFrame.current), []);
  useEffect(() => {
    if (showFrame) scheduleLayout();
  }, [sizeMode]);

  // Where a link of the message leads: a place in the message, our composer, or the browser (checked by the back end).
  const followLink = (href: string, doc: Document): void => {
    if (href.startsWith('#')) {
      doc.getElementById(fragmentTarget(href))?.scrollIntoView({ block: 'nearest' });
    } else if (/^mailto:/i.test(href)) {
      const address = mailtoAddress(href);
      if (address) mailtoRef.current(address);
      else setNotice(t('Nieprawidłowy adres odbiorcy.', 'Invalid recipient address.'));
    } else if (/^https?:/i.test(href)) {
      invoke('open_mail_link', { url: href }).catch((error: unknown) => {
        if (live.current) setNotice(errorText(error, t('Nieprawidłowy odnośnik.', 'Invalid link.')));
      });
    }
  };

  // Handlers on the frame's document, attached again for every document it loads.
  const detach = useRef<(() => void) | null>(null);
  const onFrameLoad = (): void => {
    detach.current?.();
    detach.current = null;
    const doc = frame.current?.contentDocument;
    const view = doc?.defaultView;
    if (!doc || !view) return;
    const onClick = (event: MouseEvent): void => {
      const link = elementOf(event.target)?.closest('a[href], area[href]');
      if (!link) return;
      event.preventDefault();
      followLink(link.getAttribute('href') ?? '', doc);
    };
    const onSelectionChange = (): void => selectionCallback.current?.(selectedPassage(view.getSelection(), doc.body));
    const onImageLoad = (event: Event): void => {
      if (elementOf(event.target)?.localName === 'img') scheduleLayout();
    };
    doc.addEventListener('click', onClick);
    doc.addEventListener('selectionchange', onSelectionChange);
    doc.addEventListener('load', onImageLoad, true);
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver === 'function') {
      observer = new ResizeObserver(() => scheduleLayout());
      if (doc.body) observer.observe(doc.body);
      if (container.current) observer.observe(container.current);
    }
    detach.current = () => {
      doc.removeEventListener('click', onClick);
      doc.removeEventListener('selectionchange', onSelectionChange);
      doc.removeEventListener('load', onImageLoad, true);
      observer?.disconnect();
    };
    scheduleLayout();
  };
  useEffect(() => () => detach.current?.(), []);
  // Links the desktop shell hands back (see mailLinks.ts): followed as a click in the frame would be.
  useEffect(() => {
    if (!showFrame || !isDesktopApp) return undefined;
    return onMailLink((url) => {
      const doc = frame.current?.contentDocument;
      if (!doc) return false;
      const fragment = frameFragment(url);
      if (fragment !== null) {
        // A place in a message belongs to the message that has it.
        if (!doc.getElementById(fragmentTarget(fragment))) return false;
        followLink(fragment, doc);
      } else {
        followLink(url, doc);
      }
      return true;
    });
  }, [showFrame]);
  useLayoutEffect(() => {
    if (!showFrame) {
      detach.current?.();
      detach.current = null;
    }
  }, [showFrame]);

  // ---- remote images --------------------------------------------------------------------------
  const remoteCount = mailDocument?.remoteImages.length ?? 0;
  const showImages = (): void => {
    if (!isDesktopApp) {
      setNotice(
        t(
          'Pobieranie obrazów z internetu jest dostępne w aplikacji na komputer.',
          'Downloading remote images is available in the desktop app.',
        ),
      );
      return;
    }
    if (imageState === 'loading' || !mailDocument) return;
    setImageState('loading');
    setNotice('');
    setProgress(0);
    void loadRemoteImages(
      mailDocument.remoteImages,
      (url) => invoke('fetch_mail_image', { url }),
      (handled) => {
        if (live.current) setProgress(handled);
      },
    ).then(({ images, partial }) => {
      if (!live.current) return;
      setLoaded(images);
      setImageState('loaded');
      if (partial) {
        setNotice(
          t(
            'Część obrazów jest niedostępna. Treść wiadomości pozostaje widoczna.',
            'Some images are unavailable. The message text is still visible.',
          ),
        );
      }
    });
  };

  const chooseFormat = (next: Format): void => {
    if (next === 'original') setNotice('');
    setFormat(next);
  };

  const sizeButtons: Array<[SizeMode, string, string]> = [
    [
      'auto',
      t('Auto', 'Auto'),
      t(
        'Automatycznie dobierz czytelny tekst i dopasuj grafiki do panelu',
        'Automatically adjust text and images for comfortable reading',
      ),
    ],
    [
      'fit',
      t('Dopasuj', 'Fit'),
      t('Ręcznie dopasuj całą wiadomość do szerokości panelu', 'Fit the whole message to the reading pane'),
    ],
    ['original', '100%', t('Oryginalna wielkość czcionek i układ nadawcy', 'Original font sizes and sender’s layout')],
  ];

  return (
    <section class="sp-e4-message-body" aria-label={t('Wygląd wiadomości', 'Message appearance')}>
      {mailDocument ? (
        <div class="sp-e4-body-controls">
          <div class="sp-e4-segmented" role="group" aria-label={t('Format wiadomości', 'Message format')}>
            <button type="button" aria-pressed={format === 'original'} onClick={() => chooseFormat('original')}>
              {t('Oryginał', 'Original')}
            </button>
            <button type="button" aria-pressed={format === 'text'} onClick={() => chooseFormat('text')}>
              {t('Sam tekst', 'Plain text')}
            </button>
          </div>
          {format === 'original' ? (
            <div class="sp-e4-segmented" role="group" aria-label={t('Rozmiar treści wiadomości', 'Message size')}>
              {sizeButtons.map(([mode, label, title]) => (
                <button
                  key={mode}
                  type="button"
                  title={title}
                  aria-pressed={sizeMode === mode}
                  onClick={() => setSizeMode(mode)}
                >
                  {label}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      ) : null}
      {showFrame && remoteCount > 0 ? (
        <div class="sp-e4-images-bar" role="status">
          {imageState === 'blocked' ? (
            <>
              <span>{t('Obrazy z internetu są ukryte.', 'Remote images are hidden.')}</span>
              <button type="button" class="sp-button" onClick={showImages}>
                {t('Pokaż obrazy', 'Show images')}
              </button>
            </>
          ) : imageState === 'loading' ? (
            <span>
              {t('Pobieranie obrazów…', 'Downloading images…')} {progress}/{Math.min(remoteCount, REMOTE_IMAGE_LIMIT)}
            </span>
          ) : (
            <span>{t('Obrazy włączone dla tej wiadomości.', 'Images are enabled for this message.')}</span>
          )}
        </div>
      ) : null}
      {notice ? <p class="sp-e4-body-notice">{notice}</p> : null}
      {showFrame && sizeMode === 'auto' && layout.horizontal ? (
        <p class="sp-e4-body-note">
          {t(
            'Szeroka treść — przesuń w bok lub użyj „Dopasuj”, aby zobaczyć całość.',
            'This message is wide. Scroll sideways or choose Fit to see all of it.',
          )}
        </p>
      ) : null}
      {showFrame && layout.truncated ? (
        <p class="sp-e4-body-note">
          {t('Bardzo długa wiadomość. ', 'Very long message. ')}
          <button type="button" class="sp-link-button" onClick={() => setFormat('text')}>
            {t('Pokaż pełną treść jako tekst', 'Show the full message as text')}
          </button>
        </p>
      ) : null}
      {showFrame ? (
        <div
          ref={container}
          class={`sp-e4-original-paper${layout.horizontal ? ' is-wide' : ''}`}
          style={{ height: `${containerHeight(layout)}px` }}
        >
          <iframe
            ref={frame}
            title={t('Treść wiadomości', 'Message body')}
            sandbox={FRAME_SANDBOX}
            referrerPolicy="no-referrer"
            srcdoc={frameSource}
            onLoad={onFrameLoad}
          />
        </div>
      ) : (
        <div ref={textContainer} class="sp-message-body">
          {shownParagraphs.map((paragraph, index) => (
            <p key={index}>{paragraph}</p>
          ))}
        </div>
      )}
      {hasShorter ? (
        <button
          type="button"
          class="sp-link-button sp-e4-quote-toggle"
          aria-expanded={quotedShown}
          onClick={() => setQuotedShown((value) => !value)}
        >
          {quotedShown
            ? t('Ukryj cytowaną historię', 'Hide quoted history')
            : t('Pokaż cytowaną historię', 'Show quoted history')}
        </button>
      ) : null}
    </section>
  );
}
