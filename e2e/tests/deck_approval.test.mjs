// A managed task's command approval in the real window's own page: the fake Codex program asks to
// run a command, the approval detail shows that command and its folder above Approve and Reject,
// from the LIVE key and from ALL TASKS alike, and Approve sends the acceptance that lets it run,
// after which the turn ends and the task is complete.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { App, compactWidgetWindow, waitFor, screenshot, clickCentreOf, windowBox } from "../lib/app.mjs";
import { managedHome, managedIdentity, managedTaskRequests, managedTurn, startManagedTasks } from "../lib/homes.mjs";

const command = "/bin/bash -lc 'touch approved-proof.txt'";
const folder = "/work/managed";
const notify = (method, params) => ({ send: { method, params: { threadId: "thr-1", ...params } } });

let app;
let main;
let fakeLog;

before(async () => {
  const tasks = [
    {
      taskId: "task-1",
      state: "requires_input",
      turn: [
        ...managedTurn.started(1),
        {
          send: {
            id: 1,
            method: "item/commandExecution/requestApproval",
            params: { threadId: "thr-1", turnId: "turn-1", itemId: "item-1", command, cwd: folder, startedAtMs: 1 },
          },
        },
      ],
    },
  ];
  const { home, env } = managedHome({
    requests: managedTaskRequests(tasks),
    // Codex reports the command's end after the turn's, as the real program sometimes does.
    onResponse: {
      1: [
        notify("serverRequest/resolved", { requestId: 1 }),
        notify("turn/completed", { turn: { id: "turn-1", status: "completed" } }),
        notify("item/completed", { turnId: "turn-1", item: { id: "item-1" } }),
      ],
    },
  });
  fakeLog = env.WRENFOLD_FAKE_CODEX_LOG;
  app = await App.start({ home, env });
  main = compactWidgetWindow(app.endpoint.pid);
  assert.ok(main, "the widget window");
  await startManagedTasks(app, tasks);
});

after(async () => {
  await app?.stop();
});

const run = (script) => app.eval(script);
const keyLabel = (id) => run(`return document.querySelector('.widget-slot--${id} .widget-keycap')?.getAttribute('aria-label') ?? null`);
const approvalTexts = () =>
  run(`const list = document.querySelector('.widget-approval-detail');
       return list && [...list.children].map((entry) => entry.textContent);`);
const buttons = () => run("return [...document.querySelectorAll('.widget-detail-footer__actions button')].map((b) => b.textContent)");

// The answers the fake received from the application.
function answers() {
  if (!existsSync(fakeLog)) return [];
  return readFileSync(fakeLog, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((record) => typeof record.received === "string")
    .map((record) => JSON.parse(record.received))
    .filter((message) => "result" in message && message.id === 1);
}

test("the approval shows the command it allows, from LIVE and ALL TASKS, and Approve lets it run", async () => {
  await waitFor("the task's key waiting", async () => (await keyLabel("agent-1"))?.endsWith("Requires input") === true, 30_000);
  const expected = ["Command", command, "Folder", folder];

  await clickCentreOf(app, main, ".widget-slot--all-tasks .widget-keycap");
  await waitFor("the ALL TASKS deck", () => run("return document.querySelector('.provider-widget').dataset.deck === 'agents'"));
  await clickCentreOf(app, main, ".widget-grid--all-tasks .widget-keycap.widget-keycap--requires-input");
  await waitFor("the approval from ALL TASKS", async () => JSON.stringify(await approvalTexts()) === JSON.stringify(expected));
  assert.deepEqual((await buttons()).slice(0, 2), ["Approve", "Reject"]);
  await run("document.querySelector('.widget-detail-header__close').click()");
  await waitFor("the detail closed", async () => (await approvalTexts()) === null);
  await run("document.querySelector('.provider-widget').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");

  await waitFor("the LIVE deck", () => run("return document.querySelector('.provider-widget').dataset.deck === 'live'"));
  await clickCentreOf(app, main, ".widget-slot--agent-1 .widget-keycap");
  await waitFor("the approval from LIVE", async () => JSON.stringify(await approvalTexts()) === JSON.stringify(expected));
  assert.deepEqual((await buttons()).slice(0, 2), ["Approve", "Reject"]);
  screenshot("deck-approval-command.png", windowBox(main));

  await run("[...document.querySelectorAll('.widget-detail-footer__actions button')].find((b) => b.textContent === 'Approve').click()");
  await waitFor("the acceptance sent to Codex", () => answers().length === 1);
  assert.deepEqual(answers(), [{ id: 1, result: { decision: "accept" } }]);
  await waitFor("the task complete", async () => (await keyLabel("agent-1"))?.includes("Complete") === true, 30_000);
  // The command's late end leaves the task complete, its thread free for the next turn.
  const drained = await app.ipc("managed_codex_drain_events", { request: managedIdentity });
  assert.equal(drained.ok, true, JSON.stringify(drained.value));
  const task = drained.value.tasks.find((entry) => entry.taskId === "task-1");
  assert.deepEqual([task.state, task.activeTurnId, task.pendingApproval], ["complete", null, null]);
});
