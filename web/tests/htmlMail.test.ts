import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, ResourceLoader } from 'jsdom';
import { describe, expect, it } from 'vitest';
import {
  BLOCKED_IMAGE,
  buildMailDocument,
  decodeCssEscapes,
  FRAME_POLICY,
  frameLayout,
  htmlWithoutQuote,
  loadRemoteImages,
  resolveReference,
  inlineImageMap,
  stripCssImports,
  textWithoutQuote,
} from '../src/reader/htmlMail';
import { mailtoAddress } from '../src/reader/MessageBody';

const HOSTILE = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'hostile-mail.html'), 'utf8');
const PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

function build(html: string, extra: { inlineImages?: unknown; loaded?: Map<string, string> } = {}) {
  return buildMailDocument({ html, imageAlt: 'Message image', ...extra });
}

function parse(source: string): Document {
  return new DOMParser().parseFromString(source, 'text/html');
}

describe('hostile HTML mail', () => {
  const result = build(HOSTILE, { inlineImages: [{ cid: '<logo-part@mail.example>', location: null, data: PNG }] });
  const doc = parse(result.source);

  it('keeps no active or loading element and no event handler', () => {
    const forbidden =
      'script, iframe, object, embed, form, input, textarea, select, button, link, audio, video, source, track, canvas, svg, math, template';
    expect(doc.querySelectorAll(forbidden)).toHaveLength(0);
    // Only the view's own policy and base target remain.
    expect([...doc.querySelectorAll('meta')].map((meta) => meta.getAttribute('content'))).toEqual([FRAME_POLICY]);
    expect([...doc.querySelectorAll('base')].map((base) => base.outerHTML)).toEqual([
      '<base target="velmora-mail-link">',
    ]);
    const head = doc.head.children;
    expect(head[0]?.getAttribute('http-equiv')).toBe('Content-Security-Policy');
    for (const element of doc.querySelectorAll('body, body *')) {
      for (const attribute of element.attributes) {
        expect(attribute.name).not.toMatch(
          /^on|^data-(?!blocked-image$)|^(srcdoc|ping|autofocus|contenteditable|formaction|action|srcset|target)$/,
        );
      }
    }
    expect(doc.body.getAttribute('background')).toBeNull();
    expect(doc.querySelector('table')?.getAttribute('background')).toBeNull();
  });

  it('filters links and image-map areas alike', () => {
    const links = [...doc.querySelectorAll('a, area')].map((element) => [
      element.textContent || element.localName,
      element.getAttribute('href'),
    ]);
    expect(links).toEqual([
      ['click', null],
      ['shout', null],
      ['data', null],
      ['vb', null],
      ['safe', 'https://example.org/page'],
      ['write', 'mailto:ann@example.org,bob@example.org?subject=hi'],
      ['jump', '#part2'],
      ['area', null],
      ['area', 'https://example.org/area'],
    ]);
    const safe = doc.querySelector('a[href^="https"]');
    expect(safe?.getAttribute('rel')).toBe('noreferrer noopener');
    expect(safe?.getAttribute('title')).toBe('https://example.org/page');
    expect(doc.querySelector('area[href]')?.getAttribute('rel')).toBe('noreferrer noopener');
    expect(doc.querySelector('a[href="#part2"]')?.hasAttribute('title')).toBe(false);
  });

  it('leaves only data images and no remote style', () => {
    for (const element of doc.querySelectorAll('[src]'))
      expect(element.getAttribute('src')).toMatch(/^data:image\/(png|gif);base64,/);
    const cid = [...doc.querySelectorAll('img')].find((img) => img.getAttribute('src') === PNG);
    expect(cid).toBeDefined();
    const blocked = doc.querySelectorAll('img[data-blocked-image]');
    expect(blocked.length).toBeGreaterThan(5);
    expect(doc.querySelector('img[data-blocked-image]:not([alt])')).toBeNull();
    const css =
      [...doc.querySelectorAll('style')].map((style) => style.textContent).join('\n') +
      [...doc.querySelectorAll('[style]')].map((element) => element.getAttribute('style')).join('\n');
    expect(css).not.toMatch(/@import|@\\69mport|evil\.example|javascript/i);
    for (const match of css.matchAll(/url\(([^)]*)\)/g)) expect(match[1]).toBe(`"${BLOCKED_IMAGE}"`);
  });

  it('drops declarations that could load an address through strings or an unclosed url(), and keeps the rest', () => {
    const sheets = [...doc.querySelectorAll('style')].map((style) => style.textContent ?? '').join('\n');
    expect(sheets).not.toMatch(/image-set|image\(|src\(|--a|unclosed/);
    expect(sheets).toMatch(/\.c \{\s*color: blue;/);
    expect(sheets).toContain('font-family: "Open Sans", sans-serif; content: "https://example.org/not-loaded"');
    expect(sheets).toMatch(/\.h \{ color: green;/);
    expect(doc.querySelector('div[style^="color:green"]')?.getAttribute('style')).toBe('color:green;');
  });

  it('lists the remote images to offer, upgraded to https, without credentials or ports', () => {
    expect(result.remoteImages).toContain('https://evil.example/bg.png');
    expect(result.remoteImages).toContain('https://evil.example/escaped.png');
    expect(result.remoteImages).toContain('https://images.example.org/logo.png');
    expect(result.remoteImages).toContain('https://evil.example/table.png');
    expect(
      result.remoteImages.some((url) => url.includes('creds') || url.includes('port') || url.includes('8443')),
    ).toBe(false);
    expect(new Set(result.remoteImages).size).toBe(result.remoteImages.length);
  });

  it('runs nothing and requests nothing when the document is loaded with scripts and resources on', async () => {
    const requests: string[] = [];
    class Recorder extends ResourceLoader {
      override fetch(url: string): null {
        requests.push(url);
        return null;
      }
    }
    const page = new JSDOM(result.source, {
      runScripts: 'dangerously',
      resources: new Recorder(),
      url: 'https://frame.invalid/',
    });
    await new Promise<void>((done) => {
      if (page.window.document.readyState === 'complete') done();
      else page.window.addEventListener('load', () => done());
    });
    page.window.document.querySelector('h1')?.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
    for (const img of page.window.document.querySelectorAll('img')) img.dispatchEvent(new page.window.Event('error'));
    expect((page.window as unknown as { __mailExecuted?: string }).__mailExecuted).toBeUndefined();
    expect(requests).toEqual([]);

    // The same set-up does run a script and see a request the sanitiser let through: the check itself works.
    const control = new JSDOM(
      '<link rel="stylesheet" href="https://control.invalid/x.css"><script>window.__mailExecuted = "control"</script>',
      {
        runScripts: 'dangerously',
        resources: new Recorder(),
        url: 'https://frame.invalid/',
      },
    );
    await new Promise((done) => setTimeout(done, 20));
    expect((control.window as unknown as { __mailExecuted?: string }).__mailExecuted).toBe('control');
    expect(requests).toEqual(['https://control.invalid/x.css']);
  });
});

describe('resource references', () => {
  const context = (loaded: Array<[string, string]> = []) => ({
    inline: inlineImageMap([
      { cid: ' <Part1.ABC@Example.org> ', location: 'images/logo.png', data: PNG },
      { cid: 'bad@example', data: 'data:image/svg+xml;base64,PHN2Zz4=' },
    ]),
    loaded: new Map(loaded),
    remote: [] as string[],
  });

  it.each([
    ['cid:<PART1.abc@example.ORG>', PNG],
    ['cid:part1.abc@example.org', PNG],
    ['CID:part1.abc%40example.org', PNG],
    ['images/logo.png', PNG],
    ['cid:bad@example', undefined],
    [PNG, PNG],
    ['data:image/svg+xml;base64,PHN2Zz4=', undefined],
    ['javascript:alert(1)', undefined],
    ['https://user:pw@example.org/a.png', undefined],
    ['https://example.org:8443/a.png', undefined],
    ['ftp://example.org/a.png', undefined],
  ])('%s resolves to the expected image', (reference, expected) => {
    expect(resolveReference(reference, context())).toBe(expected);
  });

  it('lists remote addresses once, as https without fragment, and shows them once loaded', () => {
    const blocked = context();
    expect(resolveReference('http://example.org/a.png#x', blocked)).toBeUndefined();
    expect(resolveReference('//example.org/a.png', blocked)).toBeUndefined();
    expect(resolveReference(`https://example.org/${'a'.repeat(8200)}.png`, blocked)).toBeUndefined();
    expect(blocked.remote).toEqual(['https://example.org/a.png']);
    const shown = context([
      ['https://example.org/a.png', PNG],
      ['https://example.org/b.png', 'data:text/html;base64,PHA+'],
    ]);
    expect(resolveReference('http://example.org/a.png', shown)).toBe(PNG);
    expect(resolveReference('https://example.org/b.png', shown)).toBeUndefined();
  });

  it.each([
    ['\\68 ttps', 'https'],
    ['\\000068ttps', 'https'],
    ['a\\"b', 'a"b'],
    ['\\0', '\ufffd'],
    ['\\110000', '\u{10ffff}'],
    ['\\\n', '\\\n'],
  ])('CSS escapes in %j decode to %j', (text, expected) => {
    expect(decodeCssEscapes(text)).toBe(expected);
  });

  it('strips @import rules, also written with escapes, and keeps the rest', () => {
    expect(
      stripCssImports(
        '@import url(x.css); p{color:red} @IMPORT "y.css" screen; @\\69 mport z; @media print{p{margin:0}}',
      ),
    ).toBe(' p{color:red}   @media print{p{margin:0}}');
  });

  it('resolves inline images and blocks script addresses in style sheets', () => {
    const { source, remoteImages } = build(
      '<div style="background:url(\'cid:part1.abc@example.org\')">a</div><p style="background:url(&quot;javascript:alert(1)&quot;)">b</p>',
      { inlineImages: [{ cid: 'part1.abc@example.org', data: PNG }] },
    );
    const page = parse(source);
    expect(page.querySelector('div')?.getAttribute('style')).toBe(`background:url("${PNG}")`);
    expect(page.querySelector('p')?.getAttribute('style')).toBe(`background:url("${BLOCKED_IMAGE}")`);
    expect(remoteImages).toEqual([]);
  });

  it.each([
    ['mailto:ann@example.org,bob@example.org', 'ann@example.org'],
    ['MAILTO:ann%40example.org?subject=x', 'ann@example.org'],
    ['mailto:ann@localhost', undefined],
    ['mailto:a b@example.org', undefined],
    ['mailto:%E0%A4%A', undefined],
  ])('mailto link %s gives %s', (href, expected) => {
    expect(mailtoAddress(href)).toBe(expected);
  });
});

describe('style text naming a script address', () => {
  it.each([
    ['an attribute selector in a style attribute', `p[foo=bar{}*{-o-link:'javascript:alert(1)'}]{color:red}`],
    ['CSS escapes', "color:red;-o-link:'\\6a ava\\73 cript\\3a alert(1)'"],
    ['comments and white space', "x:'java/**/scr\tipt :alert(1)'"],
    ['bidi and zero-width marks', "x:'java\u200bscr\u202eipt:1'"],
    ['vbscript', "behavior:'VBScript:msgbox(1)'"],
    ['a data URL of a document', "x:'data:text/html,<script>alert(1)</script>'"],
    ['a data URL of an SVG image', "x:'data:image/svg+xml;base64,PHN2Zz4='"],
    ['a data URL of a script', "x:'data:application/javascript,alert(1)'"],
  ])('drops the whole style holding %s, as an attribute and as a style sheet', (_case, css) => {
    const attribute = document.createElement('div');
    attribute.setAttribute('style', css);
    attribute.textContent = 'x';
    const sheet = document.createElement('style');
    sheet.textContent = `p{${css}}`;
    const built = parse(
      build(`<html><head>${sheet.outerHTML}</head><body>${attribute.outerHTML}</body></html>`).source,
    );
    expect(built.querySelector('body div')?.hasAttribute('style')).toBe(false);
    expect(built.querySelector('body div')?.textContent).toBe('x');
    const sheets = [...built.querySelectorAll('style')].map((element) => element.textContent);
    expect(sheets.slice(1).join('')).toBe('');
  });

  it('keeps styles that only mention the words or show an image', () => {
    const css = `font-family:'javascript', data;content:'vbscript';background:url("${PNG}")`;
    const element = document.createElement('div');
    element.setAttribute('style', css);
    const built = parse(build(element.outerHTML).source);
    expect(built.querySelector('div')?.getAttribute('style')).toBe(css);
  });
});

describe('remote images', () => {
  it('fetches only the first 60 with at most four at once and reports the rest as partial', async () => {
    const urls = Array.from({ length: 75 }, (_, i) => `https://example.org/${i}.png`);
    let running = 0;
    let peak = 0;
    const asked: string[] = [];
    const progress: number[] = [];
    const result = await loadRemoteImages(
      urls,
      async (url) => {
        asked.push(url);
        running += 1;
        peak = Math.max(peak, running);
        await new Promise((done) => setTimeout(done, 1));
        running -= 1;
        return PNG;
      },
      (handled) => progress.push(handled),
    );
    expect(asked).toEqual(urls.slice(0, 60));
    expect(peak).toBe(4);
    expect(result.images.size).toBe(60);
    expect(result.partial).toBe(true);
    expect(progress.at(-1)).toBe(60);
  });

  it('drops answers beyond the total size and failed ones, keeping the rest', async () => {
    const big = `data:image/png;base64,${'A'.repeat(20 * 1024 * 1024)}`;
    const result = await loadRemoteImages(
      ['https://a/1', 'https://a/2', 'https://a/3'],
      async (url) => {
        if (url.endsWith('3')) throw new Error('refused');
        return big;
      },
      () => undefined,
    );
    expect([...result.images.keys()]).toEqual(['https://a/1']);
    expect(result.partial).toBe(true);
    const clean = await loadRemoteImages(
      ['https://a/1'],
      async () => PNG,
      () => undefined,
    );
    expect(clean.partial).toBe(false);
  });
});

describe('quoted history', () => {
  const wrap = (body: string) => build(body).source;

  it('hides a trailing Gmail quote with its attribution, but not one followed by a signature', () => {
    const shorter = htmlWithoutQuote(
      wrap(
        '<p>Thanks, see below.</p><div class="moz-cite-prefix">On Monday Ann wrote:</div><div class="gmail_quote"><blockquote>old text</blockquote></div><br><!-- end -->',
      ),
    );
    expect(shorter).toBeDefined();
    const page = parse(shorter as string);
    expect(page.body.textContent).toContain('Thanks, see below.');
    expect(page.body.textContent).not.toContain('old text');
    expect(page.body.textContent).not.toContain('Ann wrote');
    expect(htmlWithoutQuote(wrap('<p>Hi</p><blockquote type="cite">old</blockquote><p>-- Ann</p>'))).toBeUndefined();
    expect(htmlWithoutQuote(wrap('<blockquote type="cite">only the quote</blockquote>'))).toBeUndefined();
    expect(
      htmlWithoutQuote(
        wrap('<p>a</p><blockquote type="cite">x</blockquote><p>b</p><blockquote type="cite">y</blockquote>'),
      ),
    ).toBeUndefined();
  });

  it.each([
    [['Thanks!', 'On Mon, Ann wrote:\n> one'], ['Thanks!']],
    [['Dzięki', 'W dniu 3 maja Anna napisała:\n> jeden'], ['Dzięki']],
    [['Reply text', '> one\n> two'], ['Reply text']],
    [
      ['Reply', 'more\n\n\nlast', '> one\n>\n> two'],
      ['Reply', 'more', 'last'],
    ],
    [['Reply text', '> only one line'], undefined],
    [['> a', 'middle', '> b\n> c'], undefined],
    [['> a\n> b'], undefined],
    [['> a', 'not quoted at the end'], undefined],
  ])('text %j shortens to %j', (paragraphs, expected) => {
    expect(textWithoutQuote(paragraphs)).toEqual(expected);
  });
});

describe('frame layout', () => {
  it('offers sideways scrolling for wide mail in auto and scales it in fit', () => {
    const measure = { containerWidth: 600, contentWidth: 9000, contentHeight: 1200 };
    expect(frameLayout(measure, 'auto')).toEqual({
      width: 8000,
      height: 1200,
      scale: 1,
      horizontal: true,
      truncated: false,
    });
    expect(frameLayout(measure, 'fit')).toEqual({
      width: 8000,
      height: 1200,
      scale: 600 / 8000,
      horizontal: false,
      truncated: false,
    });
    expect(frameLayout({ containerWidth: 600, contentWidth: 601, contentHeight: 10 }, 'original')).toMatchObject({
      height: 80,
      horizontal: false,
    });
    expect(frameLayout({ containerWidth: 600, contentWidth: 600, contentHeight: 90_000 }, 'auto')).toMatchObject({
      height: 80_000,
      truncated: true,
    });
  });
});
