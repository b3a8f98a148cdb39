// Export to the vault in the real app: a synchronised message with two
// attachments is sent to a vault of the test peer (the vault application's
// side, provisioned for this profile with the same Secret Service key as the
// program) with "Send to Kivo" and "Attachments to Kivo" from the row's menu.
// The peer imports the packets and their bytes equal the message as the
// server stores it and the two attachments; the dialog shows the results per
// file; repeating the same export answers from the receipts without a new
// packet; the message is still unread on the server.
//
// Needs the test servers and their namespace (tests/servers/testns.sh).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { ARTIFACTS, connectKitAccount, openSession, rightClick, startDriver, startKeyring, waitFor } from './lib/harness.mjs';
import { openKitImap, readKitEnv } from './lib/imap.mjs';

const kit = readKitEnv();
const USER = kit.MAILENV_USER;
const PEER = process.env.QUARRYBOX_TEST_PEER;
const run = `${process.pid}${Date.now().toString(36)}`;
const SUBJECT = `Velmora kivo ${run}`;
const FIRST = { name: `invoice-${run}.pdf`, bytes: Buffer.from(`%PDF-1.4 invoice ${run}\n`.repeat(40)) };
const SECOND = {
  name: `table-${run}.bin`,
  bytes: Buffer.from([...Array(256).keys(), ...Array(256).keys()].map((n, i) => (n * 13 + i) & 0xff)),
};
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const base64Lines = (bytes) => bytes.toString('base64').replace(/.{1,76}/g, '$&\n').trimEnd();

