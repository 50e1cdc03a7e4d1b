// How the process starts: any command line but the relay's starts the application, and every
// fatal start-up failure is one line on standard error and exit status 101.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { App, makeHome, windowsOf, binary } from "../lib/app.mjs";

for (const args of [[], ["--no-such-option", "stray"]]) {
  test(`the application starts with ${args.length ? "unknown arguments" : "no arguments"}`, async () => {
    const app = await App.start({ args });
    try {
      assert.equal(app.child.exitCode, null, "still running");
      assert.equal(windowsOf(app.endpoint.pid).length > 0, true, "window main exists");
      assert.equal(await app.eval("return location.href"), "app://localhost/index.html");
    } finally {
      await app.stop();
    }
  });
}

test("a failure while building the context exits 101 before any window exists", () => {
  const home = makeHome();
  try {
    const endpointFile = join(home.root, "endpoint.json");
    const result = spawnSync(binary, [], {
      env: { ...process.env, ...home.env, WRENFOLD_TEST_FAIL_CONTEXT: "1", WRENFOLD_TEST_ENDPOINT_FILE: endpointFile },
      encoding: "utf8",
      timeout: 15000,
    });
    assert.equal(result.status, 101);
    assert.equal(result.stdout, "");
    const lines = result.stderr.split("\n").filter(Boolean);
    assert.equal(lines.length, 1, result.stderr);
    assert.match(lines[0], /application context failed during creation/);
    // The shell never started: it writes its endpoint file before the first window's page loads.
    assert.equal(existsSync(endpointFile), false);
    assert.equal(existsSync(join(home.home, ".local", "share", "com.wrenfold.desktop")), false);
  } finally {
    home.remove();
  }
});

test("without a display the start fails with status 101 and one line", () => {
  const home = makeHome();
  try {
    const env = { ...process.env, ...home.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = spawnSync(binary, [], { env, encoding: "utf8", timeout: 15000 });
    assert.equal(result.status, 101);
    assert.deepEqual(result.stderr.split("\n").filter(Boolean), ["failed to run Wrenfold Quarn: cannot open the display"]);
  } finally {
    home.remove();
  }
});

test("without a session bus the application runs on, non-unique", async () => {
  const app = await App.start({ env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus" } });
  try {
    assert.equal(app.child.exitCode, null);
    assert.equal(await app.eval("return document.getElementById('root') !== null"), true);
  } finally {
    await app.stop();
  }
});

test("a setup failure stops the start with its text and status 101", () => {
  const home = makeHome();
  try {
    const env = { ...process.env, ...home.env };
    delete env.HOME;
    const result = spawnSync(binary, [], { env, encoding: "utf8", timeout: 15000 });
    assert.equal(result.status, 101);
    assert.deepEqual(result.stderr.split("\n").filter((line) => line.startsWith("Failed") || line.startsWith("failed")), [
      "Failed to setup app: no home directory: HOME is unset or not an absolute path",
    ]);
  } finally {
    home.remove();
  }
});

for (const [folder, text] of [
  ["codex-cli-sessions", "the Wrenfold CLI session registry is unavailable"],
  ["codex-hooks", "Codex hook storage path is unsafe"],
]) {
  test(`an unsafe ${folder} store stops the start with its text and status 101`, () => {
    const home = makeHome();
    try {
      // A state's private folder may not be a symbolic link.
      const config = join(home.env.XDG_CONFIG_HOME, "com.wrenfold.desktop");
      mkdirSync(config, { recursive: true, mode: 0o700 });
      mkdirSync(join(home.root, "elsewhere"), { mode: 0o700 });
      symlinkSync(join(home.root, "elsewhere"), join(config, folder));
      const result = spawnSync(binary, [], { env: { ...process.env, ...home.env }, encoding: "utf8", timeout: 15000 });
      assert.equal(result.status, 101);
      assert.deepEqual(
        result.stderr.split("\n").filter((line) => line.startsWith("Failed")),
        [`Failed to setup app: ${text}`],
      );
    } finally {
      home.remove();
    }
  });
}
