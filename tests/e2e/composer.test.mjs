// Writing mail in the real app against the test kit: a new message with an
// attachment goes out once through the relay into the recipient's Dovecot
// Inbox and ends up as one record in the sender's Sent folder after the next
// sync; a reply written under a received message keeps its thread headers; a
// draft that was saved survives a restart of the app; the compose window
// continues a message and sends it, and a window manager's close of it saves
// what was typed before closing.
//
// Needs the test servers and their namespace (testns.sh). The kit's mailboxes
// are shared with other tests: everything is found by this run's subjects and
// removed again afterwards.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { ARTIFACTS, connectKitAccount, invoke, openSession, startDriver, startKeyring, switchToComposeWindow, waitFor, windowGone } from './lib/harness.mjs';
import { openKitImap, readKitEnv } from './lib/imap.mjs';

const kit = readKitEnv();
const USER = kit.MAILENV_USER;
const OTHER = kit.MAILENV_USER2;
const OUTBOX = kit.MAILENV_OUTBOX ?? join(kit.MAILENV_DIR, 'outbox');
const run = `${process.pid}-${Date.now().toString(36)}`;
const SUBJECT = `Velmora composer ${run}`;
const SEED_SUBJECT = `Velmora thread ${run}`;
const DRAFT_SUBJECT = `Velmora draft ${run}`;
const WINDOW_SUBJECT = `Velmora compose window ${run}`;
const CLOSED_SUBJECT = `Velmora closed window ${run}`;
const DRAFT_TEXT = `This draft outlives the app ${run}.`;
const ROOT_ID = `<root.${run}@e2e.example.test>`;
const SEED_ID = `<seed.${run}@e2e.example.test>`;
const FORWARD_SUBJECT = `Velmora report ${run}`;
const PDF_NAME = `report-${run}.pdf`;
const PDF_BYTES = Buffer.from(`%PDF-1.4\n% report of ${run}\n%%EOF\n`);
const ATTACHMENT_NAME = `notes-${run}.txt`;
const ATTACHMENT_TEXT = `Notes of ${run}\n`;

let keyring;
let driver;
let session;
let tester;
let other;
let accountId;
let lang = 'pl';
const tx = (pl, en) => (lang === 'en' ? en : pl);

const openImap = (user, password) => openKitImap(kit, user, password);

/** Removes this run's messages from a mailbox. */
async function purge(client, mailbox) {
  await client.run(`SELECT ${mailbox}`);
  const uids = await client.uidSearch(`HEADER Subject ${JSON.stringify(run)}`);
  if (uids.length === 0) return;
  await client.run(`UID STORE ${uids.join(',')} +FLAGS.SILENT (\\Deleted)`);
  await client.run(`UID EXPUNGE ${uids.join(',')}`);
}

/** The whole text of the messages of a mailbox matching a search key. */
async function fetchAll(client, mailbox, key) {
  await client.run(`EXAMINE ${mailbox}`);
  const uids = await client.uidSearch(key);
  const out = [];
  for (const uid of uids) out.push((await client.run(`UID FETCH ${uid} BODY.PEEK[]`)).join('\r\n'));
  return out;
}

/** The relay's captures whose bytes contain `needle`. */
function captured(needle) {
  return readdirSync(OUTBOX)
    .filter((name) => name.endsWith('.eml'))
    .map((name) => readFileSync(join(OUTBOX, name), 'latin1'))
    .filter((bytes) => bytes.includes(needle));
}

/** One header of a captured message, unfolded. */
function header(bytes, name) {
  const head = bytes.slice(0, bytes.search(/\r?\n\r?\n/));
  const m = new RegExp(`^${name}:[ \\t]*((?:.*)(?:\\r?\\n[ \\t].*)*)`, 'im').exec(head);
  return m ? m[1].replace(/\r?\n[ \t]+/g, ' ').trim() : null;
}

