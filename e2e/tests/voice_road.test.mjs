// The voice road in Chromium, which has WebRTC and a fake microphone, against the real backend and
// the real Codex program: holding "Hold Mic" on a task the real program finished sends Chromium's
// own offer to the backend's desktop realtime voice command, which starts realtime voice on the
// task's thread through a companion Codex session. This Codex version refuses realtime on the
// thread, so the backend's answer is a failure, the capture ends in the page's error, the session is
// stopped after it, and nothing reaches the task. The page's commands and the backend's answers are
// read back from its own requests to the test endpoint.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, waitFor, launchChromium } from "../lib/app.mjs";
import { CodexAppServer } from "../lib/codex_peer.mjs";
import { realCodexHome } from "../lib/homes.mjs";
import { LoopbackModel } from "../lib/loopback_model.mjs";

let app;
let model;
let browser;
let threadId;

before(async () => {
  model = await LoopbackModel.start({ answer: "Two checks fail." });
  const { home, codexHome, tmpdir } = realCodexHome({ model, systemEmail: "system@example.com" });
  // The task: a thread of the real program with one finished turn, in a project of its own.
  const project = join(home.root, "ledger");
  mkdirSync(project);
  const codex = await CodexAppServer.start({ codexHome, env: home.env, tmpdir });
  try {
    threadId = (await codex.request("thread/start", { cwd: project, threadSource: "user" })).thread.id;
    const turn = await codex.request("turn/start", { threadId, input: [{ type: "text", text: "Summarise the failing checks" }] });
    await codex.notification("turn/completed", (params) => params.turn?.id === turn.turn.id);
  } finally {
    await codex.stop();
  }
  app = await App.start({ home });
  browser = await launchChromium(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await model?.close();
});

test("holding Hold Mic offers Chromium's own SDP, the real program refuses realtime, and the capture ends in the error", async () => {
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
          const entry = { command, args, reply: null };
          globalThis.__sentCommands.push(entry);
          return send(input, init).then(async (response) => {
            entry.reply = { status: response.status, body: await response.clone().text() };
            return response;
          });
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
    const replies = (command) =>
      page.evaluate((name) => window.__sentCommands.filter((entry) => entry.command === name).map((entry) => entry.reply), command);
    await waitFor("the backend's answer", async () => (await replies("start_codex_desktop_realtime_voice"))[0] !== null, 30_000);
    // The program refuses the start itself ("thread … does not support realtime conversation"),
    // which the backend answers as a changed target; no Codex at all, or one that could not be
    // started, would be "the Codex follow-up runtime is unavailable".
    assert.deepEqual((await replies("start_codex_desktop_realtime_voice"))[0], {
      status: 400,
      body: JSON.stringify("the exact Codex task or active turn changed; reopen it and try again"),
    });
    // What the user sees: the page's error in the voice detail, the button ready for another
    // press, and nothing written into the prompt.
    const voiceDetail = page.locator(".widget-expanded-detail--voice");
    await waitFor("the page's error", async () => (await voiceDetail.locator(".widget-detail-footer__feedback").textContent()) === "Speech recognition failed");
    assert.equal(await voiceDetail.getByRole("button", { name: "Hold Mic" }).count(), 1);
    assert.equal(await voiceDetail.getByRole("textbox", { name: "Voice prompt" }).inputValue(), "");
    await waitFor("the session stopped", async () => (await logged("stop_codex_desktop_realtime_voice")).length >= 1);
    assert.deepEqual((await logged("stop_codex_desktop_realtime_voice"))[0], { request: { threadId } });
    assert.deepEqual(await logged("send_codex_desktop_followup"), []);
  } finally {
    await context.close();
  }
});
