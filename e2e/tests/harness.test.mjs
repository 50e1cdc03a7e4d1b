// The page's root against the real backend, through the test harness page (web/src/testing):
// the real clients over the test endpoint, every command going to the backend. The backend runs a live managed Codex profile on the fake Codex program,
// which also serves the managed tasks' threads and turns.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { App, waitFor, launchChromium } from "../lib/app.mjs";
import {
  fakeModel,
  generation,
  managedHome,
  managedId,
  managedIdentity,
  managedTaskRequests,
  managedTurn,
  relayHookEvent,
  rolloutLine,
  runSql,
  startManagedTasks,
  taskStarted,
} from "../lib/homes.mjs";

// The Codex desktop app's tasks: three root tasks, one waiting on an approval in Codex itself, one
// asking something else and one running.
const approvalThreadId = "00000000-0000-4000-8000-000000000001";
const desktopTasks = [
  [taskStarted("turn-1"), rolloutLine("event_msg", { type: "exec_approval_request", call_id: "call-1" })],
  [
    taskStarted("turn-2"),
    rolloutLine("response_item", {
      type: "function_call",
      name: "request_user_input",
      arguments: JSON.stringify({ questions: [{ question: "Which branch?" }] }),
    }),
  ],
  [taskStarted("turn-3")],
].map((lines, index) => ({
  id: `00000000-0000-4000-8000-00000000000${index + 1}`,
  cwd: `/work/project-${index + 1}`,
  lines,
  updatedAtMs: (1_700_000_000 + index) * 1000,
}));

function setDesktopTasksArchived(archived) {
  runSql(join(app.home.home, ".codex", "state_5.sqlite"), `UPDATE threads SET archived = ${archived ? 1 : 0}`);
}

// Seven managed tasks, made in this order: running, idle, complete and failed ones first, then two
// that wait on a command approval.
const managedTasks = [
  { taskId: "task-1", state: "running", turn: managedTurn.started(1) },
  { taskId: "task-3", state: "idle" },
  { taskId: "task-4", state: "complete", turn: managedTurn.completed(4) },
  { taskId: "task-5", state: "error", turn: managedTurn.failed(5) },
  { taskId: "task-6", state: "running", turn: managedTurn.started(6) },
  { taskId: "task-2", state: "requires_input", turn: managedTurn.waitingOnApproval(2) },
  { taskId: "task-7", state: "requires_input", turn: managedTurn.waitingOnApproval(7) },
];

let app;
let browser;

before(async () => {
  const { home, env } = managedHome({ desktopTasks, requests: managedTaskRequests(managedTasks) });
  app = await App.start({ home, env });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// The harness in a Chromium page pointed at the test endpoint, with the page's own errors kept.
async function openHarness() {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript((token) => {
    globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: "main" };
  }, app.endpoint.token);
  const response = await page.goto(`${app.endpoint.url}/__test/harness/index.html`);
  assert.equal(response.status(), 200);
  const report = () => page.evaluate(() => window.__wrenfoldHarness);
  await waitFor("the harness to start", async () => (await report())?.status === "running");
  return { page, pageErrors, report };
}

// Every error the page met, which must stay none.
async function assertNoErrors({ pageErrors, report }) {
  assert.deepEqual((await report()).errors, []);
  assert.deepEqual(pageErrors, []);
}

function sent(report, command) {
  return report.log.filter((entry) => entry.command === command);
}

// The distinct argument objects a command was sent with.
function argumentsOf(report, command) {
  return [...new Set(sent(report, command).map((entry) => JSON.stringify(entry.args)))].map((text) => JSON.parse(text));
}

test("each loop sends its commands with the contract's argument objects", async () => {
  const harness = await openHarness();
  try {
    // Two identity rounds, so the models are seen to be asked once per new live identity, and
    // enough rounds of the fast loops to see their pace.
    const report = await waitFor("two identity rounds and every loop", async () => {
      const current = await harness.report();
      // The app shell reconciles the provider once at start beside the root's first round; five
      // rounds leave enough of the root's own to see its pace.
      const rounds = sent(current, "provider_contract").length >= 5 && sent(current, "provider_snapshot").length >= 5;
      const loops = ["managed_codex_drain_events", "codex_lifecycle_latest", "codex_desktop_projects",
        "drain_codex_desktop_followups", "inspect_codex_desktop_external_approval"].every(
        (command) => sent(current, command).length >= 5,
      );
      return rounds && loops && current;
    });
    assert.deepEqual(report.view.liveIdentity, managedIdentity);
    const expected = {
      provider_contract: [{}],
      provider_snapshot: [{}],
      managed_codex_list_models: [{ request: managedIdentity }],
      managed_codex_drain_events: [{ request: managedIdentity }],
      codex_lifecycle_latest: [{}],
      drain_codex_desktop_followups: [{}],
      codex_desktop_projects: [{}],
      // Only the project waiting on an approval in Codex itself is inspected.
      inspect_codex_desktop_external_approval: [{ request: { threadId: approvalThreadId } }],
      // The app shell: the usage loop of the live account, the stored always-on-top sent once, and
      // the compact deck's size asked for at start.
      refresh_provider_usage: [{}],
      set_widget_always_on_top: [{ alwaysOnTop: true }],
      set_widget_detail_expanded: [{ expanded: false }],
      // The tasks already waiting on an approval at start are the watcher's baseline: no attention.
      // The deck warms the run settings of every LIVE desktop task key; their order is the deck's.
      codex_desktop_run_controls: desktopTasks.map(({ id }) => ({ request: { threadId: id } })),
    };
    const unordered = new Set(["codex_desktop_run_controls"]);
    const byThread = (a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b));
    const commands = [...new Set(report.log.map((entry) => entry.command))].sort();
    assert.deepEqual(commands, Object.keys(expected).sort());
    for (const [command, args] of Object.entries(expected)) {
      const seen = argumentsOf(report, command);
      if (unordered.has(command)) assert.deepEqual(seen.sort(byThread), [...args].sort(byThread), command);
      else assert.deepEqual(seen, args, command);
    }
    assert.equal(sent(report, "managed_codex_list_models").length, 1);
    // The contract and the snapshot are asked together, each round of the root's loop (after the
    // start, when the app shell's reconciliation asks them too).
    const contracts = sent(report, "provider_contract").slice(2);
    const snapshots = sent(report, "provider_snapshot").slice(2);
    assert.equal(contracts.length, snapshots.length);
    contracts.forEach((entry, index) => assert.ok(Math.abs(entry.atMs - snapshots[index].atMs) < 50, `round ${index}`));
    // Each loop waits its period after a round. Only a lower bound of the typical gap is held:
    // a loaded machine is slower, and a loop may be woken early now and then.
    const periods = {
      provider_contract: 3000,
      managed_codex_drain_events: 350,
      codex_lifecycle_latest: 500,
      codex_desktop_projects: 500,
    };
    for (const [command, periodMs] of Object.entries(periods)) {
      const times = sent(report, command)
        .slice(command === "provider_contract" ? 2 : 0)
        .map((entry) => entry.atMs);
      const gaps = times.slice(1).map((time, index) => time - times[index]).sort((a, b) => a - b);
      const median = gaps[Math.floor((gaps.length - 1) / 2)];
      assert.ok(median >= periodMs * 0.9, `${command}: median gap ${median} ms, period ${periodMs} ms`);
    }
    await assertNoErrors(harness);
  } finally {
    await harness.page.close();
  }
});

