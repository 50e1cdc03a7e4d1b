// The shell's global shortcuts. Under a Wayland session X11 key grabs through XWayland see only the
// keys typed into X11 windows, so the shell refuses to register instead of registering shortcuts
// that never fire; the X server here is Xvfb, and only the session variables say "Wayland".
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { App, waitFor } from "../lib/app.mjs";

function xdotool(...args) {
  const result = spawnSync("xdotool", args, { encoding: "utf8" });
  assert.equal(result.status, 0, result.stderr);
}

const sessions = [
  { name: "WAYLAND_DISPLAY set", env: { WAYLAND_DISPLAY: "wayland-0" } },
  { name: 'XDG_SESSION_TYPE "wayland"', env: { XDG_SESSION_TYPE: "wayland" } },
];

for (const session of sessions) {
  test(`with ${session.name} the shell refuses to register global shortcuts`, async () => {
    const app = await App.start({ env: session.env });
    try {
      const shortcuts = ["CommandOrControl+Shift+1", "CommandOrControl+Shift+Numpad7"];
      const register = await app.ipc("plugin:global-shortcut|register", { shortcuts, handler: 1 });
      assert.equal(register.ok, false);
      assert.match(register.value, /Wayland session/);
    } finally {
      await app.stop();
    }
  });
}

test("in an X11 session a numpad shortcut registers, and its press and release reach the page", async () => {
  const app = await App.start();
  try {
    await app.eval(`
      window.numpadStates = [];
      const channel = window.__wrenfoldShell.openChannel((m) => window.numpadStates.push(m.shortcut + " " + m.state));
      await window.__wrenfoldShell.invoke('plugin:global-shortcut|register',
        { shortcuts: ['CommandOrControl+Shift+Numpad0', 'CommandOrControl+Shift+Numpad9'], handler: channel });`);
    xdotool("keydown", "ctrl+shift+KP_9");
    xdotool("keyup", "ctrl+shift+KP_9");
    await waitFor("the shortcut's release", async () => (await app.eval("return window.numpadStates.length")) === 2);
    assert.deepEqual(await app.eval("return window.numpadStates"), [
      "CommandOrControl+Shift+Numpad9 Pressed",
      "CommandOrControl+Shift+Numpad9 Released",
    ]);
  } finally {
    await app.stop();
  }
});
