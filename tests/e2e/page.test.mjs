// The page inside the real shell: the local origin's policy, the command
// bridge with its grants, events to pages, and what other origins get.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { ARTIFACTS, invoke, openSession, startDriver, waitFor } from './lib/harness.mjs';

let driver;
let session;

before(async () => {
  driver = await startDriver();
  session = await openSession(driver);
});

after(async () => {
  if (session) await session.quit().catch(() => undefined);
  if (driver) await driver.stop();
});

test('the page comes from the local origin in a secure context', async () => {
  const [href, origin, secure] = await session.executeScript(
    'return [location.href, location.origin, window.isSecureContext]',
  );
  assert.equal(href, 'velmora://localhost/index.html');
  assert.equal(origin, 'velmora://localhost');
  assert.equal(secure, true);
  // What the web view shows, for the test artefacts.
  await sleep(500);
  writeFileSync(`${ARTIFACTS}/page-main-window.png`, Buffer.from(await session.takeScreenshot(), 'base64'));
});

test('the content-security policy blocks an inline script', async () => {
  const result = await session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    window.__inlineRan = false;
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(script);
    setTimeout(() => done({ ran: window.__inlineRan, violations }), 300);`);
  assert.equal(result.ran, false);
  assert.ok(result.violations.some((d) => d.startsWith('script-src')), JSON.stringify(result.violations));
});

test('commands answer through the bridge; unknown names are rejected', async () => {
  const settings = await invoke(session, 'read_ui_language_settings');
  assert.deepEqual(Object.keys(settings), ['ok']);
  assert.ok(['pl', 'en'].includes(settings.ok.language));
  assert.deepEqual(await invoke(session, 'no_such_command'), { error: 'command no_such_command not found' });
  const badArgs = await invoke(session, 'register_attachment_download', {});
  assert.match(badArgs.error, /missing required key url/);
});

test('window commands follow the grants of the calling window', async () => {
  assert.deepEqual(await invoke(session, 'plugin:window|is_maximized'), { ok: false });
  assert.deepEqual(await invoke(session, 'plugin:window|title'), { ok: 'Velmora' });
  const destroy = await invoke(session, 'plugin:window|destroy');
  assert.equal(destroy.error, 'plugin:window|destroy not allowed on window "main"');
  const show = await invoke(session, 'plugin:window|show');
  assert.match(show.error, /not allowed/);
});

test('events reach the page, and an event sent before the page listens waits for it', async () => {
  // Capture what the shell delivers, in place of the interface's own listeners.
  await session.executeScript(`
    window.__events = [];
    Object.defineProperty(globalThis, '__velmoraEmit', {
      configurable: true, writable: false,
      value: (event, payload) => window.__events.push([event, payload]),
    });`);
  // Sent to this window while nobody listens to that name: kept.
  assert.deepEqual(await invoke(session, 'plugin:event|emit_to', { target: 'main', event: 'e2e:early', payload: { n: 1 } }), { ok: null });
  await sleep(300);
  assert.deepEqual(await session.executeScript('return window.__events'), []);
  assert.deepEqual(await invoke(session, 'plugin:event|listen', { event: 'e2e:early', target: null, handler: 41 }), { ok: 41 });
  await waitFor(() => session.executeScript('return window.__events.length === 1'), { what: 'the kept event' });

  assert.deepEqual(await invoke(session, 'plugin:event|listen', { event: 'e2e:ping', target: null, handler: 42 }), { ok: 42 });
  // Text that would break out of a script if it were pasted into code.
  const payload = { text: "'); window.__pwned = true; ('</script>", list: [1, 2, 3] };
  assert.deepEqual(await invoke(session, 'plugin:event|emit', { event: 'e2e:ping', payload }), { ok: null });
  const events = await waitFor(
    async () => {
      const got = await session.executeScript('return window.__events');
      return got.length === 2 && got;
    },
    { what: 'the broadcast event' },
  );
  assert.deepEqual(events, [
    ['e2e:early', { n: 1 }],
    ['e2e:ping', payload],
  ]);
  assert.equal(await session.executeScript('return window.__pwned === true'), false);
  const invalid = await invoke(session, 'plugin:event|emit', { event: 'bad name!', payload: null });
  assert.ok(invalid.error);
});

test('a page of another origin is neither shown nor given the bridge', async () => {
  let hits = 0;
  const server = createServer((req, res) => {
    hits += 1;
    res.end('<html><body>outside</body></html>');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const outside = `http://127.0.0.1:${server.address().port}/page.html`;
  try {
    // A script navigation and a frame of the outside origin.
    await session.executeScript(`
      const frame = document.createElement('iframe');
      frame.id = 'outside-frame';
      frame.src = arguments[0];
      document.body.appendChild(frame);
      location.href = arguments[0];`, outside);
    await sleep(1500);
    assert.equal(await session.getCurrentUrl(), 'velmora://localhost/index.html');
    assert.equal(hits, 0, 'the outside server must not be reached');
    // A frame inside the page (same origin) sees no bridge either: only the
    // top document reaches it.
    const inFrame = await session.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const frame = document.createElement('iframe');
      frame.src = '/index.html?probe=1';
      frame.onload = () => {
        try {
          const ns = frame.contentWindow.webkit;
          const handler = ns && ns.messageHandlers && ns.messageHandlers.velmora;
          done(typeof (handler && handler.postMessage));
        } catch (e) { done('error ' + e.message); }
      };
      document.body.appendChild(frame);`);
    assert.equal(inFrame, 'undefined');
  } finally {
    server.close();
  }
});
