// The notification-area icon and its quick menu in the real app, with the kit
// account synchronised. First as a StatusNotifierItem: a stand-in watcher on
// the test's own session bus (lib/sni_watcher.py) takes the registration and
// the test calls the item's ContextMenu and Activate as a tray host would.
// Then, without a watcher, as a GtkStatusIcon in Debian's XEmbed tray
// (trayer), clicked through the X server.
//
// Needs the test servers and their namespace (tests/servers/testns.sh).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import {
  connectKitAccount,
  invoke,
  openSession,
  screenshotScreen,
  startApp,
  startDriver,
  startKeyring,
  switchToPage,
  velmoraWindows,
  waitFor,
  windowOrigin,
  within,
} from './lib/harness.mjs';
import { readKitEnv } from './lib/imap.mjs';

const run = promisify(execFile);
const kit = readKitEnv();

let keyring;
let watcher;
let watcherOut = '';
let driver;
let session;
// Where the "Quit" row sits inside the menu window, measured in the session.
let quitOffset;
let mainHandle;
// Apps started here as plain processes; any still running at the end is stopped.
const apps = [];
const track = (app) => {
  apps.push(app);
  return app;
};

const gdbus = (dest, method, ...args) =>
  run('gdbus', ['call', '--session', '--dest', dest, '--object-path', '/StatusNotifierItem', '--method', `org.kde.StatusNotifierItem.${method}`, ...args.map(String)]);

/** The bus name of the latest registered item other than `previous`. */
async function registeredItem(previous) {
  return waitFor(
    () => [...watcherOut.matchAll(/^registered (\S+) /gm)].map((m) => m[1]).filter((name) => name !== previous).pop() ?? false,
    { timeout: 30000, what: 'the item registration' },
  );
}

// The quick menu by its own title: the splash's ("Velmora — starting") begins alike.
const menuWindow = async () =>
  (await velmoraWindows()).find((w) => /^Velmora — (szybkie menu|quick menu)$/.test(w.name) && w.viewable);
const splashShown = async () =>
  (await velmoraWindows()).some((w) => /^Velmora — (uruchamianie|starting)$/.test(w.name) && w.viewable);
const mainWindow = async () => (await velmoraWindows()).find((w) => w.name === 'Velmora' && w.viewable);

