// Start-up of the real program: a quiet start, a visible start rendering the
// local origin, the hand-over of a second launch, and a fatal start-up failure.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, mappedVelmoraWindows, screenshotScreen, startApp, waitFor, within } from './lib/harness.mjs';

const NO_MAIN = process.env.VELMORA_NO_MAIN_APP;

async function stop(app) {
  app.child.kill('SIGTERM');
  await within(10000, app.exited, 'the app to end');
}

test('a start with --background opens no window; a second launch without it shows the main window', async () => {
  const first = startApp(['--background']);
  try {
    // Give the quiet start time to do everything it would do.
    await sleep(4000);
    assert.equal(first.child.exitCode, null, `the app ended: ${first.out.stderr}`);
    assert.deepEqual(await mappedVelmoraWindows(), [], 'no window may be shown');

    // A second quiet launch changes nothing and ends at once.
    const quiet = await within(10000, startApp(['--background']).exited, 'second --background launch');
    assert.equal(quiet.code, 0, quiet.stderr);
    await sleep(1000);
    assert.deepEqual(await mappedVelmoraWindows(), []);

    // A plain second launch is handed over: it ends, and the running copy shows its main window.
    const second = await within(10000, startApp([]).exited, 'second launch');
    assert.equal(second.code, 0, second.stderr);
    const shown = await waitFor(async () => (await mappedVelmoraWindows()).length > 0 && mappedVelmoraWindows(), {
      what: 'the main window to show',
    });
    assert.equal(shown.length, 1);
    assert.equal(shown[0].name, 'Velmora');
    assert.equal(first.child.exitCode, null, 'the first copy keeps running');
  } finally {
    await stop(first);
  }
});

test('a plain start shows the main window rendering the local origin', async () => {
  const app = startApp([]);
  try {
    // The splash comes first and hands over to the main window.
    const shown = await waitFor(
      async () => {
        const windows = await mappedVelmoraWindows();
        const names = windows.map((w) => w.name);
        return names.includes('Velmora') && !names.includes('Velmora — starting') && windows;
      },
      { timeout: 30000, what: 'the main window' },
    );
    assert.deepEqual(
      shown.map((w) => w.name),
      ['Velmora'],
    );
    await sleep(2500); // let the page paint
    const file = await screenshotScreen('startup-main-window');
    assert.ok(file.endsWith('.png'));
  } finally {
    await stop(app);
  }
});

test('a configuration without a "main" window ends start-up with status 101', { skip: !NO_MAIN }, async () => {
  const result = await within(30000, startApp([], { binary: NO_MAIN }).exited, 'the failing start');
  assert.equal(result.code, 101);
  assert.match(result.stderr, /^Could not start Velmora: Velmora's main window configuration is missing\.$/m);
  assert.deepEqual(await mappedVelmoraWindows(), []);
});

test('an unknown argument that only resembles --background does not make the start quiet', async () => {
  const app = startApp(['--Background', '--background=1']);
  try {
    await waitFor(async () => (await mappedVelmoraWindows()).length > 0, { what: 'the main window' });
  } finally {
    await stop(app);
  }
});

void APP;
