// A new profile gets its first account: the empty mailbox offers the account
// setup, discovery finds the test domain's settings over HTTPS, connecting
// signs in to the kit's Dovecot and keeps the password in the credential
// store, and the Inbox lists the messages the server holds.
//
// Needs the test servers with their second HTTPS listener on port 443
// (tests/servers/mailenv.sh start) and their namespace (testns.sh), which
// scripts/test provides. Shares the kit's files and mailboxes with the
// integration tests, so it runs under the same resource lock.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { connect as tcpConnect } from 'node:net';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { ARTIFACTS, invoke, openSession, startDriver, startKeyring, waitFor } from './lib/harness.mjs';
import { openKitImap, readKitEnv } from './lib/imap.mjs';

const kit = readKitEnv();
const USER = kit.MAILENV_USER;
const run = `${process.pid}-${Date.now().toString(36)}`;
const SUBJECTS = [1, 2, 3].map((n) => `Velmora first account ${run} #${n}`);
const CONFIG_PATH = join(kit.MAILENV_DIR, 'www', 'mail', 'config-v1.1.xml');
const HTTPS2_LOG = join(kit.MAILENV_DIR, 'log', 'https2.log');

const AUTOCONFIG = `<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="example.test">
    <domain>example.test</domain>
    <displayName>Example Test Mail</displayName>
    <incomingServer type="imap">
      <hostname>${kit.MAILENV_IMAP_HOST}</hostname>
      <port>${kit.MAILENV_IMAPS_PORT}</port>
      <socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
      <authentication>password-cleartext</authentication>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>${kit.MAILENV_SMTP_HOST}</hostname>
      <port>${kit.MAILENV_SUBMISSIONS_PORT}</port>
      <socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
      <authentication>password-cleartext</authentication>
    </outgoingServer>
  </emailProvider>
</clientConfig>
`;

let keyring;
let driver;
let session;
let imap;
let previousConfig = null;
let appended = [];
let lang = 'pl';
const tx = (pl, en) => (lang === 'en' ? en : pl);