async function startWatcher() {
  watcherOut = '';
  watcher = spawn('/usr/bin/python3', [new URL('./lib/sni_watcher.py', import.meta.url).pathname], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  watcher.stdout.on('data', (d) => (watcherOut += d));
  await waitFor(() => watcherOut.includes('ready'), { what: 'the stand-in watcher' });
}

async function stopWatcher() {
  // A watcher killed by its signal has no exit code but a signal code.
  if (!watcher || watcher.exitCode !== null || watcher.signalCode !== null) return;
  watcher.kill();
  await once(watcher, 'exit');
}

before(async () => {
  keyring = await startKeyring();
  await startWatcher();
  driver = await startDriver();
  session = await openSession(driver);
  mainHandle = await session.getWindowHandle();
  await connectKitAccount(session, kit);
});

after(async () => {
  for (const app of apps) if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill();
  // A step that cannot end (its process already gone) must not hold the file.
  const step = (promise, what) => within(10000, promise, what).catch((error) => console.error(String(error)));
  if (session) await step(session.quit(), 'the session to end');
  await step(driver?.stop(), 'the driver to stop');
  await step(stopWatcher(), 'the watcher to stop');
  await step(keyring?.stop(), 'the keyring to stop');
});

test('the item registers; its context action opens the quick menu at the click with the unread count', { timeout: 90000 }, async () => {
  const item = await registeredItem();
  const main = mainHandle;
  await gdbus(item, 'ContextMenu', 1200, 1000);
  await switchToPage(session, '/tray.html', 'the quick menu window');
  const count = await waitFor(
    async () => {
      const found = await session.findElements(By.css('[data-action="unread"] .tray-count'));
      const text = found.length ? await found[0].getText() : '';
      return /^\d[\d\s ]*$/.test(text) ? text : false;
    },
    { what: 'the unread count' },
  );
  const status = await invoke(session, 'read_tray_menu');
  assert.equal(status.ok.accountCount, 1);
  assert.equal(Number(count.replace(/\D/g, '')), status.ok.unreadCount);

  // The item gives no rectangle: a one-pixel icon at (1200, 1000), near the
  // bottom of the 1280 x 1024 screen, so the menu stands above it, inside.
  const shown = await waitFor(menuWindow, { what: 'the quick menu on the screen' });
  const [x, y] = await windowOrigin(shown.id);
  assert.deepEqual([x, y], [1280 - 252, 1024 - 8 - 300]);
  await screenshotScreen('tray-1-sni-menu');

  quitOffset = await session.executeScript(
    'const r = document.querySelector(\'[data-action="quit"]\').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];',
  );

  // "Check mail" wakes the background check: a pass runs and ends later than
  // the one the menu showed.
  const before = status.ok.lastCheckedAt ?? 0;
  const sync = await invoke(session, 'tray_menu_action', { generation: status.ok.generation, action: 'sync' });
  assert.equal(sync.ok, null, JSON.stringify(sync));
  await waitFor(
    async () => {
      const now = await invoke(session, 'read_tray_menu');
      return now.ok && !now.ok.checking && (now.ok.lastCheckedAt ?? 0) > before;
    },
    { what: 'the pass asked for by "Check mail" to end', timeout: 30000 },
  );
  assert.ok(await menuWindow(), 'the menu stays open after "sync"');

  // "New message" closes the menu and opens the composer in the main window.
  await session.findElement(By.css('[data-action="compose"]')).click();
  await waitFor(async () => !(await menuWindow()), { what: 'the menu to close' });
  await session.switchTo().window(main);
  await waitFor(async () => (await session.findElements(By.css('.sp-compose-form'))).length > 0, {
    what: 'the composer',
  });
  await screenshotScreen('tray-2-compose');
});

test('after the main window is closed to the tray, activating the item brings it back', { timeout: 60000 }, async () => {
  const item = await registeredItem();
  await session.switchTo().window(mainHandle);
  // Leave the composer without a draft first, so that nothing asks.
  await session.executeScript("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
  const closed = await invoke(session, 'plugin:window|close');
  assert.ok(!closed.error, JSON.stringify(closed));
  await waitFor(async () => !(await mainWindow()), { what: 'the main window to hide' });
  await gdbus(item, 'Activate', 10, 10);
  await waitFor(mainWindow, { what: 'the main window to come back' });
});

test('"Quit" in the quick menu ends the program with status 0', { timeout: 90000 }, async () => {
  assert.ok(quitOffset, 'the first test measured the menu');
  await session.quit();
  session = undefined;
  await waitFor(async () => !(await mainWindow()), { what: 'the session app to end' });
  const first = await registeredItem();
  const app = track(startApp(['--background']));
  const item = await registeredItem(first);
  await gdbus(item, 'ContextMenu', 1200, 1000);
  const shown = await waitFor(menuWindow, { timeout: 30000, what: 'the quick menu' });
  const [x, y] = await windowOrigin(shown.id);
  await sleep(300);
  await run('xdotool', ['mousemove', String(x + quitOffset[0]), String(y + quitOffset[1]), 'click', '1']);
  const result = await within(30000, app.exited, 'the app to end');
  assert.equal(result.code, 0, result.stderr);
});

test('without a watcher the icon sits in an XEmbed tray, and its right click opens the menu by it', { timeout: 90000 }, async () => {
  await stopWatcher();
  const tray = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'pixel', '--width', '120', '--heighttype', 'pixel', '--height', '28', '--SetDockType', 'true', '--SetPartialStrut', 'true', '--transparent', 'false'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let trayerErr = '';
  tray.stderr.on('data', (d) => (trayerErr += d));
  try {
    await sleep(1000);
    const app = track(startApp([]));
    await waitFor(mainWindow, { timeout: 30000, what: 'the main window' });
    // The menu is tried once start-up has ended: what it is tested for here is
    // its place by an XEmbed icon, and a quit during start-up is another case.
    await waitFor(async () => !(await splashShown()), { timeout: 60000, what: 'start-up to end' });
    // The embedded icon: the only mapped child window of the panel's socket.
    const icon = await waitFor(
      async () => {
        const { stdout } = await run('xwininfo', ['-root', '-tree']);
        const m = /\("velmra-tray" "velmra-tray"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(stdout);
        const r = m && { w: Number(m[1]), h: Number(m[2]), x: Number(m[3]), y: Number(m[4]) };
        return r && r.y >= 1024 - 28 && r.x >= 1280 - 120 ? r : false;
      },
      { timeout: 20000, what: 'the icon in the tray' },
    ).catch(async (error) => {
      const { stdout } = await run('xwininfo', ['-root', '-tree']);
      const lines = stdout.split('\n').filter((line) => /velmra|trayer|panel/i.test(line));
      error.message += `; trayer ${tray.exitCode === null ? 'running' : `ended (${tray.exitCode})`}: ${trayerErr.slice(-1000)}; windows: ${lines.join(' | ')}; app stderr: ${app.out.stderr.slice(-1500)}`;
      throw error;
    });
    await screenshotScreen('tray-3-xembed-icon');
    const cx = icon.x + Math.floor(icon.w / 2);
    const cy = icon.y + Math.floor(icon.h / 2);
    await run('xdotool', ['mousemove', String(cx), String(cy), 'click', '3']);
    const shown = await waitFor(menuWindow, { timeout: 30000, what: 'the quick menu' });
    // The X server may map the window before it has taken the move: read its
    // place until it settles by the icon (or the wait ends and the asserts say where it is).
    const inCorner = ([x, y]) => x + 252 <= 1280 && y + 300 <= 1024 && x >= 1280 - 252 - 8 && y >= 1024 - 300 - 8;
    let origin = await windowOrigin(shown.id);
    let stillShown = true;
    await waitFor(
      async () => {
        // Found anew each time: an X window id read once may be gone by the next read.
        const menu = await menuWindow();
        stillShown = Boolean(menu);
        return menu && inCorner((origin = await windowOrigin(menu.id)));
      },
      { timeout: 15000, what: 'the menu by the icon' },
    ).catch(() => undefined);
    assert.ok(stillShown, 'the quick menu stayed open');
    const [x, y] = origin;
    // Inside the screen, in the corner by the icon (its nearest edge decides
    // between above it and beside it).
    assert.ok(x + 252 <= 1280 && y + 300 <= 1024, `menu at ${x},${y}`);
    assert.ok(x >= 1280 - 252 - 8 && y >= 1024 - 300 - 8, `menu at ${x},${y} by the icon at ${cx},${cy}`);
    await screenshotScreen('tray-4-xembed-menu');

    await sleep(300);
    await run('xdotool', ['mousemove', String(x + quitOffset[0]), String(y + quitOffset[1]), 'click', '1']);
    const result = await within(30000, app.exited, 'the app to end');
    assert.equal(result.code, 0, result.stderr);
  } finally {
    tray.kill();
  }
});