function message() {
  const part = ({ name, bytes }) => [
    '--mix',
    `Content-Type: application/octet-stream; name="${name}"`,
    'Content-Transfer-Encoding: base64',
    `Content-Disposition: attachment; filename="${name}"`,
    '',
    base64Lines(bytes),
  ];
  return [
    'From: Ada Lovelace <ada@partner.test>',
    `To: ${USER}`,
    `Subject: ${SUBJECT}`,
    `Date: ${new Date().toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: <kivo.${run}@e2e.example.test>`,
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="mix"',
    '',
    '--mix',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Two files for the vault, ${run}.`,
    ...part(FIRST),
    ...part(SECOND),
    '--mix--',
    '',
  ].join('\r\n');
}
// The server keeps what it was given; the append sends CRLF line ends.
const MESSAGE = message().replace(/\r?\n/g, '\r\n');

let keyring;
let driver;
let session;
let imap;
let vault;
let lang = 'pl';
const tx = (pl, en) => (lang === 'en' ? en : pl);

async function peer(...args) {
  const { stdout } = await promisify(execFile)(PEER, args);
  return stdout.trim().split('\n');
}

async function shot(name) {
  await session.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  writeFileSync(`${ARTIFACTS}/${name}.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
}

const queuedPackets = () => readdirSync(join(vault.root, 'inbox-lab', 'bridge-queue')).filter((n) => n.endsWith('.packet'));

/** Clicks the button reading `text` inside `selector`. */
async function clickText(selector, text) {
  const clicked = await waitFor(
    () =>
      session.executeScript(
        `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
         if (!button) return false;
         button.click();
         return true;`,
        selector,
        text,
      ),
    { timeout: 20000, what: `the button "${text}"` },
  );
  return clicked;
}

async function openFromMenu(item) {
  const row = await waitFor(
    () =>
      session.executeScript(
        `return [...document.querySelectorAll('.sp-mail-row')].find((row) => row.textContent.includes(arguments[0]))?.querySelector('.sp-row-main') || false;`,
        SUBJECT,
      ),
    { timeout: 30000, what: 'the row of the message' },
  );
  await rightClick(session, row);
  await waitFor(() => session.executeScript(`return !!document.querySelector('.sp-context[role="menu"]');`), {
    what: 'the row menu',
  });
  await clickText('.sp-context', item);
  await waitFor(() => session.executeScript(`return !!document.querySelector('.kivo-dialog');`), { what: 'the dialog' });
}

/** The dialog's result lines once an export answered: [name, note]. */
async function results(count) {
  return waitFor(
    async () => {
      const lines = await session.executeScript(
        `return [...document.querySelectorAll('.kivo-results li')].map((li) => [li.querySelector('.kivo-file').textContent, li.querySelector('small').textContent]);`,
      );
      return lines.length === count ? lines : false;
    },
    { timeout: 60000, what: `${count} results` },
  );
}

async function exportFromMenu(item, count, screenshot) {
  await openFromMenu(item);
  await clickText('.kivo-dialog .kivo-buttons', tx('Wyślij do Kivo', 'Send to Kivo'));
  const lines = await results(count);
  await shot(screenshot);
  await clickText('.kivo-dialog .kivo-buttons', tx('Gotowe', 'Done'));
  return lines;
}

before(async () => {
  imap = await openKitImap(kit, USER, kit.MAILENV_PASS);
  await imap.append('INBOX', MESSAGE);

  keyring = await startKeyring();
  // The vault application's side, with the profile's Secret Service key.
  const home = mkdtempSync(join(process.env.VELMORA_E2E_TMP, 'kivo-'));
  const root = join(home, 'vault');
  const [targetId] = await peer('provision', 'secret-service', root);
  vault = { targetId, root, identity: `${root}.age-identity`, capability: `${root}.capability` };

  driver = await startDriver();
  session = await openSession(driver);
  lang = await session.executeScript('return document.documentElement.lang');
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

test('the message and both attachments reach the vault unchanged, a repeat answers from the receipts, the message stays unread', { timeout: 240000 }, async () => {
  const saved = tx('Zapisano zaszyfrowaną przesyłkę', 'Encrypted transfer saved');
  const whole = await exportFromMenu(tx('Wyślij do Kivo', 'Send to Kivo'), 1, 'kivo-message-results');
  assert.deepEqual(whole, [[`${SUBJECT}.eml`, saved]]);
  const parts = await exportFromMenu(tx('Załączniki do Kivo', 'Attachments to Kivo'), 2, 'kivo-attachments-results');
  assert.deepEqual(
    parts.map(([name, note]) => [name, note]).sort(),
    [
      [FIRST.name, saved],
      [SECOND.name, saved],
    ].sort(),
  );
  assert.equal(queuedPackets().length, 3);

  const [count, ...imported] = await peer('import', 'secret-service', vault.targetId, vault.root, vault.identity, vault.capability);
  assert.equal(count, '3');
  const byName = Object.fromEntries(imported.map((line) => line.split(' ')).map(([, sha, media, ...name]) => [name.join(' '), { sha, media }]));
  assert.deepEqual(byName[`${SUBJECT}.eml`], { sha: sha256(Buffer.from(MESSAGE)), media: 'message/rfc822' });
  assert.deepEqual(byName[FIRST.name], { sha: sha256(FIRST.bytes), media: 'application/octet-stream' });
  assert.deepEqual(byName[SECOND.name], { sha: sha256(SECOND.bytes), media: 'application/octet-stream' });

  // The same choice again: the dialog reuses its request id, and the back end
  // answers from the receipts without a new packet.
  const again = await exportFromMenu(tx('Wyślij do Kivo', 'Send to Kivo'), 1, 'kivo-repeat-results');
  assert.deepEqual(again, [
    [
      tx('Poprzedni eksport 1', 'Previous export 1'),
      tx(
        'Wcześniejszy import został potwierdzony. Sprawdź bieżącą zawartość w Kivo.',
        'An earlier import was confirmed. Check the current contents in Kivo.',
      ),
    ],
  ]);
  assert.deepEqual(queuedPackets(), []);

  await imap.run('EXAMINE "INBOX"');
  const [uid] = await imap.uidSearch(`HEADER Subject ${JSON.stringify(run)}`);
  const flags = (await imap.run(`UID FETCH ${uid} (FLAGS)`)).join(' ');
  assert.match(flags, /FLAGS \(/);
  assert.doesNotMatch(flags, /\\Seen/);
});