// What a window manager sends for its close button: WM_DELETE_WINDOW to the X window.
const WM_DELETE = `
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
d = x.XOpenDisplay(None)
w = int(sys.argv[1], 16)
e = Event()
e.xclient.type = 33
e.xclient.window = w
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
assert x.XSendEvent(d, w, 0, 0, ctypes.byref(e)) != 0
x.XFlush(d)
x.XCloseDisplay(d)
`;

/** The X window of the compose window, if one is on the screen; a new-mail popup ("New mail — Velmora") is not it. */
async function composeWindowId() {
  const { stdout } = await promisify(execFile)('xwininfo', ['-root', '-children']);
  for (const [, id] of stdout.matchAll(/^\s+(0x[0-9a-f]+) "(?:Nowa wiadomość|New message) — Velmora"/gm)) {
    const info = await promisify(execFile)('xwininfo', ['-id', id]).catch(() => ({ stdout: '' }));
    if (/Map State: IsViewable/.test(info.stdout)) return id;
  }
  return null;
}

async function shot(name) {
  await session.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  writeFileSync(`${ARTIFACTS}/${name}.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
}

const count = (selector) => session.executeScript('return document.querySelectorAll(arguments[0]).length;', selector);
const value = (selector) => session.executeScript('const e = document.querySelector(arguments[0]); return e ? e.value : null;', selector);
const text = (selector) => session.executeScript('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', selector);

async function start() {
  session = await openSession(driver);
  // Connecting and the first download can take longer than a script's default 30 s.
  await session.manage().setTimeouts({ script: 120000 });
  lang = await session.executeScript('return document.documentElement.lang');
}

/** Clicks the list row that shows `subject`. */
async function openRow(subject) {
  const row = await waitFor(
    () =>
      session.executeScript(
        'return [...document.querySelectorAll(".sp-mail-row")].find((row) => row.textContent.includes(arguments[0])) || null;',
        subject,
      ),
    { what: `the row of "${subject}"` },
  );
  await row.click();
}

/** The open composer, once its start check has finished and its sender is the account. */
async function composer(root = '.sp-compose-dialog') {
  await waitFor(
    () =>
      session.executeScript(
        `const form = document.querySelector(arguments[0] + ' .sp-compose-form');
         const from = form && form.querySelector('select');
         return !!from && from.value === arguments[1] && !from.disabled;`,
        root,
        accountId,
      ),
    { what: 'the composer with the connected sender' },
  );
  // Elements are looked up afresh each time: the dialog may render anew.
  return { find: (selector) => session.findElement(By.css(`${root} .sp-compose-form ${selector}`)) };
}

before(async () => {
  tester = await openImap(USER, kit.MAILENV_PASS);
  other = await openImap(OTHER, kit.MAILENV_PASS2);
  // The message the reply answers: it already belongs to a thread.
  await tester.append(
    'INBOX',
    [
      `From: Other Tester <${OTHER}>`,
      `To: ${USER}`,
      `Subject: ${SEED_SUBJECT}`,
      `Date: ${new Date().toUTCString().replace('GMT', '+0000')}`,
      `Message-ID: ${SEED_ID}`,
      `In-Reply-To: ${ROOT_ID}`,
      `References: ${ROOT_ID}`,
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Shall we meet on Thursday?',
      '',
    ].join('\n'),
  );
  // A received report with a PDF, to be forwarded.
  await tester.append(
    'INBOX',
    [
      `From: Other Tester <${OTHER}>`,
      `To: ${USER}`,
      `Subject: ${FORWARD_SUBJECT}`,
      `Date: ${new Date().toUTCString().replace('GMT', '+0000')}`,
      `Message-ID: <report.${run}@e2e.example.test>`,
      'MIME-Version: 1.0',
      'Content-Type: multipart/mixed; boundary="b"',
      '',
      '--b',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'The report is attached.',
      '--b',
      `Content-Type: application/pdf; name="${PDF_NAME}"`,
      `Content-Disposition: attachment; filename="${PDF_NAME}"`,
      'Content-Transfer-Encoding: base64',
      '',
      PDF_BYTES.toString('base64'),
      '--b--',
      '',
    ].join('\r\n'),
  );
  writeFileSync(join(process.env.VELMORA_E2E_TMP, ATTACHMENT_NAME), ATTACHMENT_TEXT);

  keyring = await startKeyring();
  driver = await startDriver();
  await start();

  accountId = await connectKitAccount(session, kit);
  // The page picks up the new account when it loads.
  await session.navigate().refresh();
  await waitFor(() => session.executeScript('return !!document.querySelector(".sp-mail-row")'), { timeout: 30000, what: 'the Inbox rows' });
});

after(async () => {
  if (session) await session.quit().catch(() => undefined);
  if (driver) await driver.stop();
  if (keyring) await keyring.stop();
  for (const [client, boxes] of [
    [tester, ['INBOX', 'Sent', 'Drafts']],
    [other, ['INBOX']],
  ]) {
    if (!client) continue;
    for (const box of boxes) await purge(client, box).catch(() => undefined);
    await client.close();
  }
});

test('a new message with an attachment is delivered once and kept once in Sent', { timeout: 90000 }, async () => {
  await session.findElement(By.css('.sp-new-message')).click();
  const form = await composer();
  // The limits of attachments, as the button's tooltip states them.
  const addFiles = await form.find('.sp-compose-footer button[title]');
  assert.equal(await addFiles.getAttribute('title'), tx('Do 10 MB na plik, 15 MB łącznie', 'Up to 10 MB per file, 15 MB total'));

  await form.find('input[name="to"]').sendKeys(OTHER);
  await form.find('.sp-compose-subject').sendKeys(SUBJECT);
  await form.find('.sp-compose-body').sendKeys('Hello,', Key.ENTER, Key.ENTER, `the notes are attached (${run}).`);
  // The file picker is the browser's; WebDriver hands the file to its input.
  const fileInput = await form.find('.sp-compose-footer input[type="file"]:not([accept])');
  await session.executeScript('arguments[0].hidden = false;', fileInput);
  await fileInput.sendKeys(join(process.env.VELMORA_E2E_TMP, ATTACHMENT_NAME));
  await session.executeScript('arguments[0].hidden = true;', fileInput);
  await waitFor(async () => (await text('.sp-compose-dialog .sp-attachment-card .sp-attachment-name')) === ATTACHMENT_NAME, {
    what: 'the attachment card',
  });
  // The field shows its recipients, each followed by a separator for the next one.
  assert.equal(await value('.sp-compose-dialog input[name="to"]'), `${OTHER}, `);
  await shot('composer-1-new-message');

  await form.find('.sp-compose-send').click();
  // Sent: the dialog closes and the relay has the message.
  await waitFor(async () => (await count('.sp-compose-dialog')) === 0, {
    timeout: 30000,
    what: 'the composer to close after sending',
  });
  await shot('composer-2-sent');
  const relayed = await waitFor(() => captured(`Subject: ${SUBJECT}`).length > 0 && captured(`Subject: ${SUBJECT}`), {
    timeout: 20000,
    what: 'the relay to capture the message',
  });
  assert.equal(relayed.length, 1, 'the relay captured the message once');
  const bytes = relayed[0];
  const messageId = header(bytes, 'Message-ID');
  assert.match(messageId, /^<[^<>\s]+@[^<>\s]+>$/);
  assert.match(header(bytes, 'To'), new RegExp(OTHER.replace('.', '\\.')));
  assert.match(bytes, new RegExp(`filename="?${ATTACHMENT_NAME.replace(/[.-]/g, '\\$&')}`));
  assert.ok(bytes.includes(Buffer.from(ATTACHMENT_TEXT).toString('base64')), 'the attachment travels with its content');

  // Delivered once into the recipient's Inbox, with the attachment.
  const delivered = await waitFor(
    async () => {
      const found = await fetchAll(other, 'INBOX', `HEADER Message-ID ${JSON.stringify(messageId)}`);
      return found.length > 0 && found;
    },
    { timeout: 20000, what: 'delivery into the recipient’s Inbox' },
  );
  assert.equal(delivered.length, 1, 'delivered exactly once');
  assert.ok(delivered[0].includes(SUBJECT));
  assert.ok(delivered[0].includes(Buffer.from(ATTACHMENT_TEXT).toString('base64')));
  // The server's Sent folder holds the copy once.
  assert.equal((await fetchAll(tester, 'Sent', `HEADER Message-ID ${JSON.stringify(messageId)}`)).length, 1, 'one copy in the server’s Sent');

  // After the next sync the sent record and the server's copy are one record.
  const synced = await invoke(session, 'sync_real_mail', { accountId, folder: null, limit: 50 });
  assert.ok(synced.ok, JSON.stringify(synced));
  const { messages } = (await invoke(session, 'read_real_mail')).ok;
  const records = messages.filter(
    (m) => m.subject === SUBJECT || m.outgoingMessageId === messageId || m.remote?.messageId === messageId,
  );
  assert.equal(records.length, 1, JSON.stringify(records.map((m) => [m.id, m.folder])));
  assert.equal(records[0].folder, 'sent');
  // The local record took over the server's reference and keeps its own id and attachment.
  assert.equal(records[0].remote?.messageId, messageId);
  assert.equal(records[0].remote?.sentCopyVerified, true);
  assert.ok(!records[0].id.startsWith('remote:'), records[0].id);
  assert.ok(records[0].remote?.aliasIds?.some((id) => id.startsWith('remote:')), JSON.stringify(records[0].remote));
  assert.deepEqual(records[0].attachments?.map((a) => a.name), [ATTACHMENT_NAME]);
  assert.equal(records[0].account, accountId);
});

