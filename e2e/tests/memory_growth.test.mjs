// The web process's memory while two Codex Desktop tasks work and stream into their rollouts. Its
// growth is the median slope over two minutes of samples after a warm-up, so a late garbage
// collection or a busy moment of a two-core machine moves it little. A leak in the deck's looping
// lights once added 37 to 60 MiB a minute; what is left is about 1 to 2 MiB a minute, still being
// looked for, so the bound holds what is reached and catches a leak of that kind at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { App, waitFor } from "../lib/app.mjs";
import { growthPerMinute, sampleMemory, thinkingKeys, webProcessOf, workingTasksHome } from "../lib/memory.mjs";

// MiB a minute.
const growthLimit = 6;

let app;
let tasks;
let streaming;

before(async () => {
  tasks = workingTasksHome(2);
  app = await App.start({ home: tasks.home, env: tasks.env });
  await app.control("show");
});

after(async () => {
  clearInterval(streaming);
  await app?.stop();
});

test("two working tasks leave the web process's memory flat", { timeout: 240_000 }, async (t) => {
  tasks.start();
  await waitFor("two thinking keys", async () => (await thinkingKeys(app)) === 2, 60_000);
  streaming = setInterval(() => tasks.stream(), 2000);
  const web = webProcessOf(app.endpoint.pid);
  await sleep(30_000);
  const samples = await sampleMemory(web, { seconds: 120, everySeconds: 5 });
  assert.equal(await thinkingKeys(app), 2, "the tasks still work");
  const growth = growthPerMinute(
    samples.map(({ minute }) => minute),
    samples.map(({ privateDirty }) => privateDirty),
  );
  const shown = samples.map(({ privateDirty }) => privateDirty.toFixed(1)).join(", ");
  t.diagnostic(`private dirty memory grew ${growth.toFixed(2)} MiB a minute`);
  assert.ok(growth <= growthLimit, `private dirty memory grew ${growth.toFixed(2)} MiB a minute (samples: ${shown} MiB)`);
});
