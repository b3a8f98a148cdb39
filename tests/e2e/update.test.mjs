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
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { screenshotScreen, screenshotWindow, startDriver, waitFor, within } from './lib/harness.mjs';
import { readKitEnv } from './lib/imap.mjs';
import { RELEASE_VERSION, openUpdateSession, press, progressWindowReady, serveRelease } from './lib/release.mjs';

const UPDATE_APP = process.env.VELMORA_UPDATE_APP;
if (!UPDATE_APP) throw new Error('VELMORA_UPDATE_APP is not set; run the test through ctest');

let driver;
let session;
let release;

before(async () => {
  release = serveRelease(readKitEnv());
  driver = await startDriver();
  session = await openUpdateSession(driver, UPDATE_APP, release);
});

after(async () => {
  // The program has ended by itself when the test passed.
  const step = (promise, what) => within(10000, promise, what).catch((error) => console.error(String(error)));
  if (session) await step(session.quit(), 'the session to end');
  await step(driver?.stop(), 'the driver to stop');
  release?.remove();
});

test('an update found in Settings downloads, is ready, and "Restart" hands the verified file over', { timeout: 180000 }, async () => {
  await session.findElement(By.css('.sp-sidebar-settings')).click();
  await session.findElement(By.xpath('//button[contains(@class,"sp-settings-category")][normalize-space()="General"]')).click();
  await press(session, '[data-update-action="check"]', 'the "Check for updates" button');
  await press(session, '[data-update-action="download"]', 'the "Download update" button');
  assert.equal(await progressWindowReady(session), 'Update ready');
  await screenshotWindow(session, 'update-1-ready');
  await screenshotScreen('update-2-ready-screen');

  await press(session, '[data-update-action="restart"]', 'the "Restart" button');
  const ended = join(release.records, 'exit-status');
  await waitFor(() => existsSync(ended), { timeout: 60000, what: 'the program to end' });
  assert.equal(readFileSync(ended, 'utf8'), '0');
  const record = JSON.parse(readFileSync(join(release.records, 'installer.json'), 'utf8'));
  assert.deepEqual(record, {
    sha256: createHash('sha256').update(release.artifact).digest('hex'),
    size: release.artifact.length,
    version: RELEASE_VERSION,
    mode: 'passive',
  });
  session = undefined; // gone with the program
});
