// The tray: start-up builds it. A desktop without a StatusNotifier host or without a session bus
// has no tray to show, and the application runs on either way; with a host on the session bus
// the menu is read and chosen from over the bus as the host does it.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, existsSync, statSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  App,
  compactWidgetWindow,
  geometry,
  pinEventsSinceStart,
  recordPinEvents,
  waitFor,
  windowsOf,
  windowBox,
  screenshot,
  xdotool,
  xprop,
} from "../lib/app.mjs";
import { FakeWatcher } from "../lib/tray.mjs";

test("start-up writes the tray's icon privately, and without a tray host the application runs on", async () => {
  const runtime = mkdtempSync(join(tmpdir(), "wrenfold-runtime-"));
  const app = await App.start({ env: { XDG_RUNTIME_DIR: runtime } });
  try {
    assert.equal(await app.control("tray"), true);
    const icon = join(runtime, "com.wrenfold.desktop", "tray-icon.png");
    assert.equal(existsSync(icon), true);
    assert.equal(statSync(join(runtime, "com.wrenfold.desktop")).mode & 0o777, 0o700);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await app.eval("return 6 * 7"), 42);
  } finally {
    await app.stop();
    rmSync(runtime, { recursive: true, force: true });
  }
});

test("without a session bus start-up builds no tray, and no error", async () => {
  const runtime = mkdtempSync(join(tmpdir(), "wrenfold-runtime-"));
  const app = await App.start({ env: { XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus" } });
  try {
    assert.equal(await app.control("tray"), false);
    assert.equal(await app.eval("return 6 * 7"), 42);
  } finally {
    await app.stop();
    rmSync(runtime, { recursive: true, force: true });
  }
});

// The control centre and the page it holds, once it is on screen with the settings loaded.
async function openControlCentre(app) {
  assert.equal((await app.ipc("open_control_center_window", { panel: "settings" })).ok, true);
  const centre = await waitFor("the control centre on screen", () =>
    windowsOf(app.endpoint.pid).find((id) => xprop(id, "WM_NAME").includes('"Wrenfold Settings"') && geometry(id).mapped),
  );
  await waitFor("the settings page", async () =>
    (await app.eval("return document.readyState", "control-center")) === "complete");
  return centre;
}

test("without a tray host the control centre offers Quit Wrenfold under its page, which ends the application", async () => {
  const runtime = mkdtempSync(join(tmpdir(), "wrenfold-runtime-"));
  const app = await App.start({ env: { XDG_RUNTIME_DIR: runtime } });
  try {
    const centre = await openControlCentre(app);
    const { width, height } = geometry(centre);
    assert.deepEqual({ width, height }, { width: 600, height: 760 });
    // The window keeps its size; the bar takes its room from the page.
    const page = await app.eval("return innerHeight", "control-center");
    assert.ok(page >= 700 && page < 760, `the page is ${page} high`);
    screenshot("tray-none-control-centre.png", windowBox(centre));

    // The bar's one button sits at its end, the window's right.
    const bar = height - page;
    xdotool("mousemove", "--window", centre, String(width - 60), String(page + Math.floor(bar / 2)), "click", "1");
    const timer = setTimeout(() => app.child.kill("SIGKILL"), 10000);
    const exit = await app.child.exited;
    clearTimeout(timer);
    assert.deepEqual(exit, { code: 0, signal: null });
  } finally {
    await app.stop();
    rmSync(runtime, { recursive: true, force: true });
  }
});

describe("with a tray host on the session bus", () => {
  let watcher;
  let runtime;
  let app;
  let item;
  let main;

  before(async () => {
    watcher = await FakeWatcher.start();
    runtime = mkdtempSync(join(tmpdir(), "wrenfold-runtime-"));
    app = await App.start({ env: { XDG_RUNTIME_DIR: runtime } });
    item = await watcher.itemOf(app.endpoint.pid);
    main = await waitFor("window main", () => compactWidgetWindow(app.endpoint.pid));
    // Start-up shows the widget pinned and without the keyboard focus.
    await waitFor("the widget on screen", () => geometry(main).mapped);
    await recordPinEvents(app, "trayPinEvents");
  });

  after(async () => {
    await app?.stop();
    await watcher?.stop();
    if (runtime) rmSync(runtime, { recursive: true, force: true });
  });

  const pinned = () => xprop(main, "_NET_WM_STATE").includes("_NET_WM_STATE_ABOVE");
  const mapped = () => geometry(main).mapped;
  const toggleState = async () => (await item.layout()).find((entry) => entry.label === "Always on Top")["toggle-state"];

  test("the item names itself and its menu holds the entries in order, the check item checked", async () => {
    assert.equal(await item.property("Id"), "wrenfold");
    assert.equal(await item.property("Title"), "Wrenfold");
    assert.equal(await item.property("Status"), "Active");
    // Every entry is enabled and visible, which a menu may also leave unsaid as the default.
    const entries = (await item.layout()).map(({ id, enabled = true, visible = true, ...properties }) => {
      assert.equal(typeof id, "number");
      assert.deepEqual({ enabled, visible }, { enabled: true, visible: true }, properties.label);
      return properties;
    });
    assert.deepEqual(entries, [
      { label: "Show Wrenfold" },
      { label: "Hide Wrenfold" },
      { label: "Always on Top", "toggle-type": "checkmark", "toggle-state": 1 },
      { label: "Settings\u2026" },
      { type: "separator" },
      { label: "Quit Wrenfold" },
    ]);
  });

  const pinEventsFromTheTray = () => pinEventsSinceStart(app, "trayPinEvents");

  test("Always on Top unpins the pinned widget, tells the page and clears its mark; again pins it", async () => {
    await waitFor("the widget pinned at start", pinned);
    await item.click("Always on Top");
    await waitFor("the widget unpinned", () => !pinned());
    await waitFor("the page told of the unpinning", async () => (await pinEventsFromTheTray()).length === 1);
    assert.deepEqual(await pinEventsFromTheTray(), [false]);
    await waitFor("the mark cleared", async () => (await toggleState()) === 0);

    await item.click("Always on Top");
    await waitFor("the widget pinned again", pinned);
    await waitFor("the page told of the pinning", async () => (await pinEventsFromTheTray()).length === 2);
    assert.deepEqual(await pinEventsFromTheTray(), [false, true]);
    await waitFor("the mark set again", async () => (await toggleState()) === 1);
  });

  test("Hide and Show unmap and map the widget, and the secondary activation shows a hidden one", async () => {
    assert.equal(mapped(), true);
    await item.click("Hide Wrenfold");
    await waitFor("the widget hidden", () => !mapped());
    await item.click("Show Wrenfold");
    await waitFor("the widget shown again", mapped);
    await item.click("Hide Wrenfold");
    await waitFor("the widget hidden again", () => !mapped());
    await item.secondaryActivate();
    await waitFor("the widget shown by the secondary activation", mapped);
  });

  test("Settings… opens the control centre, whose page fills it since the tray offers quitting", async () => {
    await item.click("Settings\u2026");
    await waitFor("the control centre on screen", () =>
      windowsOf(app.endpoint.pid).some((id) => xprop(id, "WM_NAME").includes('"Wrenfold Settings"') && geometry(id).mapped),
    );
    await waitFor("the settings page", async () =>
      (await app.eval("return document.readyState", "control-center")) === "complete");
    assert.equal(await app.eval("return innerHeight", "control-center"), 760);
  });

  test("Quit ends the application with exit code 0", async () => {
    // The application may end before it answers the click; the exit is what counts.
    await item.click("Quit Wrenfold").catch(() => {});
    const timer = setTimeout(() => app.child.kill("SIGKILL"), 10000);
    const exit = await app.child.exited;
    clearTimeout(timer);
    assert.deepEqual(exit, { code: 0, signal: null });
  });
});
