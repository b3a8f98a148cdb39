// The mailbox window at the sizes people use it at, in both languages: a
// three-message conversation open at 1280×800, 1100×700 and the smallest size
// the window accepts. The message keeps a readable column (a collapsed reply
// list gives its width back, a narrow reader stacks the list above the
// message), no column covers another, every header control stays on screen,
// the search field's placeholder is never cut, the sidebar's Polish labels fit
// at the default widths, and the compose window at its smallest keeps Send on
// screen. A reply's To and Cc fields show a whole ordinary address at 1024×768
// and the smallest sizes, inline and in the compose window, and the reply
// closed there unchanged leaves no draft. The new-contact form its "Save
// contact?" opens shows every control on the panel, where a click reaches it,
// at the smallest sizes of both windows. Screenshots of each size and language
// go to the artefacts folder.
//
// Needs the test servers and their namespace (tests/servers/testns.sh).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { ARTIFACTS, connectKitAccount, invoke, openSession, startDriver, startKeyring, switchToComposeWindow, waitFor, windowGone } from './lib/harness.mjs';
import { writeFileSync } from 'node:fs';
import { openKitImap, readKitEnv } from './lib/imap.mjs';

const kit = readKitEnv();
const USER = kit.MAILENV_USER;
const run = `${process.pid}${Date.now().toString(36)}`;
const TOPIC = `Velmora layout ${run} budget for the spring catalogue`;
// An ordinary address, which the To and Cc fields show whole at every window size.
const ADDRESS = 'zofia.wroblewska@example.com';
// The narrowest text column of a message counted as readable (about 50 characters of body text).
const READABLE = 380;

let keyring;
let driver;
let session;
let imap;

