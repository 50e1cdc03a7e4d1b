// Each expanded surface in the real WebKitGTK window, with two managed tasks that the fake Codex
// program serves, one complete and one waiting for a command approval: the completion and approval
// details and the account panel expand with the native window and collapse back, a screenshot kept
// through each, and no frame the page draws shows a surface in a window of the other size.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { App, compactWidgetWindow, waitFor, windowsOf, xprop, geometry, screenshot, clickCentreOf, screenCentreOf, windowBox, xdotool } from "../lib/app.mjs";
import { assertFramesInSize, clippedTextsScript, recordDeckFramesScript } from "../lib/deck_checks.mjs";
import { managedHome, managedTaskRequests, managedTurn, startManagedTasks } from "../lib/homes.mjs";

const compact = { width: 344, height: 264 };

let app;
let main;

// The completed task first: once an approval waits, every later event of the session waits on input.
const managedTasks = [
  { taskId: "task-1", state: "complete", turn: managedTurn.completed(1) },
  { taskId: "task-2", state: "requires_input", turn: managedTurn.waitingOnApproval(2) },
];

before(async () => {
  const { home, env } = managedHome({ requests: managedTaskRequests(managedTasks) });
  app = await App.start({ home, env });
  main = compactWidgetWindow(app.endpoint.pid);
  assert.ok(main, "the widget window");
  await startManagedTasks(app, managedTasks);
  await app.eval("location.href = 'app://localhost/__test/harness/index.html'");
  await waitFor("the harness deck", () =>
    app.eval("return window.__wrenfoldHarness?.status === 'running' && !!document.querySelector('.widget-grid--live')"),
  );
});

after(async () => {
  await app?.stop();
});

const run = (script) => app.eval(script);
const keyLabel = (id) => run(`return document.querySelector('.widget-slot--${id} .widget-keycap')?.getAttribute('aria-label') ?? null`);
const widgetBox = () => windowBox(main);

// The application's tooltip windows on the screen now.
const shownTooltips = () =>
  windowsOf(app.endpoint.pid).filter((id) => {
    try {
      return xprop(id, "_NET_WM_WINDOW_TYPE").includes("_NET_WM_WINDOW_TYPE_TOOLTIP") && geometry(id).mapped;
    } catch {
      // Gone between the listing and the look.
      return false;
    }
  });

const clickOn = (selector) => clickCentreOf(app, main, selector);

// The managed tasks carry no time of their own: their keys stand in the order the page saw them
// change, so each is found by its label.
const surfaces = [
  {
    name: "completion",
    label: "Task 1 · Complete unread",
    drawn: ".widget-expanded-detail--completion",
    text: /Codex marked this task complete/,
    close: ".widget-completion-header button[aria-label='Close expanded detail']",
  },
  {
    name: "approval",
    label: "Task 2 · Requires input",
    drawn: ".widget-expanded-detail--approval",
    text: /MANAGED CODEX · COMMAND/,
    close: ".widget-expanded-detail--approval button[aria-label='Close expanded detail']",
  },
  {
    name: "account-panel",
    key: "account-usage",
    drawn: ".widget-account-panel",
    text: /CODEX ACCOUNTS/,
    close: "button[aria-label='Close Codex accounts']",
  },
];

test("each detail expands with the native window and collapses back, drawn only at its window's size", async () => {
  const keyOf = (label) =>
    run(`const key = [...document.querySelectorAll('.widget-grid--live .widget-slot')].find((slot) =>
      slot.querySelector('.widget-keycap')?.getAttribute('aria-label') === ${JSON.stringify(label)});
      return key ? [...key.classList].find((name) => name.startsWith('widget-slot--')).slice('widget-slot--'.length) : null;`);
  await waitFor("the managed tasks' keys", async () => (await keyOf(surfaces[1].label)) !== null && (await keyOf(surfaces[0].label)) !== null);
  for (const surface of surfaces) {
    surface.key ??= await keyOf(surface.label);
  }
  assert.deepEqual(await run(clippedTextsScript), [], "no text clipped in the compact deck");
  const before = widgetBox();
  await run(recordDeckFramesScript(5000));
  for (const surface of surfaces) {
    await clickOn(`.widget-slot--${surface.key} .widget-keycap`);
    await waitFor(`the ${surface.name} window`, () => geometry(main).width > compact.width);
    await waitFor(`the ${surface.name} drawn`, () => run(`return !!document.querySelector(${JSON.stringify(surface.drawn)})`));
    assert.match(await run(`return document.querySelector(${JSON.stringify(surface.drawn)}).textContent`), surface.text);
    assert.deepEqual(
      await run("return [document.documentElement.scrollWidth <= innerWidth, document.documentElement.scrollHeight <= innerHeight]"),
      [true, true],
      `${surface.name}: nothing overflows the expanded window`,
    );
    assert.deepEqual(await run(clippedTextsScript), [], `${surface.name}: no text clipped`);
    await sleep(300);
    // The key's tooltip belongs to the deck the detail replaced.
    assert.deepEqual(shownTooltips(), [], `${surface.name}: no tooltip of a key over the detail`);
    screenshot(`deck-detail-${surface.name}.png`, widgetBox());

    await clickOn(surface.close);
    await waitFor(`the compact window after the ${surface.name}`, () => JSON.stringify(widgetBox()) === JSON.stringify(before));
    await waitFor("the compact deck", () => run("return !!document.querySelector('.widget-grid--live')"));
    await sleep(300);
    screenshot(`deck-detail-${surface.name}-collapsed.png`, widgetBox());
  }
  // Seeing the completion acknowledged it.
  assert.equal(await keyLabel(surfaces[0].key), "Task 1 · Idle");
  assertFramesInSize(await run("return window.deckFrames"));
  assert.deepEqual(await run("return window.__wrenfoldHarness.errors"), []);
});

test("a key's tooltip closes when a detail opens under the still pointer, and tooltips come back once it moves", async () => {
  const key = `.widget-slot--${surfaces[0].key} .widget-keycap`;
  const before = widgetBox();
  const { x, y } = await screenCentreOf(app, main, key);
  xdotool("mousemove", "--sync", String(x), String(y));
  xdotool("mousemove", "--sync", String(x + 2), String(y));
  await waitFor("the key's tooltip", () => shownTooltips().length === 1);
  // Opened by the page itself, as a shortcut or an attention does: no press reaches the window.
  await run(`document.querySelector(${JSON.stringify(key)}).click(); return true`);
  await waitFor("the expanded window", () => geometry(main).width > compact.width);
  await waitFor("the detail drawn", () => run(`return !!document.querySelector(${JSON.stringify(surfaces[0].drawn)})`));
  await waitFor("no tooltip over the detail", () => shownTooltips().length === 0);
  await sleep(1000);
  assert.deepEqual(shownTooltips(), [], "the tooltip stays closed while the pointer rests");
  screenshot("deck-detail-tooltip-closed.png", widgetBox());

  // Once the pointer moves, the detail's own tooltips show.
  const send = await screenCentreOf(app, main, "button[title='Send follow-up (Command+Enter)']");
  xdotool("mousemove", "--sync", String(send.x), String(send.y));
  xdotool("mousemove", "--sync", String(send.x + 1), String(send.y));
  await waitFor("the send button's tooltip", () => shownTooltips().length === 1);
  await clickOn(surfaces[0].close);
  await waitFor("the compact window", () => JSON.stringify(widgetBox()) === JSON.stringify(before));
});
