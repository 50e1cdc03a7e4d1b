// Smoke tests of the real WebKitGTK windows, checked from outside with xprop and xdotool.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { App, waitFor, windowsOf, xprop, geometry, screenshot } from "../lib/app.mjs";

let app;
let main;

before(async () => {
  app = await App.start();
  const windows = windowsOf(app.endpoint.pid);
  main = windows.find((id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width === 344);
  assert.ok(main, `window main among ${windows}`);
});

after(async () => {
  await app?.stop();
});

function xdotool(...args) {
  const result = spawnSync("xdotool", args, { encoding: "utf8" });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

test("window main is shown at start-up as a 344 x 264 floating widget in the top-right corner that took no focus", async () => {
  await waitFor("window main on screen", () => geometry(main).mapped);

  // The screen is 1280 x 800, all of it work area: 24 points from the top and the right edge.
  const { x, y, width, height } = geometry(main);
  assert.deepEqual({ x, y, width, height }, { x: 1280 - 24 - 344, y: 24, width: 344, height: 264 });
  const properties = xprop(main, "WM_NAME", "WM_CLASS", "_NET_WM_STATE", "_NET_WM_DESKTOP", "WM_HINTS", "_MOTIF_WM_HINTS");
  assert.match(properties, /WM_NAME\(\w+\) = "Wrenfold"/);
  assert.match(properties, /WM_CLASS\(STRING\) = "com.wrenfold.desktop", "com.wrenfold.desktop"/);
  assert.match(properties, /_NET_WM_STATE_ABOVE/);
  assert.match(properties, /_NET_WM_STATE_SKIP_TASKBAR/);
  // Sticky: on every workspace.
  assert.match(properties, /_NET_WM_DESKTOP\(CARDINAL\) = 4294967295/);
  assert.match(properties, /Client accepts input or input focus: False/);
  // No title bar: the window manager is asked for no decorations.
  assert.match(properties, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x3, 0x\w+, 0x0/);
  const active = spawnSync("xprop", ["-root", "_NET_ACTIVE_WINDOW"], { encoding: "utf8" }).stdout;
  assert.doesNotMatch(active, new RegExp(`0x0*${Number(main).toString(16)}\\b`), "window main is not focused");
  screenshot("window-main.png");
});

test("the page is the embedded one, and an inline script in a served page does not run", async () => {
  assert.equal(await app.eval("return location.href"), "app://localhost/index.html");
  assert.equal(await app.eval("return document.querySelectorAll('#root').length"), 1);
  await app.eval("location.href = '/__test/csp.html'");
  await waitFor("the policy probe", async () => (await app.eval("return window.externalScriptRan === true")) === true);
  assert.equal(await app.eval("return window.inlineScriptRan === undefined"), true);
  // Inline styles are allowed by the policy.
  assert.equal(await app.eval("return getComputedStyle(document.getElementById('styled')).color"), "rgb(1, 2, 3)");
});

test("a click on a target=_blank https link goes to the opener and the page stays put", async () => {
  await app.eval("location.href = '/__test/links.html'");
  await waitFor("the link probe", async () => (await app.eval("return document.getElementById('external') !== null")) === true);
  await app.control("show");
  await waitFor("window main on screen", () => geometry(main).mapped);
  // The first link fills the top half of the window, the file: link the bottom half.
  xdotool("mousemove", "--window", main, "100", "60", "click", "1");
  await waitFor("the browser to be asked", () => app.home.opened().length > 0);
  assert.deepEqual(app.home.opened(), ["https://example.com/wrenfold-link-probe"]);
  xdotool("mousemove", "--window", main, "100", "200", "click", "1");
  await new Promise((resolve) => setTimeout(resolve, 800));
  assert.deepEqual(app.home.opened(), ["https://example.com/wrenfold-link-probe"], "a file: link is not opened");
  assert.equal(await app.eval("return location.href"), "app://localhost/__test/links.html");
});

test("a command round trip and events from the backend reach the page in the WebKitGTK window", async () => {
  await app.eval("location.href = '/index.html'");
  await waitFor("the page", async () => (await app.eval("return typeof window.__wrenfoldShell")) === "object");
  await app.control("show");
  await waitFor("window main on screen", () => geometry(main).mapped);
  assert.equal(await app.eval("return await window.__wrenfoldShell.invoke('plugin:deep-link|get_current')"), null);
  // The gate refuses before anything runs; a granted name reaches its command, which reads its
  // arguments.
  const refused = (command) => app.eval(`try { await window.__wrenfoldShell.invoke('${command}'); } catch (e) { return e; }`);
  assert.equal(await refused("no_such_command"), "Command no_such_command not allowed by ACL");
  assert.equal(await refused("plugin:window|internal_toggle_maximize"), "Command plugin:window|internal_toggle_maximize not allowed by ACL");
  assert.equal(await refused("plugin:dialog|message"), "Command plugin:dialog|message not allowed by ACL");
  assert.equal(
    await refused("poll_codex_profile_login"),
    "invalid args `accountId` for command `poll_codex_profile_login`: command poll_codex_profile_login missing required key accountId",
  );

  // A global shortcut: the key grab reports the press and the release to the page's channel.
  await app.eval(`
    window.shortcutStates = [];
    const channel = window.__wrenfoldShell.openChannel((m) => window.shortcutStates.push(m.state));
    await window.__wrenfoldShell.invoke('plugin:global-shortcut|register',
      { shortcuts: ['CommandOrControl+Shift+K'], handler: channel });`);
  xdotool("keydown", "ctrl+shift+k");
  xdotool("keyup", "ctrl+shift+k");
  await waitFor("the shortcut's release", async () => (await app.eval("return window.shortcutStates.length")) === 2);
  assert.deepEqual(await app.eval("return window.shortcutStates"), ["Pressed", "Released"]);
  await app.eval("await window.__wrenfoldShell.invoke('plugin:global-shortcut|unregister', { shortcuts: ['CommandOrControl+Shift+K'] })");

  // A deep link handed over by a second process arrives as an event.
  await app.eval(`
    window.deepLinks = [];
    await window.__wrenfoldShell.listen('deep-link://new-url', (e) => window.deepLinks.push(e.payload));`);
  const second = spawnSync(process.env.WRENFOLD_BIN, ["wrenfold://task/42", "--ignored"], {
    env: { ...process.env, ...app.home.env },
    encoding: "utf8",
    timeout: 15000,
  });
  assert.equal(second.status, 0, second.stderr);
  await waitFor("the deep link", async () => (await app.eval("return window.deepLinks.length")) === 1);
  assert.deepEqual(await app.eval("return window.deepLinks"), [["wrenfold://task/42"]]);
  assert.deepEqual(await app.eval("return await window.__wrenfoldShell.invoke('plugin:deep-link|get_current')"), [
    "wrenfold://task/42",
  ]);
});

test("the close button hides window main and the application runs on", async () => {
  await app.control("show");
  await waitFor("window main on screen", () => geometry(main).mapped);
  // wmctrl asks the window manager to close the window, as its close button would.
  const close = spawnSync("wmctrl", ["-i", "-c", main], { encoding: "utf8" });
  assert.equal(close.status, 0, close.stderr);
  await waitFor("window main hidden", () => !geometry(main).mapped);
  assert.equal(app.child.exitCode, null, "still running");
  assert.equal(await app.eval("return location.pathname"), "/index.html");
  await app.control("show");
  await waitFor("window main shown again", () => geometry(main).mapped);
});
