// The memory of the application's WebKit web process while Codex Desktop tasks work: a home whose
// tasks start, stream lines into their rollouts and finish on demand, the process's memory read
// from /proc, and its growth as a least-squares fit over samples, so that one late collection or a
// busy moment of a shared machine moves the figure little.
import { appendFileSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { managedHome, rolloutLine, runSql, taskStarted, userMessage } from "./homes.mjs";

const mib = 1024;

// The WebKit web process started by the application `rootPid`, found through the process tree.
export function webProcessOf(rootPid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {
      // The process ended while the table was read.
    }
  }
  const todo = [rootPid];
  while (todo.length > 0) {
    const pid = todo.pop();
    try {
      // The kernel cuts command names to 15 characters.
      if (readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "WebKitWebProces") return pid;
    } catch {
      continue;
    }
    todo.push(...(children.get(pid) ?? []));
  }
  throw new Error(`no WebKit web process under ${rootPid}`);
}

// Proportional set size, its anonymous part and the private dirty memory of `pid`, in MiB. The
// private dirty memory is what a leak of the page or of WebKit adds; the proportional size also
// moves by tens of MiB when another program that maps the same WebKit libraries starts or ends,
// since their pages are then shared by more or fewer processes.
export function memoryOf(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? NaN) / mib;
  return { pss: field("Pss"), anonymous: field("Pss_Anon"), privateDirty: field("Private_Dirty") };
}

// The slope of `values` over `minutes`, per minute: the median of the slopes between every two
// samples, so that one garbage collection or one busy moment of the machine among the samples
// moves it little, where a least-squares fit follows it.
export function growthPerMinute(minutes, values) {
  const slopes = [];
  for (let first = 0; first < minutes.length; first += 1) {
    for (let second = first + 1; second < minutes.length; second += 1) {
      if (minutes[second] !== minutes[first]) {
        slopes.push((values[second] - values[first]) / (minutes[second] - minutes[first]));
      }
    }
  }
  slopes.sort((a, b) => a - b);
  const middle = Math.floor(slopes.length / 2);
  return slopes.length % 2 === 1 ? slopes[middle] : (slopes[middle - 1] + slopes[middle]) / 2;
}

// Samples `pid`'s memory every `everySeconds` for `seconds`; each sample is {minute, pss,
// privateDirty}, its minute counted from the first.
export async function sampleMemory(pid, { seconds, everySeconds }) {
  const samples = [];
  const start = Date.now();
  while (Date.now() - start <= seconds * 1000) {
    samples.push({ minute: (Date.now() - start) / 60_000, ...memoryOf(pid) });
    await sleep(everySeconds * 1000);
  }
  return samples;
}

const base = Date.now() - 3_600_000;

// A managed HOME with `count` Codex Desktop tasks, complete at first. `start()` begins a turn in
// each, `stream()` appends a reasoning line to each running rollout, as a model streaming its
// answer does, and `finish()` completes the turns.
export function workingTasksHome(count) {
  const ids = Array.from({ length: count }, (_, index) => `00000000-0000-4000-8000-00000000f0${String(index).padStart(2, "0")}`);
  const complete = rolloutLine("event_msg", { type: "task_complete", last_agent_message: "Done." });
  const { home, env } = managedHome({
    desktopTasks: ids.map((id, index) => ({
      id,
      cwd: `/work/harbour-${index}`,
      lines: [taskStarted("t0"), userMessage(`Chart the harbour ${index}`), complete],
      updatedAtMs: base + index * 1000,
    })),
  });
  const codexHome = join(home.home, ".codex");
  const rollout = (id) => join(codexHome, "sessions", "2026", "01", "02", `rollout-2026-01-02T03-04-05-${id}.jsonl`);
  let turn = 0;
  let line = 0;
  const touch = () => {
    const at = Date.now();
    runSql(join(codexHome, "state_5.sqlite"), `UPDATE threads SET updated_at_ms = ${at}, updated_at = ${Math.floor(at / 1000)}`);
  };
  const appendToAll = (text) => {
    for (const id of ids) appendFileSync(rollout(id), text + "\n");
  };
  return {
    home,
    env,
    start() {
      turn += 1;
      appendToAll(taskStarted(`t${turn}`) + "\n" + userMessage(`Check the soundings again, round ${turn}`));
      touch();
    },
    stream() {
      line += 1;
      appendToAll(
        rolloutLine("response_item", {
          type: "reasoning",
          summary: [{ type: "summary_text", text: `Comparing sounding ${line} with the chart's depth at that buoy.` }],
        }),
      );
    },
    finish() {
      appendToAll(complete);
      touch();
    },
  };
}

// The number of the deck's keys that show a thinking task.
export const thinkingKeys = (app) =>
  app.eval("return document.querySelectorAll('.widget-grid--live .widget-keycap--thinking').length");
