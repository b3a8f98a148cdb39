// New mail in the background, in the real app against the kit: a message
// delivered while the program was not running appears in the list shortly
// after start without any click (the first background pass); new mail while
// the main window is hidden is announced by the popup at the icon's corner,
// with the sound on the kit's null sink when the kit has a sound server, and
// a click on the popup opens the main window; with the notification server
// inhibited no popup appears and the message is still in the list.
//
// Needs the test servers and their namespace (tests/servers/testns.sh).
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import {
  ARTIFACTS,
  connectKitAccount,
  invoke,
  openSession,
  screenshotScreen,
  startDriver,
  startKeyring,
  waitFor,
} from "./lib/harness.mjs";
import { openKitImap, readKitEnv } from "./lib/imap.mjs";

const exec = promisify(execFile);
const kit = readKitEnv();
const run = `${process.pid}${Date.now().toString(36)}`;
const subject = (what) => `Velmora mailcheck ${run} ${what}`;
const pulseServer = process.env.PULSE_SERVER || kit.MAILENV_PULSE_SERVER || "";
if (pulseServer) process.env.PULSE_SERVER = pulseServer; // the app inherits it through the driver

let keyring;
let driver;
let session;
let imap;
let accountId;

function message(what) {
  return [
    "From: Ada Lovelace <ada@example.test>",
    `To: ${kit.MAILENV_USER}`,
    `Subject: ${subject(what)}`,
    `Date: ${new Date().toUTCString()}`,
    `Message-ID: <${run}-${what}@example.test>`,
    "Content-Type: text/plain; charset=utf-8",
    "",
    `Body of ${what}.`,
    "",
  ].join("\n");
}

const pageText = () => session.executeScript("return document.body.innerText");

/** X windows whose title names the new-mail popup, with whether each is mapped. */
async function popupWindows() {
  const { stdout } = await exec("xwininfo", ["-root", "-children"]);
  const found = [];
  for (const m of stdout.matchAll(
    /^\s+(0x[0-9a-f]+) "(Nowa poczta — Velmora|New mail — Velmora)"/gm,
  )) {
    try {
      const info = (await exec("xwininfo", ["-id", m[1]])).stdout;
      found.push({
        id: m[1],
        viewable: /Map State: IsViewable/.test(info),
        x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]),
        y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]),
        width: Number(/Width:\s+(\d+)/.exec(info)[1]),
        height: Number(/Height:\s+(\d+)/.exec(info)[1]),
      });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

async function syncNow() {
  const synced = await invoke(session, "sync_real_mail", {
    accountId,
    folder: null,
    limit: 50,
  });
  assert.ok(synced.ok, JSON.stringify(synced));
}

before(async () => {
  keyring = await startKeyring();
  driver = await startDriver();
  imap = await openKitImap(kit, kit.MAILENV_USER, kit.MAILENV_PASS);
});

after(async () => {
  await session?.quit().catch(() => undefined);
  await driver?.stop();
  if (imap) {
    await imap.removeMatching('INBOX', `HEADER Subject ${JSON.stringify(subject(''))}`).catch(() => undefined);
    await imap.close();
  }
  await keyring?.stop();
});

test("mail delivered while the program was closed is listed soon after start, without a click", async () => {
  session = await openSession(driver);
  accountId = await connectKitAccount(session, kit);
  await session.quit();
  session = undefined;

  await imap.append("INBOX", message("offline"));
  const started = Date.now();
  session = await openSession(driver);
  await waitFor(async () => (await pageText()).includes(subject("offline")), {
    timeout: 20000,
    what: "the offline message in the list",
  });
  assert.ok(Date.now() - started < 20000);
});

test("new mail with the main window hidden shows the popup at the corner and plays the sound", async () => {
  // The offline message had its own popup; it goes after its 8 seconds.
  await waitFor(async () => (await popupWindows()).length === 0, {
    timeout: 40000,
    what: "an earlier popup to go",
  });
  const closed = await invoke(session, "plugin:window|close", {
    label: "main",
  });
  void closed; // closing to the notification area hides it

  let recorder;
  const recording = join(process.env.VELMORA_E2E_TMP, "monitor.raw");
  if (pulseServer) {
    recorder = spawn("parec", [
      "-d",
      "velmora_null.monitor",
      "--raw",
      "--format=s16le",
      "--rate=44100",
      "--channels=1",
      recording,
    ]);
    await sleep(1000);
  }
  try {
    await imap.append("INBOX", message("online"));
    await syncNow();
    const [popup] = await waitFor(
      async () => {
        const shown = (await popupWindows()).filter((w) => w.viewable);
        return shown.length ? shown : null;
      },
      { timeout: 20000, what: "the new-mail popup" },
    );
    await screenshotScreen("mailcheck-popup");
    // No panel and no icon rectangle under Xvfb: the bottom-right corner of the screen.
    assert.deepEqual(
      [
        popup.x + popup.width,
        popup.y + popup.height,
        popup.width,
        popup.height,
      ],
      [1280, 1024, 400, 118],
    );

    if (recorder) {
      await sleep(2500);
      recorder.kill();
      recorder = undefined;
      const bytes = readFileSync(recording);
      let peak = 0;
      for (let i = 0; i + 1 < bytes.length; i += 2)
        peak = Math.max(peak, Math.abs(bytes.readInt16LE(i)));
      assert.ok(
        peak > 4000,
        `the chime reached the null sink (peak ${peak}, ${statSync(recording).size} bytes)`,
      );
    }

    await exec("xdotool", [
      "mousemove",
      String(popup.x + 60),
      String(popup.y + 40),
      "click",
      "1",
    ]);
    await waitFor(async () => (await popupWindows()).length === 0, {
      what: "the popup to close",
    });
    await waitFor(
      async () =>
        (await invoke(session, "plugin:window|is_visible", { label: "main" }))
          .ok === true,
      {
        what: "the main window",
      },
    );
  } finally {
    recorder?.kill();
  }
});

test("with the notification server inhibited no popup appears and the message is listed", async () => {
  const services = spawn(
    "/usr/bin/python3",
    [
      join(import.meta.dirname, "..", "platform", "fake_desktop_services.py"),
      "true",
      "absent",
    ],
    {
      stdio: ["ignore", "pipe", "ignore"],
    },
  );
  try {
    await waitFor(async () => (await popupWindows()).length === 0, {
      timeout: 40000,
      what: "no popup left",
    });
    await waitFor(() => services.stdout.read()?.toString().includes("ready"), {
      what: "the fake notification server",
    });
    await imap.append("INBOX", message("inhibited"));
    await syncNow();
    await waitFor(
      async () => (await pageText()).includes(subject("inhibited")),
      { what: "the message in the list" },
    );
    await sleep(3000);
    assert.deepEqual(await popupWindows(), []);
    await screenshotScreen("mailcheck-inhibited");
  } finally {
    services.kill();
  }
  void ARTIFACTS;
});
