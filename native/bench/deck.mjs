// The measurements of native/bench/deck, run on its display. Each figure with animations running is
// printed beside the same widget in the same state with every animation and transition held still
// (a stylesheet the benchmark adds to the page; the product is unchanged), which is its anchor.
//
// First one application with one Codex Desktop task, idle and then thinking, and the frames the
// window's page draws while its detail expands and collapses; then one with 32 tasks, all complete
// and then all thinking, on the compact deck and in ALL TASKS, with the round trip of a command the
// page sends meanwhile. CPU is that of the application's whole process tree, ours and WebKit's.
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
const roundTrips = Number(process.env.BENCH_DECK_ROUND_TRIPS ?? 40);
const updatedAtMs = 1_700_000_000_000;

// Every animation and transition of the page held where it stands, for the anchors.
const holdStill = (app, still) =>
  app.eval(`let style = document.getElementById('bench-still');
    if (${still} && !style) {
      style = document.createElement('style');
      style.id = 'bench-still';
      style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
      document.head.append(style);
    }
    if (!${still}) style?.remove();
    return true`);

// CPU seconds of the application's tree over `seconds`, after the warm-up.
const measure = async (app) => {
  await sleep(warmup * 1000);
  const sampled = spawnSync("python3", [join(here, "tree_cpu.py"), String(app.endpoint.pid), String(seconds)], {
    encoding: "utf8",
  });
  if (sampled.status !== 0) throw new Error(`the CPU sampler failed: ${sampled.stderr}`);
  const run = JSON.parse(sampled.stdout);
  return { ...run, share: (100 * run.cpu) / run.wall };
};

// The same state measured with its animations and then held still.
const measurePair = async (app) => {
  const moving = await measure(app);
  await holdStill(app, true);
  const still = await measure(app);
  await holdStill(app, false);
  return { moving, still };
};

const cpuLine = (label, run) => {
  const parts = Object.entries(run.by_name)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([name, cpu]) => `${name} ${cpu.toFixed(2)} s`)
    .join(", ");
  return `${label}: ${run.cpu.toFixed(2)} s CPU in ${run.wall.toFixed(1)} s = ${run.share.toFixed(2)}% of one core (${parts})`;
};

const pairLines = (label, { moving, still }, goal) => {
  console.log(cpuLine(`${label}, animating`, moving));
  console.log(cpuLine(`${label}, held still`, still));
  console.log(`${label}: ${(moving.share / still.share).toFixed(2)}x held still (${goal})`);
};

const desktopTask = (id, cwd, lines, at) => ({ id, cwd, lines, updatedAtMs: updatedAtMs + at * 1000 });
const idleLines = (turn) => [taskStarted(turn), rolloutLine("event_msg", { type: "turn_aborted", reason: "interrupted" })];
const completeLines = (turn) => [taskStarted(turn), rolloutLine("event_msg", { type: "task_complete", last_agent_message: "Done." })];

// Each task of the home starts a new turn, so that its key thinks.
const startTurns = (home, ids) => {
  const rollouts = join(home.home, ".codex", "sessions", "2026", "01", "02");
  const names = readdirSync(rollouts);
  for (const id of ids) appendFileSync(join(rollouts, names.find((name) => name.includes(id))), taskStarted("t-next") + "\n");
  runSql(
    join(home.home, ".codex", "state_5.sqlite"),
    `UPDATE threads SET updated_at_ms = updated_at_ms + 100000, updated_at = updated_at + 100`,
  );
};

const keyStates = (app, grid) =>
  app.eval(`return [...document.querySelectorAll('.widget-grid--${grid} .widget-keycap[data-state]')].map((key) => key.dataset.state)`);

// Frames of the page while the first task's conversation opens and closes `count` times, the
// window following: the longest gap in each step.
const expandFrames = async (app, count = cycles) => {
  const main = windowsOf(app.endpoint.pid).find((id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).mapped);
  const compact = JSON.stringify(geometry(main));
  await app.eval(`window.benchFrames = [];
    window.benchRecording = true;
    const record = (time) => { window.benchFrames.push(time); if (window.benchRecording) requestAnimationFrame(record); };
    requestAnimationFrame(record);`);
  // Each step is marked with the page's clock when it begins, so a long gap can be told apart: a gap
  // belongs to the step in which it began, since the frame that ends it may come after the next
  // step's mark (the detail is found in the page before the frame that draws it).
  const mark = (step) => app.eval(`window.benchMarks.push([performance.now(), ${JSON.stringify(step)}])`);
  await app.eval("window.benchMarks = []");
  for (let cycle = 0; cycle < count; cycle += 1) {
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
  const steps = frames.slice(1).map((time, index) => ({
    gap: time - frames[index],
    step: marks.findLast(([at]) => at <= frames[index])?.[1] ?? "expanding",
  }));
  const gaps = steps.map(({ gap }) => gap).sort((a, b) => a - b);
  const percentile = (p) => gaps[Math.min(gaps.length - 1, Math.floor((gaps.length * p) / 100))];
  const longest = (step) => Math.max(...steps.filter((entry) => entry.step === step).map(({ gap }) => gap));
  return {
    text:
      `${frames.length} frames in ${((frames.at(-1) - frames[0]) / 1000).toFixed(1)} s, median gap ${percentile(50).toFixed(1)} ms, ` +
      `99th percentile ${percentile(99).toFixed(1)} ms, ${steps.filter(({ gap }) => gap >= 50).length} gaps of 50 ms or more; ` +
      `longest gap ${longest("expanding").toFixed(1)} ms expanding, ${longest("collapsing").toFixed(1)} ms collapsing`,
    expanding: longest("expanding"),
  };
};

// Round trips of a command that the backend answers on its main thread, each sent by the page
// through its scheme and timed there, one after another with a pause between: the median and the
// longest, in milliseconds.
const commandRoundTrips = async (app) => {
  const times = [];
  for (let trip = 0; trip < roundTrips; trip += 1) {
    times.push(
      await app.eval(`const began = performance.now();
        const answer = await fetch('app://localhost/__ipc/provider_contract', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
        await answer.text();
        return performance.now() - began`),
    );
    await sleep(50);
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], longest: times.at(-1) };
};