test('a reply keeps the thread headers of the message it answers', { timeout: 60000 }, async () => {
  await openRow(SEED_SUBJECT);
  const replyButton = await waitFor(
    async () => {
      const found = await session.findElements(By.css('.sp-reply-card button'));
      return found.length === 1 && (await found[0].isEnabled()) && found[0];
    },
    { timeout: 20000, what: 'the reader’s reply button' },
  );
  await replyButton.click();
  const form = await composer('.sp-e4-inline');
  assert.equal(await value('.sp-e4-inline input[name="to"]'), `${OTHER}, `);
  assert.equal(await value('.sp-e4-inline .sp-compose-subject'), `Re: ${SEED_SUBJECT}`);
  await form.find('.sp-compose-body').sendKeys(`Thursday suits me (${run}).`);
  await shot('composer-3-reply');
  await form.find('.sp-compose-send').click();

  const relayed = await waitFor(() => captured(`Subject: Re: ${SEED_SUBJECT}`).length > 0 && captured(`Subject: Re: ${SEED_SUBJECT}`), {
    timeout: 30000,
    what: 'the relay to capture the reply',
  });
  assert.equal(relayed.length, 1);
  assert.equal(header(relayed[0], 'In-Reply-To'), SEED_ID);
  assert.deepEqual(header(relayed[0], 'References').split(/\s+/), [ROOT_ID, SEED_ID]);
  assert.match(header(relayed[0], 'To'), new RegExp(OTHER.replace('.', '\\.')));
  await waitFor(async () => (await count('.sp-e4-inline')) === 0, {
    timeout: 20000,
    what: 'the inline composer to close after sending',
  });
});

