// A blob download from the main window: registered, saved by the web view into
// the Downloads folder under a safe name chosen by the shell, and confirmed.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { invoke, openSession, startDriver, waitFor } from './lib/harness.mjs';

const downloads = join(process.env.HOME, 'Downloads');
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

async function download(text, name) {
  const url = await session.executeScript(
    'return URL.createObjectURL(new Blob([arguments[0]], { type: "text/plain" }))',
    text,
  );
  const registered = await invoke(session, 'register_attachment_download', { url });
  assert.ok(registered.ok, JSON.stringify(registered));
  const id = registered.ok;
  await session.executeScript(
    `const a = document.createElement('a');
     a.href = arguments[0]; a.download = arguments[1];
     document.body.appendChild(a); a.click(); a.remove();`,
    url,
    name,
  );
  return { id, url, waited: await invoke(session, 'wait_attachment_download', { id }) };
}

function listDownloads() {
  try {
    return readdirSync(downloads).sort();
  } catch {
    return [];
  }
}

test('a blob download completes and the wait answers', async () => {
  const first = await download('first attachment', '../../notes\u0007.txt');
  assert.deepEqual(first.waited, { ok: null });
  const files = listDownloads();
  assert.equal(files.length, 1, JSON.stringify(files));
  assert.ok(!files[0].startsWith('.') && !files[0].includes('/'), files[0]);
  assert.equal(readFileSync(join(downloads, files[0]), 'utf8'), 'first attachment');

  // The id is gone after its wait.
  assert.deepEqual(await invoke(session, 'wait_attachment_download', { id: first.id }), {
    error: 'Cannot find this download.',
  });

  // The same name again never overwrites the first file.
  const second = await download('second attachment', '../../notes\u0007.txt');
  assert.deepEqual(second.waited, { ok: null });
  const after = listDownloads();
  assert.equal(after.length, 2, JSON.stringify(after));
  assert.equal(readFileSync(join(downloads, files[0]), 'utf8'), 'first attachment');
  const other = after.find((f) => f !== files[0]);
  assert.equal(readFileSync(join(downloads, other), 'utf8'), 'second attachment');
});

test('a name is written as the attachment card names it; bidi controls never reach the disk', async () => {
  // The names the card computes (no controls, no format or bidi characters, "_" for what the web view
  // replaces) are written unchanged.
  for (const name of ['invoicefdp.desktop', 'a_b_c_d.txt', 'zażółć x.pdf']) {
    assert.deepEqual((await download('card', name)).waited, { ok: null });
    assert.ok(listDownloads().includes(name), `${name}: ${JSON.stringify(listDownloads())}`);
  }
  // A raw name with a bidi override: the web view writes it as "_".
  assert.deepEqual((await download('raw', 'raw\u202efdp.desktop')).waited, { ok: null });
  assert.ok(listDownloads().includes('raw_fdp.desktop'), JSON.stringify(listDownloads()));
});

test('registrations refuse what is not a blob of this window', async () => {
  const cases = [
    ['https://example.org/file.txt', 'A local attachment is required for this download.'],
    ['data:text/plain,hi', 'A local attachment is required for this download.'],
    ['blob:velmora://localhost/123e4567-e89b-42d3-a456-426614174000#x', 'A local attachment is required for this download.'],
    ['blob:http://127.0.0.1:9/123e4567-e89b-42d3-a456-426614174000', 'The attachment does not belong to this Velmora window.'],
    ['blob:velmora://localhost/not-a-uuid', 'The attachment does not belong to this Velmora window.'],
    ['x'.repeat(513), 'Invalid file identifier.'],
  ];
  for (const [url, text] of cases) {
    assert.deepEqual(await invoke(session, 'register_attachment_download', { url }), { error: text }, url);
  }
  await waitFor(async () => true);
});

test('a download the program did not start writes nothing', async () => {
  const before = listDownloads();
  const url = await session.executeScript(
    'return URL.createObjectURL(new Blob(["not asked for"], { type: "text/plain" }))',
  );
  await session.executeScript(
    `const a = document.createElement('a');
     a.href = arguments[0]; a.download = 'unasked.txt';
     document.body.appendChild(a); a.click(); a.remove();`,
    url,
  );
  // A registered download of this size is written within milliseconds.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(listDownloads(), before);
});
