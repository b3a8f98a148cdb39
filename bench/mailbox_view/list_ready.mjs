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
//
// Each run also takes, on the same machine at the same moment:
//   launch       from starting the app to the list being interactive, against
//                the anchor: a plain WebKitGTK window (bench_plain_window) from
//                its start to its empty page having loaded;
//   memory       the PSS of the app and all its processes (/proc/*/smaps_rollup)
//                once the list is interactive and has settled, against the
//                plain window holding the same data: the store's read_real_mail
//                answer fetched and parsed by its page.
// Waits are long (VELMORA_BENCH_WAIT_MS, default 5 minutes): on a loaded
// machine a large store takes many seconds to show.
import { execFile, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import {
  APP,
  ARTIFACTS,
  screenshotScreen,
  startApp,
  startDriver,
  velmoraWindows,
  waitFor,
  windowOrigin,
  within,
} from '../../tests/e2e/lib/harness.mjs';
import { Builder, By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';

const STORE = process.env.VELMORA_BENCH_STORE;
const PLAIN = process.env.VELMORA_BENCH_PLAIN;
const RUNS = Number(process.env.VELMORA_BENCH_RUNS || 5);
const WAIT_MS = Number(process.env.VELMORA_BENCH_WAIT_MS || 300000);
const SETTLE_MS = 2000;
const LIMIT_MS = 1500;
if (!STORE || !PLAIN)
  throw new Error('VELMORA_BENCH_STORE or VELMORA_BENCH_PLAIN is not set; run bench/mailbox_view/run.sh');
const ANSWER = `${STORE}.answer.json`;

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
  const child = spawn('/usr/bin/python3', ['-c', code], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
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
  const xev = spawn('xev', ['-root', '-event', 'substructure'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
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

/** PSS in bytes of a process and all its descendants (the WebKit processes). */
function treePss(rootPid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // The process has ended meanwhile.
    }
  }
  let kb = 0;
  for (const pending = [rootPid]; pending.length > 0;) {
    const pid = pending.pop();
    pending.push(...(children.get(pid) ?? []));
    try {
      kb += Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch {
      // Ended meanwhile, or a kernel thread.
    }
  }
  return kb * 1024;
}

/** Starts the plain window; resolves with its start time, the time it said "ready" and the process. */
async function plainWindow(args) {
  const started = Date.now();
  const app = startApp(args, { binary: PLAIN });
  const ready = new Promise((resolve) => {
    let text = '';
    app.child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('ready\n')) resolve(Date.now());
    });
  });
  const at = await within(
    WAIT_MS,
    Promise.race([ready, app.exited.then((r) => Promise.reject(new Error(`plain window ended: ${r.stderr}`)))]),
    'the plain window',
  );
  return { app, started, at };
}

async function stopApp(app) {
  app.child.kill('SIGTERM');
  await within(20000, app.exited, 'a window to end');
}

/** The anchors of one run: the empty plain window's start, the data plain window's memory. */
async function anchors() {
  const empty = await plainWindow([]);
  await stopApp(empty.app);
  const loaded = await plainWindow([ANSWER]);
  await sleep(SETTLE_MS);
  const pss = treePss(loaded.app.child.pid);
  await stopApp(loaded.app);
  return {
    plainLaunchToReadyMs: empty.at - empty.started,
    plainDataLaunchToReadyMs: loaded.at - loaded.started,
    plainDataPssMB: pss / 1e6,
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

const close = (a, b) => {
  const d = [0, 2, 4].map((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)));
  return Math.max(...d) <= 6;
};

/** Where rows 1 and 2 are inside the window, and their colours, selected and not. */
async function calibrate(driver, sampler) {
  freshProfile();
  const session = await within(
    WAIT_MS,
    new Builder()
      .usingServer(driver.url)
      .withCapabilities({
        browserName: 'velmora',
        'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] },
      })
      .build(),
    'WebDriver session',
  );
  try {
    await waitFor(() => session.executeScript("return document.querySelectorAll('.sp-mail-row').length > 1"), {
      timeout: WAIT_MS,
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
    await waitFor(
      () => session.executeScript("return document.querySelectorAll('.sp-mail-row')[1].classList.contains('current')"),
      {
        timeout: WAIT_MS,
        what: 'the clicked row to open',
      },
    );
    // A loaded machine may paint the new selection late: sample until it shows.
    let [after0, after1] = ['', ''];
    for (const start = Date.now(); Date.now() - start < 10000; ) {
      await sleep(500);
      [after0, after1] = await sampler.sample(screen);
      if (close(after0, normal) && close(after1, selected)) break;
    }
    if (close(selected, normal) || !close(after0, normal) || !close(after1, selected)) {
      throw new Error(`cannot tell a selected row on screen: ${selected} ${normal} -> ${after0} ${after1}`);
    }
    writeFileSync(`${ARTIFACTS}/mailbox-view-bench.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
    return { origin: [ox, oy], points, target, normal, selected };
  } finally {
    await session.quit().catch(() => undefined);
    await waitFor(async () => (await velmoraWindows()).length === 0, {
      timeout: WAIT_MS,
      what: 'the app to end',
    });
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
      { timeout: WAIT_MS, interval: 2, what: 'the main window to show' },
    );
    // The window sits where it sat in the calibration session (checked below).
    const [ox, oy] = calibration.origin;
    const screen = calibration.points.map(([x, y]) => [x + ox, y + oy]);
    const [tx, ty] = calibration.target;
    const click = () => run('xdotool', ['mousemove', String(tx + ox), String(ty + oy), 'click', '1']);
    await click();
    const clicked = Date.now();
    // A click can land before the window takes input (on a loaded machine the
    // splash may still be on top): it is repeated every second until one shows,
    // far apart enough never to make a double click.
    let samples = 0;
    let clicks = 1;
    let lastClick = clicked;
    const interactive = await waitFor(
      async () => {
        samples += 1;
        const [first, second] = await sampler.sample(screen);
        if (close(first, calibration.normal) && !close(second, calibration.normal)) return Date.now();
        if (Date.now() - lastClick >= 1000) {
          await click();
          clicks += 1;
          lastClick = Date.now();
        }
        return false;
      },
      {
        timeout: WAIT_MS,
        interval: 0,
        what: 'the click on the second row to show',
      },
    ).catch(async (error) => {
      await screenshotScreen('mailbox-view-bench-timeout').catch(() => undefined);
      throw error;
    });
    const origin = await windowOrigin(map.id);
    if (origin[0] !== ox || origin[1] !== oy)
      throw new Error(`the main window moved: ${origin} (was ${calibration.origin})`);
    await sleep(SETTLE_MS);
    return {
      launchToShownMs: map.at - launched,
      shownToInteractiveMs: interactive - map.at,
      launchToInteractiveMs: interactive - launched,
      clickSentAfterShownMs: clicked - map.at,
      clicks,
      samples,
      pssMB: treePss(app.child.pid) / 1e6,
    };
  } finally {
    watcher.stop();
    await stopApp(app);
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
    const result = {
      ...(await measure(calibration, sampler)),
      ...(await anchors()),
    };
    results.push(result);
    console.log(`run ${i + 1}: ${JSON.stringify(result)}`);
  }
} finally {
  await driver.stop();
  sampler.stop();
}
const median = (key) => {
  const values = results.map((r) => r[key]).sort((a, b) => a - b);
  return values[Math.floor(values.length / 2)];
};
const ratio = (a, b) => (median(a) / median(b)).toFixed(2);
const shown = results.map((r) => r.shownToInteractiveMs).sort((a, b) => a - b);
console.log(
  `main window shown -> message list interactive: median ${median('shownToInteractiveMs')} ms, min ${shown[0]} ms, ` +
    `max ${shown[shown.length - 1]} ms over ${shown.length} runs (limit ${LIMIT_MS} ms); ` +
    `launch -> main window shown: median ${median('launchToShownMs')} ms`,
);
console.log(
  `launch -> message list interactive: median ${median('launchToInteractiveMs')} ms; plain WebKitGTK window, ` +
    `launch -> empty page loaded: median ${median('plainLaunchToReadyMs')} ms; ratio ${ratio('launchToInteractiveMs', 'plainLaunchToReadyMs')}`,
);
console.log(
  `memory (PSS, all processes): app ${median('pssMB').toFixed(0)} MB; plain WebKitGTK window holding the same ` +
    `${(statSync(ANSWER).size / 1e6).toFixed(1)} MB answer ${median('plainDataPssMB').toFixed(0)} MB ` +
    `(parsed ${median('plainDataLaunchToReadyMs')} ms after launch); ratio ${ratio('pssMB', 'plainDataPssMB')}`,
);
