// The desktop runtime in the real program: the splash stays until the main
// window's page reports that it is ready, and a quit ends the program with
// status 0 once every content window has confirmed that it saved.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { Builder } from 'selenium-webdriver';
import { invoke, startApp, startDriver, velmoraWindows, waitFor, waitForRender, within } from './lib/harness.mjs';

const TMP = process.env.VELMORA_E2E_TMP;
const SPLASH = 'Velmora — starting';
const MAIN = 'Velmora';

/** Names of the top-level X windows, mapped or not. */
async function windowNames() {
  const { stdout } = await promisify(execFile)('xwininfo', ['-root', '-children']);
  return [...stdout.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)"/gm)].map((m) => m[1]);
}

async function stop(app) {
  app.child.kill('SIGTERM');
  await within(10000, app.exited, 'the app to end');
}

test('the splash shows until the main window reports that it is ready', async () => {
  const app = startApp([]);
  try {
    // Sampled as it happens: the splash must be seen alone first, and the
    // main window may only appear once the splash has handed over.
    const seen = [];
    await waitFor(
      async () => {
        const windows = (await velmoraWindows()).filter((w) => w.viewable).map((w) => w.name);
        seen.push(windows.sort().join('|'));
        return windows.includes(MAIN) && !windows.includes(SPLASH);
      },
      { timeout: 30000, interval: 50, what: 'the hand-over from the splash to the main window' },
    ).catch((error) => {
      error.message += `; windows seen: ${JSON.stringify([...new Set(seen)])}; app stderr: ${app.out.stderr.slice(-2000)}`;
      throw error;
    });
    assert.ok(seen.includes(SPLASH), `the splash was shown on its own first: ${JSON.stringify([...new Set(seen)])}`);
    const first = seen.findIndex((s) => s.split('|').includes(MAIN));
    assert.ok(seen.indexOf(SPLASH) < first, 'the splash came before the main window');
    // The splash is gone for good, not hidden.
    assert.equal((await velmoraWindows()).filter((w) => w.name === SPLASH).length, 0);
    assert.equal(app.child.exitCode, null, app.out.stderr);
  } finally {
    await stop(app);
  }
});

test('quit asks every window to save and ends with status 0 once all confirmed', async () => {
  // WebDriver starts the program itself; a wrapper records its exit status.
  const status = `${TMP}/exit-status`;
  const wrapper = `${TMP}/velmora-wrapper.sh`;
  writeFileSync(wrapper, `#!/bin/sh\n"$VELMORA_APP" "$@"\necho $? > '${status}'\n`);
  chmodSync(wrapper, 0o755);

  const driver = await startDriver();
  let session;
  try {
    session = await within(
      60000,
      new Builder()
        .usingServer(driver.url)
        .withCapabilities({
          browserName: 'velmora',
          'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation'] },
        })
        .build(),
      'WebDriver session',
    );
    // The main page loads once the splash has drawn: wait until it has rendered.
    await waitForRender(session, 'the main page');

    assert.deepEqual(await invoke(session, 'open_compose'), { ok: null });
    // "New message — Velmora" (or its Polish title).
    await waitFor(async () => (await windowNames()).some((name) => / — Velmora$/.test(name)), {
      what: 'the compose window',
    });

    assert.deepEqual(await invoke(session, 'quit_velmra'), { ok: null });
    await waitFor(() => existsSync(status), { timeout: 30000, what: 'the program to end' });
    assert.equal(readFileSync(status, 'utf8').trim(), '0');
  } finally {
    if (session) await session.quit().catch(() => undefined);
    await driver.stop();
  }
});