console.log(`test build, widget shown, ${seconds} s each after ${warmup} s of warm-up; all processes of the application`);

// One task, idle and then thinking.
{
  const taskId = "00000000-0000-4000-8000-00000000b001";
  const { home, env } = managedHome({ desktopTasks: [desktopTask(taskId, "/work/ledger", idleLines("t1"), 0)] });
  const app = await App.start({ home, env });
  try {
    await app.control("show");
    const keyLabel = () =>
      app.eval("return document.querySelector('.widget-slot--agent-1 .widget-keycap')?.getAttribute('aria-label') ?? null");
    await waitFor("the idle task's key", async () => (await keyLabel()) === "ledger · Idle");
    const idle = await measure(app);
    console.log(`${cpuLine("idle keys (one idle task, three open slots)", idle)} (goal: under 1% of one core)`);

    // Its lens breathes and its ring turns.
    startTurns(home, [taskId]);
    await waitFor("the thinking task's key", async () => (await keyLabel()) === "ledger · Thinking");
    pairLines("a thinking task", await measurePair(app), "goal: at most 1.5x");

    // The page's first expansion lays out and draws the detail for the first time (its fonts, its
    // code), whichever way the lights stand, so it is measured on its own; the pair after it then
    // compares like with like.
    const first = await expandFrames(app, 1);
    console.log(`the page's first expansion and collapse (a thinking task on the deck), animating: ${first.text}`);
    const moving = await expandFrames(app);
    await holdStill(app, true);
    const still = await expandFrames(app);
    await holdStill(app, false);
    console.log(`expanding and collapsing the conversation ${cycles} times (a thinking task on the deck), animating: ${moving.text}`);
    console.log(`the same, held still: ${still.text}`);
    console.log(
      `longest gap expanding: ${first.expanding.toFixed(1)} ms the first time, ${moving.expanding.toFixed(1)} ms animating, ` +
        `${still.expanding.toFixed(1)} ms held still (goal: under 50 ms)`,
    );
  } finally {
    await app.stop();
  }
}

// 32 tasks, complete and then thinking.
{
  const ids = Array.from({ length: 32 }, (_, index) => `00000000-0000-4000-8000-0000000c00${String(index).padStart(2, "0")}`);
  const { home, env } = managedHome({
    desktopTasks: ids.map((id, index) => desktopTask(id, `/work/project-${index}`, completeLines(`t${index}`), index)),
  });
  const app = await App.start({ home, env });
  try {
    await app.control("show");
    await waitFor("32 complete tasks on the deck", async () => {
      const states = await keyStates(app, "live");
      return states.filter((state) => state === "complete").length >= 4;
    });
    // A complete key is unread until it is opened; its one-shot wave has long ended by the measurement.
    pairLines("32 complete tasks, compact deck", await measurePair(app), "goal: under 1% of one core animating");

    startTurns(home, ids);
    await waitFor("32 thinking tasks on the deck", async () => {
      const states = await keyStates(app, "live");
      return states.filter((state) => state === "thinking").length >= 4;
    });
    console.log(cpuLine("32 thinking tasks, compact deck (four keys think), animating", await measure(app)));

    await app.eval("document.querySelector('.widget-slot--all-tasks .widget-keycap').click(); return true");
    await waitFor("ALL TASKS with 32 thinking keys", async () => {
      const states = await keyStates(app, "all-tasks");
      return states.length === 32 && states.every((state) => state === "thinking");
    });
    const allTasks = await measurePair(app);
    pairLines("32 thinking tasks, ALL TASKS", allTasks, "goal: at most 3x and under 10% of one core animating");
    const moving = await commandRoundTrips(app);
    await holdStill(app, true);
    const still = await commandRoundTrips(app);
    await holdStill(app, false);
    console.log(
      `a command's round trip from the page (${roundTrips} of provider_contract) with 32 thinking tasks in ALL TASKS: ` +
        `median ${moving.median.toFixed(1)} ms, longest ${moving.longest.toFixed(1)} ms animating; ` +
        `median ${still.median.toFixed(1)} ms, longest ${still.longest.toFixed(1)} ms held still: ` +
        `${(moving.median / still.median).toFixed(2)}x (goal: at most 1.5x)`,
    );
  } finally {
    await app.stop();
  }
}
