// The voice road in Chromium, which has WebRTC and a fake microphone: holding "Hold Mic" on a
// completed Codex Desktop task sends Chromium's own offer to the backend's desktop realtime voice
// command. In the test HOME the backend refuses to start it, so the capture ends in the fixed
// error, the session is stopped after it, and nothing reaches the task. The page's commands are read
// back from its own requests to the test endpoint.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { App, waitFor, launchChromium } from "../lib/app.mjs";
import { managedHome, rolloutLine, taskStarted, userMessage } from "../lib/homes.mjs";

const threadId = "00000000-0000-4000-8000-0000000000f1";

let app;
let browser;

before(async () => {
  const { home, env } = managedHome({
    desktopTasks: [
      {
        id: threadId,
        cwd: "/work/ledger",
        lines: [
          taskStarted("turn-1"),
          userMessage("Summarise the failing checks"),
          rolloutLine("event_msg", { type: "task_complete", last_agent_message: "Two checks fail." }),
        ],
        updatedAtMs: 1_700_000_000_000,
      },
    ],
  });
  app = await App.start({ home, env });
  browser = await launchChromium(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("holding Hold Mic offers Chromium's own SDP, ends in the fixed error and stops the session", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  try {
    await page.addInitScript((token) => {
      globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: "main" };
      // Chromium's own recognizer sends audio to a network service; only the realtime road runs.
      delete globalThis.SpeechRecognition;
      delete globalThis.webkitSpeechRecognition;
      // The page's commands as it sends them, for the test to read back.
      globalThis.__sentCommands = [];
      const send = globalThis.fetch.bind(globalThis);
      globalThis.fetch = (input, init) => {
        const url = new URL(typeof input === "string" ? input : input.url, window.location.href);
        if (url.pathname.startsWith("/__ipc/")) {
          const command = decodeURIComponent(url.pathname.slice("/__ipc/".length));
          let args;
          try {
            args = typeof init?.body === "string" ? JSON.parse(init.body) : null;
          } catch {
            args = null;
          }
          globalThis.__sentCommands.push({ command, args });
        }
        return send(input, init);
      };
    }, app.endpoint.token);
    await page.goto(`${app.endpoint.url}/index.html`);
    await waitFor("the completed task's key", async () => {
      assert.deepEqual(pageErrors, []);
      const label = await page.locator(".widget-slot--agent-1 .widget-keycap").getAttribute("aria-label", { timeout: 1000 });
      return /Complete/.test(label ?? "");
    });
    await page.locator(".widget-slot--voice .widget-keycap").click();
    const mic = page.getByRole("button", { name: /Hold Mic|Listening/ });
    await mic.waitFor();
    const box = await mic.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const logged = (command) =>
      page.evaluate((name) => window.__sentCommands.filter((entry) => entry.command === name).map((entry) => entry.args), command);
    await waitFor("the offer sent to the backend", async () => (await logged("start_codex_desktop_realtime_voice")).length === 1);
    await sleep(600);
    await page.mouse.up();
    const [{ request: start }] = await logged("start_codex_desktop_realtime_voice");
    assert.equal(start.threadId, threadId);
    assert.match(start.sdp, /^v=0\r\n/);
    assert.match(start.sdp, /m=audio /);
    assert.match(start.sdp, /a=sctp-port|m=application /);
    await waitFor("the fixed error", async () => (await page.locator(".widget-expanded-detail--voice").textContent()).includes("Speech recognition failed"));
    await waitFor("the session stopped", async () => (await logged("stop_codex_desktop_realtime_voice")).length >= 1);
    assert.deepEqual((await logged("stop_codex_desktop_realtime_voice"))[0], { request: { threadId } });
    assert.deepEqual(await logged("send_codex_desktop_followup"), []);
  } finally {
    await context.close();
  }
});
