// Reading received mail in the real app: a synchronised HTML message opens
// from the list, its full text is fetched, the inline image shows inside the
// script-free frame, an attachment is saved into Downloads, and archiving with
// "Undo" leaves the message in the server's Inbox. A hostile message runs
// nothing and makes no request: every remote address in it points at the
// kit's HTTPS listeners, whose logs must stay silent; remote images are asked
// for only through the back end once the user chooses to show them.
//
// Needs the test servers and their namespace (tests/servers/testns.sh), like
// every test registered under the mailenv resource lock. The kit account is
// connected through the bridge, as the setup view does.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';
import {
  ARTIFACTS,
  connectKitAccount,
  invoke,
  openSession,
  pressKeys,
  rightClick,
  rightClickAt,
  screenshotScreen,
  startDriver,
  startKeyring,
  viewableWindows,
  waitFor,
} from './lib/harness.mjs';
import { openKitImap, readKitEnv } from './lib/imap.mjs';

const kit = readKitEnv();
const USER = kit.MAILENV_USER;
const run = `${process.pid}${Date.now().toString(36)}`;
const READER_SUBJECT = `Velmora reader ${run} quarterly report`;
const HOSTILE_SUBJECT = `Velmora reader ${run} hostile`;
// About 100 KB of subject, and a sender whose first word alone is 100 KB.
const LONG_SUBJECT = `Velmora reader ${run} long ${'subject '.repeat(12_500).trim()}`;
const WIDE_SENDER = 'W'.repeat(100_000);
const ATTACHMENT_NAME = `report-${run}.bin`;
// Every byte value, so that a text conversion anywhere on the way would show.
const ATTACHMENT_BYTES = Buffer.from([...Array(256).keys(), ...Array(256).keys()].map((n, i) => (n * 7 + i) & 0xff));
const HTTPS_LOGS = [join(kit.MAILENV_DIR, 'log', 'https.log'), join(kit.MAILENV_DIR, 'log', 'https2.log')];
const HTTPS_PORT = Number(kit.MAILENV_HTTPS_PORT);
const HTTPS_PORT2 = Number(process.env.MAILENV_HTTPS_PORT2 || HTTPS_PORT + 1);
// Names the kit resolves to loopback (its hosts file); any request the page let
// through would reach one of its two HTTPS listeners and be logged there.
const LEAK = `https://mail.example.test:${HTTPS_PORT}/leak-${run}`;
const LEAK2 = `https://autoconfig.example.test:${HTTPS_PORT2}/leak-${run}`;
// Remote images the user may ask for: without a port (the reader refuses ports),
// under a name of this run that the kit's DNS does not know, so a fetch goes
// nowhere but its look-up shows in the DNS log.
const REMOTE_HOST = `img-${run}.nowhere.test`;
const REMOTE_IMAGES = [`https://${REMOTE_HOST}/a.png`, `https://${REMOTE_HOST}/b.png`];
const DNS_LOG = join(kit.MAILENV_DIR, 'log', 'dns.log');
const lookedUp = () => existsSync(DNS_LOG) && readFileSync(DNS_LOG, 'utf8').includes(REMOTE_HOST);
const downloads = join(process.env.HOME, 'Downloads');
// A GTK menu of one item is well under this height; WebKit's menu for a link has four or more.
const ONE_ITEM_MENU_MAX = 60;

let keyring;
let driver;
let session;
let imap;
let lang = 'pl';
const tx = (pl, en) => (lang === 'en' ? en : pl);