function listening(port) {
  return new Promise((resolve) => {
    const socket = tcpConnect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

async function shot(name) {
  // Let the last change reach the screen before the picture is taken.
  await session.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const file = `${ARTIFACTS}/${name}.png`;
  writeFileSync(file, Buffer.from(await session.takeScreenshot(), 'base64'));
  return file;
}

// Reads the app's credentials from the Secret Service in one D-Bus connection
// (a "plain" session lives only as long as the connection that opened it).
const READ_SECRETS = `
import json
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(method, args, reply):
    return bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service", method, args,
                         GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 10000, None).unpack()
unlocked, locked = call("SearchItems", GLib.Variant("(a{ss})", ({"xdg:schema": "org.velmora.Credential"},)), "(aoao)")
_, session = call("OpenSession", GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
found = call("GetSecrets", GLib.Variant("(aoo)", (unlocked, session)), "(a{o(oayays)})")[0]
print(json.dumps({"locked": len(locked), "secrets": [bytes(v[2]).decode() for v in found.values()]}))
`;

/** The secrets the app keeps in the keyring (never printed). */
async function storedCredentials() {
  const { stdout } = await promisify(execFile)('/usr/bin/python3', ['-c', READ_SECRETS]);
  const answer = JSON.parse(stdout);
  assert.equal(answer.locked, 0);
  return answer.secrets;
}

const text = (selector) => session.executeScript('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', selector);

function message(subject, minutesAgo) {
  const date = new Date(Date.now() - minutesAgo * 60000).toUTCString().replace('GMT', '+0000');
  return [
    `From: Ada Lovelace <ada@partner.test>`,
    `To: ${USER}`,
    `Subject: ${subject}`,
    `Date: ${date}`,
    `Message-ID: <${subject.replace(/\W+/g, '.')}@e2e.example.test>`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Body of ${subject}.`,
    '',
  ].join('\n');
}

before(async () => {
  assert.ok(
    await listening(443),
    'nothing listens on 127.0.0.1:443: start the kit with tests/servers/mailenv.sh start (port 443 must be free)',
  );
  // The discovery document for example.test; what was there before comes back afterwards.
  if (existsSync(CONFIG_PATH)) previousConfig = readFileSync(CONFIG_PATH);
  mkdirSync(dirname(CONFIG_PATH), { recursive: true });
  writeFileSync(CONFIG_PATH, AUTOCONFIG);

  // Messages of this run, the newest of the Inbox (others' mail may be there too).
  imap = await openKitImap(kit, USER, kit.MAILENV_PASS);
  for (const [i, subject] of SUBJECTS.entries()) await imap.append('INBOX', message(subject, SUBJECTS.length - i));
  await imap.run('SELECT INBOX');
  appended = await imap.uidSearch(`HEADER Subject ${JSON.stringify(run)}`);
  assert.equal(appended.length, SUBJECTS.length);

  keyring = await startKeyring();
  driver = await startDriver();
  session = await openSession(driver);
  lang = await session.executeScript('return document.documentElement.lang');
});

after(async () => {
  if (session) await session.quit().catch(() => undefined);
  if (driver) await driver.stop();
  if (keyring) await keyring.stop();
  if (previousConfig !== null) writeFileSync(CONFIG_PATH, previousConfig);
  else rmSync(CONFIG_PATH, { force: true });
  if (imap) {
    if (appended.length > 0) {
      await imap.run(`UID STORE ${appended.join(',')} +FLAGS.SILENT (\\Deleted)`).catch(() => undefined);
      await imap.run(`UID EXPUNGE ${appended.join(',')}`).catch(() => undefined);
    }
    await imap.close();
  }
});

test('a new profile adds the kit account through discovery and lists its Inbox', { timeout: 240000 }, async () => {
  // The new profile: no account, so the empty list offers the account setup.
  const emptyButton = await waitFor(
    async () => {
      const found = await session.findElements(By.css('.sp-empty-state button'));
      return found.length === 1 && found[0];
    },
    { what: 'the empty mailbox of a new profile' },
  );
  assert.equal(await text('.sp-empty-state h2'), tx('Dodaj konto pocztowe', 'Add mail account'));
  assert.deepEqual(await invoke(session, 'read_mail_accounts'), { ok: [] });
  await shot('first-account-1-new-profile');
  await emptyButton.click();

  // Step 1: the address; the field has the focus.
  await waitFor(() => text('#account-setup-title'), { what: 'the account setup view' });
  assert.equal(await text('#account-setup-title'), tx('Zacznij od adresu.', 'Start with your address.'));
  assert.equal(await session.executeScript('return document.activeElement && document.activeElement.id'), 'account-setup-email');
  const logStart = existsSync(HTTPS2_LOG) ? statSync(HTTPS2_LOG).size : 0;
  await session.findElement(By.id('account-setup-email')).sendKeys(USER);
  await shot('first-account-2-setup-address');
  await session.findElement(By.css('.account-setup-address button[type="submit"]')).click();

  // Step 2: what discovery found at https://autoconfig.example.test/mail/config-v1.1.xml.
  await waitFor(async () => (await text('.account-setup-step'))?.startsWith('02'), {
    timeout: 40000,
    what: 'discovery to answer',
  });
  assert.equal(await text('#account-setup-title'), tx('Wszystko na swoim miejscu.', 'Everything in its place.'));
  const summaries = await session.executeScript(
    'return [...document.querySelectorAll(".account-setup-card")].map((c) => c.querySelector(".account-setup-summary").textContent)',
  );
  assert.equal(summaries.length, 2);
  assert.match(summaries[0], new RegExp(`${kit.MAILENV_IMAP_HOST}:${kit.MAILENV_IMAPS_PORT}`));
  assert.match(summaries[0], new RegExp(USER));
  assert.match(summaries[1], new RegExp(`${kit.MAILENV_SMTP_HOST}:${kit.MAILENV_SUBMISSIONS_PORT}`));
  const requests = readFileSync(HTTPS2_LOG, 'utf8')
    .slice(logStart)
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.path);
  assert.deepEqual(
    requests.map((entry) => [entry.host, entry.path, entry.status]),
    [['autoconfig.example.test', '/mail/config-v1.1.xml?emailaddress=tester%40example.test', 200]],
  );
  await shot('first-account-3-setup-discovered');

  // Connect with the kit's password.
  await session.findElement(By.id('account-setup-password')).sendKeys(kit.MAILENV_PASS);
  const connectButton = await session.findElement(By.css('.account-setup-actions button.is-primary'));
  assert.equal(await connectButton.isEnabled(), true);
  await connectButton.click();
  await waitFor(async () => (await session.findElements(By.css('.account-setup'))).length === 0, {
    timeout: 180000,
    interval: 250,
    what: 'the account to connect and its first download',
  });

  // The back end keeps the account, its configuration and (in the keyring) its password.
  const snapshot = (await invoke(session, 'read_real_mail')).ok;
  assert.equal(snapshot.accounts.length, 1);
  assert.equal(snapshot.accounts[0].email, USER);
  const saved = (await invoke(session, 'read_mail_accounts')).ok;
  assert.deepEqual(saved.map((setup) => setup.email), [USER]);
  const stored = await storedCredentials();
  assert.equal(stored.length, 1, 'one credential in the keyring');
  assert.ok(stored[0] === kit.MAILENV_PASS, 'the keyring holds the account password');

  // The Inbox lists what the store holds of the server's Inbox, this run's
  // messages first, newest on top.
  const inbox = snapshot.messages.filter((m) => m.account === snapshot.accounts[0].id && m.folder === 'inbox');
  const ours = inbox.filter((m) => m.subject.includes(run));
  assert.equal(ours.length, SUBJECTS.length, 'every message of this run is stored');
  const rows = await waitFor(
    async () => {
      const found = await session.executeScript(
        `return [...document.querySelectorAll('.sp-mail-row')].map((row) => row.textContent)`,
      );
      return found.length > 0 && found;
    },
    { what: 'the rows of the Inbox' },
  );
  const heading = await text('.sp-list-heading h1');
  assert.ok(heading.startsWith(tx('Odebrane', 'Inbox')), heading);
  assert.equal(Number((await text('.sp-list-count')).replace(/\D/g, '')), inbox.length);
  const top = rows.slice(0, SUBJECTS.length);
  assert.deepEqual(
    top.map((row) => SUBJECTS.findIndex((subject) => row.includes(subject))),
    [2, 1, 0],
    JSON.stringify(top),
  );
  assert.ok(top.every((row) => row.includes('Ada Lovelace')));
  await shot('first-account-4-inbox');

  // The server's Inbox, as the store should know it: its newest 50 messages
  // and every unread or flagged one.
  const all = await imap.uidSearch('ALL');
  const marked = new Set([...(await imap.uidSearch('UNSEEN')), ...(await imap.uidSearch('FLAGGED'))]);
  const expected = new Set([...all.slice(-50), ...marked]);
  const storedUids = new Set(inbox.map((m) => m.remote?.uid));
  const missing = [...expected].filter((uid) => !storedUids.has(uid));
  assert.deepEqual(missing.slice(0, 10), [], `${missing.length} Inbox messages are not listed`);
});
