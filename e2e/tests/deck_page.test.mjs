// The deck of the real page in Chromium, through the test endpoint against the real backend: the
// lifecycle key a hook event gives, and a command no backend module serves yet ending in the deck's
// fixed feedback.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { App, artifacts, waitFor, launchChromium } from "../lib/app.mjs";
import { managedHome, relayHookEvent, rolloutLine, runSql, taskStarted, userMessage } from "../lib/homes.mjs";

const completedThreadId = "00000000-0000-4000-8000-0000000000c1";

let app;
let browser;

before(async () => {
  // One Codex Desktop task whose turn is complete.
  const { home, env } = managedHome({
    desktopTasks: [
      {
        id: completedThreadId,
        cwd: "/work/ledger",
        lines: [
          taskStarted("turn-1"),
          userMessage("Summarise the failing checks"),
          rolloutLine("event_msg", { type: "task_complete", last_agent_message: "Two checks fail in **ledger**." }),
        ],
        updatedAtMs: 1_700_000_000_000,
      },
    ],
  });
  app = await App.start({ home, env });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function openPage(path) {
  const page = await browser.newPage({ viewport: { width: 344, height: 264 } });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript((token) => {
    globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: "main" };
  }, app.endpoint.token);
  const response = await page.goto(`${app.endpoint.url}${path}`);
  assert.equal(response.status(), 200);
  return { page, pageErrors };
}

const keyLabel = (page, id) => page.locator(`.widget-slot--${id} .widget-keycap`).getAttribute("aria-label");

test("in a harness scene, opening a task in Codex, which no handler takes here, ends in the fixed feedback", async () => {
  const { page, pageErrors } = await openPage("/__test/harness/index.html?scene=default");
  try {
    await waitFor("the completed desktop task's key", async () => (await keyLabel(page, "agent-1")) === "ledger · Complete unread");
    await page.locator(".widget-slot--agent-1 .widget-keycap").click();
    // A Codex Desktop root opens its conversation.
    const detail = page.locator(".widget-expanded-detail--task-list");
    await waitFor("the conversation", () => detail.isVisible());
    assert.match(await detail.textContent(), /Summarise the failing checks/);
    await page.getByRole("button", { name: "Open in Codex" }).click();
    const feedback = detail.locator(".widget-detail-footer__feedback");
    await waitFor("the fixed feedback", async () => (await feedback.textContent()) === "Codex task could not be opened");
    const opened = await page.evaluate(() =>
      window.__wrenfoldHarness.log.filter((entry) => entry.command === "open_codex_thread").map((entry) => entry.args),
    );
    assert.deepEqual(opened, [{ threadId: completedThreadId }]);
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(await page.evaluate(() => window.__wrenfoldHarness.errors), []);
  } finally {
    await page.close();
  }
});

test("a real hook event gives index.html's lifecycle key its state", async () => {
  // The lifecycle key stands for Codex Desktop only while the desktop app lists no task.
  runSql(join(app.home.home, ".codex", "state_5.sqlite"), "UPDATE threads SET archived = 1");
  await relayHookEvent(app, {
    hook_event_name: "UserPromptSubmit",
    session_id: "session-1",
    turn_id: "turn-1",
    cwd: app.home.home,
    prompt: "hi",
  });
  const { page, pageErrors } = await openPage("/index.html");
  try {
    await waitFor("the lifecycle key", async () => (await keyLabel(page, "agent-1")) === "Codex Desktop · Thinking");
    assert.equal(await page.locator(".provider-widget").getAttribute("data-provider-mode"), "live");
    // The hook names no task, so the key is not a task the readout could open.
    assert.equal(await page.locator(".widget-slot--agent-1 .widget-keycap").getAttribute("aria-pressed"), null);
    await page.screenshot({ path: join(artifacts, "deck-page-lifecycle.png") });
    assert.deepEqual(pageErrors, []);
  } finally {
    await page.close();
  }
});
