// The conversation composer of a Codex Desktop task against the real Codex program: in Chromium
// through the test endpoint, the page talks to the real backend, whose companion is the real Codex
// (the HOME's `codex`) on a Codex home that Codex made itself, answering through a loopback model.
// The skill in the home and the file in the task's folder come back through the composer's menus,
// a follow-up with the skill reaches the model, a prompt written while a turn runs waits in the
// queue until that turn ends, and the stop control interrupts a running turn. Dictating into the
// composer takes the realtime road, which this program refuses: the draft stays as it was.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { App, artifacts, launchChromium, waitFor } from "../lib/app.mjs";
import { assertPartShown, clippedTextsScript, shownPartScript } from "../lib/deck_checks.mjs";
import { CodexAppServer } from "../lib/codex_peer.mjs";
import { realCodexHome } from "../lib/homes.mjs";
import { LoopbackModel } from "../lib/loopback_model.mjs";

const projectName = "harbour-charts";
const firstRequest = "Check the charts of the northern approaches";
const answer = "The charts are checked.";

let app;
let model;
let browser;
let page;
const pageErrors = [];

before(async () => {
  model = await LoopbackModel.start({ answer });
  // The HOME's `codex`, which the backend's companion runs, is the real program.
  const { home, codexHome, tmpdir } = realCodexHome({ model, systemEmail: "pilot@example.com" });
  // A model of the real program's own list, so that the run controls can show the thread's.
  writeFileSync(
    join(codexHome, "config.toml"),
    model.config({ signedIn: true }).replace('model = "mock-model"', 'model = "gpt-5.6-sol"\nmodel_reasoning_effort = "low"'),
    { mode: 0o600 },
  );
  mkdirSync(join(codexHome, "skills", "chart-check"), { recursive: true });
  writeFileSync(
    join(codexHome, "skills", "chart-check", "SKILL.md"),
    "---\nname: chart-check\ndescription: Check harbour charts against the soundings\n---\n\nCompare every buoy with the soundings.\n",
  );
  const project = join(home.root, projectName);
  mkdirSync(project);
  writeFileSync(join(project, "soundings-north.md"), "# Soundings\n");

  // The root thread with its finished turn, written by Codex itself before the widget starts.
  const codex = await CodexAppServer.start({ codexHome, env: home.env, tmpdir });
  try {
    const started = await codex.request("thread/start", { cwd: project, threadSource: "user" });
    const turn = await codex.request("turn/start", { threadId: started.thread.id, input: [{ type: "text", text: firstRequest }] });
    await codex.notification("turn/completed", (params) => params.turn?.id === turn.turn.id);
  } finally {
    await codex.stop();
  }

  app = await App.start({ home, env: { TMPDIR: tmpdir } });
  browser = await launchChromium(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
  page = await browser.newPage({ viewport: { width: 600, height: 800 } });
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript((token) => {
    globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: "main" };
  }, app.endpoint.token);
  await page.goto(`${app.endpoint.url}/index.html`);
});

after(async () => {
  await browser?.close();
  model?.release();
  await app?.stop();
  await model?.close();
});

const keycap = () => page.locator(".widget-slot--agent-1 .widget-keycap");
const conversation = () => page.locator(".widget-expanded-detail--task-list");
const editor = () => page.getByRole("textbox", { name: "Task follow-up" });
const feedback = () => page.locator(".widget-detail-footer__feedback").textContent();
const modelAsked = (text) => model.turns().filter((request) => request.body.includes(text)).length;

// What the window shows of `selector`, kept as an artefact, after checking that none of the page's
// text is cut off, that the part lies inside the window and that its texts are at least 10 px.
async function keep(name, selector) {
  const inPage = (script) => page.evaluate(`(() => {${script}})()`);
  assert.deepEqual(await inPage(clippedTextsScript), [], `clipped texts with ${name}`);
  assertPartShown(selector, await inPage(shownPartScript(selector)));
  await page.screenshot({ path: join(artifacts, name) });
}

async function send(text) {
  await editor().click();
  await editor().pressSequentially(text);
  await editor().press("Control+Enter");
}

