// The ALL TASKS deck in the real WebKitGTK window: the window follows the grid's rows as the
// native shell grants them, a drag with the real pointer reorders the keys, and the order is kept
// in the page's local storage.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, compactWidgetWindow, waitFor, geometry, screenshot, screenCentreOf, windowBox, xdotool } from "../lib/app.mjs";
import { managedHome, runSql, taskStarted, userMessage } from "../lib/homes.mjs";

const base = 1_700_000_000_000;
const ids = Array.from({ length: 9 }, (_, index) => `00000000-0000-4000-8000-0000000a11${String(index).padStart(2, "0")}`);
const desktopTasks = ids.map((id, index) => ({
  id,
  cwd: `/work/project-${index}`,
  lines: [taskStarted(`t${index}`), userMessage(`Task number ${index}`)],
  updatedAtMs: base + index * 1000,
}));

let app;
let main;

before(async () => {
  const { home, env } = managedHome({ desktopTasks });
  app = await App.start({ home, env });
  main = compactWidgetWindow(app.endpoint.pid);
  assert.ok(main, "window main");
  await waitFor("the deck with its tasks", () =>
    run("return document.querySelectorAll('.widget-grid--live .widget-keycap[data-state]:not([data-state=off])').length >= 4"),
  );
});

after(async () => {
  await app?.stop();
});

const run = (script) => app.eval(script);
const widgetBox = () => windowBox(main);
const sized = (width, height) => () => {
  const box = geometry(main);
  return box.width === width && box.height === height;
};

const centreOf = (selector) => screenCentreOf(app, main, selector);

const shownOrder = () => run("return [...document.querySelectorAll('[data-reorder-task-id]')].map((key) => key.dataset.reorderTaskId)");
const storedOrder = () => run("return JSON.parse(localStorage.getItem('vellumgate.codex-micro.task-order.v1') ?? '[]')");

test("nine tasks ask for three rows: the window grows to 344 x 366 and shows them all", async () => {
  await run("document.querySelector('.widget-slot--all-tasks .widget-keycap').click(); return true");
  await waitFor("ALL TASKS at 344 x 366", sized(344, 366));
  // The window can reach its size a frame before the page marks the surface it draws there.
  await waitFor("the ALL TASKS surface drawn", async () => (await run("return document.documentElement.dataset.vellumgateWidget")) === "all-tasks");
  const deck = await run(`const deck = document.querySelector('.provider-widget');
    return { rows: deck.dataset.allTaskRows, visible: deck.dataset.allTaskVisibleRows, scrollable: deck.dataset.allTaskScrollable,
      count: document.querySelector('.widget-header__task-count').textContent,
      surface: document.documentElement.dataset.vellumgateWidget };`);
  assert.deepEqual(deck, { rows: "3", visible: "3", scrollable: "false", count: "9 TASKS", surface: "all-tasks" });
  assert.equal((await shownOrder()).length, 9);
  await sleep(200);
  // The header row sits in the deck's padding above the grid, its back button clear of the keys.
  const layout = await run(`const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const [deck, header, back, grid] = ['.provider-widget', '.widget-header--all-tasks', '.widget-header__back', '.widget-grid--all-tasks'].map(box);
    return { headerInside: header.left >= deck.left + 13 && header.right <= deck.right - 13 && header.top >= deck.top + 13,
      clearOfGrid: header.bottom <= grid.top && back.bottom <= grid.top };`);
  assert.deepEqual(layout, { headerInside: true, clearOfGrid: true });
  screenshot("deck-all-tasks-nine.png", widgetBox());
});

test("a drag with the pointer moves a key onto another's place and the order is stored", async () => {
  const before = await shownOrder();
  const [moving, , target] = before;
  const from = await centreOf(`[data-reorder-task-id="${moving}"] .widget-keycap`);
  const to = await centreOf(`[data-reorder-task-id="${target}"] .widget-keycap`);
  xdotool("mousemove", "--sync", String(from.x), String(from.y));
  xdotool("mousedown", "1");
  for (let step = 1; step <= 6; step += 1) {
    const x = Math.round(from.x + ((to.x - from.x) * step) / 6);
    const y = Math.round(from.y + ((to.y - from.y) * step) / 6);
    xdotool("mousemove", "--sync", String(x), String(y));
    await sleep(30);
  }
  xdotool("mouseup", "1");
  const expected = [before[1], before[2], moving, ...before.slice(3)];
  await waitFor("the new order on screen", async () => JSON.stringify(await shownOrder()) === JSON.stringify(expected));
  assert.deepEqual(await storedOrder(), expected);
  // The drag opened nothing.
  assert.equal(await run("return document.querySelector('.widget-expanded-detail') === null"), true);
});

test("with every task gone the placeholder shows and the window is back to 344 x 264", async () => {
  runSql(join(app.home.home, ".codex", "state_5.sqlite"), "UPDATE threads SET archived = 1");
  await waitFor("the placeholder", () => run("return !!document.querySelector('.widget-slot--no-active-tasks')"));
  await waitFor("ALL TASKS at 344 x 264", sized(344, 264));
  assert.equal(await run("return document.querySelector('.widget-header__task-count').textContent"), "0 TASKS");
  screenshot("deck-all-tasks-empty.png", widgetBox());
});
