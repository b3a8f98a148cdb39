// How long after the main window shows the message list is interactive, with
// a large mail store (run through run.sh, which prepares the store and gives
// this script its own X server, D-Bus session and home).
//
// Every run starts the real app as the user does (no automation: the main
// window loads hidden behind the start-up splash and is shown when start-up
// hands over) on a fresh profile holding a copy of the store, and measures
// with the X server:
//   shown        the server maps the main window (MapNotify, seen by xev);
//   interactive  the first moment the list has handled a real click: right at
//                "shown" the pointer clicks the second row, and the screen is
//                sampled until that row is the selected one and the first row
//                no longer is (a click waits until the page can take it).
// Where the rows are and how a selected row looks on screen is learnt first in
// one WebDriver session on the same store and window size (and checked there
// with a click).
import { execFile, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { APP, ARTIFACTS, startApp, startDriver, velmoraWindows, waitFor, windowOrigin, within } from '../../tests/e2e/lib/harness.mjs';
import { Builder, By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';

const STORE = process.env.VELMORA_BENCH_STORE;
const RUNS = Number(process.env.VELMORA_BENCH_RUNS || 5);
const LIMIT_MS = 1500;
if (!STORE) throw new Error('VELMORA_BENCH_STORE is not set; run bench/mailbox_view/run.sh');

const run = promisify(execFile);
const DATA_DIR = join(process.env.HOME, '.local', 'share', 'pl.quon.mail');

function freshProfile() {
  rmSync(DATA_DIR, { recursive: true, force: true });
  mkdirSync(DATA_DIR, { recursive: true });
  copyFileSync(STORE, join(DATA_DIR, 'mail.sqlite3'));
}

/** Screen pixels on demand: one line of "x y ..." in, one line of colours out. */
function startSampler() {
  const code = [
    'import sys, gi',
    "gi.require_version('Gdk', '3.0')",
    'from gi.repository import Gdk',
    'Gdk.init([])',
    'root = Gdk.get_default_root_window()',
    'for line in sys.stdin:',
    '    n = [int(v) for v in line.split()]',
    '    out = []',
    '    for i in range(0, len(n), 2):',
    '        p = Gdk.pixbuf_get_from_window(root, n[i], n[i + 1], 1, 1).get_pixels()',
    "        out.append('%02x%02x%02x' % (p[0], p[1], p[2]))",
    "    print(' '.join(out), flush=True)",
  ].join('\n');
  const child = spawn('/usr/bin/python3', ['-c', code], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async sample(points) {
      child.stdin.write(`${points.flat().join(' ')}\n`);
      const { value } = await lines.next();
      return value.split(' ');
    },
    stop: () => child.kill(),
  };
}

/** Map events of the X server, with the time each was seen. */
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
  return { maps, ready: sleep(300), stop: () => xev.kill() };
}

async function windowName(id) {
  try {
    const { stdout } = await run('xwininfo', ['-id', id]);
    return /xwininfo: Window id: \S+ "(.*)"/.exec(stdout)?.[1] ?? '';
  } catch {
    return '';
  }
}


const close = (a, b) => {
  const d = [0, 2, 4].map((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)));
  return Math.max(...d) <= 6;
};

