// The deck under the system's reduced-motion setting (GTK's gtk-enable-animations off, which the
// web view reports as prefers-reduced-motion): a new failure shows a steady red enclosure.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { App, waitFor, windowsOf, xprop, geometry, screenshot } from "../lib/app.mjs";
import { managedHome, rolloutLine, taskStarted } from "../lib/homes.mjs";

let app;

before(async () => {
  const { home, env } = managedHome({
    desktopTasks: [
      {
        id: "00000000-0000-4000-8000-00000000e001",
        cwd: "/work/ledger",
        lines: [taskStarted("t1"), rolloutLine("event_msg", { type: "turn_aborted", reason: "error" })],
        updatedAtMs: 1_700_000_000_000,
      },
    ],
  });
  mkdirSync(join(home.env.XDG_CONFIG_HOME, "gtk-3.0"), { recursive: true });
  writeFileSync(join(home.env.XDG_CONFIG_HOME, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=false\n");
  app = await App.start({ home, env });
});

after(async () => {
  await app?.stop();
});

test("with reduced motion a failure lights the enclosure steadily and nothing turns", async () => {
  assert.equal(await app.eval("return matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
  await waitFor("the error signal", async () =>
    (await app.eval("return document.querySelector('.provider-widget')?.className ?? ''")).includes("provider-widget--signal-error"),
  );
  // The light's style can follow the signal's class by a frame; what counts is where it settles.
  const steadyLight = async () =>
    app.eval(`const style = getComputedStyle(document.querySelector('.widget-enclosure-light'));
      return [style.animationName, style.opacity];`);
  await waitFor("the steady enclosure light", async () => {
    const [name, opacity] = await steadyLight();
    return name === "none" && opacity === "0.94";
  });
  // Nothing loops: every animation has ended.
  await waitFor("every animation ended", async () =>
    (await app.eval("return document.getAnimations().filter((animation) => animation.playState === 'running').length")) === 0,
  );
  const main = windowsOf(app.endpoint.pid).find(
    (id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width === 344,
  );
  const { x, y, width, height } = geometry(main);
  screenshot("deck-reduced-motion.png", { x, y, width, height });
});
