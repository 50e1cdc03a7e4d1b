// The detail composer of a Codex Desktop task in the real WebKitGTK window, with the fake Codex
// program as the backend's companion: the run settings' model and access menus, the Full access
// confirmation and the follow-up queue, each checked for clipped or tiny text and kept as a
// screenshot of the window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, compactWidgetWindow, waitFor, geometry, screenshot, clickCentreOf, windowBox, xdotool } from "../lib/app.mjs";
import { assertPartShown, clippedTextsScript, shownPartScript } from "../lib/deck_checks.mjs";
import { managedHome, taskStarted, userMessage } from "../lib/homes.mjs";

const thread = "00000000-0000-4000-8000-00000000c0d1";
const request = "Chart the northern approaches";

let app;
let main;
let project;

before(async () => {
  // The task's folder is a real one: the companion's resume names it, and the backend checks it.
  project = join(mkdtempSync(join(tmpdir(), "wrenfold-charts-")), "harbour-charts");
  mkdirSync(project);
  // Its turn began a minute and a half ago.
  const startedAt = Date.now() - 90_000;
  const started = JSON.stringify({ ...JSON.parse(taskStarted("t1")), timestamp: new Date(startedAt).toISOString() });
  const desktopTasks = [{ id: thread, cwd: project, lines: [started, userMessage(request)], updatedAtMs: startedAt }];
  // The settings Codex reports of the thread, with its running turn, when the companion resumes it.
  const resumed = {
    thread: { id: thread, status: { type: "active", activeFlags: [] }, cwd: project, turns: [] },
    cwd: project,
    initialTurnsPage: { data: [{ id: "turn-1", status: "inProgress", itemsView: "notLoaded", items: [] }] },
    model: "gpt-5",
    serviceTier: null,
    approvalPolicy: "on-request",
    approvalsReviewer: "user",
    sandbox: { type: "workspaceWrite", writableRoots: [], networkAccess: false, excludeTmpdirEnvVar: false, excludeSlashTmp: false },
    reasoningEffort: "high",
  };
  const { home, env } = managedHome({ desktopTasks, requests: { "thread/resume": { default: { result: resumed } } } });
  app = await App.start({ home, env });
  main = compactWidgetWindow(app.endpoint.pid);
  assert.ok(main, "window main");
  await waitFor("the running task's key", async () => (await run(keyLabelScript)) === "harbour-charts · Thinking");
});

after(async () => {
  await app?.stop();
  if (project) rmSync(dirname(project), { recursive: true, force: true });
});

const run = (script) => app.eval(script);
const keyLabelScript = "return document.querySelector('.widget-slot--agent-1 .widget-keycap')?.getAttribute('aria-label') ?? null";
const present = (selector) => run(`return !!document.querySelector(${JSON.stringify(selector)})`);
const clickOn = (selector) => clickCentreOf(app, main, selector);

// What the window shows with `selector` open, kept as an artefact, after checking that none of the
// page's text is cut off, that the part lies inside the window and that its texts are at least 10 px.
async function keep(name, selector) {
  assert.deepEqual(await run(clippedTextsScript), [], `clipped texts with ${name}`);
  assertPartShown(selector, await run(shownPartScript(selector)));
  await sleep(300);
  screenshot(name, windowBox(main));
}

test("the run settings' menus and the Full access confirmation, as the window draws them", async () => {
  await clickOn(".widget-slot--agent-1 .widget-keycap");
  await waitFor("the expanded window", () => geometry(main).width === 600);
  await waitFor("the conversation", () => present(".widget-expanded-detail--task-list"));
  const modelPicker = "button[aria-label^='Model and reasoning:']";
  await waitFor("the run settings", () => present(modelPicker), 15000);
  assert.equal(await run(`return document.querySelector("${modelPicker}").getAttribute('aria-label')`), "Model and reasoning: GPT-5, High");

  await clickOn(modelPicker);
  await waitFor("the model menu", () => present(".codex-run-controls__menu"));
  assert.match(await run("return document.querySelector('.codex-run-controls__menu').textContent"), /ModelGPT-5.*Reasoning/);
  // The fake's model has a fast tier: the speed switch shows its state at the right of its name.
  const speed = await run(`const box = (selector) => document.querySelector('.codex-run-controls__switch ' + selector).getBoundingClientRect();
    const label = box('.codex-run-controls__option-label');
    const detail = box('.codex-run-controls__option-detail');
    const state = box('.codex-run-controls__switch-state');
    return { right: state.left >= Math.max(label.right, detail.right), beside: state.top < detail.bottom && state.bottom > label.top,
      text: document.querySelector('.codex-run-controls__switch-state').textContent };`);
  assert.deepEqual(speed, { right: true, beside: true, text: "OFF" });
  await keep("deck-window-composer-model-menu.png", ".codex-run-controls__menu");
  await clickOn(modelPicker);
  await waitFor("the model menu closed", async () => !(await present(".codex-run-controls__menu")));

  const accessPicker = "button[aria-label^='Access mode:']";
  await clickOn(accessPicker);
  await waitFor("the access menu", () => present(".codex-run-controls__menu"));
  await keep("deck-window-composer-access-menu.png", ".codex-run-controls__menu");
  await run(`[...document.querySelectorAll('.codex-run-controls__menu [role=menuitemradio]')]
    .find((item) => /Full access/.test(item.textContent)).setAttribute('data-probe', 'full-access'); return true`);
  await clickOn("[data-probe='full-access']");
  await waitFor("the confirmation", () => present(".widget-full-access-confirmation"));
  await keep("deck-window-composer-full-access.png", ".widget-full-access-confirmation");
  await run(`[...document.querySelectorAll('.widget-full-access-confirmation button')]
    .find((button) => button.textContent.trim() === 'Cancel').setAttribute('data-probe', 'cancel'); return true`);
  await clickOn("[data-probe='cancel']");
  await waitFor("the confirmation gone", async () => !(await present(".widget-full-access-confirmation")));
  assert.doesNotMatch(await run(`return document.querySelector("${accessPicker}").getAttribute('aria-label')`), /Full access/);
});

test("a prompt written while the task runs waits in the queue, as the window draws it", async () => {
  const editor = "textarea[aria-label='Task follow-up']";
  await clickOn(editor);
  xdotool("type", "--delay", "20", "Then list the buoys that moved");
  await waitFor("the typed draft", async () => (await run(`return document.querySelector("${editor}").value`)) === "Then list the buoys that moved");
  xdotool("key", "ctrl+Return");
  await waitFor("the queue", () => present(".widget-project-task-queue"));
  assert.equal(await run("return document.querySelector('.widget-detail-footer__feedback').textContent"), "Queued for the next turn · 1 waiting");
  assert.match(await run("return document.querySelector('.widget-project-task-queue').textContent"), /Then list the buoys that moved/);
  await keep("deck-window-composer-queue.png", ".widget-project-task-queue");
});
