// The measurements of native/bench/widget_memory_growth, run on its display: one application whose
// deck shows two Codex Desktop tasks, idle at first (the anchor), then working and streaming into
// their rollouts for the run's minutes, then complete again. Memory is the WebKit web process's
// proportional set size, with its private dirty part beside it.
import { setTimeout as sleep } from "node:timers/promises";
import { App, waitFor } from "../../e2e/lib/app.mjs";
import { growthPerMinute, memoryOf, sampleMemory, thinkingKeys, webProcessOf, workingTasksHome } from "../../e2e/lib/memory.mjs";

const minutes = Number(process.env.BENCH_MEMORY_MINUTES ?? 10);
const settleSeconds = 60;
const tasks = workingTasksHome(2);
const app = await App.start({ home: tasks.home, env: tasks.env });
let streaming;
try {
  await app.control("show");
  await waitFor(
    "the two complete tasks",
    async () => (await app.eval("return document.querySelectorAll('.widget-grid--live .widget-keycap--complete').length")) === 2,
  );
  const web = webProcessOf(app.endpoint.pid);
  const average = (samples, key) => samples.reduce((sum, sample) => sum + sample[key], 0) / samples.length;
  const figure = (samples) =>
    `PSS ${average(samples, "pss").toFixed(1)} MiB (anonymous ${average(samples, "anonymous").toFixed(1)} MiB, ` +
    `private dirty ${average(samples, "privateDirty").toFixed(1)} MiB)`;
  const over = (samples, anchor) =>
    `PSS ${((100 * average(samples, "pss")) / average(anchor, "pss") - 100).toFixed(1)}%, anonymous ` +
    `${((100 * average(samples, "anonymous")) / average(anchor, "anonymous") - 100).toFixed(1)}%`;

  await sleep(settleSeconds * 1000);
  const idle = await sampleMemory(web, { seconds: 30, everySeconds: 5 });
  console.log(`idle, two complete tasks (the anchor): ${figure(idle)}`);

  tasks.start();
  await waitFor("two thinking keys", async () => (await thinkingKeys(app)) === 2, 60_000);
  streaming = setInterval(() => tasks.stream(), 2000);
  const started = Date.now();
  const samples = [];
  while (Date.now() - started < minutes * 60_000) {
    samples.push({ minute: (Date.now() - started) / 60_000, ...memoryOf(web) });
    await sleep(10_000);
  }
  if ((await thinkingKeys(app)) !== 2) throw new Error("the tasks stopped working during the run");
  clearInterval(streaming);
  const afterTwo = samples.filter(({ minute }) => minute >= 2);
  const atTwo = afterTwo.slice(0, 3);
  const atEnd = samples.slice(-3);
  const fit = (key) => growthPerMinute(afterTwo.map(({ minute }) => minute), afterTwo.map((sample) => sample[key]));
  console.log(`working, two tasks streaming, after 2 minutes: ${figure(atTwo)}`);
  console.log(`working, after ${minutes} minutes: ${figure(atEnd)}`);
  console.log(
    `growth after the first 2 minutes: PSS ${fit("pss").toFixed(2)} MiB a minute, anonymous ${fit("anonymous").toFixed(2)} MiB ` +
      `a minute, private dirty ${fit("privateDirty").toFixed(2)} MiB a minute; the end against the 2-minute figure: ` +
      `${over(atEnd, atTwo)} (goal: at most 10% over 30 minutes)`,
  );
  console.log("(PSS also moves when another program mapping the WebKit libraries starts or ends; the anonymous part does not)");

  tasks.finish();
  await waitFor("no thinking key", async () => (await thinkingKeys(app)) === 0, 60_000);
  await sleep(settleSeconds * 1000);
  const ended = await sampleMemory(web, { seconds: 30, everySeconds: 5 });
  console.log(
    `${settleSeconds} s after the work ended: ${figure(ended)}; against the idle anchor: ${over(ended, idle)} (goal: within 10%)`,
  );
} finally {
  clearInterval(streaming);
  await app.stop();
}
