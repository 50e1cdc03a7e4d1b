// The hook relay: Codex runs it for every hook event and waits for it, so it must exit at once,
// say nothing, create nothing and load none of the desktop libraries.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binary } from "../lib/app.mjs";

// The desktop module's libraries, and the audio ones the status chimes load at their first chime.
const desktopLibraries = /lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|soup-3|X11|wrenfold-desktop|portaudio|asound|jack|pocketsphinx|sphinxbase)\b/;

function runRelay(args, extraEnv = {}) {
  const root = mkdtempSync(join(tmpdir(), "wrenfold-relay-"));
  const env = { PATH: process.env.PATH, HOME: join(root, "home"), XDG_CONFIG_HOME: join(root, "config"), ...extraEnv };
  const result = spawnSync(binary, args, { env, input: '{"hook_event_name":"Stop"}', encoding: "utf8" });
  const created = readdirSync(root);
  return { result, created, root };
}

test("the relay exits with its bad-arguments code, silent, whatever follows it", () => {
  for (const args of [["codex-hook-relay"], ["codex-hook-relay", "--unknown", "x"], ["codex-hook-relay", "app"]]) {
    const { result, created, root } = runRelay(args);
    try {
      assert.equal(result.status, 2, `exit status for ${args.join(" ")}`);
      assert.equal(result.stdout, "");
      assert.equal(result.stderr, "");
      assert.deepEqual(created, [], "the relay created no folder");
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }
});

test("the relay maps no desktop library", () => {
  // The dynamic loader reports every object it maps; the relay's list must hold none of the
  // desktop's, and the executable must not even name them.
  const { result, root } = runRelay(["codex-hook-relay"], {
    LD_DEBUG: "files",
    LD_DEBUG_OUTPUT: join(tmpdir(), `wrenfold-relay-ld-${process.pid}`),
  });
  try {
    assert.equal(result.status, 2);
    const logs = readdirSync(tmpdir()).filter((name) => name.startsWith(`wrenfold-relay-ld-${process.pid}`));
    assert.ok(logs.length > 0, "the loader wrote its log");
    const loaded = logs.map((name) => readFileSync(join(tmpdir(), name), "utf8")).join("\n");
    for (const name of logs) rmSync(join(tmpdir(), name));
    assert.match(loaded, /libc\.so/);
    assert.doesNotMatch(loaded, desktopLibraries);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
  const needed = execFileSync("readelf", ["-d", binary], { encoding: "utf8" });
  assert.doesNotMatch(needed, desktopLibraries);
});
