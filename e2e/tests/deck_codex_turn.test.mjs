// The deck's real road, in the widget window's own page rather than the harness: the real Codex
// program runs a turn in the test HOME's Codex home against a loopback model, and the real
// window's deck follows the task through the desktop activity listings, from thinking while the
// model holds its answer to an unread completion once the turn ends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { App, compactWidgetWindow, waitFor, geometry, screenshot } from "../lib/app.mjs";
import { clippedTextsScript } from "../lib/deck_checks.mjs";
import { CodexAppServer, installPeerCodex } from "../lib/codex_peer.mjs";
import { managedHome } from "../lib/homes.mjs";
import { LoopbackModel } from "../lib/loopback_model.mjs";

let app;
let model;
let codex;
let main;

before(async () => {
  installPeerCodex();
  model = await LoopbackModel.start({ answer: "The harbour charts are **up to date**." });
  // No state database of our own: Codex makes its own in the Codex home it runs on.
  const { home, env } = managedHome({ desktopTasks: null });
  const codexHome = join(home.home, ".codex");
  writeFileSync(join(codexHome, "config.toml"), model.config());
  const tmpdir = join(home.root, "tmp");
  mkdirSync(tmpdir);
  app = await App.start({ home, env });
  codex = await CodexAppServer.start({ codexHome, env: home.env, tmpdir });
  main = compactWidgetWindow(app.endpoint.pid);
  assert.ok(main, "the widget window");
});

after(async () => {
  await codex?.stop();
  await model?.close();
  await app?.stop();
});

const keyLabel = (id) =>
  app.eval(`return document.querySelector('.widget-slot--${id} .widget-keycap')?.getAttribute('aria-label') ?? null`);
const widgetBox = () => {
  const { x, y, width, height } = geometry(main);
  return { x, y, width, height };
};

// The thread's entry of the desktop projects listing, as the page reads it.
async function listedTask(threadId) {
  const listed = await app.ipc("codex_desktop_projects");
  assert.equal(listed.ok, true, JSON.stringify(listed.value));
  const entry = listed.value.find((project) => project.threadId === threadId);
  assert.ok(entry, `thread ${threadId} in ${JSON.stringify(listed.value)}`);
  return { projectLabel: entry.projectLabel, state: entry.state, activeTurnId: entry.activeTurnId };
}

test("a turn of the real Codex shows on its project's key as thinking, then as an unread completion", async () => {
  // A long name and a long request, which the readout must cut with its ellipses, not mid-glyph.
  const name = "harbour-charts-of-the-northern-approaches";
  const request =
    "Check the harbour charts of the northern approaches against the latest soundings and mark every buoy that moved";
  const project = join(app.home.root, name);
  mkdirSync(project);
  await waitFor("the deck with no task", async () => (await keyLabel("agent-1")) === "Open slot · Off");

  model.hold();
  const started = await codex.request("thread/start", { cwd: project, threadSource: "user" });
  const threadId = started.thread.id;
  const turn = await codex.request("turn/start", { threadId, input: [{ type: "text", text: request }] });
  await waitFor("the model asked", () => model.turns().length === 1, 60_000);

  await waitFor("the project's key thinking", async () => (await keyLabel("agent-1")) === `${name} · Thinking`, 30_000);
  assert.deepEqual(await listedTask(threadId), { projectLabel: name, state: "running", activeTurnId: turn.turn.id });
  assert.equal(await app.eval("return document.querySelector('.widget-header__task-title').textContent"), name);
  // The request reaches the header when the task's record has the user's message, which can land
  // after the turn shows as started.
  await waitFor(
    "the request in the header",
    async () => (await app.eval("return document.querySelector('.widget-header__task-context').textContent")) === request,
  );
  assert.deepEqual(await app.eval(clippedTextsScript), []);
  screenshot("deck-codex-turn-thinking.png", widgetBox());

  model.release();
  await codex.notification("turn/completed", (params) => params.turn?.id === turn.turn.id);
  await waitFor("the project's key complete", async () => (await keyLabel("agent-1")) === `${name} · Complete unread`, 30_000);
  await waitFor("the enclosure's completion light", async () =>
    (await app.eval("return document.querySelector('.provider-widget').className")).includes("provider-widget--signal-complete"),
  );
  assert.deepEqual(await listedTask(threadId), { projectLabel: name, state: "complete", activeTurnId: undefined });
  assert.equal(await app.eval("return document.querySelector('.widget-header__task-status').textContent"), "Complete");
  assert.deepEqual(await app.eval(clippedTextsScript), []);
  screenshot("deck-codex-turn-complete.png", widgetBox());
});