test("the conversation shows the real messages and the composer offers the home's skill and the folder's file", async () => {
  await waitFor("the project's key complete", async () => {
    const label = await keycap().getAttribute("aria-label", { timeout: 1000 });
    if (!/Complete/.test(label ?? "")) throw new Error(`${label} ${JSON.stringify((await app.ipc("codex_desktop_projects")).value)} ${JSON.stringify((await app.ipc("provider_snapshot")).value).slice(0, 400)}`);
    return true;
  }, 30_000);
  assert.deepEqual(pageErrors, []);
  await keycap().click();
  await waitFor("the conversation's messages", async () => {
    const text = await conversation().textContent({ timeout: 1000 });
    return text.includes(firstRequest) && text.includes(answer);
  });

  await editor().click();
  await editor().pressSequentially("$chart");
  const skill = page.getByRole("option", { name: /\$chart-check/ });
  // The first catalog read starts the backend's companion, the real program.
  await skill.waitFor({ timeout: 30_000 });
  assert.match(await skill.textContent(), /Global skill · Check harbour charts against the soundings/);
  await keep("deck-composer-skill-menu.png", ".widget-codex-composer__menu");
  await editor().press("Enter");
  await editor().pressSequentially("against @soundings");
  const file = page.getByRole("option", { name: /soundings-north\.md/ });
  await file.waitFor({ timeout: 15_000 });
  assert.match(await file.textContent(), /Workspace file · soundings-north\.md/);
  await keep("deck-composer-mention-menu.png", ".widget-codex-composer__menu");
  // The skill's description names the soundings too, so the skill comes first in this menu.
  await file.click();
  const chips = await page.locator(".widget-codex-composer__chip").allTextContents();
  assert.deepEqual(
    chips.map((chip) => chip.replace("×", "").trim()),
    ["$chart-check", "@soundings-north.md"],
  );

  const modelPicker = page.getByRole("button", { name: /^Model and reasoning:/ });
  await modelPicker.waitFor({ timeout: 15_000 });
  assert.equal(await modelPicker.getAttribute("aria-label"), "Model and reasoning: GPT-5.6-Sol, Low");

  // The run settings' menus and the Full access confirmation, as the window draws them.
  await modelPicker.click();
  await page.getByRole("menuitemradio", { name: /GPT-5\.6-Sol/ }).waitFor();
  await keep("deck-composer-model-menu.png", ".codex-run-controls__menu");
  await page.keyboard.press("Escape");
  const accessPicker = page.getByRole("button", { name: /^Access mode:/ });
  await accessPicker.click();
  await keep("deck-composer-access-menu.png", ".codex-run-controls__menu");
  await page.getByRole("menuitemradio", { name: /Full access/ }).click();
  const confirmation = page.getByRole("alertdialog", { name: "Confirm Full access" });
  await confirmation.waitFor();
  await keep("deck-composer-full-access.png", ".widget-full-access-confirmation");
  await confirmation.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await confirmation.count(), 0);
  assert.doesNotMatch((await accessPicker.getAttribute("aria-label")) ?? "", /Full access/);

  // Narrow windows: under 480 px the send and access buttons keep only their icon, under 360 px
  // the model button drops the effort and the scope label shrinks.
  const styleOf = (selector, property) =>
    page.locator(selector).first().evaluate((element, name) => window.getComputedStyle(element)[name], property);
  const narrow = [
    [470, ".widget-codex-composer__send", "width", "28px"],
    [470, ".codex-run-controls__trigger--access", "width", "28px"],
    [470, ".codex-run-controls__access-label", "display", "none"],
    [600, ".codex-run-controls__access-label", "display", "inline"],
    [470, ".codex-run-controls__effort", "display", "inline"],
    [350, ".codex-run-controls__effort", "display", "none"],
    [350, ".codex-run-controls__scope", "fontSize", "10px"],
  ];
  for (const [width, selector, property, expected] of narrow) {
    await page.setViewportSize({ width, height: 800 });
    assert.equal(await styleOf(selector, property), expected, `${selector} ${property} at ${width} px`);
  }
  await keep("deck-composer-narrow.png", ".widget-codex-composer");
  await page.setViewportSize({ width: 600, height: 800 });
  assert.deepEqual(pageErrors, []);
});

test("a follow-up with the skill reaches the model and the conversation shows it with the answer", async () => {
  const before = model.turns().length;
  await editor().press("Control+Enter");
  await waitFor("the follow-up's turn at the model", () => model.turns().length === before + 1, 30_000);
  const body = model.turns().at(-1).body;
  assert.ok(body.includes("Compare every buoy with the soundings."), "the skill's instructions reach the model");
  assert.ok(body.includes("soundings-north.md"), "the file mention reaches the model");
  await waitFor("the answer in the conversation", async () => {
    const text = await conversation().textContent({ timeout: 1000 });
    return (text.match(/The charts are checked\./g) ?? []).length === 2 && text.includes("$chart-check");
  }, 30_000);
  assert.equal(await feedback(), "Prompt sent to the current task");
});

