// The tray: a desktop without a StatusNotifier host (as here) or without a session bus has no
// tray to show, and the application runs on either way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, existsSync, statSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { App } from "../lib/app.mjs";

test("showing the tray without a tray host writes its icon privately and the application runs on", async () => {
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

test("without a session bus there is no tray, and no error", async () => {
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