test('a forwarded PDF goes out as a PDF and its Sent copy merges into one record', { timeout: 90000 }, async () => {
  await openRow(FORWARD_SUBJECT);
  const forwardButton = await waitFor(
    async () => {
      const found = await session.findElements(By.css(`.sp-reader-toolbar button[aria-label="${tx('Przekaż dalej', 'Forward')}"]`));
      return found.length === 1 && (await found[0].isEnabled()) && found[0];
    },
    { timeout: 20000, what: 'the reader’s forward button' },
  );
  await forwardButton.click();
  const form = await composer('.sp-e4-inline');
  await form.find('input[name="to"]').sendKeys(OTHER);
  await waitFor(async () => (await text('.sp-e4-inline .sp-attachment-card .sp-attachment-name')) === PDF_NAME, { what: 'the forwarded attachment' });
  await form.find('.sp-compose-send').click();

  const relayed = await waitFor(() => captured(`Subject: Fwd: ${FORWARD_SUBJECT}`).length > 0 && captured(`Subject: Fwd: ${FORWARD_SUBJECT}`), {
    timeout: 30000,
    what: 'the relay to capture the forward',
  });
  assert.equal(relayed.length, 1);
  assert.match(relayed[0], /Content-Type: application\/pdf/i);
  assert.ok(relayed[0].includes(PDF_BYTES.toString('base64')), 'the PDF travels unchanged');
  const messageId = header(relayed[0], 'Message-ID');
  await waitFor(async () => (await count('.sp-e4-inline')) === 0, { timeout: 20000, what: 'the inline composer to close after sending' });

  const synced = await invoke(session, 'sync_real_mail', { accountId, folder: null, limit: 50 });
  assert.ok(synced.ok, JSON.stringify(synced));
  const { messages } = (await invoke(session, 'read_real_mail')).ok;
  const records = messages.filter((m) => m.outgoingMessageId === messageId || m.remote?.messageId === messageId);
  assert.equal(records.length, 1, JSON.stringify(records.map((m) => [m.id, m.folder, m.attachments?.map((a) => a.type)])));
  assert.equal(records[0].remote?.sentCopyVerified, true);
  assert.deepEqual(records[0].attachments?.map((a) => [a.name, a.type]), [[PDF_NAME, 'pdf']]);
});

