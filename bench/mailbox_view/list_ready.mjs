// How long after the main window shows the message list is interactive, with
// a large mail store (run through run.sh, which prepares the store and gives
// this script its own X server, D-Bus session and home).
//
// Each run starts the real app on a fresh profile holding a copy of the store,
// with WebKitWebDriver:
//   shown        the X server maps the main window (MapNotify, seen by xev);
//   interactive  the page first answers a script while it shows message rows:
//                the rows are on the screen and the page's main thread is free.
//                The page is asked again and again from the moment the
//                WebDriver session exists, so this is the first free moment
//                after the rows appeared (to within one round trip).
// Both are wall-clock times of this machine (the page's timeOrigin + now()).
// Afterwards a real click on the second row is timed until that row is open.
import { spawn, execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { APP, ARTIFACTS, startDriver, velmoraWindows, waitFor, within } from '../../tests/e2e/lib/harness.mjs';
import { Builder, By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';

const STORE = process.env.VELMORA_BENCH_STORE;
const RUNS = Number(process.env.VELMORA_BENCH_RUNS || 5);
const LIMIT_MS = 1500;
if (!STORE) throw new Error('VELMORA_BENCH_STORE is not set; run bench/mailbox_view/run.sh');

const run = promisify(execFile);
const DATA_DIR = join(process.env.HOME, '.local', 'share', 'pl.quon.mail');

/** Every window the X server maps from now on, with the time it was seen. */
function watchMaps() {
  const xev = spawn('xev', ['-root', '-event', 'substructure'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const maps = [];
  let pending = '';
  let inMap = false;
  xev.stdout.setEncoding('utf8');
  xev.stdout.on('data', (chunk) => {
    const now = Date.now();
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      if (line.startsWith('MapNotify event')) inMap = true;
      else if (inMap) {
        const m = /\bwindow (0x[0-9a-f]+)/.exec(line);
        if (m) maps.push({ id: m[1], at: now });
        inMap = false;
      }
    }
  });
  return {
    maps,
    ready: new Promise((resolve) => setTimeout(resolve, 300)),
    stop: () => xev.kill(),
  };
}

async function windowName(id) {
  try {
    const { stdout } = await run('xwininfo', ['-id', id]);
    return /xwininfo: Window id: \S+ "(.*)"/.exec(stdout)?.[1] ?? '';
  } catch {
    return '';
  }
}

const probe = `return {
  rows: document.querySelectorAll('.sp-mail-row').length,
  heading: (document.querySelector('.sp-list-heading h1') || {}).textContent || '',
  at: performance.timeOrigin + performance.now(),
  origin: performance.timeOrigin,
}`;

async function once(driver, index) {
  rmSync(DATA_DIR, { recursive: true, force: true });
  mkdirSync(DATA_DIR, { recursive: true });
  copyFileSync(STORE, join(DATA_DIR, 'mail.sqlite3'));

  const watcher = watchMaps();
  await watcher.ready;
  const launched = Date.now();
  const session = await within(
    60000,
    new Builder()
      .usingServer(driver.url)
      .withCapabilities({
        browserName: 'velmora',
        pageLoadStrategy: 'none',
        'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] },
      })
      .build(),
    'WebDriver session',
  );
  try {
    const polls = [];
    const ready = await waitFor(
      async () => {
        let answer;
        try {
          answer = await session.executeScript(probe);
        } catch {
          return false; // no document yet
        }
        polls.push(answer);
        return answer.rows > 0 && answer;
      },
      { timeout: 60000, interval: 0, what: 'message rows' },
    );
    let shown = null;
    for (const map of watcher.maps) {
      if ((await windowName(map.id)) === 'Velmora') {
        shown = map.at;
        break;
      }
    }
    if (shown === null) throw new Error('the main window was never seen mapped');
    const sawEmpty = polls.length > 1;

    // A real click on the second row, timed until that row is the open one.
    const rows = await session.findElements(By.css('.sp-mail-row .sp-row-main'));
    const clickStart = Date.now();
    await rows[1].click();
    await waitFor(
      () => session.executeScript("const r = document.querySelectorAll('.sp-mail-row'); return r[1] && r[1].classList.contains('current');"),
      { timeout: 10000, interval: 0, what: 'the clicked row to open' },
    );
    const clickMs = Date.now() - clickStart;
    if (index === 0) {
      writeFileSync(`${ARTIFACTS}/mailbox-view-bench.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
    }
    return {
      appToShownMs: shown - launched,
      shownToInteractiveMs: Math.round(ready.at - shown),
      navigationAfterShownMs: Math.round(ready.origin - shown),
      polls: polls.length,
      sawEmpty,
      rowsRendered: ready.rows,
      heading: ready.heading,
      clickMs,
    };
  } finally {
    await session.quit().catch(() => undefined);
    watcher.stop();
    // The next start must not be handed over to this one while it ends.
    await waitFor(async () => (await velmoraWindows()).length === 0, { timeout: 20000, what: 'the app to end' });
  }
}

console.log(`store ${basename(STORE)} (${(statSync(STORE).size / 1e6).toFixed(1)} MB)`);
const driver = await startDriver();
const results = [];
try {
  for (let i = 0; i < RUNS; i += 1) {
    const result = await once(driver, i);
    results.push(result);
    console.log(`run ${i + 1}: ${JSON.stringify(result)}`);
  }
} finally {
  await driver.stop();
}
const figures = results.map((r) => r.shownToInteractiveMs).sort((a, b) => a - b);
const median = figures[Math.floor(figures.length / 2)];
console.log(
  `main window shown -> message list interactive: median ${median} ms, min ${figures[0]} ms, ` +
    `max ${figures[figures.length - 1]} ms over ${figures.length} runs (limit ${LIMIT_MS} ms)`,
);
if (results.some((r) => !r.sawEmpty)) {
  console.log('note: in some runs the first answer of the page already had rows; those figures are upper bounds');
}
