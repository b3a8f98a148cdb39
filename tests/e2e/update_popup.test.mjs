// The update popup in the real app, with an XEmbed tray (trayer) at the
// bottom right of the screen: the automatic check a while after start finds a
// release and the popup appears above the tray corner, clear of the new-mail
// popup's place. "Later" writes a day's deferral and closes it, and a restart
// within that day shows none; without the deferral, "Download" in the popup
// opens the progress window, which runs to "Update ready".
//
// The program is the test build (update_test_app.cpp) with a release the kit
// serves, as in update.test.mjs.
//
// Needs the test servers and their namespace (tests/servers/testns.sh).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  invoke,
  screenshotScreen,
  screenshotWindow,
  startDriver,
  switchToPage,
  velmoraWindows,
  waitFor,
  windowGeometry,
  within,
} from './lib/harness.mjs';
import { readKitEnv } from './lib/imap.mjs';
import { RELEASE_VERSION, openUpdateSession, press, progressWindowReady, serveRelease } from './lib/release.mjs';

const UPDATE_APP = process.env.VELMORA_UPDATE_APP;
if (!UPDATE_APP) throw new Error('VELMORA_UPDATE_APP is not set; run the test through ctest');

const deferralFile = join(process.env.HOME, '.local/share/pl.quon.mail/windows-update-popup-v1.json');
// The automatic check runs 12 s after the mailbox appears; a release check
// against the kit takes a moment more.
const CHECK_WAIT = 40000;

let release;
let tray;
let driver;
let session;

before(async () => {
  release = serveRelease(readKitEnv());
  tray = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'pixel', '--width', '120', '--heighttype', 'pixel', '--height', '28', '--SetDockType', 'true', '--SetPartialStrut', 'true', '--transparent', 'false'], { stdio: 'ignore' });
  await sleep(1000);
  driver = await startDriver();
});

after(async () => {
  const step = (promise, what) => within(10000, promise, what).catch((error) => console.error(String(error)));
  if (session) await step(session.quit(), 'the session to end');
  await step(driver?.stop(), 'the driver to stop');
  tray?.kill();
  release?.remove();
});

/** Ends the running program and starts it again on the same files. */
async function restart() {
  if (session) await session.quit();
  session = undefined;
  session = await openUpdateSession(driver, UPDATE_APP, release);
  await noteWindows();
  return Date.now();
}

// The windows of the program before a popup can be there (the main window
// and GTK's hidden leader); the popup is any other one but the tray icon. Its
// title does not tell it apart: the language its page applies at its start
// titles it plainly "Velmora", as it does the main window.
let knownWindows = [];
async function noteWindows() {
  knownWindows = (await velmoraWindows()).map((w) => w.id);
}
const popupWindows = async () => (await velmoraWindows()).filter((w) => !knownWindows.includes(w.id));

/**
 * Waits for the automatic check to find the release, then for the popup to be
 * shown by the tray corner; answers its X window.
 */
async function popupShown() {
  const popup = await waitFor(async () => (await popupWindows()).find((w) => w.viewable), {
    timeout: CHECK_WAIT,
    what: 'the update popup',
  });
  // Above the tray corner, one new-mail popup's height and a gap higher (the
  // new-mail popup takes the corner itself); the X server may map the window
  // before it has taken the move, so read its place until it settles.
  const expected = { x: 1280 - 440, y: 1024 - 154 - 146, width: 440, height: 154 };
  let place;
  await waitFor(async () => JSON.stringify((place = await windowGeometry(popup.id))) === JSON.stringify(expected), {
    timeout: 5000,
    what: 'the popup to settle above the tray corner',
  }).catch(() => undefined);
  assert.deepEqual(place, expected);
  return popup.id;
}

const popupGone = (id) =>
  waitFor(async () => !(await velmoraWindows()).some((w) => w.id === id), { what: 'the popup to close' });

/** The main window's update status once the automatic check since `since` has ended. */
async function automaticCheckDone(since) {
  return waitFor(
    async () => {
      const status = (await invoke(session, 'read_app_update')).ok;
      const checked = status?.checkedAt ? Date.parse(status.checkedAt) : 0;
      return status && status.status !== 'checking' && checked >= since - 1000 ? status : false;
    },
    { timeout: CHECK_WAIT, interval: 500, what: 'the automatic check' },
  );
}

test('"Later" in the popup defers it for a day: the popup closes and a restart shows none', { timeout: 150000 }, async () => {
  session = await openUpdateSession(driver, UPDATE_APP, release);
  await noteWindows();
  const main = await session.getWindowHandle();
  const popup = await popupShown();
  await screenshotScreen('update-popup-1-shown');

  await switchToPage(session, '/update-notification.html', 'the popup page');
  const before = Math.floor(Date.now() / 1000);
  await press(session, '.update-later', 'the "Later" button');
  await waitFor(() => existsSync(deferralFile), { what: 'the deferral file' });
  const after = Math.ceil(Date.now() / 1000);
  const deferral = JSON.parse(readFileSync(deferralFile, 'utf8'));
  assert.deepEqual(Object.keys(deferral), ['schemaVersion', 'version', 'untilUnix']);
  assert.equal(deferral.schemaVersion, 1);
  assert.equal(deferral.version, RELEASE_VERSION);
  assert.ok(
    deferral.untilUnix >= before + 86400 - 2 && deferral.untilUnix <= after + 86400 + 2,
    `untilUnix ${deferral.untilUnix} for a click between ${before} and ${after}`,
  );
  await popupGone(popup);
  await session.switchTo().window(main);

  const started = await restart();
  const status = await automaticCheckDone(started);
  assert.equal(status.status, 'available', JSON.stringify(status));
  // Without the deferral the popup is on the screen about 2 s after the check.
  await sleep(6000);
  assert.deepEqual(await popupWindows(), []);
});

test('"Download" in the popup opens the progress window, which runs to "Update ready"', { timeout: 150000 }, async () => {
  rmSync(deferralFile, { force: true });
  await restart();
  const popup = await popupShown();
  await screenshotScreen('update-popup-2-shown');

  await switchToPage(session, '/update-notification.html', 'the popup page');
  await press(session, '.update-download', 'the "Download" button');
  assert.equal(await progressWindowReady(session), 'Update ready');
  await popupGone(popup);
  assert.ok(!existsSync(deferralFile), 'a download writes no deferral');
  await screenshotWindow(session, 'update-popup-3-ready');
  await screenshotScreen('update-popup-4-ready-screen');
});