function conversationMessage(n) {
  const id = (k) => `<layout-${run}-${k}@e2e.example.test>`;
  const ancestors = Array.from({ length: n - 1 }, (_, k) => id(k + 1));
  const from = n === 2 ? `Grzegorz Brzęczyszczykiewicz <grzegorz@partner.test>` : `Ada Lovelace <ada@partner.test>`;
  const date = new Date(Date.now() - (4 - n) * 3600_000).toUTCString().replace('GMT', '+0000');
  return [
    `From: ${from}`,
    `To: ${USER}`,
    `Subject: ${n === 1 ? '' : 'Re: '}${TOPIC}`,
    `Date: ${date}`,
    `Message-ID: ${id(n)}`,
    ...(n > 1 ? [`In-Reply-To: ${ancestors[ancestors.length - 1]}`, `References: ${ancestors.join(' ')}`] : []),
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Message ${n} of the conversation. ${'The figures for the spring catalogue are attached to the next message, with the printing costs and the schedule. '.repeat(4)}`,
    '',
  ].join('\n');
}

async function shot(name) {
  await session.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  writeFileSync(`${ARTIFACTS}/${name}.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
}

async function setLanguage(lang) {
  const answer = await invoke(session, 'set_ui_language_settings', { preference: lang, language: lang });
  assert.ok(answer.ok, JSON.stringify(answer));
  await session.navigate().refresh();
  await waitFor(() => session.executeScript('return document.documentElement.lang === arguments[0] && !!document.querySelector(".sp-mail-row")', lang), {
    timeout: 30000,
    what: `the mailbox in ${lang}`,
  });
}

/** Asks for a window size; answers the page's size the window really took. */
async function resize(width, height) {
  await session.manage().window().setRect({ width, height });
  let last = null;
  // Settled when two polls in a row see the same size.
  return waitFor(
    async () => {
      const size = await session.executeScript('return [window.innerWidth, window.innerHeight]');
      const same = last && last[0] === size[0] && last[1] === size[1];
      last = size;
      return same ? { width: size[0], height: size[1] } : false;
    },
    { interval: 250, what: 'the window size to settle' },
  );
}

async function openLatest() {
  const open = await session.executeScript(
    'const h = document.querySelector(".sp-message-content .sp-message-header"); return !!h && h.textContent.includes(arguments[0]);',
    run,
  );
  if (open) return;
  const row = await waitFor(
    () =>
      session.executeScript(
        `const rows = [...document.querySelectorAll('.sp-mail-row')].filter((r) => r.textContent.includes(arguments[0]));
         return rows.length > 0 && rows[0].querySelector('.sp-row-main');`,
        run,
      ),
    { timeout: 30000, what: 'the conversation in the list' },
  ).catch(async (error) => {
    await shot('mailbox-layout-no-conversation').catch(() => undefined);
    throw error;
  });
  await row.click();
  await waitFor(() => session.executeScript('return !!document.querySelector(".sp-message-content .sp-message-header") && !!document.querySelector(".sp-e4-thread")'), {
    what: 'the conversation in the reader',
  });
}

/** Boxes and overflow of what the test checks, measured in the page. */
function measure() {
  return session.executeScript(`
    const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
    const shown = (el) => el && getComputedStyle(el).visibility !== 'hidden' && el.getBoundingClientRect().width > 0;
    const list = document.querySelector('.sp-list-panel');
    const reader = document.querySelector('.sp-reader');
    const controls = [...document.querySelectorAll('.sp-topbar button, .sp-topbar input')].filter((el) => el.getBoundingClientRect().width > 0);
    // A label is cut when its text is wider than its box (an ellipsis hides the rest).
    const cut = (el) => { const range = document.createRange(); range.selectNodeContents(el); return el.scrollWidth > el.clientWidth + 1 || range.getBoundingClientRect().width > el.getBoundingClientRect().width + 1; };
    const inner = (el) => { if (!el) return 0; const style = getComputedStyle(el); return el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight); };
    return {
      viewport: [window.innerWidth, window.innerHeight],
      content: box(document.querySelector('.sp-message-content')),
      column: inner(document.querySelector('.sp-message-content')),
      thread: box(document.querySelector('.sp-e4-thread')),
      threadCollapsed: document.querySelector('.sp-e4-thread')?.classList.contains('is-collapsed'),
      list: shown(list) ? box(list) : null,
      reader: shown(reader) ? box(reader) : null,
      offscreen: controls.filter((el) => { const r = el.getBoundingClientRect(); return r.right > window.innerWidth + 0.5 || r.left < -0.5 || r.bottom > window.innerHeight; }).map((el) => el.getAttribute('aria-label') || el.className),
      cutLabels: [...document.querySelectorAll('.sp-new-message-label, .sp-account-switch-name, .sp-account-switch-small, .sp-folder span')].filter(cut).map((el) => el.textContent),
      placeholderCut: (() => {
        const input = document.querySelector('.sp-search input');
        const context = document.createElement('canvas').getContext('2d');
        if (!input || !context) return null;
        context.font = getComputedStyle(input).font;
        return context.measureText(input.placeholder).width > inner(input) + 0.5 ? input.placeholder : false;
      })(),
    };`);
}

/**
 * Each recipient input under `root`: its width and the width the ordinary
 * address takes in it (text and padding), shown there for a moment.
 */
function recipientWidths(root) {
  return session.executeScript(
    `return [...document.querySelectorAll(arguments[0] + ' .sp-recipient-input')].map((input) => {
       const value = input.value;
       input.value = arguments[1];
       const needed = input.scrollWidth;
       input.value = value;
       return { field: input.name, width: input.clientWidth, needed };
     });`,
    root,
    ADDRESS,
  );
}

/**
 * Moves the open composer under `root` into the compose window, makes that
 * window as small as it goes and answers its size with what `look` answers
 * there; closes it again with "Close and save draft".
 */
async function inComposeWindowAtMinimum(lang, root, look) {
  const main = await session.getWindowHandle();
  const separate = lang === 'en' ? 'Open in a separate window' : 'Otwórz w osobnym oknie';
  const open = await waitFor(
    () => session.executeScript('return document.querySelector(`${arguments[0]} button[aria-label="${arguments[1]}"]:not(:disabled)`) || false', root, separate),
    { what: 'the composer' },
  );
  await open.click();
  const handle = await switchToComposeWindow(session);
  await waitFor(() => session.executeScript('return !!document.querySelector(".sp-e4-native-window .sp-compose-send")'), {
    what: 'the composer in its window',
  });
  const got = await resize(400, 300);
  // The window closes even when a check fails, so the next test starts in the main window.
  try {
    return { size: got, ...(await look()) };
  } finally {
    const close = lang === 'en' ? 'Close and save draft' : 'Zamknij i zapisz szkic';
    await session.findElement(By.css(`.sp-e4-native-window .sp-dialog-close[aria-label="${close}"]`)).click().catch(() => undefined);
    await session.switchTo().window(main);
    await windowGone(session, handle, 'the compose window to close');
  }
}

/** Where an empty message's footer buttons are in the compose window at its smallest size. */
async function composeFooterAtMinimum(lang) {
  await session.findElement(By.css('.sp-new-message')).click();
  return inComposeWindowAtMinimum(lang, '.sp-compose-dialog', async () => {
    const place = await session.executeScript(`
      const inside = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.left >= -0.5 && r.top >= -0.5 && r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5; };
      const controls = [...document.querySelectorAll('.sp-compose-footer button')];
      return { send: inside(document.querySelector('.sp-compose-send')), outside: controls.filter((el) => !inside(el)).map((el) => el.textContent) };`);
    await shot(`mailbox-layout-${lang}-compose-minimum`);
    return place;
  });
}

before(async () => {
  imap = await openKitImap(kit, USER, kit.MAILENV_PASS);
  for (const n of [1, 2, 3]) await imap.append('INBOX', conversationMessage(n));
  keyring = await startKeyring();
  driver = await startDriver();
  session = await openSession(driver);
  await connectKitAccount(session, kit);
});

after(async () => {
  if (session) await session.quit().catch(() => undefined);
  if (driver) await driver.stop();
  if (keyring) await keyring.stop();
  if (imap) {
    await imap.removeMatching('INBOX', `HEADER Subject ${JSON.stringify(run)}`).catch(() => undefined);
    await imap.close();
  }
});

for (const lang of ['en', 'pl']) {
  test(`a three-message conversation reads well at every window size (${lang})`, { timeout: 180000 }, async () => {
    await setLanguage(lang);
    // The smallest window: ask for less than any minimum and take what the window accepts.
    const sizes = [
      [1280, 800],
      [1100, 700],
      [400, 300],
    ];
    for (const [width, height] of sizes) {
      const got = await resize(width, height);
      const name = width < 600 ? 'minimum' : `${width}x${height}`;
      if (width >= 600) assert.deepEqual([got.width, got.height], [width, height]);
      else assert.ok(got.width >= 620 && got.height >= 540, `the window went below its minimum: ${JSON.stringify(got)}`);
      await openLatest();
      await waitFor(() => session.executeScript('return !!document.querySelector(".sp-reply-card button:not(:disabled)")'), {
        what: 'the message text to load',
      });
      const m = await measure();
      await shot(`mailbox-layout-${lang}-${name}`);
      const where = `${lang} ${name}: ${JSON.stringify(m)}`;
      // The message column stays readable; a collapsed reply list takes no width from it.
      assert.ok(m.column >= READABLE, where);
      if (m.threadCollapsed) assert.ok(m.thread.height < 80 && m.thread.bottom <= m.content.top + 1, where);
      // The reply list starts collapsed at 1100 px and below.
      assert.equal(m.threadCollapsed, got.width <= 1100, where);
      // List and reader never overlap; every header control is on screen.
      if (m.list && m.reader) assert.ok(m.list.right <= m.reader.left + 1, where);
      assert.ok(m.reader, where);
      assert.deepEqual(m.offscreen, [], where);
      assert.equal(m.placeholderCut, false, where);
      if (width >= 1100) assert.deepEqual(m.cutLabels, [], where);
    }
    // The compose window at its smallest keeps Send and the rest of its footer on screen.
    const compose = await composeFooterAtMinimum(lang);
    assert.deepEqual({ send: compose.send, outside: compose.outside }, { send: true, outside: [] }, JSON.stringify(compose));
    // At the smallest size the list comes back with "Back to the message list".
    const backLabel = lang === 'en' ? 'Back to the message list' : 'Wróć do listy wiadomości';
    await session.findElement(By.css(`.sp-reader-toolbar button[aria-label="${backLabel}"]`)).click();
    const back = await measure();
    assert.ok(back.list && back.list.width >= READABLE, JSON.stringify(back));
    await resize(1280, 800);
  });
}

test('the batch bar stays one line in the list column, a notice leaves the list footer free, and the search field has one clear button', { timeout: 90000 }, async () => {
  const got = await resize(1100, 700);
  assert.deepEqual([got.width, got.height], [1100, 700]);
  // Polish, the longer texts (the last language test left it set).
  // The avatar button checks its row, as the hidden checkbox does.
  const avatar = await waitFor(
    () =>
      session.executeScript(
        `return [...document.querySelectorAll('.sp-mail-row')].find((r) => r.textContent.includes(arguments[0]))?.querySelector('.sp-row-avatar') || false;`,
        run,
      ),
    { what: 'a row of the conversation' },
  );
  await avatar.click();
  const bar = await waitFor(
    () =>
      session.executeScript(`
        const bar = document.querySelector('.sp-bulkbar');
        if (!bar) return false;
        const list = document.querySelector('.sp-list-panel').getBoundingClientRect();
        const r = bar.getBoundingClientRect();
        const buttons = [...bar.querySelectorAll('button')].map((b) => b.getBoundingClientRect());
        return { height: r.height, rows: new Set(buttons.map((b) => Math.round(b.top))).size, inside: buttons.every((b) => b.left >= list.left && b.right <= list.right) };`),
    { what: 'the batch bar' },
  );
  assert.deepEqual({ rows: bar.rows, inside: bar.inside, low: bar.height <= 48 }, { rows: 1, inside: true, low: true }, JSON.stringify(bar));
  await shot('mailbox-layout-batch-bar');
  await session.findElement(By.css('.sp-bulkbar button[aria-label="Anuluj zaznaczenie"]')).click();

  // "Check mail" ends with a notice, which stands clear of the list footer.
  await session.findElement(By.css('.sp-list-panel button[aria-label="Sprawdź pocztę"]')).click();
  const overlap = await waitFor(
    () =>
      session.executeScript(`
        const toast = document.querySelector('.toast');
        if (!toast) return false;
        const a = toast.getBoundingClientRect();
        const b = document.querySelector('.sp-list-footer').getBoundingClientRect();
        return { overlaps: a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom };`),
    { timeout: 30000, what: 'the notice after checking mail' },
  );
  await shot('mailbox-layout-notice');
  assert.deepEqual(overlap, { overlaps: false });

  // Typing shows our "Clear search" button. The engine's own button cannot be
  // measured from the page (no box, no computed style for it): the screenshot
  // shows one clear button.
  const search = await session.findElement(By.css('.sp-search input'));
  await search.sendKeys('budget');
  await waitFor(() => session.executeScript(`return document.querySelectorAll('.sp-search-clear').length === 1`), { what: 'the clear button' });
  await shot('mailbox-layout-search');
  await session.findElement(By.css('.sp-search-clear')).click();
});

test('the reply shows a whole address in To and Cc at every window size, inline and in the compose window', { timeout: 120000 }, async () => {
  // Polish, the longer texts beside the To field (the language tests left it set).
  const inline = '.sp-e4-inline';
  const seen = [];
  const look = async (root) => {
    const size = await session.executeScript('return `${innerWidth}x${innerHeight}`');
    for (const input of await recipientWidths(root)) seen.push({ where: `${root} ${size}`, ...input });
  };
  const showCc = async (root) => {
    await session.findElement(By.css(`${root} .sp-compose-cc-toggle`)).click();
    await waitFor(() => session.executeScript('return !!document.querySelector(`${arguments[0]} input[name="cc"]`)', root), { what: 'the Cc field' });
  };
  // The sender is not a contact: "Save contact?" and "Show Cc field" share the To field's row.
  const saveOffered = (root) =>
    waitFor(() => session.executeScript('return !!document.querySelector(`${arguments[0]} .sp-compose-save-contact`)', root), {
      what: 'the reply with its save-contact offer',
    });
  const got = await resize(1024, 768);
  assert.deepEqual([got.width, got.height], [1024, 768]);
  await openLatest();
  const reply = await waitFor(() => session.executeScript('return document.querySelector(".sp-reply-card button:not(:disabled)") || false'), {
    what: 'the reply button',
  });
  await reply.click();
  await saveOffered(inline);
  await look(inline);
  await resize(400, 300);
  await look(inline);
  await shot('mailbox-layout-reply-minimum');
  await showCc(inline);
  await look(inline);
  await resize(1024, 768);
  await look(inline);
  const window = await inComposeWindowAtMinimum('pl', inline, async () => {
    const root = '.sp-e4-native-window';
    await saveOffered(root);
    await look(root);
    await shot('mailbox-layout-reply-window-minimum');
    await showCc(root);
    await look(root);
    return {};
  });
  const where = JSON.stringify({ window: window.size, seen });
  assert.deepEqual([...new Set(seen.map((input) => input.field))].sort(), ['cc', 'to'], where);
  assert.deepEqual(seen.filter((input) => input.width < input.needed), [], where);
  // The reply went to the compose window and was closed there unchanged: as
  // closed inline, it leaves no draft behind.
  const { messages } = (await invoke(session, 'read_real_mail')).ok;
  assert.deepEqual(messages.filter((m) => m.folder === 'drafts' && String(m.subject).includes(run)).map((m) => m.subject), []);
});

/**
 * Each control of the open contacts panel as it first shows: whether it lies
 * inside every box that clips it (the form, the panel) and the window, and
 * whether a click at its centre reaches it rather than what lies behind the
 * panel.
 */
function contactFormControls() {
  return session.executeScript(`
    const panel = document.querySelector('.sp-contacts-panel');
    if (!panel || !panel.querySelector('.sp-contact-editor')) return null;
    return [...panel.querySelectorAll('input, button')].map((el) => {
      const r = el.getBoundingClientRect();
      let view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        if (getComputedStyle(up).overflow === 'visible') continue;
        const c = up.getBoundingClientRect();
        view = { left: Math.max(view.left, c.left), top: Math.max(view.top, c.top), right: Math.min(view.right, c.right), bottom: Math.min(view.bottom, c.bottom) };
      }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        control: el.getAttribute('aria-label') || el.textContent.trim() || el.closest('label')?.textContent.trim() || el.type,
        inside: r.width > 0 && r.left >= view.left - 0.5 && r.top >= view.top - 0.5 && r.right <= view.right + 0.5 && r.bottom <= view.bottom + 0.5,
        reached: !!hit && (hit === el || el.contains(hit)),
        box: [r.left, r.top, r.right, r.bottom].map(Math.round),
        view: [view.left, view.top, view.right, view.bottom].map(Math.round),
      };
    });`);
}

/**
 * Opens the new-contact form from the composer under `root` with "Save
 * contact?", checks every control of it at the window's present size, and
 * cancels it with a real click.
 */
async function checkNewContactForm(lang, root, where) {
  const text = lang === 'en' ? 'Save contact?' : 'Zapisać kontakt?';
  const offer = await waitFor(
    () =>
      session.executeScript(
        'return [...document.querySelectorAll(`${arguments[0]} .sp-compose-save-contact`)].find((b) => b.textContent.trim() === arguments[1]) || false',
        root,
        text,
      ),
    { what: `"${text}" (${where})` },
  );
  await offer.click();
  const controls = await waitFor(contactFormControls, { what: 'the new-contact form' });
  await shot(`mailbox-layout-${lang}-${where}-new-contact`);
  const size = await session.executeScript('return `${innerWidth}x${innerHeight}`');
  const seen = JSON.stringify({ where, size, controls });
  assert.ok(controls.length >= 6, seen);
  assert.deepEqual(controls.filter((c) => !c.inside || !c.reached), [], seen);
  const cancel = lang === 'en' ? 'Cancel' : 'Anuluj';
  await session.findElement(By.xpath(`//*[contains(@class,"sp-contact-editor")]//button[normalize-space()="${cancel}"]`)).click();
  await waitFor(() => session.executeScript('return !document.querySelector(".sp-contacts-panel")'), { what: `the form to close after "${cancel}" (${where})` });
}

for (const lang of ['pl', 'en']) {
  test(`the new-contact form from "Save contact?" is usable at the smallest sizes, inline and in the compose window (${lang})`, { timeout: 120000 }, async () => {
    await setLanguage(lang);
    await resize(400, 300);
    await openLatest();
    // The reply goes to a sender who is not a contact yet.
    const reply = await waitFor(() => session.executeScript('return document.querySelector(".sp-reply-card button:not(:disabled)") || false'), {
      what: 'the reply button',
    });
    await reply.click();
    await checkNewContactForm(lang, '.sp-e4-inline', 'inline');
    await resize(1024, 768);
    await inComposeWindowAtMinimum(lang, '.sp-e4-inline', async () => {
      await checkNewContactForm(lang, '.sp-e4-native-window', 'window');
      return {};
    });
  });
}