test('a saved draft survives a restart of the app', { timeout: 90000 }, async () => {
  await session.findElement(By.css('.sp-new-message')).click();
  const form = await composer();
  await form.find('input[name="to"]').sendKeys(OTHER);
  await form.find('.sp-compose-subject').sendKeys(DRAFT_SUBJECT);
  await form.find('.sp-compose-body').sendKeys(DRAFT_TEXT);
  // The autosave runs once typing stops.
  await waitFor(async () => (await text('.sp-compose-dialog .sp-compose-status')) === tx('Wersja robocza zapisana', 'Draft saved'), {
    what: 'the draft to be saved',
  });
  await shot('composer-4-draft-saved');

  // The app ends with the composer open and starts again on the same profile.
  await session.quit();
  session = null;
  await start();

  // The draft is in Drafts, and opening its row continues it in the composer.
  const drafts = await waitFor(
    async () => (await session.findElements(By.xpath(`//button[contains(@class,"sp-folder")][.//span[text()="${tx('Wersje robocze', 'Drafts')}"]]`)))[0] ?? false,
    { timeout: 30000, what: 'the mailbox after the restart' },
  );
  await drafts.click();
  await openRow(DRAFT_SUBJECT);
  await composer();
  assert.equal(await value('.sp-compose-dialog .sp-compose-subject'), DRAFT_SUBJECT);
  assert.equal(await value('.sp-compose-dialog .sp-compose-body'), DRAFT_TEXT);
  assert.equal(await value('.sp-compose-dialog input[name="to"]'), `${OTHER}, `);
  await shot('composer-5-draft-after-restart');

  // Discarded again: the profile keeps nothing of this run.
  await session.findElement(By.css('.sp-compose-discard')).click();
  const confirm = await waitFor(async () => (await session.findElements(By.css('dialog .sp-button.is-danger')))[0] ?? false, {
    what: 'the discard confirmation',
  });
  await confirm.click();
  await waitFor(async () => (await count('.sp-compose-dialog')) === 0, { what: 'the composer to close' });
  const { messages } = (await invoke(session, 'read_real_mail')).ok;
  assert.deepEqual(messages.filter((m) => m.subject === DRAFT_SUBJECT).map((m) => m.id), []);
});