test("a prompt written while the turn runs waits in the queue and starts once that turn has ended", async () => {
  model.hold();
  await send("Compare with last year's soundings");
  await waitFor("the held turn at the model", () => modelAsked("Compare with last year") === 1, 30_000);
  await page.getByRole("button", { name: "Stop current turn" }).waitFor({ timeout: 15_000 });

  await send("Then list the buoys that moved");
  await waitFor("the queued prompt", async () => (await feedback()) === "Queued for the next turn · 1 waiting");
  assert.equal(await page.locator(".widget-project-task-queue__header").textContent(), "Next turn1 queued");
  assert.equal(modelAsked("Then list the buoys that moved"), 0);
  await keep("deck-composer-queue.png", ".widget-project-task-queue");
  // On a window lower than 580 px the queue keeps to 88 px above its composer.
  await page.setViewportSize({ width: 600, height: 560 });
  assert.equal(await page.locator(".widget-project-task-queue").evaluate((queue) => window.getComputedStyle(queue).maxHeight), "88px");
  await keep("deck-composer-queue-low-window.png", ".widget-project-task-queue");
  await page.setViewportSize({ width: 600, height: 800 });

  model.release();
  await waitFor("the queued prompt at the model", () => modelAsked("Then list the buoys that moved") === 1, 30_000);
  await waitFor("the queue empty", async () => (await page.locator(".widget-project-task-queue").count()) === 0);
  assert.equal(modelAsked("Then list the buoys that moved"), 1);
});

test("the stop control interrupts a running turn", async () => {
  const stop = page.getByRole("button", { name: "Stop current turn" });
  // The queued turn's answer is shown and nothing runs, so this prompt goes out at once.
  await waitFor(
    "the queued turn ended",
    async () =>
      ((await conversation().textContent()).match(/The charts are checked\./g) ?? []).length === 4 && (await stop.count()) === 0,
    30_000,
  );
  model.hold();
  await send("Redraw the northern chart");
  await waitFor("the held turn at the model", () => modelAsked("Redraw the northern chart") === 1, 30_000);
  await waitFor("the prompt sent", async () => (await feedback()) === "Prompt sent to the current task");
  await stop.waitFor({ timeout: 15_000 });
  await stop.click();
  await waitFor("the stop acknowledged", async () => {
    const line = await feedback();
    if (line !== "Stop requested for the current turn") throw new Error(`the feedback reads "${line}"`);
    return true;
  });
  await waitFor("the turn no longer running", async () => (await stop.count()) === 0, 30_000);
  model.release();
  assert.deepEqual(pageErrors, []);
});

test("dictating into the composer ends in the page's error when Codex refuses realtime, and keeps the draft", async () => {
  const context = await browser.newContext({ viewport: { width: 600, height: 800 } });
  const dictating = await context.newPage();
  const errors = [];
  dictating.on("pageerror", (error) => errors.push(String(error)));
  try {
    await dictating.addInitScript((token) => {
      globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: "main" };
      // Chromium's own recognizer sends audio to a network service; only the realtime road runs.
      delete globalThis.SpeechRecognition;
      delete globalThis.webkitSpeechRecognition;
    }, app.endpoint.token);
    await dictating.goto(`${app.endpoint.url}/index.html`);
    const key = dictating.locator(".widget-slot--agent-1 .widget-keycap");
    await waitFor("the project's key", async () => /harbour-charts/.test((await key.getAttribute("aria-label", { timeout: 1000 })) ?? ""));
    await key.click();
    const draft = dictating.getByRole("textbox", { name: "Task follow-up" });
    await draft.click();
    await draft.pressSequentially("Keep this draft");
    const asked = model.turns().length;
    const mic = dictating.getByRole("button", { name: "Dictate follow-up" });
    const box = await mic.boundingBox();
    await dictating.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await dictating.mouse.down();
    await new Promise((resolve) => setTimeout(resolve, 600));
    await dictating.mouse.up();
    const footer = dictating.locator(".widget-detail-footer__feedback");
    await waitFor("the page's error", async () => (await footer.textContent()) === "Speech recognition failed", 30_000);
    assert.equal(await draft.inputValue(), "Keep this draft");
    assert.equal(await mic.isDisabled(), false);
    assert.equal(model.turns().length, asked);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
