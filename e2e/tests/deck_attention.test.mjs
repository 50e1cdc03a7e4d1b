// Task attention in the real WebKitGTK window, with Codex Desktop tasks as the desktop app leaves
// them: tasks already complete when the page starts leave the hidden widget alone, and a completion
// Codex appends to a running task's rollout brings it forward, once, without the keyboard. Checked
// from outside with xdotool, xprop and xwininfo; the commands the page sends are recorded in it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { appendFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, compactWidgetWindow, waitFor, xprop, geometry, screenshot, activeWindow, keyboardFocus, stackedAbove, xdotool } from "../lib/app.mjs";
import { widgetPreferences } from "../lib/deck_checks.mjs";
import { managedHome, rolloutLine, taskStarted, userMessage } from "../lib/homes.mjs";

const base = 1_700_000_000_000;
const ids = {
  atlas: "00000000-0000-4000-8000-00000000e001",
  beacon: "00000000-0000-4000-8000-00000000e002",
  cobalt: "00000000-0000-4000-8000-00000000e003",
};
const completion = (text) => [
  rolloutLine("response_item", { type: "message", role: "assistant", content: [{ type: "output_text", text }] }),
  rolloutLine("event_msg", { type: "task_complete", last_agent_message: text }),
];
const desktopTasks = [
  { name: "atlas", lines: [taskStarted("t1"), userMessage("Update the changelog"), ...completion("Changelog updated.")], at: 2 },
  { name: "beacon", lines: [taskStarted("t2"), rolloutLine("event_msg", { type: "turn_aborted", reason: "error" })], at: 1 },
  { name: "cobalt", lines: [taskStarted("t3"), userMessage("Refactor the config parser")], at: 3 },
].map(({ name, lines, at }) => ({ id: ids[name], cwd: `/work/${name}`, lines, updatedAtMs: base + at * 1000 }));

let app;
let main;
let other;
let otherId;

before(async () => {
  const { home, env } = managedHome({ desktopTasks });
  app = await App.start({ home, env });
  main = compactWidgetWindow(app.endpoint.pid);
  assert.ok(main, "window main");
  await waitFor("the deck with its tasks", deckShowsTasks);
});

after(async () => {
  other?.kill();
  await app?.stop();
});

const run = (script) => app.eval(script);
const deckShowsTasks = async () =>
  (await run("return document.querySelectorAll('.widget-grid--live .widget-keycap[data-state]:not([data-state=off])').length")) >= 3;
const keyStates = () =>
  run("return [...document.querySelectorAll('.widget-grid--live .widget-keycap')].map((key) => key.getAttribute('aria-label'))");

const pinned = () => /_NET_WM_STATE_ABOVE/.test(xprop(main, "_NET_WM_STATE"));
const unfocused = () => activeWindow() !== Number(main) && keyboardFocus() !== Number(main);
const activateOther = async () => {
  xdotool("windowactivate", "--sync", otherId);
  await waitFor("the other window to be active", () => activeWindow() === Number(otherId));
};

// Every command the page sends goes through its fetch; this keeps their names and arguments.
const recordCommandsScript = `window.sentCommands = [];
  const original = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const found = /\\/__ipc\\/([^?]+)/.exec(String(url));
    if (found) window.sentCommands.push([decodeURIComponent(found[1]), init?.body ?? null]);
    return original(url, init);
  };
  return true;`;
const attentionCalls = () =>
  run("return window.sentCommands.filter(([name]) => name === 'present_widget_attention').map(([, body]) => JSON.parse(body))");

