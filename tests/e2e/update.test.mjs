// A whole update from the windows: Settings → "Check for updates" →
// "Download update" → the progress window reaches "Update ready" → "Restart"
// → the main window saves and confirms the exit → the installer is handed the
// verified bytes and the program ends with status 0.
//
// The program is the test build (update_test_app.cpp): its release origin is
// the kit's HTTPS server, its update key is made here for this run, and its
// installer only writes what it was handed into a folder.
//
// Needs the test servers and their namespace (tests/servers/testns.sh).
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By } from 'selenium-webdriver';
import { ARTIFACTS, openSession, screenshotScreen, startDriver, waitFor, within } from './lib/harness.mjs';
import { readKitEnv } from './lib/imap.mjs';

const UPDATE_APP = process.env.VELMORA_UPDATE_APP;
if (!UPDATE_APP) throw new Error('VELMORA_UPDATE_APP is not set; run the test through ctest');

const kit = readKitEnv();
const origin = `https://localhost:${kit.MAILENV_HTTPS_PORT}`;
const releases = join(kit.MAILENV_WWW, 'releases');
const version = '0.1.46';

/** A minisign key of this run: files in the prehashed form, as the program reads them. */
function runKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const id = randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const publicFile = `untrusted comment: minisign public key\n${Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64')}\n`;
  return {
    setting: Buffer.from(publicFile).toString('base64'),
    /** The base64 of the signature file of `data`, as the release files carry it. */
    sign(data, trusted) {
      const signature = sign(null, createHash('blake2b512').update(data).digest(), privateKey);
      const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
      const file =
        'untrusted comment: signature from minisign secret key\n' +
        `${Buffer.concat([Buffer.from('ED'), id, signature]).toString('base64')}\n` +
        `trusted comment: ${trusted}\n${global.toString('base64')}\n`;
      return Buffer.from(file).toString('base64');
    },
  };
}

const rfc3339 = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

/** Writes the signed release under the kit's file server; answers the artifact. */
function serveRelease(key) {
  const artifact = randomBytes(3 * 1024 * 1024);
  const beta = join(releases, 'velmora', 'beta');
  mkdirSync(join(beta, version), { recursive: true });
  const path = `/releases/velmora/beta/${version}/Velmora_${version}_x64-setup.exe`;
  writeFileSync(join(kit.MAILENV_WWW, path), artifact);
  const manifest = JSON.stringify({
    schema_version: 1,
    product: 'velmora',
    application_id: 'pl.quon.mail',
    channel: 'beta',
    sequence: 1,
    version,
    pub_date: rfc3339(Date.now() - 3600_000),
    expires_at: rfc3339(Date.now() + 30 * 86400_000),
    notes: 'Fixes.',
    platforms: {
      'windows-x86_64': {
        url: origin + path,
        signature: key.sign(artifact, `timestamp:1700000000\tversion:${version}`),
        sha256: createHash('sha256').update(artifact).digest('hex'),
        size: artifact.length,
      },
    },
  });
  writeFileSync(join(beta, 'latest.json'), manifest);
  writeFileSync(join(beta, 'latest.json.sig'), key.sign(Buffer.from(manifest), 'timestamp:1700000000'));
  return artifact;
}

let driver;
let session;
let artifact;
const records = mkdtempSync(join(process.env.VELMORA_E2E_TMP ?? tmpdir(), 'update-records-'));

before(async () => {
  const key = runKey();
  artifact = serveRelease(key);
  driver = await startDriver();
  session = await openSession(
    driver,
    [`--update-origin=${origin}`, `--update-key=${key.setting}`, `--update-record-dir=${records}`],
    { binary: UPDATE_APP },
  );
  await waitFor(() => session.executeScript('return !!document.querySelector(".sp-sidebar-settings")'), {
    timeout: 30000,
    what: 'the mailbox',
  });
});

after(async () => {
  // The program has ended by itself when the test passed.
  const step = (promise, what) => within(10000, promise, what).catch((error) => console.error(String(error)));
  if (session) await step(session.quit(), 'the session to end');
  await step(driver?.stop(), 'the driver to stop');
  rmSync(releases, { recursive: true, force: true });
});

async function shot(name) {
  await sleep(400); // one frame behind otherwise
  writeFileSync(`${ARTIFACTS}/${name}.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
}

/** Clicks the enabled button `selector` once it is there. */
async function press(selector, what) {
  const button = await waitFor(
    async () => {
      const found = await session.findElements(By.css(selector));
      return found.length && (await found[0].isEnabled()) ? found[0] : false;
    },
    { timeout: 30000, what },
  );
  await button.click();
}

test('an update found in Settings downloads, is ready, and "Restart" hands the verified file over', { timeout: 180000 }, async () => {
  await session.findElement(By.css('.sp-sidebar-settings')).click();
  await session.findElement(By.xpath('//button[contains(@class,"sp-settings-category")][normalize-space()="General"]')).click();
  await press('[data-update-action="check"]', 'the "Check for updates" button');
  await press('[data-update-action="download"]', 'the "Download update" button');

  const main = await session.getWindowHandle();
  const progress = await waitFor(
    async () => {
      for (const handle of await session.getAllWindowHandles()) {
        if (handle === main) continue;
        await session.switchTo().window(handle);
        if ((await session.getCurrentUrl()).endsWith('/index.html?updater')) return handle;
      }
      await session.switchTo().window(main);
      return false;
    },
    { what: 'the progress window' },
  );
  await session.switchTo().window(progress);
  await waitFor(
    () => session.executeScript('const r = document.querySelector(".velmora-update"); return r?.dataset.phase === "ready" && r.dataset.finish === "done"'),
    { timeout: 60000, what: '"Update ready" in the progress window' },
  );
  assert.equal(await session.findElement(By.css('.vu-title')).getText(), 'Update ready');
  await shot('update-1-ready');
  await screenshotScreen('update-2-ready-screen');

  await press('[data-update-action="restart"]', 'the "Restart" button');
  const ended = join(records, 'exit-status');
  await waitFor(() => existsSync(ended), { timeout: 60000, what: 'the program to end' });
  assert.equal(readFileSync(ended, 'utf8'), '0');
  const record = JSON.parse(readFileSync(join(records, 'installer.json'), 'utf8'));
  assert.deepEqual(record, {
    sha256: createHash('sha256').update(artifact).digest('hex'),
    size: artifact.length,
    version,
    mode: 'passive',
  });
  session = undefined; // gone with the program
});
