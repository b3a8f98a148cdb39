// Helpers for the end-to-end tests: the app as a process, WebKitWebDriver
// sessions, X window queries and screenshots. run.sh sets the environment
// (DISPLAY, HOME, XDG_RUNTIME_DIR, VELMORA_APP, VELMORA_E2E_ARTIFACTS).
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { Builder, By } from 'selenium-webdriver';
import { kitAccountSetup } from './imap.mjs';

const run = promisify(execFile);

export const APP = process.env.VELMORA_APP;
export const ARTIFACTS = process.env.VELMORA_E2E_ARTIFACTS;
if (!APP) throw new Error('VELMORA_APP is not set; run the tests through run.sh');

/** Starts the app as a plain process; resolves once it has been spawned. */
export function startApp(args = [], { binary = APP } = {}) {
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal, ...out }));
  return { child, out, exited };
}

/** Waits for the promise or fails after `ms`. */
export async function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Polls `check` until it answers a truthy value. A check whose elements went
 * stale under it (the page re-rendered between finding an element and using
 * it) counts as not yet: the next poll finds the new ones.
 */
export async function waitFor(check, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    let value;
    try {
      value = await check();
    } catch (error) {
      if (error?.name !== 'StaleElementReferenceError') throw error;
    }
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

/** Switches the session to the first window whose address ends with `suffix`, once there is one. */
export async function switchToPage(session, suffix, what, { timeout = 20000 } = {}) {
  return waitFor(
    async () => {
      for (const handle of await session.getAllWindowHandles()) {
        try {
          await session.switchTo().window(handle);
          if ((await session.getCurrentUrl()).endsWith(suffix)) return handle;
        } catch (error) {
          // A window may close between the listing and the switch (the splash after its hand-over).
          if (error?.name !== 'NoSuchWindowError') throw error;
        }
      }
      return false;
    },
    { timeout, what },
  );
}

/**
 * Switches the session to the compose window and answers its handle. It is
 * found by its page, not as "the other window": a new-mail popup may come and
 * go meanwhile.
 */
export function switchToComposeWindow(session) {
  return switchToPage(session, 'index.html?compose=1', 'the compose window');
}

/** Waits until the window `handle` is gone, whatever other windows come and go meanwhile. */
export function windowGone(session, handle, what) {
  return waitFor(async () => !(await session.getAllWindowHandles()).includes(handle), { what });
}

/** Top-level X windows named "Velmora…" with whether each is mapped. */
export async function velmoraWindows() {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  const ids = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)"/gm)]
    .filter((m) => m[2].startsWith('Velmora'))
    .map((m) => ({ id: m[1], name: m[2] }));
  const out = [];
  for (const w of ids) {
    try {
      const info = await run('xwininfo', ['-id', w.id]);
      out.push({ ...w, viewable: /Map State: IsViewable/.test(info.stdout) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** Where an X window's top-left corner is on the screen. */
export async function windowOrigin(id) {
  const { x, y } = await windowGeometry(id);
  return [x, y];
}

/** An X window's place on the screen and its size. */
export async function windowGeometry(id) {
  const { stdout } = await run('xwininfo', ['-id', id]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(stdout)[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

/** A screenshot of the session's current window (its page) into the artefacts folder. */
export async function screenshotWindow(session, name) {
  await sleep(400); // one frame behind otherwise
  writeFileSync(`${ARTIFACTS}/${name}.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
}

/**
 * A right-click on the element's middle through the X server, as a mouse
 * gives it (WebDriver's own context click releases the primary button).
 */
export async function rightClick(session, element) {
  const point = await session.executeScript(
    'const r = arguments[0].getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];',
    element,
  );
  await rightClickAt(point);
}

/** A right-click through the X server at a point of the main window's page (CSS pixels). */
export async function rightClickAt([x, y]) {
  const main = (await velmoraWindows()).find((w) => w.name === 'Velmora' && w.viewable);
  if (!main) throw new Error('no main window on the screen');
  const [ox, oy] = await windowOrigin(main.id);
  await run('xdotool', ['mousemove', String(Math.round(x) + ox), String(Math.round(y) + oy), 'click', '3']);
}

/** Keys pressed through the X server (xdotool key names), to whatever has the focus. */
export async function pressKeys(...keys) {
  await run('xdotool', ['key', ...keys]);
}

/** Every mapped top-level X window (menus included, which have no name) with its size. */
export async function viewableWindows() {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  const out = [];
  for (const [, id] of stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    try {
      const info = (await run('xwininfo', ['-id', id])).stdout;
      if (!/Map State: IsViewable/.test(info)) continue;
      out.push({ id, width: Number(/Width:\s+(\d+)/.exec(info)[1]), height: Number(/Height:\s+(\d+)/.exec(info)[1]) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export async function mappedVelmoraWindows() {
  return (await velmoraWindows()).filter((w) => w.viewable);
}

/** A screenshot of the whole screen into the artefacts folder. */
export async function screenshotScreen(name) {
  const file = `${ARTIFACTS}/${name}.png`;
  await run('import', ['-window', 'root', file]);
  return file;
}

async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

/** WebKitWebDriver on a free loopback port. */
export async function startDriver() {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      try {
        const res = await fetch(`${url}/status`);
        return res.ok;
      } catch {
        return false;
      }
    },
    { timeout: 10000, what: 'WebKitWebDriver' },
  );
  return {
    url,
    async stop() {
      child.kill();
      await once(child, 'exit').catch(() => undefined);
    },
  };
}

/** A WebDriver session on the app (or another build of it) started for tests. */
export async function openSession(driver, args = [], { binary = APP } = {}) {
  const session = await within(
    60000,
    new Builder()
      .usingServer(driver.url)
      .withCapabilities({
        browserName: 'velmora',
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
      })
      .build(),
    'WebDriver session',
  );
  await waitForRender(session, 'the page to render');
  return session;
}

/** Waits until the session's page has rendered: its root element has content. */
export async function waitForRender(session, what) {
  await waitFor(
    () =>
      session.executeScript(
        'return document.readyState === "complete" && !!document.getElementById("root") && document.getElementById("root").childElementCount > 0',
      ),
    { timeout: 30000, what },
  );
}

/**
 * Shows a category of the open settings dialog and waits until its section has
 * ended its first read: the loading row gone (its leaving moves everything
 * below it up, so a click on its way there would miss) and every switch of the
 * section enabled.
 */
export async function showSettingsCategory(session, name) {
  await session.findElement(By.xpath(`//button[contains(@class,"sp-settings-category")][normalize-space()="${name}"]`)).click();
  await waitFor(
    () =>
      session.executeScript(
        `const current = document.querySelector('.sp-settings-category[aria-current="page"]');
         const content = document.querySelector('.sp-settings-content');
         const switches = [...(content?.querySelectorAll('[role="switch"]') ?? [])];
         return current?.textContent.replace(/\\s+/g, ' ').trim() === arguments[0] &&
           !content.querySelector('.sp-settings-loading') &&
           switches.length > 0 && switches.every((item) => !item.disabled);`,
        name,
      ),
    { what: `the settings section "${name}" read` },
  );
}

/**
 * Calls a command through the page's bridge, as the interface does; answers {ok} or {error}.
 * The shell sends the reply as JSON text, which is parsed here as the page does.
 */
export async function invoke(session, cmd, args = {}) {
  return session.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     try {
       Promise.resolve(window.webkit.messageHandlers.velmora.postMessage({ cmd, args }))
         .then((reply) => done(typeof reply === 'string' ? JSON.parse(reply) : { notText: reply }),
               (error) => done({ rejected: String(error && error.message) }));
     } catch (error) { done({ thrown: String(error && error.message) }); }`,
    cmd,
    args,
  );
}

/**
 * An unlocked Secret Service (gnome-keyring) on this test file's own D-Bus
 * session, for commands that keep a password in the credential store. Waits
 * until the bus names the keyring and its default collection exists; asking
 * the service before that would make the bus start a second, locked keyring.
 */
export async function startKeyring() {
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  const exited = once(child, 'exit');
  // --unlock reads the new keyring's password from standard input.
  child.stdin.end(randomBytes(16).toString('hex'));
  const gdbus = async (args) => {
    try {
      return (await run('gdbus', ['call', '--session', ...args])).stdout;
    } catch {
      return '';
    }
  };
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error('gnome-keyring-daemon ended at start');
      const owned = await gdbus(['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets']);
      if (!owned.includes('true')) return false;
      const alias = await gdbus(['--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
        '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default']);
      return alias.includes('/collection/');
    },
    { timeout: 15000, interval: 50, what: 'the keyring' },
  );
  return {
    async stop() {
      if (child.exitCode === null) child.kill();
      await exited;
    },
  };
}

/**
 * Connects the kit's first user through the bridge, as the setup view does
 * (private kits have no discovery on port 443), and synchronises it once;
 * answers the account id.
 */
export async function connectKitAccount(session, kit) {
  const connected = await invoke(session, 'connect_real_account', { setup: kitAccountSetup(kit), password: kit.MAILENV_PASS });
  if (typeof connected.ok !== 'string') throw new Error(`connect_real_account: ${JSON.stringify(connected)}`);
  const synced = await invoke(session, 'sync_real_mail', { accountId: connected.ok, folder: null, limit: 50 });
  if (!synced.ok) throw new Error(`sync_real_mail: ${JSON.stringify(synced)}`);
  return connected.ok;
}