test("tasks already complete when the page starts leave the hidden widget where it is", async () => {
  // Another program's window over the widget's corner, active.
  other = spawn("xmessage", ["-geometry", "420x300+800+10", "-name", "wrenfold-attention-other", "another window"], {
    stdio: "ignore",
  });
  otherId = await waitFor("the other window", () =>
    spawnSync("xdotool", ["search", "--classname", "wrenfold-attention-other"], { encoding: "utf8" })
      .stdout.split("\n")
      .filter(Boolean)
      .find((id) => geometry(id).mapped),
  );

  // Not always on top, as the user chose in the settings, so that coming forward shows in the
  // stacking order; then hidden, and the page started again over the same tasks.
  const preferences = JSON.stringify(widgetPreferences({ alwaysOnTop: false }));
  await run(`localStorage.setItem('vellumgate.codex-micro.preferences.v2', ${JSON.stringify(preferences)}); return true;`);
  assert.deepEqual(await app.ipc("hide_widget_window"), { ok: true, value: null, status: 200 });
  await waitFor("the widget unmapped", () => !geometry(main).mapped);
  await activateOther();
  await run("setTimeout(() => location.reload(), 0); return true");
  await waitFor("the page started again", async () => (await run("return window.sentCommands === undefined && document.readyState")) === "complete");
  await waitFor("the started page's deck with its tasks", deckShowsTasks);
  await run(recordCommandsScript);

  assert.deepEqual((await keyStates()).slice(0, 3).sort(), [
    "atlas · Complete unread",
    "beacon · Error",
    "cobalt · Thinking",
  ]);
  // Several polls of the desktop tasks.
  await sleep(3000);
  assert.equal(geometry(main).mapped, false, "the widget stayed hidden");
  assert.deepEqual(await attentionCalls(), []);
});

test("a completion appended to a running task's rollout brings the widget forward once, without the keyboard", async () => {
  const rollout = join(app.home.home, ".codex", "sessions", "2026", "01", "02", `rollout-2026-01-02T03-04-05-${ids.cobalt}.jsonl`);
  appendFileSync(rollout, completion("Parser refactored.").join("\n") + "\n");

  await waitFor("the widget in front of the other window", () => geometry(main).mapped && stackedAbove(main, otherId));
  assert.equal(unfocused(), true, "the keyboard stays with the other window");
  assert.equal(activeWindow(), Number(otherId));
  // It floats while it is brought forward, then goes back to the normal level, as the stored
  // preference asks.
  await waitFor("the widget at the normal level", () => !pinned(), 5000);
  assert.ok((await keyStates()).includes("cobalt · Complete unread"));
  screenshot("deck-attention-completion.png");

  // "focus-change": the next window activated goes over it, and nothing brings it back.
  await activateOther();
  await waitFor("the other window back over the widget", () => stackedAbove(otherId, main));
  await sleep(3000);
  assert.equal(stackedAbove(otherId, main), true, "the widget stays behind");
  assert.equal(geometry(main).mapped, true, "the widget stays on screen behind it");
  assert.deepEqual(await attentionCalls(), [{ dismissMode: "focus-change" }]);
});

test("with alerts hidden after 3 seconds, a completion brings the widget forward without the keyboard and hides it after the delay", async () => {
  const preferences = JSON.stringify(widgetPreferences({ alwaysOnTop: false, attentionDismissMode: "3s" }));
  await run(`localStorage.setItem('vellumgate.codex-micro.preferences.v2', ${JSON.stringify(preferences)}); return true;`);
  await run("setTimeout(() => location.reload(), 0); return true");
  await waitFor("the page started again", async () => (await run("return window.sentCommands === undefined && document.readyState")) === "complete");
  await waitFor("the started page's deck with its tasks", deckShowsTasks);
  await run(recordCommandsScript);
  await activateOther();
  // A few polls, so that the tasks as they are now are the page's baseline.
  await sleep(2000);

  const rollout = join(app.home.home, ".codex", "sessions", "2026", "01", "02", `rollout-2026-01-02T03-04-05-${ids.beacon}.jsonl`);
  appendFileSync(rollout, [taskStarted("t4"), ...completion("Build fixed.")].join("\n") + "\n");
  await waitFor("the widget floating in front of the other window", () => geometry(main).mapped && pinned() && stackedAbove(main, otherId));
  const presented = Date.now();
  // Nothing gives it the keyboard while it is shown, so no focus ends the presentation early or
  // keeps it past its delay.
  while (Date.now() - presented < 2000) {
    assert.equal(unfocused(), true, "the keyboard stays with the other window");
    await sleep(100);
  }
  await waitFor("the widget hidden after 3 seconds", () => !geometry(main).mapped, 4000);
  assert.ok(Date.now() - presented >= 2000);
  assert.equal(pinned(), false, "and no longer floating");
  assert.deepEqual(await attentionCalls(), [{ dismissMode: "3s" }]);
});
