// The widget shell in the real WebKitGTK window under openbox: placement, pinning, focus,
// attention, the expanded size and its store, hover over the task keys and the control centre,
// all checked from outside with xprop, xdotool and xwininfo.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  App,
  activeWindow,
  geometry,
  keyboardFocus,
  pinEventsSinceStart,
  recordPinEvents,
  screenshot,
  stackedAbove,
  waitFor,
  windowsOf,
  xdotool,
  xprop,
} from "../lib/app.mjs";

const screen = { width: 1280, height: 800 };
const margin = 24;
const compact = { width: 344, height: 264 };
const startPosition = { x: screen.width - margin - compact.width, y: margin };

let app;
let main;
let other;

before(async () => {
  app = await App.start();
  const windows = windowsOf(app.endpoint.pid);
  main = windows.find((id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width === compact.width);
  assert.ok(main, `window main among ${windows}`);
  // The page records the events this file expects from the widget shell.
  await recordPinEvents(app, "pinEvents");
  await app.eval(`
    window.hoverEvents = [];
    await window.__wrenfoldShell.listen('vellumgate://widget-compact-task-hover', (e) => window.hoverEvents.push(e.payload));`);
});

after(async () => {
  other?.kill();
  await app?.stop();
});

// A command from the widget's own page; a failure comes back as its text.
async function invoke(command, args = {}, window = "main") {
  return app.eval(
    `try { return { value: await window.__wrenfoldShell.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}) }; }
     catch (e) { return { error: String(e) }; }`,
    window,
  );
}

async function command(name, args = {}) {
  assert.deepEqual(await invoke(name, args), { value: null }, name);
}

const box = (id) => {
  const { x, y, width, height } = geometry(id);
  return { x, y, width, height };
};
// Waits for the window's box to become `expected`, and fails showing the last box.
async function settles(what, id, expected, timeoutMs = 5000) {
  await waitFor(what, () => JSON.stringify(box(id)) === JSON.stringify(expected), timeoutMs).catch(() => {});
  assert.deepEqual(box(id), expected, what);
}
const pinned = (id) => /_NET_WM_STATE_ABOVE/.test(xprop(id, "_NET_WM_STATE"));
const acceptsInput = (id) => /Client accepts input or input focus: True/.test(xprop(id, "WM_HINTS"));
const isActive = (id) => activeWindow() === Number(id);
// The X input focus itself: after the focused window is unmapped the window manager here may
// leave _NET_ACTIVE_WINDOW naming it.
const unfocused = (id) => !isActive(id) && keyboardFocus() !== Number(id);

test("at start the widget is mapped, pinned and sticky in the top-right corner of the work area, without focus", async () => {
  await waitFor("window main on screen", () => geometry(main).mapped);
  assert.deepEqual(box(main), { ...startPosition, ...compact });
  assert.equal(pinned(main), true);
  assert.match(xprop(main, "_NET_WM_DESKTOP"), /= 4294967295/, "on every workspace");
  assert.equal(acceptsInput(main), false);
  // Only the X input focus: an earlier file's widget, active when its application ended, can leave
  // _NET_ACTIVE_WINDOW naming its destroyed window, whose id this new window may reuse.
  assert.notEqual(keyboardFocus(), Number(main));
  screenshot("widget-start.png");
});

test("showing focuses the widget, hiding unmaps it, and pinning goes and comes with its event", async () => {
  await command("show_widget_window");
  await waitFor("the widget to be the active window", () => isActive(main));
  assert.equal(acceptsInput(main), true);
  assert.equal(geometry(main).mapped, true);
  screenshot("widget-shown-focused.png");

  await command("hide_widget_window");
  await waitFor("the widget to be unmapped", () => !geometry(main).mapped);
  await waitFor("the widget to give up the keyboard", () => keyboardFocus() !== Number(main));

  // Unpinned while it does not hold the keyboard, the widget goes to the normal level at once.
  await app.control("show");
  await waitFor("the widget mapped", () => geometry(main).mapped);
  assert.notEqual(keyboardFocus(), Number(main), "mapped without taking the keyboard");
  await command("set_widget_always_on_top", { alwaysOnTop: false });
  await waitFor("the above state to go", () => !pinned(main));
  await command("set_widget_always_on_top", { alwaysOnTop: true });
  await waitFor("the above state to come back", () => pinned(main) && geometry(main).mapped);
  await waitFor("both events", async () => (await pinEventsSinceStart(app, "pinEvents")).length === 2);
  assert.deepEqual(await pinEventsSinceStart(app, "pinEvents"), [false, true]);
  screenshot("widget-pinned-again.png");
});

test("attention without pinning: focus-change ends when another window is activated, 3s and 5s after their delay", async () => {
  // Another client that takes focus, laid over the widget's corner.
  other = spawn("xmessage", ["-geometry", "420x300+800+10", "-name", "wrenfold-other", "another window"], {
    stdio: "ignore",
  });
  const otherId = await waitFor("the other window", () => {
    const found = spawnSync("xdotool", ["search", "--classname", "wrenfold-other"], { encoding: "utf8" }).stdout.trim();
    return found.split("\n").filter(Boolean).find((id) => geometry(id).mapped);
  });
  const activateOther = async () => {
    xdotool("windowactivate", "--sync", otherId);
    await waitFor("the other window to be active", () => isActive(otherId));
  };

  // Unpinned while it holds the keyboard, the widget goes to the normal level and behind once
  // another window is activated.
  await command("show_widget_window");
  await waitFor("the widget focused", () => isActive(main));
  await command("set_widget_always_on_top", { alwaysOnTop: false });
  await activateOther();
  await waitFor("the widget unpinned behind the other window", () => !pinned(main) && stackedAbove(otherId, main));
  assert.equal(await app.eval("return window.pinEvents.at(-1)"), false);

  // focus-change: in front at the normal level, unfocused, until the other window is activated.
  await command("present_widget_attention", { dismissMode: "focus-change" });
  await waitFor("the widget in front", () => geometry(main).mapped && stackedAbove(main, otherId));
  assert.equal(pinned(main), false);
  assert.equal(unfocused(main), true);
  screenshot("widget-attention-focus-change.png");
  await activateOther();
  await waitFor("the other window back over the widget", () => stackedAbove(otherId, main));
  assert.equal(geometry(main).mapped, true, "the widget stays on screen behind it");

  // 3s and 5s: floating in front without focus, then hidden with the floating level gone.
  for (const [mode, delayMs] of [
    ["3s", 3000],
    ["5s", 5000],
  ]) {
    await activateOther();
    const started = Date.now();
    await command("present_widget_attention", { dismissMode: mode });
    await waitFor(`the widget floating in front (${mode})`, () => geometry(main).mapped && pinned(main) && stackedAbove(main, otherId));
    assert.equal(unfocused(main), true);
    screenshot(`widget-attention-${mode}.png`);
    await sleep(Math.max(0, delayMs - 1000 - (Date.now() - started)));
    assert.equal(geometry(main).mapped, true, `still presented before ${mode} passed`);
    await waitFor(`the widget hidden after ${mode}`, () => !geometry(main).mapped, delayMs + 3000);
    assert.ok(Date.now() - started >= delayMs - 100, `hidden after ${Date.now() - started} ms`);
    // Shown again from outside the widget shell, it is back at the normal level.
    await app.control("show");
    await waitFor("the widget mapped", () => geometry(main).mapped);
    assert.equal(pinned(main), false);
  }
  other.kill();
  other = undefined;

  await command("set_widget_always_on_top", { alwaysOnTop: true });
  await waitFor("the widget pinned again", () => pinned(main));
});

test("a 3s alert while the unpinned widget holds the keyboard starts no timer: the widget stays until another window takes the keyboard", async () => {
  other = spawn("xmessage", ["-geometry", "420x300+800+10", "-name", "wrenfold-keyboard-other", "another window"], {
    stdio: "ignore",
  });
  const otherId = await waitFor("the other window", () => {
    const found = spawnSync("xdotool", ["search", "--classname", "wrenfold-keyboard-other"], { encoding: "utf8" }).stdout;
    return found.split("\n").filter(Boolean).find((id) => geometry(id).mapped);
  });
  await command("show_widget_window");
  await waitFor("the widget focused", () => isActive(main));
  // Unpinned while it holds the keyboard, it keeps its level until it loses the keyboard.
  await command("set_widget_always_on_top", { alwaysOnTop: false });

  // The widget is the user's focused window, so the alert only brings it forward: past the delay
  // it is still there, as the user left it.
  await command("present_widget_attention", { dismissMode: "3s" });
  await sleep(4500);
  assert.equal(geometry(main).mapped, true, "still shown after the delay");
  assert.equal(isActive(main), true, "still the focused window");
  // Losing the keyboard demotes it behind the window that took it; it is not hidden.
  xdotool("windowactivate", "--sync", otherId);
  await waitFor("the widget behind the other window", () => stackedAbove(otherId, main) && !pinned(main));
  await sleep(3500);
  assert.equal(geometry(main).mapped, true, "shown behind the other window");
  assert.equal(pinned(main), false);

  other.kill();
  other = undefined;
  await command("set_widget_always_on_top", { alwaysOnTop: true });
  await waitFor("the widget pinned again", () => pinned(main));
});

// The normal size hints as xprop prints them.
function sizeHints(id) {
  const hints = xprop(id, "WM_NORMAL_HINTS");
  const pair = (label) => {
    const found = new RegExp(`${label}: (\\d+) by (\\d+)`).exec(hints);
    return found && { width: Number(found[1]), height: Number(found[2]) };
  };
  return { minimum: pair("program specified minimum size"), maximum: pair("program specified maximum size") };
}

// Expanded the widget is 600 wide and as high as the work area less both margins allows.
const expandedDefault = { width: 600, height: screen.height - 2 * margin };

test("expanding keeps the widget's right edge, makes it resizable, and collapsing puts it back where it was", async () => {
  await app.control("show");
  await waitFor("the widget mapped", () => geometry(main).mapped);
  // Away from the corner, so that putting it back differs from re-anchoring it.
  const before = { x: 700, y: 300 };
  xdotool("windowmove", "--sync", main, String(before.x), String(before.y));
  await waitFor("the widget moved", () => geometry(main).x === before.x && geometry(main).y === before.y);

  await command("set_widget_detail_expanded", { expanded: true });
  const expanded = {
    x: before.x + compact.width - expandedDefault.width,
    y: margin,
    ...expandedDefault,
  };
  await settles("the expanded box", main, expanded);
  assert.deepEqual(sizeHints(main).minimum, { width: 420, height: 540 });
  assert.notDeepEqual(sizeHints(main).maximum, sizeHints(main).minimum, "not fixed in size");
  assert.match(xprop(main, "_NET_WM_ALLOWED_ACTIONS"), /_NET_WM_ACTION_RESIZE/);
  await waitFor("the expanded widget to take focus", () => isActive(main));
  screenshot("widget-expanded.png");

  await command("set_widget_detail_expanded", { expanded: false });
  await settles("the compact box where it was", main, { ...before, ...compact });
  assert.doesNotMatch(xprop(main, "_NET_WM_ALLOWED_ACTIONS"), /_NET_WM_ACTION_RESIZE/);
  screenshot("widget-collapsed.png");
});

test("an edge drag resizes the expanded widget, and the size is stored and used for the next expansion", async () => {
  await command("set_widget_detail_expanded", { expanded: true });
  const start = { x: 700 + compact.width - expandedDefault.width, y: margin, ...expandedDefault };
  await settles("the expanded box", main, start);

  // The bottom-left corner, 1 px inside the window, dragged 100 px right and 100 px up.
  const from = { x: start.x + 1, y: start.y + start.height - 2 };
  xdotool("mousemove", "--sync", String(from.x), String(from.y));
  xdotool("mousedown", "1");
  for (let step = 1; step <= 10; step += 1) {
    xdotool("mousemove", String(from.x + 10 * step), String(from.y - 10 * step));
    await sleep(30);
  }
  xdotool("mouseup", "1");
  const dragged = { width: start.width - 100, height: start.height - 100 };
  // The left edge moves with the pointer; the right edge and the top stay.
  await settles("the dragged box", main, { x: start.x + 100, y: start.y, ...dragged });
  screenshot("widget-dragged.png");

  await command("set_widget_detail_expanded", { expanded: false });
  await settles("the compact box where it was", main, { x: 700, y: 300, ...compact });
  const file = join(app.home.env.XDG_CONFIG_HOME, "com.wrenfold.desktop", "widget-shell", "widget-detail-size.json");
  await waitFor("the size file", () => existsSync(file));
  const stored = JSON.stringify({ schemaVersion: 2, size: { width: 0, height: 0 } }, null, 2)
    .replace('"width": 0', `"width": ${dragged.width}.0`)
    .replace('"height": 0', `"height": ${dragged.height}.0`);
  assert.equal(readFileSync(file, "utf8").trimEnd(), stored);

  await command("set_widget_detail_expanded", { expanded: true });
  await settles("the remembered size", main, { x: 700 + compact.width - dragged.width, y: margin, ...dragged });
  await command("set_widget_detail_expanded", { expanded: false });
  await settles("the compact box where it was", main, { x: 700, y: 300, ...compact });
});

test("the pointer over the compact widget's task keys sends the hovered slot, and leaving it sends null", async () => {
  await command("hide_widget_window");
  await app.control("show");
  await waitFor("the compact widget mapped", () => geometry(main).mapped && box(main).width === compact.width);
  xdotool("mousemove", "--sync", "--window", main, "5", "5");
  await sleep(200);
  await app.eval("window.hoverEvents.length = 0");
  const slotOf = async () => app.eval("const last = window.hoverEvents.at(-1); return last === undefined ? 'none' : last.slotIndex");

  // Window coordinates: the row band is 97 <= y < 163, the bands half open.
  const moves = [
    [31, 100, 0],
    [120, 130, 1],
    [241, 162, 2],
    [249, 97, 3],
    [96, 100, null],
    [300, 120, 3],
    [300, 163, null],
    [170, 120, null],
    [104, 110, 1],
  ];
  const expected = [];
  for (const [x, y, slot] of moves) {
    xdotool("mousemove", "--window", main, String(x), String(y));
    if (expected.at(-1) !== slot && !(slot === null && expected.length === 0)) expected.push(slot);
    await waitFor(`slot ${slot} at (${x}, ${y})`, async () => (await slotOf()) === slot, 3000);
  }
  screenshot("widget-hover.png");
  // Out of the window altogether.
  xdotool("mousemove", "10", "600");
  expected.push(null);
  await waitFor("null on leaving", async () => (await slotOf()) === null, 3000);

  const events = (await app.eval("return window.hoverEvents")).map((e) => e.slotIndex);
  // A slot is sent again on every motion inside it; null only once after a slot.
  const distinct = events.filter((slot, index) => index === 0 || slot !== events[index - 1]);
  assert.deepEqual(distinct, expected);
  events.forEach((slot, index) => {
    if (slot === null) assert.notEqual(events[index - 1] ?? null, null, `a repeated null at ${index} in ${events}`);
  });

  // The expanded widget has no task keys to hover.
  await command("set_widget_detail_expanded", { expanded: true });
  await waitFor("the expanded widget", () => box(main).width > compact.width && box(main).height > compact.height);
  const before = events.length;
  for (const [x, y] of moves) xdotool("mousemove", "--window", main, String(x), String(y));
  await sleep(500);
  assert.equal(await app.eval("return window.hoverEvents.length"), before, "no slot while expanded");
  await command("set_widget_detail_expanded", { expanded: false });
  await waitFor("the compact widget", () => box(main).width === compact.width);
});

test("the control centre opens as a decorated, focused settings window, closes to hidden and opens again", async () => {
  await command("open_control_center_window", { panel: "settings" });
  const find = () =>
    windowsOf(app.endpoint.pid).filter((id) => xprop(id, "WM_NAME").includes('"Wrenfold Settings"'));
  const centre = await waitFor("the control centre window", () => find().find((id) => geometry(id).mapped));
  await waitFor("the control centre to be active", () => isActive(centre));
  const { width, height } = geometry(centre);
  assert.deepEqual({ width, height }, { width: 600, height: 760 });
  assert.doesNotMatch(xprop(centre, "_NET_WM_STATE"), /_NET_WM_STATE_SKIP_TASKBAR/);
  assert.match(xprop(centre, "_NET_FRAME_EXTENTS"), /= \d+, \d+, [1-9]\d*, \d+/, "a title bar");
  await waitFor(
    "the settings page",
    async () => (await app.eval("return location.href", "control-center")).endsWith("/index.html?presentation=management&panel=settings"),
  );
  assert.equal(await app.eval("return location.origin", "control-center"), "app://localhost");
  screenshot("widget-control-centre.png");

  const close = spawnSync("wmctrl", ["-i", "-c", centre], { encoding: "utf8" });
  assert.equal(close.status, 0, close.stderr);
  await waitFor("the control centre hidden", () => !geometry(centre).mapped);
  assert.equal(app.child.exitCode, null, "still running");
  assert.equal(await app.eval("return 6 * 7"), 42);

  await command("open_control_center_window", {});
  await waitFor("the same window mapped again", () => geometry(centre).mapped);
  assert.deepEqual(find(), [centre]);
  await waitFor("the control centre active again", () => isActive(centre));
});

// The root's work area and a window's frame extents as the window manager publishes them.
function workArea() {
  const found = /= (\d+), (\d+), (\d+), (\d+)/.exec(execFileSync("xprop", ["-root", "_NET_WORKAREA"], { encoding: "utf8" }));
  const [x, y, width, height] = found.slice(1).map(Number);
  return { x, y, width, height };
}
function frameExtents(id) {
  const [left, right, top, bottom] = /= (\d+), (\d+), (\d+), (\d+)/.exec(xprop(id, "_NET_FRAME_EXTENTS")).slice(1).map(Number);
  return { left, right, top, bottom };
}

test("opening the control centre again after the user resized and moved it restores its size and centres it", async () => {
  const find = () =>
    windowsOf(app.endpoint.pid).find((id) => xprop(id, "WM_NAME").includes('"Wrenfold Settings"'));
  await command("open_control_center_window", { panel: "settings" });
  const centre = await waitFor("the control centre window", () => {
    const id = find();
    return id && geometry(id).mapped && id;
  });
  const near = (a, b) => Math.abs(a - b) <= 1;
  const frame = frameExtents(centre);
  const area = workArea();
  const outer = { width: 600 + frame.left + frame.right, height: 760 + frame.top + frame.bottom };
  const expected = {
    x: area.x + Math.floor((area.width - outer.width) / 2) + frame.left,
    y: area.y + Math.floor((area.height - outer.height) / 2) + frame.top,
    width: 600,
    height: 760,
  };

  // Opened at the size it has, the window is centred with its frame.
  await waitFor("the open window centred", () => near(box(centre).x, expected.x) && near(box(centre).y, expected.y), 5000).catch(() => {});
  assert.ok(near(box(centre).x, expected.x) && near(box(centre).y, expected.y), `opened at ${JSON.stringify(box(centre))}`);

  for (const closed of [false, true]) {
    const what = closed ? "closed in between" : "left open";
    // As a user would leave it: larger one way, smaller the other, and off to a corner.
    xdotool("windowsize", "--sync", centre, "700", "700");
    xdotool("windowmove", "--sync", centre, "30", "20");
    await waitFor(`the user's size and place (${what})`, () => {
      const { width, height } = box(centre);
      return width === 700 && height === 700;
    });
    if (closed) {
      assert.equal(spawnSync("wmctrl", ["-i", "-c", centre]).status, 0);
      await waitFor("the control centre hidden", () => !geometry(centre).mapped);
    }

    await command("open_control_center_window", { panel: "settings" });
    await waitFor(`the restored size, centred (${what})`, () => {
      const now = box(centre);
      return geometry(centre).mapped && now.width === 600 && now.height === 760 && near(now.x, expected.x) && near(now.y, expected.y);
    }, 5000).catch(() => {});
    const now = box(centre);
    assert.deepEqual({ width: now.width, height: now.height }, { width: 600, height: 760 }, what);
    assert.ok(near(now.x, expected.x) && near(now.y, expected.y), `${what}: at ${JSON.stringify(now)}, expected ${JSON.stringify(expected)}`);
    // It stays there: no late step of the resize moves it again.
    await sleep(1500);
    assert.deepEqual(box(centre), now, what);
  }
  screenshot("widget-control-centre-reopened.png");
});