/** Where rows 1 and 2 are inside the window, and their colours, selected and not. */
async function calibrate(driver, sampler) {
  freshProfile();
  const session = await within(
    60000,
    new Builder()
      .usingServer(driver.url)
      .withCapabilities({ browserName: 'velmora', 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } })
      .build(),
    'WebDriver session',
  );
  try {
    await waitFor(() => session.executeScript("return document.querySelectorAll('.sp-mail-row').length > 1"), {
      timeout: 60000,
      what: 'message rows',
    });
    await sleep(1000);
    // A point inside each row, clear of its text: the left padding, low down.
    const [points, target] = await session.executeScript(`
      const rows = [...document.querySelectorAll('.sp-mail-row')].slice(0, 2);
      const points = rows.map((row) => {
        const r = row.getBoundingClientRect();
        return [Math.round(r.left + 8), Math.round(r.bottom - 6)];
      });
      const main = rows[1].querySelector('.sp-row-main').getBoundingClientRect();
      return [points, [Math.round(main.left + main.width / 2), Math.round(main.top + main.height / 2)]];`);
    const main = (await velmoraWindows()).find((w) => w.name === 'Velmora' && w.viewable);
    const [ox, oy] = await windowOrigin(main.id);
    const screen = points.map(([x, y]) => [x + ox, y + oy]);
    const [selected, normal] = await sampler.sample(screen);
    await session.findElements(By.css('.sp-mail-row .sp-row-main')).then((rows) => rows[1].click());
    await waitFor(() => session.executeScript("return document.querySelectorAll('.sp-mail-row')[1].classList.contains('current')"), {
      what: 'the clicked row to open',
    });
    await sleep(500);
    const [after0, after1] = await sampler.sample(screen);
    if (close(selected, normal) || !close(after0, normal) || !close(after1, selected)) {
      throw new Error(`cannot tell a selected row on screen: ${selected} ${normal} -> ${after0} ${after1}`);
    }
    writeFileSync(`${ARTIFACTS}/mailbox-view-bench.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
    return { origin: [ox, oy], points, target, normal, selected };
  } finally {
    await session.quit().catch(() => undefined);
    await waitFor(async () => (await velmoraWindows()).length === 0, { timeout: 20000, what: 'the app to end' });
  }
}

async function measure(calibration, sampler) {
  freshProfile();
  const watcher = watchMaps();
  await watcher.ready;
  const launched = Date.now();
  const app = startApp([]);
  try {
    // The main window is the one titled "Velmora" (the splash has another title).
    const named = new Map();
    const map = await waitFor(
      async () => {
        for (const m of watcher.maps) {
          if (!named.has(m.id)) named.set(m.id, await windowName(m.id));
          if (named.get(m.id) === 'Velmora') return m;
        }
        return false;
      },
      { timeout: 60000, interval: 2, what: 'the main window to show' },
    );
    // The window sits where it sat in the calibration session (checked below).
    const [ox, oy] = calibration.origin;
    const screen = calibration.points.map(([x, y]) => [x + ox, y + oy]);
    const [tx, ty] = calibration.target;
    await run('xdotool', ['mousemove', String(tx + ox), String(ty + oy), 'click', '1']);
    const clicked = Date.now();
    let samples = 0;
    const interactive = await waitFor(
      async () => {
        samples += 1;
        const [first, second] = await sampler.sample(screen);
        return close(first, calibration.normal) && !close(second, calibration.normal) && Date.now();
      },
      { timeout: 60000, interval: 0, what: 'the click on the second row to show' },
    );
    const origin = await windowOrigin(map.id);
    if (origin[0] !== ox || origin[1] !== oy) throw new Error(`the main window moved: ${origin} (was ${calibration.origin})`);
    return {
      launchToShownMs: map.at - launched,
      shownToInteractiveMs: interactive - map.at,
      clickSentAfterShownMs: clicked - map.at,
      samples,
    };
  } finally {
    watcher.stop();
    app.child.kill('SIGTERM');
    await within(20000, app.exited, 'the app to end');
  }
}

console.log(`store ${basename(STORE)} (${(statSync(STORE).size / 1e6).toFixed(1)} MB)`);
const sampler = startSampler();
const driver = await startDriver();
const results = [];
try {
  const calibration = await calibrate(driver, sampler);
  console.log(`rows at ${JSON.stringify(calibration.points)}, colours ${calibration.selected} / ${calibration.normal}`);
  for (let i = 0; i < RUNS; i += 1) {
    const result = await measure(calibration, sampler);
    results.push(result);
    console.log(`run ${i + 1}: ${JSON.stringify(result)}`);
  }
} finally {
  await driver.stop();
  sampler.stop();
}
const figures = results.map((r) => r.shownToInteractiveMs).sort((a, b) => a - b);
const median = figures[Math.floor(figures.length / 2)];
const launch = results.map((r) => r.launchToShownMs).sort((a, b) => a - b);
console.log(
  `main window shown -> message list interactive: median ${median} ms, min ${figures[0]} ms, ` +
    `max ${figures[figures.length - 1]} ms over ${figures.length} runs (limit ${LIMIT_MS} ms); ` +
    `launch -> main window shown: median ${launch[Math.floor(launch.length / 2)]} ms`,
);