test("seven managed tasks of the live identity reach the model with the managed session active", async () => {
  await startManagedTasks(app, managedTasks.slice(0, 5));
  await startManagedTasks(app, managedTasks.slice(5));
  const harness = await openHarness();
  try {
    const report = await waitFor("the managed tasks in the model", async () => {
      const current = await harness.report();
      const managed = current.view?.agents.filter((key) => key.source === "managed") ?? [];
      return current.view?.managedSessionActive && managed.length === 7 && current;
    });
    const managed = report.view.agents.filter((key) => key.source === "managed");
    assert.deepEqual(
      managed.map((key) => key.taskId).sort(),
      ["task-1", "task-2", "task-3", "task-4", "task-5", "task-6", "task-7"],
    );
    for (const key of managed) {
      assert.equal(key.accountId, managedId);
      assert.equal(key.credentialGeneration, generation);
    }
    // Each task's state as the backend drained it, the two waiting on a command approval.
    const pageStates = { running: "thinking", requires_input: "requires-input", idle: "idle", complete: "complete", error: "error" };
    const byTask = new Map(managed.map((key) => [key.taskId, key]));
    for (const { taskId, state } of managedTasks) {
      assert.equal(byTask.get(taskId).state, pageStates[state], taskId);
    }
    assert.equal(byTask.get("task-2").approvalKind, "command");
    assert.equal(byTask.get("task-7").approvalKind, "command");
    assert.deepEqual(report.view.liveIdentity, managedIdentity);
    assert.equal(report.view.operational, true);
    assert.ok(byTask.has(report.view.activeManagedTaskId), report.view.activeManagedTaskId);
    // The backend's one model sets the reasoning effort to its default; fast mode starts off.
    assert.equal(report.view.reasoningEffort, fakeModel.defaultReasoningEffort);
    assert.equal(report.view.fastEnabled, false);
    await assertNoErrors(harness);
  } finally {
    await harness.page.close();
  }
});

test("a hook event run through the installed relay reaches the model as the lifecycle key", async () => {
  const event = { hook_event_name: "UserPromptSubmit", session_id: "session-1", turn_id: "turn-1", cwd: app.home.home, prompt: "hi" };
  await relayHookEvent(app, event);
  const latest = await app.ipc("codex_lifecycle_latest");
  assert.equal(latest.value.eventType, "UserPromptSubmit");
  assert.equal(latest.value.state, "running");

  // The lifecycle key stands for Codex Desktop only while the desktop app lists no task.
  setDesktopTasksArchived(true);
  const harness = await openHarness();
  try {
    const report = await waitFor("the lifecycle key in the model", async () => {
      const current = await harness.report();
      return current.view?.agents.some((key) => key.title === "Codex Desktop") && current;
    });
    const keys = report.view.agents.filter((key) => key.title === "Codex Desktop");
    assert.equal(keys.length, 1);
    assert.equal(keys[0].subtitle, "Observed through .codex lifecycle hook");
    assert.equal(keys[0].state, "thinking");
    assert.equal(keys[0].controllable, false);
    await assertNoErrors(harness);
  } finally {
    await harness.page.close();
    setDesktopTasksArchived(false);
  }
});
