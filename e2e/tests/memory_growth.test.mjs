// The web process's memory while two Codex Desktop tasks work and stream into their rollouts: after
// a warm-up it stays flat. Its growth is the slope of a least-squares fit over two minutes of
// samples, so a late garbage collection or a busy moment of a two-core machine moves it little; a
// leak in the deck's looping lights once added about 60 MiB a minute.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { App, waitFor } from "../lib/app.mjs";
import { growthPerMinute, sampleMemory, thinkingKeys, webProcessOf, workingTasksHome } from "../lib/memory.mjs";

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
  assert.ok(growth <= 2, `private dirty memory grew ${growth.toFixed(2)} MiB a minute (samples: ${shown} MiB)`);
});
