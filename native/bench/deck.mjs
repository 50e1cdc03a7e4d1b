// The measurements of native/bench/deck, run on its display: one application, one Codex Desktop
// task that is idle and then thinking, the CPU of the application's whole process tree (ours and
// WebKit's) in each state, then the frames the window's page draws while one detail after another
// expands and collapses.
import { spawnSync } from "node:child_process";
import { appendFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { App, geometry, waitFor, windowsOf, xprop } from "../../e2e/lib/app.mjs";
import { managedHome, rolloutLine, runSql, taskStarted } from "../../e2e/lib/homes.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.env.BENCH_DECK_SECONDS ?? 60);
const warmup = Number(process.env.BENCH_DECK_WARMUP ?? 5);
const cycles = Number(process.env.BENCH_DECK_CYCLES ?? 10);

const taskId = "00000000-0000-4000-8000-00000000b001";
const updatedAtMs = 1_700_000_000_000;
const { home, env } = managedHome({
  desktopTasks: [
    {
      id: taskId,
      cwd: "/work/ledger",
      lines: [taskStarted("t1"), rolloutLine("event_msg", { type: "turn_aborted", reason: "interrupted" })],
      updatedAtMs,
    },
  ],
});
const app = await App.start({ home, env });
try {
  await app.control("show");
  const keyLabel = () =>
    app.eval("return document.querySelector('.widget-slot--agent-1 .widget-keycap')?.getAttribute('aria-label') ?? null");
  await waitFor("the idle task's key", async () => (await keyLabel()) === "ledger · Idle");

  // CPU seconds of the application's tree over `seconds`, after the warm-up.
  const measure = async () => {
    await sleep(warmup * 1000);
    const sampled = spawnSync("python3", [join(here, "tree_cpu.py"), String(app.endpoint.pid), String(seconds)], {
      encoding: "utf8",
    });
    if (sampled.status !== 0) throw new Error(`the CPU sampler failed: ${sampled.stderr}`);
    return JSON.parse(sampled.stdout);
  };
  const line = (label, run, goal) => {
    const share = (100 * run.cpu) / run.wall;
    const parts = Object.entries(run.by_name)
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([name, cpu]) => `${name} ${cpu.toFixed(2)} s`)
      .join(", ");
    console.log(
      `${label}: ${run.cpu.toFixed(2)} s CPU in ${run.wall.toFixed(1)} s = ${share.toFixed(2)}% of one core (${parts}) ` +
        `(goal: under ${goal}% of one core)`,
    );
  };

  console.log(`test build, widget shown, ${seconds} s each after ${warmup} s of warm-up; all processes of the application`);
  line("idle keys (one idle task, three open slots)", await measure(), 1);

  // The same task starts a new turn: its key thinks, its lens breathes and its ring turns.
  const rollouts = join(home.home, ".codex", "sessions", "2026", "01", "02");
  const rollout = join(rollouts, readdirSync(rollouts).find((name) => name.includes(taskId)));
  appendFileSync(rollout, taskStarted("t2") + "\n");
  runSql(
    join(home.home, ".codex", "state_5.sqlite"),
    `UPDATE threads SET updated_at_ms = ${updatedAtMs + 1000}, updated_at = ${Math.floor(updatedAtMs / 1000) + 1}`,
  );
  await waitFor("the thinking task's key", async () => (await keyLabel()) === "ledger · Thinking");
  line("a thinking task animating", await measure(), 5);

  // Frames while the task's conversation opens and closes, `cycles` times, the window following.
  const main = windowsOf(app.endpoint.pid).find((id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).mapped);
  const compact = JSON.stringify(geometry(main));
  await app.eval(`window.benchFrames = [];
    window.benchRecording = true;
    const record = (time) => { window.benchFrames.push(time); if (window.benchRecording) requestAnimationFrame(record); };
    requestAnimationFrame(record);`);
  // Each step is marked with the page's clock when it begins, so a long gap can be told apart.
  const mark = (step) => app.eval(`window.benchMarks.push([performance.now(), ${JSON.stringify(step)}])`);
  await app.eval("window.benchMarks = []");
  for (let cycle = 0; cycle < cycles; cycle += 1) {
    await mark("expanding");
    await app.eval("document.querySelector('.widget-slot--agent-1 .widget-keycap').click()");
    await waitFor("the expanded window", () => geometry(main).width !== 344);
    await waitFor("the conversation", () => app.eval("return !!document.querySelector('.widget-expanded-detail--task-list')"));
    await mark("collapsing");
    await app.eval(
      "document.querySelector('.widget-expanded-detail').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))",
    );
    await waitFor("the compact window", () => JSON.stringify(geometry(main)) === compact);
    await waitFor("the compact deck", () => app.eval("return !!document.querySelector('.widget-grid--live')"));
  }
  const frames = await app.eval("window.benchRecording = false; return window.benchFrames");
  const marks = await app.eval("return window.benchMarks");
  // Each gap with the step it ended in.
  const steps = frames.slice(1).map((time, index) => ({
    gap: time - frames[index],
    step: marks.findLast(([at]) => at <= time)?.[1] ?? "expanding",
  }));
  const gaps = steps.map(({ gap }) => gap).sort((a, b) => a - b);
  const percentile = (p) => gaps[Math.min(gaps.length - 1, Math.floor((gaps.length * p) / 100))];
  const longest = (step) => Math.max(...steps.filter((entry) => entry.step === step).map(({ gap }) => gap));
  console.log(
    `expanding and collapsing the conversation ${cycles} times (a thinking task on the deck): ${frames.length} frames in ` +
      `${((frames.at(-1) - frames[0]) / 1000).toFixed(1)} s, median gap ${percentile(50).toFixed(1)} ms, ` +
      `99th percentile ${percentile(99).toFixed(1)} ms, ${steps.filter(({ gap }) => gap >= 50).length} gaps of 50 ms or more; ` +
      `longest gap ${longest("expanding").toFixed(1)} ms expanding, ${longest("collapsing").toFixed(1)} ms collapsing ` +
      "(goal: under 50 ms)",
  );
} finally {
  await app.stop();
}
