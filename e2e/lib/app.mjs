// Starts the real application in a private HOME with the test endpoint on, and drives it.
import assert from "node:assert/strict";
import { spawn, execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, chmodSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

export const binary = process.env.WRENFOLD_BIN;
export const artifacts = process.env.WRENFOLD_E2E_ARTIFACTS ?? tmpdir();

export async function waitFor(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Records the shell's always-on-top events in a window's page, as `window[name]`. At start the
// page sends its stored preference (pinned) to the panel, and the shell tells every window of
// each change it applies, so that echo is one `true` that lands before or after the recording
// began; `pinEventsSinceStart` gives what came after it.
export async function recordPinEvents(app, name) {
  await app.eval(`window[${JSON.stringify(name)}] = [];
    await window.__wrenfoldShell.listen("vellumgate://widget-always-on-top-changed",
      (e) => window[${JSON.stringify(name)}].push(e.payload));`);
}

export async function pinEventsSinceStart(app, name) {
  const events = await app.eval(`return window[${JSON.stringify(name)}]`);
  return events[0] === true ? events.slice(1) : events;
}

// A private HOME whose default browser is a script that records the addresses it is given.
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "wrenfold-home-"));
  const home = join(root, "home");
  const config = join(home, ".config");
  const data = join(home, ".local", "share");
  const applications = join(data, "applications");
  mkdirSync(applications, { recursive: true });
  mkdirSync(config, { recursive: true });
  const opened = join(root, "opened.txt");
  const browser = join(root, "fake-browser");
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(browser, 0o755);
  writeFileSync(
    join(applications, "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=${browser} %u\nNoDisplay=true\n` +
      "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n",
  );
  writeFileSync(
    join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n" +
      "x-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n",
  );
  return {
    root,
    home,
    env: { HOME: home, XDG_CONFIG_HOME: config, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: "" },
    opened: () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

export class App {
  constructor(child, home, endpoint, output) {
    this.child = child;
    this.home = home;
    this.endpoint = endpoint;
    this.output = output;
  }

  static async start({ args = [], env = {}, home = makeHome() } = {}) {
    const endpointFile = join(home.root, "endpoint.json");
    const output = { stdout: "", stderr: "" };
    const child = spawn(binary, args, {
      env: { ...process.env, ...home.env, WRENFOLD_TEST_ENDPOINT_FILE: endpointFile, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.on("data", (d) => (output.stdout += d));
    child.stderr.on("data", (d) => (output.stderr += d));
    const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    child.exited = exited;
    const endpoint = await waitFor("the test endpoint", () => {
      if (child.exitCode !== null) throw new Error(`the application ended: ${output.stderr}`);
      return existsSync(endpointFile) && JSON.parse(readFileSync(endpointFile, "utf8"));
    });
    const app = new App(child, home, endpoint, output);
    // Before the first load the view holds about:blank, whose readyState is also "complete".
    await waitFor(
      "the page",
      async () => (await app.eval("return location.protocol !== 'about:' && document.readyState")) === "complete",
    );
    return app;
  }

  async request(path, { method = "POST", body = {}, headers = {} } = {}) {
    const response = await fetch(this.endpoint.url + path, {
      method,
      // A command that never answers fails its test in time instead of hanging the run.
      signal: AbortSignal.timeout(20000),
      headers: { "Content-Type": "application/json", "X-Ipc-Token": this.endpoint.token, ...headers },
      body: method === "GET" ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, headers: response.headers, text, json: () => JSON.parse(text) };
  }

  // One command through the same gate and handler as a web view's call.
  async ipc(command, args = {}, window = "main") {
    const answer = await this.request(`/__ipc/${encodeURIComponent(command)}?window=${encodeURIComponent(window)}`, {
      body: args,
    });
    return { ok: answer.status === 200, value: answer.text ? answer.json() : undefined, status: answer.status };
  }

  async control(action, args = {}) {
    const answer = await this.request(`/__test/control/${action}`, { body: args });
    if (answer.status !== 200) throw new Error(`control ${action}: ${answer.status} ${answer.text}`);
    return answer.text ? answer.json() : undefined;
  }

  // Runs a function body in a window's real WebKit page; its promise is awaited.
  eval(script, window = "main") {
    return this.control("eval", { script, window });
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
      await this.child.exited;
      clearTimeout(timer);
    }
    this.home.remove();
  }
}

// The X11 windows of one process, by its _NET_WM_PID.
export function windowsOf(pid) {
  const found = spawnSync("xdotool", ["search", "--classname", "com.wrenfold.desktop"], { encoding: "utf8" });
  return found.stdout
    .split("\n")
    .filter(Boolean)
    .filter((id) => {
      const property = spawnSync("xprop", ["-id", id, "_NET_WM_PID"], { encoding: "utf8" }).stdout;
      return property.includes(`= ${pid}`);
    });
}

export function xprop(id, ...names) {
  return execFileSync("xprop", ["-id", id, ...names], { encoding: "utf8" });
}

export function geometry(id) {
  const info = execFileSync("xwininfo", ["-id", id], { encoding: "utf8" });
  const value = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    x: value("Absolute upper-left X"),
    y: value("Absolute upper-left Y"),
    width: value("Width"),
    height: value("Height"),
    mapped: /Map State: IsViewable/.test(info),
  };
}

// The widget's window of one process at its compact width: the settings and account windows are
// "Wrenfold" too, but wider.
export function compactWidgetWindow(pid) {
  return windowsOf(pid).find((id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width === 344);
}

// A window's place and size on the screen, for a screenshot of it.
export function windowBox(id) {
  const { x, y, width, height } = geometry(id);
  return { x, y, width, height };
}

// Runs xdotool, failing the test when it fails; answers what it printed.
export function xdotool(...args) {
  const result = spawnSync("xdotool", args, { encoding: "utf8" });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

// The window the window manager reports as active (_NET_ACTIVE_WINDOW), 0 for none.
export function activeWindow() {
  const found = /window id # (0x[0-9a-f]+)/.exec(execFileSync("xprop", ["-root", "_NET_ACTIVE_WINDOW"], { encoding: "utf8" }));
  return found ? Number(found[1]) : 0;
}

// The window holding the X input focus, 0 when xdotool names none.
export function keyboardFocus() {
  return Number(spawnSync("xdotool", ["getwindowfocus"], { encoding: "utf8" }).stdout.trim());
}

// The managed windows from the bottom of the stack to its top (_NET_CLIENT_LIST_STACKING).
export function stackingOrder() {
  const list = execFileSync("xprop", ["-root", "_NET_CLIENT_LIST_STACKING"], { encoding: "utf8" });
  return (list.match(/0x[0-9a-f]+/g) ?? []).map(Number);
}

// Whether window `upper` is stacked above window `lower`.
export function stackedAbove(upper, lower) {
  const order = stackingOrder();
  return order.indexOf(Number(upper)) > order.indexOf(Number(lower));
}

// The centre of an element of a window's page, on the screen.
export async function screenCentreOf(app, windowId, selector) {
  const rect = await app.eval(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`);
  const { x, y } = geometry(windowId);
  return { x: Math.round(x + rect.x), y: Math.round(y + rect.y) };
}

// Clicks the centre of an element of a window's page with the real pointer.
export async function clickCentreOf(app, windowId, selector) {
  const { x, y } = await screenCentreOf(app, windowId, selector);
  xdotool("mousemove", "--sync", String(x), String(y));
  xdotool("click", "1");
}

// The whole screen, or only `box` ({x, y, width, height}) of it.
export function screenshot(name, box) {
  const path = join(artifacts, name);
  const crop = box ? ["-crop", `${box.width}x${box.height}+${box.x}+${box.y}`, "+repage"] : [];
  execFileSync("import", ["-window", "root", ...crop, path]);
  return path;
}

export function listDir(path) {
  return existsSync(path) ? readdirSync(path) : [];
}

// Debian's Chromium, headless, with nothing of its own reaching the network.
export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      ...extraArgs,
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
