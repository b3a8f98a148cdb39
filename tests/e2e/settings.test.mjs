// The settings, About and shortcuts dialogs in the real program: the language
// switches the whole window and stays across a restart, "Launch with Linux"
// adds and removes the XDG autostart entry, Quit ends the program, and the
// logo animation previewed from the settings really plays its video.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { ARTIFACTS, invoke, openSession, showSettingsCategory, startDriver, velmoraWindows, waitFor } from './lib/harness.mjs';

const AUTOSTART = `${process.env.HOME}/.config/autostart/Velmra.desktop`;

let driver;
let session;

before(async () => {
  driver = await startDriver();
  session = await openSession(driver);
  await waitFor(() => session.executeScript('return !!document.querySelector(".sp-sidebar-settings")'), {
    timeout: 30000,
    what: 'the mailbox',
  });
});

after(async () => {
  if (session) await session.quit().catch(() => undefined);
  if (driver) await driver.stop();
});

async function shot(name) {
  await sleep(400); // one frame behind otherwise
  writeFileSync(`${ARTIFACTS}/${name}.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
}

const text = (selector) => session.executeScript(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);

async function openSettings(category) {
  await session.findElement(By.css('.sp-sidebar-settings')).click();
  await waitFor(() => session.executeScript('return !!document.querySelector("dialog.sp-e5-settings[open]")'), {
    what: 'the settings dialog',
  });
  await showSettingsCategory(session, category);
}

const launchSwitch = () => session.findElement(By.css('.sp-settings-content [role="switch"]'));

test('Launch with Linux removes and adds the autostart entry; it is on by default', async () => {
  await waitFor(() => existsSync(AUTOSTART), { what: 'the autostart entry of the first start' });
  await openSettings('Mail and notifications');
  assert.equal(await launchSwitch().getAttribute('aria-label'), 'Launch with Linux');
  assert.equal(await launchSwitch().getAttribute('aria-checked'), 'true');
  await shot('settings-mail-and-notifications');

  await launchSwitch().click();
  await waitFor(async () => (await text('.sp-settings-feedback')) === 'Settings saved.', { what: 'the change saved' });
  assert.equal(await launchSwitch().getAttribute('aria-checked'), 'false');
  assert.equal(existsSync(AUTOSTART), false, 'the autostart entry is gone');

  await launchSwitch().click();
  await waitFor(async () => (await launchSwitch().getAttribute('aria-checked')) === 'true' && existsSync(AUTOSTART), {
    what: 'the autostart entry back',
  });
});

test('Polish switches the whole window and the compose window title, and stays after Quit and a new start', async () => {
  await session.findElement(By.xpath('//button[contains(@class,"sp-settings-category")][normalize-space()="General"]')).click();
  await session.executeScript(`
    const select = document.querySelector('.sp-settings-content select');
    select.value = 'pl';
    select.dispatchEvent(new Event('change', { bubbles: true }));`);
  await waitFor(async () => (await text('.sp-settings-feedback')) === 'Język zapisany.', { what: 'the language saved' });
  assert.equal(await session.executeScript('return document.documentElement.lang'), 'pl');
  assert.equal(await text('.sp-settings-header h2'), 'Ustawienia');
  assert.equal(await text('.sp-new-message-label'), 'Nowa wiadomość');
  await shot('settings-polish');

  assert.deepEqual(await invoke(session, 'open_compose'), { ok: null });
  const { stdout } = await waitFor(
    async () => {
      const listing = await promisify(execFile)('xwininfo', ['-root', '-children']);
      return /"Nowa wiadomość — Velmora"/.test(listing.stdout) && listing;
    },
    { what: 'the compose window with its Polish title' },
  );
  assert.doesNotMatch(stdout, /"New message — Velmora"/);

  // Quit from the settings ends the program; a new start comes up in Polish.
  await showSettingsCategory(session, 'Poczta i powiadomienia');
  await session.findElement(By.css('[data-settings-action="quit"]')).click();
  await waitFor(async () => (await velmoraWindows()).length === 0, { timeout: 30000, what: 'the program to end' });
  await session.quit().catch(() => undefined);
  session = await openSession(driver);
  await waitFor(async () => (await text('.sp-new-message-label')) === 'Nowa wiadomość', { what: 'the Polish mailbox' });
  assert.equal(await session.executeScript('return document.documentElement.lang'), 'pl');
  assert.deepEqual((await invoke(session, 'read_ui_language_settings')).ok, { preference: 'pl', language: 'pl' });
});

test('About and the keyboard shortcuts open from the main window', async () => {
  await session.findElement(By.css('.sp-sidebar-about')).click();
  await waitFor(() => session.executeScript('return !!document.querySelector("dialog.sp-about-dialog[open] svg.season-tree")'), {
    what: 'the About panel',
  });
  await shot('about-panel');
  await session.findElement(By.css('.sp-about-close')).click();

  await session.executeScript('document.body.focus()');
  await session.findElement(By.css('body')).sendKeys('?');
  await waitFor(() => session.executeScript('return document.querySelectorAll(".sp-help-shortcuts .sp-shortcut").length === 12'), {
    what: 'the shortcuts dialog',
  });
  await shot('shortcuts-dialog');
  await session.findElement(By.css('.sp-help-close')).click();
});

test('The logo animation previewed from the settings plays its video and frees it afterwards', async () => {
  // Media events do not bubble, so the page records them while capturing.
  await session.executeScript(`
    const seen = (window.__intro = { times: [], readyState: 0, src: '', errors: 0, fallbacks: [] });
    window.addEventListener('timeupdate', (event) => {
      seen.times.push(event.target.currentTime);
      seen.readyState = Math.max(seen.readyState, event.target.readyState);
      if (event.target.currentSrc) seen.src = event.target.currentSrc;
    }, true);
    window.addEventListener('error', (event) => { if (event.target instanceof HTMLVideoElement) seen.errors += 1; }, true);
    window.addEventListener('velmora:media-fallback', (event) => seen.fallbacks.push(event.detail.reason));`);
  // The window speaks Polish since the language test.
  await openSettings('Ogólne');
  await session.findElement(By.css('[data-settings-action="preview-logo"]')).click();
  await waitFor(() => session.executeScript('return window.__intro.times.some((time) => time > 1)'), {
    timeout: 15000,
    what: 'the intro video playing',
  });
  await shot('intro-preview');
  await waitFor(
    () =>
      session.executeScript(
        'return !document.querySelector(".startup-overlay") && !!document.querySelector("dialog.sp-e5-settings[open]")',
      ),
    { what: 'the preview to end back in the settings' },
  );

  const seen = await session.executeScript('return window.__intro');
  assert.deepEqual(seen.fallbacks, []);
  assert.equal(seen.errors, 0);
  assert.ok(seen.readyState >= 2, `readyState ${seen.readyState}`);
  assert.match(seen.src, /^blob:velmora:\/\/localhost\//);
  const times = seen.times.filter((time) => time > 0);
  assert.ok(times.length >= 3 && times.at(-1) >= 4, `times ${times.join(' ')}`);
  assert.deepEqual(
    times,
    [...times].sort((a, b) => a - b),
    'the time only advances',
  );

  // The blob: URL is revoked with the preview; the asset itself is served as MP4.
  const afterwards = await session.executeAsyncScript(
    `const [src, done] = arguments;
    (async () => {
      const freed = await fetch(src).then(() => false, () => true);
      const asset = await fetch('/brand/tornado-v3/media/tornado-v3.mp4');
      done({ freed, type: asset.headers.get('content-type') });
    })();`,
    seen.src,
  );
  assert.deepEqual(afterwards, { freed: true, type: 'video/mp4' });
});