test('the compose window continues a message and sends it', { timeout: 60000 }, async () => {
  const main = await session.getWindowHandle();
  await session.findElement(By.css('.sp-new-message')).click();
  const form = await composer();
  await form.find('input[name="to"]').sendKeys(OTHER);
  await form.find('.sp-compose-subject').sendKeys(WINDOW_SUBJECT);
  await form.find('.sp-compose-body').sendKeys(`Written in two windows (${run}).`);
  await session.findElement(By.css(`.sp-compose-dialog button[aria-label="${tx('Otwórz w osobnym oknie', 'Open in a separate window')}"]`)).click();
  const handle = await switchToComposeWindow(session);
  const form2 = await composer('.sp-e4-native-window');
  assert.equal(await value('.sp-compose-subject'), WINDOW_SUBJECT);
  await shot('composer-6-window');
  await form2.find('.sp-compose-send').click();
  await waitFor(() => text('.sp-standalone-done h2'), { timeout: 30000, what: 'the compose window to finish' });
  const relayed = captured(`Subject: ${WINDOW_SUBJECT}`);
  assert.equal(relayed.length, 1);
  // The window goes while the click is being answered.
  await session
    .findElement(By.css('.sp-standalone-done button'))
    .click()
    .catch((error) => assert.equal(error.name, 'NoSuchWindowError'));
  await session.switchTo().window(main);
  await windowGone(session, handle, 'the compose window to close');
});

test('a window-manager close of the compose window saves what was typed', { timeout: 60000 }, async () => {
  const main = await session.getWindowHandle();
  await session.findElement(By.css('.sp-new-message')).click();
  const form = await composer();
  await form.find('input[name="to"]').sendKeys(OTHER);
  await form.find('.sp-compose-subject').sendKeys(CLOSED_SUBJECT);
  await session.findElement(By.css(`.sp-compose-dialog button[aria-label="${tx('Otwórz w osobnym oknie', 'Open in a separate window')}"]`)).click();
  const handle = await switchToComposeWindow(session);
  const window = await waitFor(composeWindowId, { what: 'the compose window on the screen' });
  const typed = `Typed just before closing ${run}.`;
  await (await composer('.sp-e4-native-window')).find('.sp-compose-body').sendKeys(typed);
  // Every key has reached the field (key events may still be on their way when sendKeys returns).
  await waitFor(async () => (await value('.sp-e4-native-window .sp-compose-body')) === typed, { interval: 5, what: 'the typed text' }).catch(async (error) => {
    console.log('BODY', JSON.stringify(await value('.sp-e4-native-window .sp-compose-body')), JSON.stringify(await value('.sp-e4-native-window .sp-compose-subject')),
      JSON.stringify(await session.executeScript(`const b = document.querySelector('.sp-e4-native-window .sp-compose-body'); const a = document.activeElement; return { disabled: b && b.disabled, active: a && (a.tagName + '.' + a.className), hasFocus: document.hasFocus(), status: (document.querySelector('.sp-compose-status') || {}).textContent };`)));
    throw error;
  });
  // Closed at once, before the autosave that follows typing.
  await promisify(execFile)('/usr/bin/python3', ['-c', WM_DELETE, window]);
  await session.switchTo().window(main);
  await windowGone(session, handle, 'the compose window to close');
  const { messages } = (await invoke(session, 'read_real_mail')).ok;
  const drafts = messages.filter((m) => m.subject === CLOSED_SUBJECT);
  assert.deepEqual(drafts.map((m) => [m.folder, m.body]), [['drafts', [typed]]]);
});