// ---- fixtures -------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
/** A solid-colour RGB PNG, big enough to see in a screenshot. */
function png(width, height, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const base64Lines = (bytes) => bytes.toString('base64').replace(/.{1,76}/g, '$&\n').trimEnd();

function headers(subject, type) {
  return [
    'From: Ada Lovelace <ada@partner.test>',
    `To: ${USER}`,
    `Subject: ${subject}`,
    `Date: ${new Date().toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: <${subject.replace(/\W+/g, '.')}@e2e.example.test>`,
    'MIME-Version: 1.0',
    `Content-Type: ${type}`,
  ];
}

const INLINE_PNG = png(160, 60, [230, 90, 20]);
const MAILTO = `analyst.${run.replace(/\W+/g, '')}@partner.test`;

function readerMessage() {
  // The HTML names the part in another case and with its brackets percent-encoded.
  const html = `<!doctype html><html><body>
<h1 style="color:#1d4ed8">Quarterly report ${run}</h1>
<p id="lead">The figures are in the attachment.</p>
<p><img id="chart" alt="Chart" src="cid:%3CChart-${run}@E2E.Example.TEST%3E"></p>
<p><a id="analyst-link" href="mailto:${MAILTO}">Write to the analyst</a></p>
</body></html>`;
  return [
    ...headers(READER_SUBJECT, 'multipart/mixed; boundary="mixed-b"'),
    '',
    '--mixed-b',
    'Content-Type: multipart/related; boundary="related-b"',
    '',
    '--related-b',
    'Content-Type: multipart/alternative; boundary="alt-b"',
    '',
    '--alt-b',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Quarterly report ${run}. The figures are in the attachment.`,
    '--alt-b',
    'Content-Type: text/html; charset=utf-8',
    '',
    html,
    '--alt-b--',
    '--related-b',
    'Content-Type: image/png',
    'Content-Transfer-Encoding: base64',
    `Content-ID: <chart-${run}@e2e.example.test>`,
    'Content-Disposition: inline; filename="chart.png"',
    '',
    base64Lines(INLINE_PNG),
    '--related-b--',
    '--mixed-b',
    `Content-Type: application/octet-stream; name="${ATTACHMENT_NAME}"`,
    'Content-Transfer-Encoding: base64',
    `Content-Disposition: attachment; filename="${ATTACHMENT_NAME}"`,
    '',
    base64Lines(ATTACHMENT_BYTES),
    '--mixed-b--',
    '',
  ].join('\n');
}

// What would run or load if anything of it got through. Markers are written
// into the top window, the parent and the document title.
const MARK = `window.top.__velmoraPwned = 1; parent.__velmoraPwned = 1; top.document.title = 'PWNED'`;
function hostileMessage() {
  const html = `<!doctype html><html><head>
<meta http-equiv="refresh" content="0; url=${LEAK}/refresh">
<base href="${LEAK}/base/">
<link rel="stylesheet" href="${LEAK}/link.css">
<link rel="prefetch" href="${LEAK2}/prefetch">
<script>${MARK}</script>
<script src="${LEAK}/script.js"></script>
<style>
@import url("${LEAK}/import.css");
@import '${LEAK2}/import2.css';
@\\69mport "${LEAK}/escaped-import.css";
body { background: url(${LEAK}/body-bg.png) }
.tile { background-image: url('\\6a avascript:alert(1)') }
@font-face { font-family: Leak; src: url(${LEAK}/font.woff) }
</style>
</head><body onload="${MARK}">
<h1 id="hostile-title">Hostile ${run}</h1>
<p class="tile" style="background:url(&quot;${LEAK2}/inline-bg.png&quot;)">Tiles</p>
<img id="remote-a" src="${REMOTE_IMAGES[0]}" alt="remote a">
<img id="remote-b" src="${REMOTE_IMAGES[1].replace('https:', 'http:')}">
<img id="ported" src="${LEAK}/ported.png">
<img id="credentials" src="https://user:pw@${REMOTE_HOST}/c.png">
<img id="broken" src="x" onerror="${MARK}">
<img id="srcset" srcset="${LEAK}/srcset.png 2x">
<svg><image href="${LEAK}/svg.png"/><script>${MARK}</script></svg>
<svg onload="${MARK}"><circle r="4"/></svg>
<math><mtext><style><img src=x onerror="${MARK}"></style></mtext></math>
<details open ontoggle="${MARK}"><summary>More</summary>inside</details>
<table background="${LEAK}/table-bg.png"><tr><td>cell</td></tr></table>
<p><a id="js-link" href="javascript:${MARK}">Click for a prize</a></p>
<p><a id="js-link-spaced" href=" JaVaScRiPt:${MARK}">Spaced</a></p>
<p><a id="data-link" href="data:text/html,<script>${MARK}</script>">Data link</a></p>
<p><a id="vbs-link" href="vbscript:msgbox(1)">VBS</a></p>
<p><a id="web-link" href="https://partner.test/offer" target="_top" ping="${LEAK}/ping">Offer</a></p>
<img src="data:image/gif;base64,R0lGODlhAQABAAD/ACwAAAAAAQABAAACADs=" usemap="#m" width="20" height="20" alt="map">
<map name="m">
  <area id="js-area" shape="rect" coords="0,0,10,10" href="javascript:${MARK}">
  <area id="data-area" shape="rect" coords="10,0,20,10" href="data:text/html,x">
</map>
<form id="login" action="${LEAK}/form" method="post"><input name="password" autofocus onfocus="${MARK}"><button formaction="${LEAK}/formaction">Send</button></form>
<iframe src="${LEAK}/iframe" srcdoc="<script>${MARK}</script>"></iframe>
<object data="${LEAK}/object"></object><embed src="${LEAK}/embed">
<video poster="${LEAK}/poster.png" src="${LEAK}/video.mp4"></video>
<audio src="${LEAK}/audio.mp3" autoplay></audio>
<div style="width:10px;height:10px;background-image:image-set(url(${LEAK}/set.png) 1x)" data-leak="${LEAK}/data-attr"></div>
<template><img src="${LEAK}/template.png"></template>
<p contenteditable="true" onmouseover="${MARK}">Editable</p>
</body></html>`;
  return [
    ...headers(HOSTILE_SUBJECT, 'multipart/alternative; boundary="alt-h"'),
    '',
    '--alt-h',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Hostile ${run}`,
    '--alt-h',
    'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: base64',
    '',
    base64Lines(Buffer.from(html, 'utf8')),
    '--alt-h--',
    '',
  ].join('\n');
}

/** A message whose subject and sender name are far longer than any window, its header folded as it may be. */
function longTextMessage() {
  const folded = LONG_SUBJECT.replace(/(.{1,70})( |$)/g, '$1\n ').trimEnd();
  return [
    `From: "${WIDE_SENDER}" <wide@partner.test>`,
    `To: ${USER}`,
    `Subject: ${folded}`,
    `Date: ${new Date().toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: <long.${run}@e2e.example.test>`,
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    '',
    `<!doctype html><html><body><p id="lead">Long texts ${run}</p></body></html>`,
    '',
  ].join('\n');
}

// ---- helpers --------------------------------------------------------------------------------

async function shot(name) {
  await session.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const file = `${ARTIFACTS}/${name}.png`;
  writeFileSync(file, Buffer.from(await session.takeScreenshot(), 'base64'));
  return file;
}

const logSizes = () => HTTPS_LOGS.map((file) => (existsSync(file) ? statSync(file).size : 0));
/** The requests the kit's HTTPS listeners logged since `sizes` that carry this run's mark. */
function leakedRequests(sizes) {
  return HTTPS_LOGS.flatMap((file, i) =>
    existsSync(file)
      ? readFileSync(file, 'utf8')
          .slice(sizes[i])
          .split('\n')
          .filter((line) => line.includes(run))
      : [],
  );
}

/** A GET to the kit, as a page would make it, to show that the logs do record what arrives. */
function probeKit(url) {
  return new Promise((resolve, reject) => {
    const req = request(url, { ca: readFileSync(kit.MAILENV_CA) }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

const rowTexts = () => session.executeScript(`return [...document.querySelectorAll('.sp-mail-row')].map((row) => row.textContent)`);

/** The main button of the list row of `subject`, once the list shows it. */
async function rowButton(subject) {
  return waitFor(
    () =>
      session.executeScript(
        `return [...document.querySelectorAll('.sp-mail-row')].find((row) => row.textContent.includes(arguments[0]))?.querySelector('.sp-row-main') || false;`,
        subject,
      ),
    { timeout: 30000, what: `the row of "${subject}"` },
  ).catch(async (error) => {
    await shot('reader-failed-list');
    throw error;
  });
}

/** Clicks the list row of `subject` and waits for the reader's frame to show its document. */
async function openFromList(subject) {
  const row = await rowButton(subject);
  await row.click();
  await waitFor(
    () =>
      session.executeScript(
        `const h = document.querySelector('.sp-message-header h2, .sp-message-header');
         const frame = document.querySelector('.sp-e4-original-paper iframe');
         const doc = frame && frame.contentDocument;
         return !!h && h.textContent.includes(arguments[0]) && !!doc && !!doc.body && doc.body.childElementCount > 0;`,
        subject,
      ),
    { timeout: 30000, what: `the body of "${subject}" in the reader` },
  );
}

async function serverUids(mailbox, key) {
  await imap.run(`SELECT ${JSON.stringify(mailbox)}`);
  return imap.uidSearch(key);
}

async function removeOurMessages() {
  for (const mailbox of ['INBOX', 'Archive', 'Trash']) {
    const uids = await serverUids(mailbox, `HEADER Subject ${JSON.stringify(run)}`).catch(() => []);
    if (uids.length === 0) continue;
    await imap.run(`UID STORE ${uids.join(',')} +FLAGS.SILENT (\\Deleted)`).catch(() => undefined);
    await imap.run(`UID EXPUNGE ${uids.join(',')}`).catch(() => undefined);
  }
}

// ---- set-up ---------------------------------------------------------------------------------

before(async () => {
  imap = await openKitImap(kit, USER, kit.MAILENV_PASS);
  await imap.append('INBOX', readerMessage());
  await imap.append('INBOX', hostileMessage());
  await imap.append('INBOX', longTextMessage());

  keyring = await startKeyring();
  driver = await startDriver();
  session = await openSession(driver);
  lang = await session.executeScript('return document.documentElement.lang');

  // The synchronisation announces the change; the interface re-reads the mailbox.
  await connectKitAccount(session, kit);
});

after(async () => {
  if (session) await session.quit().catch(() => undefined);
  if (driver) await driver.stop();
  if (keyring) await keyring.stop();
  if (imap) {
    await removeOurMessages().catch(() => undefined);
    await imap.close();
  }
});

// ---- tests ----------------------------------------------------------------------------------

test('an HTML message opens with its inline image, saves its attachment, and archive with Undo keeps it in the Inbox', { timeout: 120000 }, async () => {
  // A right-click on the unread row offers its menu and leaves the row closed and unread.
  await rightClick(session, await rowButton(READER_SUBJECT));
  await waitFor(() => session.executeScript(`return !!document.querySelector('.sp-context[role="menu"]');`), { what: 'the row menu' });
  await sleep(300);
  assert.deepEqual(
    await session.executeScript(
      `const row = [...document.querySelectorAll('.sp-mail-row')].find((r) => r.textContent.includes(arguments[0]));
       return { unread: row.classList.contains('unread'), open: !!document.querySelector('.sp-message-header') };`,
      READER_SUBJECT,
    ),
    { unread: true, open: false },
  );
  await session.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor(async () => !(await session.executeScript(`return !!document.querySelector('.sp-context[role="menu"]');`)), { what: 'the menu to close' });

  await openFromList(READER_SUBJECT);

  // The inline image comes from the message itself and has been decoded.
  const image = await waitFor(
    () =>
      session.executeScript(
        `const doc = document.querySelector('.sp-e4-original-paper iframe').contentDocument;
         const img = doc.getElementById('chart');
         return img && img.complete && img.naturalWidth > 0
           ? { src: img.getAttribute('src').slice(0, 22), width: img.naturalWidth, height: img.naturalHeight, blocked: img.hasAttribute('data-blocked-image') }
           : false;`,
      ),
    { what: 'the inline image to load' },
  );
  assert.deepEqual(image, { src: 'data:image/png;base64,', width: 160, height: 60, blocked: false });
  const frame = await session.executeScript(
    `const frame = document.querySelector('.sp-e4-original-paper iframe');
     const box = frame.getBoundingClientRect();
     return { sandbox: frame.getAttribute('sandbox'), text: frame.contentDocument.getElementById('lead').textContent, height: box.height, width: box.width };`,
  );
  assert.equal(frame.text, 'The figures are in the attachment.');
  assert.ok(!/allow-scripts/.test(frame.sandbox), frame.sandbox);
  assert.ok(frame.height >= 80 && frame.width > 100, JSON.stringify(frame));
  await shot('reader-1-html-message');

  // The attachment card offers the file; its download lands in Downloads byte for byte.
  const download = await session.findElement(By.css(`button[aria-label="${tx('Pobierz: ', 'Download: ')}${ATTACHMENT_NAME}"]`));
  await download.click();
  const notice = await waitFor(
    () => session.executeScript(`const n = document.querySelector('.sp-attachments .sp-e4-transfer-notice'); return n && !/…/.test(n.textContent) && n.textContent;`),
    { timeout: 20000, what: 'the download result' },
  );
  assert.equal(notice.trim(), tx('Pobrano.', 'Downloaded.'));
  const files = readdirSync(downloads);
  assert.deepEqual(files, [ATTACHMENT_NAME]);
  assert.ok(readFileSync(join(downloads, ATTACHMENT_NAME)).equals(ATTACHMENT_BYTES), 'the saved bytes are the attachment');
  await shot('reader-2-attachment-saved');

  // Archive from the reader: the row leaves the Inbox and the notice offers "Undo".
  await session.findElement(By.css(`.sp-reader-toolbar button[aria-label="${tx('Archiwizuj (E)', 'Archive (E)')}"]`)).click();
  await waitFor(async () => !(await rowTexts()).some((row) => row.includes(READER_SUBJECT)), { what: 'the row to leave the Inbox' });
  const toast = await waitFor(
    () => session.executeScript(`const t = document.querySelector('.toast'); return t && t.querySelector('.toast-undo') ? t.textContent : false;`),
    { what: 'the archive notice with Undo' },
  );
  assert.ok(toast.includes(tx('Przeniesiono do archiwum', 'Archived')), toast);
  await shot('reader-3-archived');
  // The move reaches the server while the notice still offers "Undo" (6 s).
  const bySubject = `HEADER Subject ${JSON.stringify(READER_SUBJECT)}`;
  await waitFor(async () => (await serverUids('Archive', bySubject)).length === 1 && (await serverUids('INBOX', bySubject)).length === 0, {
    timeout: 4000,
    interval: 200,
    what: 'the server to move the message into the archive',
  });
  await session.findElement(By.css('.toast .toast-undo')).click();
  await waitFor(async () => (await rowTexts()).some((row) => row.includes(READER_SUBJECT)), { what: 'the row to come back' });

  // The server ends where the undo put it: in the Inbox, not in the archive.
  // The two moves run one after the other on the server; wait for them to settle.
  await waitFor(
    async () => (await serverUids('INBOX', bySubject)).length === 1 && (await serverUids('Archive', bySubject)).length === 0,
    { timeout: 30000, interval: 500, what: 'the server to hold the message in the Inbox again' },
  );
  // And the interface agrees after a fresh read of the store.
  const snapshot = (await invoke(session, 'read_real_mail')).ok;
  const stored = snapshot.messages.filter((m) => m.subject === READER_SUBJECT);
  assert.deepEqual(stored.map((m) => m.folder), ['inbox'], JSON.stringify(stored.map((m) => [m.id, m.folder, m.pendingMove])));
  await shot('reader-4-undone');
});

test('a mail address in a message opens our composer addressed to it, and a selected passage is what a reply quotes', { timeout: 60000 }, async () => {
  await openFromList(READER_SUBJECT);
  // A real click on the link inside the message frame (which runs no script,
  // so WebDriver cannot look into it): aimed from the page, relative to the
  // frame's centre.
  const iframe = await session.findElement(By.css('.sp-e4-original-paper iframe'));
  const offset = await session.executeScript(
    `const frame = arguments[0];
     const box = frame.getBoundingClientRect();
     const link = frame.contentDocument.getElementById('analyst-link').getBoundingClientRect();
     const scale = box.width / frame.offsetWidth || 1;
     return { x: Math.round((link.left + link.width / 2) * scale - box.width / 2), y: Math.round((link.top + link.height / 2) * scale - box.height / 2) };`,
    iframe,
  );
  await session.actions().move({ origin: iframe, x: offset.x, y: offset.y }).click().perform();
  const to = await waitFor(
    () => session.executeScript(`const f = document.querySelector('.sp-compose-dialog input[name="to"]'); return f ? f.value : false;`),
    { what: 'the composer addressed from the link' },
  );
  assert.equal(to, `${MAILTO}, `);
  await shot('reader-5-mailto-composer');
  // Discarded: nothing of it stays.
  await session.findElement(By.css('.sp-compose-discard')).click();
  const confirm = await waitFor(async () => (await session.findElements(By.css('dialog .sp-button.is-danger')))[0] ?? false, {
    what: 'the discard confirmation',
  });
  await confirm.click();
  await waitFor(async () => (await session.findElements(By.css('.sp-compose-dialog'))).length === 0, { what: 'the composer to close' });

  // A passage selected in the message is what a reply quotes.
  await session.executeScript(
    `const doc = document.querySelector('.sp-e4-original-paper iframe').contentDocument;
     doc.getSelection().selectAllChildren(doc.getElementById('lead'));`,
  );
  await session.findElement(By.css('.sp-reply-card button')).click();
  // The reply opens and scrolls into view under a click that comes too soon,
  // which a loaded machine can lose: the toggle says whether it took, and an
  // unanswered click is sent again.
  let quoted = false;
  for (let attempt = 0; attempt < 3 && !quoted; attempt += 1) {
    const toggle = await waitFor(async () => (await session.findElements(By.css('.sp-e4-inline-host .sp-compose-quote-toggle')))[0] ?? false, {
      what: 'the reply with its quoted part',
    });
    if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
    quoted = await waitFor(
      () => session.executeScript(`const pre = document.querySelector('.sp-e4-inline-host .sp-compose-quote-body pre'); return pre ? pre.textContent : false;`),
      { timeout: 6000, what: 'the quoted part to open' },
    ).catch(() => false);
  }
  assert.ok(quoted, 'the quoted part did not open');
  assert.ok(quoted.includes('> The figures are in the attachment.'), quoted);
  await session.findElement(By.css('.sp-e4-inline-host .sp-compose-discard')).click();
  const again = await waitFor(async () => (await session.findElements(By.css('dialog .sp-button.is-danger')))[0] ?? false, {
    what: 'the discard confirmation of the reply',
  });
  await again.click();
  await waitFor(async () => (await session.findElements(By.css('.sp-e4-inline-host .sp-compose-discard'))).length === 0, {
    what: 'the reply to close',
  });
});

test('a right-click on a link in a message offers copying its address, nothing that opens or downloads it', { timeout: 60000 }, async () => {
  await openFromList(READER_SUBJECT);
  const before = new Set((await viewableWindows()).map((w) => w.id));
  const downloadsBefore = existsSync(downloads) ? readdirSync(downloads).sort() : [];
  const point = await session.executeScript(
    `const frame = document.querySelector('.sp-e4-original-paper iframe');
     const box = frame.getBoundingClientRect();
     const link = frame.contentDocument.getElementById('analyst-link').getBoundingClientRect();
     const scale = box.width / frame.offsetWidth || 1;
     return [box.left + (link.left + link.width / 2) * scale, box.top + (link.top + link.height / 2) * scale];`,
  );
  // WebKit's menu is a window of its own that WebDriver cannot read: its items
  // are counted by its height, and the first one is tried. On a loaded machine
  // the X server can drop a click, so an unanswered one is sent again.
  const newWindow = async () => (await viewableWindows()).find((w) => !before.has(w.id)) ?? false;
  let menu = false;
  for (let attempt = 0; attempt < 4 && !menu; attempt += 1) {
    await rightClickAt(point);
    menu = await waitFor(newWindow, { timeout: 8000, what: 'the context menu' }).catch(() => false);
  }
  assert.ok(menu, 'the context menu did not open');
  await screenshotScreen('reader-7-link-menu');
  // WebKit's full menu for a link has four items (open, open in a new window,
  // download, copy the address); one row is left.
  assert.ok(menu.height < ONE_ITEM_MENU_MAX, JSON.stringify(menu));
  await pressKeys('Down', 'Return');
  await waitFor(async () => !(await viewableWindows()).some((w) => w.id === menu.id), { what: 'the menu to close' });
  // The item copied the link's address: it pastes into the search field.
  const search = await session.findElement(By.css('.sp-search input'));
  await search.click();
  await pressKeys('ctrl+v');
  const pasted = await waitFor(() => session.executeScript(`return document.querySelector('.sp-search input').value;`), { what: 'the pasted address' });
  assert.equal(pasted, `mailto:${MAILTO}`);
  // Nothing opened (no composer) and nothing was saved.
  assert.equal((await session.findElements(By.css('.sp-compose-dialog'))).length, 0);
  assert.deepEqual(existsSync(downloads) ? readdirSync(downloads).sort() : [], downloadsBefore);
  await session.findElement(By.css('.sp-search-clear')).click();
});

test('a hostile message runs nothing and loads nothing until images are asked for', { timeout: 90000 }, async () => {
  const sizes = logSizes();
  // The logs record what reaches the kit (so silence below means something).
  assert.ok(await probeKit(`${LEAK}/probe`));
  await waitFor(() => leakedRequests(sizes).some((line) => line.includes('/probe')), { what: 'the probe in the kit log' });
  const probed = leakedRequests(sizes).length;

  // Every bridge call from now on is recorded, to see which images are asked for.
  await session.executeScript(
    `const proto = Object.getPrototypeOf(window.webkit.messageHandlers.velmora);
     const original = proto.postMessage;
     window.__velmoraCalls = [];
     proto.postMessage = function (message) { window.__velmoraCalls.push(JSON.parse(JSON.stringify(message))); return original.call(this, message); };`,
  );
  const title = await session.getTitle();
  const pageUrl = await session.getCurrentUrl();
  await openFromList(HOSTILE_SUBJECT);

  // Click everything a user might: links, the map's areas, the editable text.
  const frameElement = await session.findElement(By.css('.sp-e4-original-paper iframe'));
  await session.switchTo().frame(frameElement);
  for (const id of ['js-link', 'js-link-spaced', 'data-link', 'vbs-link']) {
    await session.findElement(By.id(id)).click();
  }
  await session.switchTo().defaultContent();

  // What the frame holds: nothing that runs, submits, navigates or loads.
  const found = await session.executeScript(
    `const frame = document.querySelector('.sp-e4-original-paper iframe');
     const doc = frame.contentDocument;
     const all = [...doc.querySelectorAll('*')];
     const attrs = all.flatMap((el) => [...el.attributes].map((a) => [el.localName, a.name, a.value]));
     const styles = [...doc.querySelectorAll('style')].map((s) => s.textContent).join('\\n') + attrs.filter(([, n]) => n === 'style').map(([, , v]) => v).join('\\n');
     const policy = doc.querySelector('meta[http-equiv="Content-Security-Policy"]');
     return {
       elements: [...new Set(all.map((el) => el.localName))].sort(),
       handlers: attrs.filter(([, n]) => /^on/i.test(n)).length,
       dataAttributes: attrs.filter(([e, n]) => n.startsWith('data-') && n !== 'data-blocked-image' && !(e === 'style' && n === 'data-velmora-reading')).map(([e, n, v]) => e + '@' + n + '=' + v),
       refused: attrs.filter(([, n]) => ['srcdoc', 'ping', 'autofocus', 'contenteditable', 'formaction', 'action', 'srcset', 'usemap-x'].includes(n)).map(([e, n]) => e + '@' + n),
       hrefs: [...doc.querySelectorAll('a, area')].map((a) => [a.id || a.localName, a.getAttribute('href')]),
       sources: attrs.filter(([e, n]) => n === 'src' || n === 'background' || n === 'poster' || (n === 'href' && e !== 'a' && e !== 'area' && e !== 'base')).map(([e, n, v]) => e + '@' + n + '=' + v.slice(0, 40)),
       leakInDocument: doc.documentElement.outerHTML.includes('leak-' + arguments[0]) && attrs.filter(([, , v]) => v.includes('leak-' + arguments[0])).map(([e, n, v]) => e + '@' + n + '=' + v.slice(0, 60)),
       imports: /@import|@\\\\/i.test(styles),
       urls: [...styles.matchAll(/url\\(\\s*"([^"]*)"/g)].map((m) => m[1].slice(0, 30)),
       policy: policy && policy === doc.head.firstElementChild ? policy.getAttribute('content') : null,
       blocked: [...doc.querySelectorAll('img[data-blocked-image]')].map((img) => img.id || img.alt),
       pwnedTop: window.__velmoraPwned === undefined ? 'no' : 'yes',
       pwnedFrame: frame.contentWindow.__velmoraPwned === undefined ? 'no' : 'yes',
       title: document.title,
       url: location.href,
       forms: doc.forms.length,
       bases: [...doc.querySelectorAll('base')].map((b) => [...b.attributes].map((a) => a.name + '=' + a.value).join(' ')),
     };`,
    run,
  );
  assert.equal(found.pwnedTop, 'no', 'a script or handler ran in the main window');
  assert.equal(found.pwnedFrame, 'no', 'a script or handler ran in the frame');
  assert.equal(found.title, title);
  assert.equal(found.url, pageUrl);
  assert.equal(await session.getCurrentUrl(), pageUrl);
  for (const tag of ['script', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'link', 'audio', 'video', 'svg', 'math', 'template', 'image']) {
    assert.ok(!found.elements.includes(tag), `<${tag}> is left in the frame: ${found.elements}`);
  }
  assert.deepEqual(found.elements.filter((tag) => tag === 'meta'), ['meta'], 'only the frame policy is a meta element');
  assert.equal(found.forms, 0);
  // The only base is the frame's own: link activations become window requests the shell hands back to the page.
  assert.deepEqual(found.bases, ['target=velmora-mail-link']);
  assert.equal(found.handlers, 0);
  assert.deepEqual(found.dataAttributes, []);
  assert.deepEqual(found.refused, []);
  assert.deepEqual(Object.fromEntries(found.hrefs), {
    'js-link': null,
    'js-link-spaced': null,
    'data-link': null,
    'vbs-link': null,
    'web-link': 'https://partner.test/offer',
    'js-area': null,
    'data-area': null,
  });
  assert.equal(found.leakInDocument, false, JSON.stringify(found.leakInDocument));
  assert.equal(found.imports, false, 'an @import is left in a style');
  assert.ok(found.urls.length >= 3 && found.urls.every((url) => url.startsWith('data:image/gif;base64,')), JSON.stringify(found.urls));
  assert.ok(found.policy && found.policy.startsWith("default-src 'none'; script-src 'none'"), found.policy);
  assert.deepEqual(
    ['remote-a', 'remote-b', 'ported', 'credentials', 'broken'].filter((id) => !found.blocked.includes(id)),
    [],
    JSON.stringify(found.blocked),
  );
  assert.ok(found.sources.every((source) => source.startsWith('img@src=data:image/gif;base64,')), JSON.stringify(found.sources));

  // Two remote images wait behind "Show images"; nothing has asked for them.
  const bar = await session.executeScript(`const b = document.querySelector('.sp-e4-images-bar'); return b && b.textContent;`);
  assert.ok(bar && bar.includes(tx('Obrazy z internetu są ukryte.', 'Remote images are hidden.')), bar);
  const calls = () => session.executeScript('return window.__velmoraCalls.filter((c) => c.cmd === "fetch_mail_image").map((c) => c.args.url)');
  assert.deepEqual(await calls(), []);
  assert.equal(lookedUp(), false, 'the remote image host was looked up before images were asked for');
  await shot('reader-5-hostile-message');

  // Asking for them goes through the back end, for the listed addresses only
  // (http made https; the ported and credentialed ones never).
  await session.findElement(By.css('.sp-e4-images-bar button')).click();
  await waitFor(
    () => session.executeScript(`const b = document.querySelector('.sp-e4-images-bar'); return b && b.textContent.includes(arguments[0]);`, tx('Obrazy włączone dla tej wiadomości.', 'Images are enabled for this message.')),
    { timeout: 40000, what: 'the image fetches to end' },
  );
  assert.deepEqual((await calls()).sort(), [...REMOTE_IMAGES].sort());
  await waitFor(lookedUp, { what: 'the back end to look up the image host' });
  // Unknown names give no image: the text stays and the notice says so.
  assert.equal(
    await session.executeScript(`const n = document.querySelector('.sp-e4-body-notice'); return n && n.textContent;`),
    tx('Część obrazów jest niedostępna. Treść wiadomości pozostaje widoczna.', 'Some images are unavailable. The message text is still visible.'),
  );
  assert.equal(await session.executeScript('return window.__velmoraPwned === undefined'), true);
  await shot('reader-6-hostile-images-asked');

  // Nothing reached the kit's HTTPS listeners but the probe.
  const leaked = leakedRequests(sizes);
  assert.equal(leaked.length, probed, leaked.join('\n'));
});

test('a 100 KB subject and sender name leave the message body and every reply control inside the window', { timeout: 90000 }, async () => {
  await openFromList(`Velmora reader ${run} long subject`);
  const measure = () =>
    session.executeScript(
      `const reader = document.querySelector('.sp-reader');
       reader.scrollTop = 0;
       const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height }; };
       const subject = document.querySelector('.sp-message-header h2');
       const frame = document.querySelector('.sp-e4-original-paper iframe');
       const reply = document.querySelector('.sp-reply-card button');
       const toolbarReply = document.querySelector('.sp-reader-toolbar button[aria-label="' + arguments[0] + '"]');
       const before = { subject: box(subject), frame: box(frame), reader: box(reader) };
       reply.scrollIntoView({ block: 'nearest', inline: 'nearest' });
       const r = reply.getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return {
         width: innerWidth,
         height: innerHeight,
         pageWidth: document.documentElement.scrollWidth,
         readerOverflow: reader.scrollWidth - reader.clientWidth,
         subjectText: subject.textContent.length,
         ...before,
         reply: box(reply),
         replyHit: !!hit && (hit === reply || reply.contains(hit)),
         toolbarReply: box(toolbarReply),
         sender: box(document.querySelector('.sp-message-sender')),
       };`,
      tx('Odpowiedz', 'Reply'),
    );
  // The window as it opened, then the smallest it accepts (asked for less than any minimum).
  for (const size of [null, { width: 400, height: 300 }]) {
    if (size) {
      const before = await session.executeScript('return innerWidth');
      await session.manage().window().setRect(size);
      await waitFor(async () => (await session.executeScript('return innerWidth')) < before, { what: 'the window to shrink' });
      await sleep(500);
    }
    const layout = await measure();
    await shot(`reader-8-long-texts-${layout.width}x${layout.height}`);
    const where = JSON.stringify(layout);
    const inside = (b) => b.left >= 0 && b.right <= layout.width && b.top >= 0 && b.bottom <= layout.height;
    // The whole subject is there, cut to a few lines; the body starts inside the reader's view.
    assert.ok(layout.subjectText >= 100_000, where);
    assert.ok(layout.subject.height < 120, where);
    assert.ok(layout.frame.top < Math.min(layout.height, layout.reader.bottom) - 20, where);
    // Nothing is wider than the window; the reply card's button and the toolbar's Reply can be clicked.
    assert.ok(layout.pageWidth <= layout.width, where);
    assert.equal(layout.readerOverflow, 0, where);
    assert.ok(layout.sender.right <= layout.width, where);
    assert.ok(inside(layout.reply) && layout.replyHit, where);
    assert.ok(inside(layout.toolbarReply), where);
  }
});
