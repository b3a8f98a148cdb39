// Pins and private notes in the real app: a message pinned in the main window
// is on the shelf of the next main-window load (read back from the pins file),
// and a private note typed but not saved is saved by the quit before the
// window confirms it, so it is there after a restart on the same profile.
//
// Needs the test servers and their namespace (tests/servers/testns.sh), like
// every test registered under the mailenv resource lock.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { ARTIFACTS, connectKitAccount, invoke, openSession, startDriver, startKeyring, waitFor } from './lib/harness.mjs';
import { openKitImap, readKitEnv } from './lib/imap.mjs';

const kit = readKitEnv();
const USER = kit.MAILENV_USER;
const run = `${process.pid}${Date.now().toString(36)}`;
const SUBJECT = `Velmora pins ${run} contract`;
const NOTE = `Call Ada back about clause 4 (${run})`;

let keyring;
let driver;
let session;
let imap;
let lang = 'pl';
const tx = (pl, en) => (lang === 'en' ? en : pl);

function message() {
  return [
    'From: Ada Lovelace <ada@partner.test>',
    `To: ${USER}`,
    `Subject: ${SUBJECT}`,
    `Date: ${new Date().toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: <pins.${run}@e2e.example.test>`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `The contract for ${run} is attached in spirit.`,
    '',
  ].join('\r\n');
}

async function shot(name) {
  writeFileSync(`${ARTIFACTS}/${name}.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
}

async function start() {
  session = await openSession(driver);
  await session.manage().setTimeouts({ script: 120000 });
  lang = await session.executeScript('return document.documentElement.lang');
}

/** Runs `script` until it answers something truthy; `args` follow it as arguments[0…]. */
const until = (what, script, ...args) =>
  waitFor(() => session.executeScript(script, ...args), { timeout: 30000, what }).catch(async (error) => {
    await shot(`pins-failed-${what.replace(/\W+/g, '-')}`);
    throw error;
  });

/** Opens the row of our message and waits until the reader shows its loaded text. */
async function openMessage() {
  const row = await until(
    'our row',
    `return [...document.querySelectorAll('.sp-mail-row')].find((row) => row.textContent.includes(arguments[0]))?.querySelector('.sp-row-main') || false;`,
    SUBJECT,
  );
  await row.click();
  await until('the message text', `return document.querySelector('.sp-message-content')?.textContent.includes(arguments[0]);`, `The contract for ${run}`);
}

const noteButton = (label) =>
  until(`the note button "${label}"`, `const b = document.querySelector('button[aria-label="' + arguments[0] + '"]'); return b && !b.disabled ? b : false;`, label);

async function removeOurMessage() {
  await imap.removeMatching('INBOX', `HEADER Subject ${JSON.stringify(run)}`);
}

before(async () => {
  imap = await openKitImap(kit, USER, kit.MAILENV_PASS);
  await imap.append('INBOX', message());
  keyring = await startKeyring();
  driver = await startDriver();
  await start();
  await connectKitAccount(session, kit);
});

after(async () => {
  if (session) await session.quit().catch(() => undefined);
  if (driver) await driver.stop();
  if (keyring) await keyring.stop();
  if (imap) {
    await removeOurMessage().catch(() => undefined);
    await imap.close();
  }
});

test('a message pinned in the main window is on the shelf of the next main-window load', { timeout: 120000 }, async () => {
  const pin = await until(
    'the row pin button',
    `return document.querySelector('.sp-row-action[aria-label="' + arguments[0] + '"]') || false;`,
    tx(`Przypnij: ${SUBJECT}`, `Pin: ${SUBJECT}`),
  );
  await session.executeScript('arguments[0].click();', pin);
  await until('the pin on the shelf', `return [...document.querySelectorAll('.sp-pin-title')].some((t) => t.textContent === arguments[0]);`, SUBJECT);

  // The pins file has it: the next load reads it back.
  const stored = await invoke(session, 'read_pins');
  assert.equal(stored.ok?.length, 1, JSON.stringify(stored));
  assert.equal(stored.ok[0].kind, 'mail');
  await session.executeScript('localStorage.removeItem("quon-pins-v1");');
  await session.navigate().refresh();
  await until('the shelf after the reload', `return [...document.querySelectorAll('.sp-pin-title')].some((t) => t.textContent === arguments[0]);`, SUBJECT);
  await shot('pins-1-shelf-after-reload');

  // From the shelf the message opens in the reader.
  const open = await session.findElement(By.css(`button[aria-label="${tx('Otwórz przypięty element: ', 'Open pinned item: ')}${SUBJECT}"]`));
  await open.click();
  await until('the pinned message in the reader', `return document.querySelector('.sp-message-header h2')?.textContent === arguments[0];`, SUBJECT);
});

test('a private note typed before the quit is saved before the exit is confirmed and is there after a restart', { timeout: 150000 }, async () => {
  await openMessage();
  await (await noteButton(tx('Prywatna notatka', 'Private note'))).click();
  const field = await until('the note field', `return document.querySelector('.sp-note-text') || false;`);
  await field.sendKeys(NOTE);
  await until('the unsaved state', `return document.querySelector('.sp-note-state')?.textContent === arguments[0];`, tx('Niezapisane zmiany', 'Unsaved changes'));
  await shot('pins-2-note-typed');

  // Quit through the program's own exit: the window saves, confirms, and the program ends.
  assert.deepEqual(await invoke(session, 'quit_velmra'), { ok: null });
  await waitFor(
    async () => {
      try {
        await session.executeScript('return 1');
        return false;
      } catch {
        return true;
      }
    },
    { timeout: 30000, what: 'the program to end' },
  );
  await session.quit().catch(() => undefined);
  session = null;

  await start();
  await openMessage();
  await (await noteButton(tx('Prywatna notatka — zapisana', 'Private note — saved'))).click();
  const kept = await until('the note after the restart', `return document.querySelector('.sp-note-text')?.value || false;`);
  assert.equal(kept, NOTE);
  await shot('pins-3-note-after-restart');
});
