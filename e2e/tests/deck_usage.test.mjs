// The usage key at each level of the live account's remaining usage, in the real window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { App, waitFor, windowsOf, xprop, geometry, screenshot } from "../lib/app.mjs";
import { managedHome } from "../lib/homes.mjs";

for (const [level, usedPercent, value, colour] of [
  ["healthy", 50, "50%", "rgb(61, 156, 93)"],
  ["low", 60, "40%", "rgb(194, 133, 62)"],
  ["critical", 90, "10%", "rgb(196, 87, 80)"],
  ["unavailable", null, "N/A", "rgb(140, 136, 128)"],
]) {
  test(`the usage key reads ${level} with ${usedPercent ?? "no"} % used`, async () => {
    const { home, env } = managedHome({ usedPercent });
    const app = await App.start({ home, env });
    try {
      const key = ".widget-slot--account-usage .widget-keycap";
      await waitFor("the live account's usage", async () =>
        (await app.eval(`return document.querySelector('${key} .widget-keycap__value')?.textContent`)) === value,
      );
      const shown = await app.eval(`const key = document.querySelector('${key}');
        return [key.className.includes('widget-keycap--usage-${level}'),
          getComputedStyle(key.querySelector('.widget-keycap__value')).color];`);
      assert.deepEqual(shown, [true, colour]);
      const main = windowsOf(app.endpoint.pid).find(
        (id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width === 344,
      );
      const { x, y, width, height } = geometry(main);
      screenshot(`deck-usage-${level}.png`, { x, y, width, height });
    } finally {
      await app.stop();
    }
  });
}
