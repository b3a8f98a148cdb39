// A signed release for the update tests, served by the kit's HTTPS server, and
// the steps they share in the test build (update_test_app.cpp): its start with
// this run's origin, key and record folder, and the progress window's way to
// "Update ready".
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { openSession, switchToPage, waitFor } from './harness.mjs';

export const RELEASE_VERSION = '0.1.46';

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

/**
 * Writes a release of RELEASE_VERSION, signed by a key of this run, under the
 * kit's file server. Answers the program's arguments for it, the artifact, the
 * folder the test build records its installer and exit status in, and
 * `remove()` for the end of the test file.
 */
export function serveRelease(kit) {
  const key = runKey();
  const records = mkdtempSync(join(process.env.VELMORA_E2E_TMP ?? tmpdir(), 'update-records-'));
  const origin = `https://localhost:${kit.MAILENV_HTTPS_PORT}`;
  const releases = join(kit.MAILENV_WWW, 'releases');
  const version = RELEASE_VERSION;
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
  return {
    artifact,
    records,
    args: [`--update-origin=${origin}`, `--update-key=${key.setting}`, `--update-record-dir=${records}`],
    remove: () => rmSync(releases, { recursive: true, force: true }),
  };
}

/** A session on the test build, once its mailbox is shown. */
export async function openUpdateSession(driver, binary, release) {
  const session = await openSession(driver, release.args, { binary });
  await waitFor(() => session.executeScript('return !!document.querySelector(".sp-sidebar-settings")'), {
    timeout: 30000,
    what: 'the mailbox',
  });
  return session;
}

/** Clicks the enabled button `selector` once it is there. */
export async function press(session, selector, what) {
  const button = await waitFor(
    async () => {
      const found = await session.findElements(By.css(selector));
      return found.length && (await found[0].isEnabled()) ? found[0] : false;
    },
    { timeout: 30000, what },
  );
  await button.click();
}

/** Switches to the progress window and waits until its download is ready to install. */
export async function progressWindowReady(session) {
  await switchToPage(session, '/index.html?updater', 'the progress window');
  await waitFor(
    () => session.executeScript('const r = document.querySelector(".velmora-update"); return r?.dataset.phase === "ready" && r.dataset.finish === "done"'),
    { timeout: 60000, what: '"Update ready" in the progress window' },
  );
  return session.findElement(By.css('.vu-title')).getText();
}
