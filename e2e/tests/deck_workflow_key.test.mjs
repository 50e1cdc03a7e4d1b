// A deck key given a saved workflow, pressed through its real global shortcut in the real window,
// when the backend refuses to start the run: the workflow store's run folder was swapped for a
// file after the store opened, so the run's record cannot be written and nothing runs. The key's notice shows the
// backend's own text, and the page lists and starts the workflow once, with no second attempt.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, compactWidgetWindow, waitFor, screenshot, windowBox, xdotool } from "../lib/app.mjs";
import { managedHome, managedTaskRequests, startManagedTasks } from "../lib/homes.mjs";

let app;
let main;

// One idle managed task: once the deck shows it as drained, the page holds a healthy managed session.
const tasks = [{ taskId: "task-1", state: "idle" }];

before(async () => {
  const { home, env } = managedHome({ requests: managedTaskRequests(tasks) });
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

// Every command the page sends goes through its fetch; this keeps their names.
const recordCommandsScript = `window.sentCommands = [];
  const original = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const found = /\\/__ipc\\/([^?]+)/.exec(String(url));
    if (found) window.sentCommands.push(decodeURIComponent(found[1]));
    return original(url, init);
  };
  return true;`;

const policy = { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" };

test("a workflow key whose start the backend refuses shows the refusal and sends nothing more", async () => {
  // The snapshot's saved task comes first; the drained one's name shows that the drain answered.
  await waitFor("the drained managed task's key", async () => (await keyLabel("agent-1")) === "Task 1 · Idle", 30_000);
  // The default keys: the seventh starts the saved workflow "daily-ship".
  await waitFor("twelve active shortcuts", async () => {
    const status = await run("return JSON.parse(localStorage.getItem('vellumgate.codex-micro.global-shortcut-status.v1'))");
    return status?.state === "active" && status.count === 12;
  });
  const workflow = {
    schema_version: 1,
    id: "daily-ship",
    name: "Daily ship",
    root_step_id: "wait",
    steps: [{ type: "delay", id: "wait", policy, milliseconds: 10 }],
  };
  assert.deepEqual(await app.ipc("workflow_save", { workflow }), { ok: true, value: null, status: 200 });
  const runs = join(app.home.env.XDG_CONFIG_HOME, "com.wrenfold.desktop", "workflow-engine", "runs");
  rmSync(runs, { recursive: true, force: true });
  writeFileSync(runs, "not a folder\n");
  await run(recordCommandsScript);

  xdotool("key", "ctrl+shift+7");
  const notice = await waitFor("the key's notice", () =>
    run(`const strip = document.querySelector('.widget-attention-detail');
      return strip && [strip.querySelector('.widget-attention-detail__label').textContent,
        strip.querySelector('.widget-attention-detail__text').textContent];`),
  );
  assert.deepEqual(notice, ["Workflow \u00b7 Daily ship unavailable", "workflow storage operation failed"]);
  // Long enough for a second road to list or start the workflow again.
  await sleep(1500);
  const workflowCommands = await run("return window.sentCommands.filter((name) => name.startsWith('workflow_'))");
  assert.deepEqual(workflowCommands, ["workflow_list", "workflow_start"]);
  screenshot("deck-workflow-key-refused.png", windowBox(main));
  assert.equal(app.child.exitCode, null);
});
