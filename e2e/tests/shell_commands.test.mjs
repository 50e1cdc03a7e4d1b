// The shell commands that the page may call, in the real WebKitGTK window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { App, compactWidgetWindow, waitFor, geometry } from "../lib/app.mjs";


let app;
let main;

before(async () => {
  app = await App.start();
  main = compactWidgetWindow(app.endpoint.pid);
  await app.control("show");
  await waitFor("window main on screen", () => geometry(main).mapped);
});

after(async () => {
  await app?.stop();
});

const invoke = (command, args = {}) =>
  app.eval(`try { return { ok: await window.__wrenfoldShell.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}) }; }
            catch (e) { return { error: e }; }`);

function xdotool(...args) {
  const result = spawnSync("xdotool", args, { encoding: "utf8" });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

test("the path command names the user's home directory", async () => {
  assert.deepEqual(await invoke("plugin:path|resolve_directory", { directory: "home" }), { ok: app.home.home });
  assert.deepEqual(await invoke("plugin:path|resolve_directory", { directory: "home", path: "../etc" }), {
    error: "invalid args `path` for command `plugin:path|resolve_directory`: expected a relative path without \"..\"",
  });
});

test("the open dialog answers null when the user cancels it", async () => {
  const pending = invoke("plugin:dialog|open", { title: "Pick a screenshot", multiple: false });
  const dialog = await waitFor("the dialog", () => {
    const found = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "Pick a screenshot"], { encoding: "utf8" });
    return found.stdout.trim().split("\n").filter(Boolean)[0];
  });
  xdotool("windowactivate", "--sync", dialog);
  // GTK ignores keys sent to a window directly; the dialog takes the key as the focused window.
  xdotool("key", "Escape");
  assert.deepEqual(await pending, { ok: null });
});

test("a press in the window and start_dragging move the window with the pointer", async () => {
  const before = geometry(main);
  xdotool("mousemove", "--window", main, "40", "40");
  xdotool("mousedown", "1");
  assert.deepEqual(await invoke("plugin:window|start_dragging"), { ok: null });
  // The window manager takes the drag over from the press; give it a moment at each step.
  const pause = () => new Promise((resolve) => setTimeout(resolve, 250));
  await pause();
  xdotool("mousemove_relative", "--sync", "60", "30");
  await pause();
  xdotool("mousemove_relative", "--sync", "60", "30");
  await pause();
  xdotool("mouseup", "1");
  await waitFor("the window to move", () => geometry(main).x !== before.x || geometry(main).y !== before.y);
  const after = geometry(main);
  assert.ok(after.x > before.x && after.y > before.y, `moved from ${before.x},${before.y} to ${after.x},${after.y}`);
});

test("a command name that decodes to bytes that are not UTF-8 is refused, and the application runs on", async () => {
  const refused = await app.request("/__ipc/%FF?window=main", { body: {} });
  assert.notEqual(refused.status, 200);
  assert.equal(refused.json(), "Command \uFFFD not allowed by ACL");
  const next = await app.ipc("plugin:path|resolve_directory", { directory: "home" });
  assert.deepEqual(next, { ok: true, value: app.home.home, status: 200 });
  assert.equal(app.child.exitCode, null);
});
