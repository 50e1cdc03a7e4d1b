// "Open CLI" in the real window: the Codex session starts on the private tmux server whether or
// not a terminal window can show it. Without any terminal the notice strip says so, with the
// command that attaches to the session; with a terminal program on PATH, that program gets the
// command and no notice is shown.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, compactWidgetWindow, screenshot, waitFor, windowBox } from "../lib/app.mjs";
import { managedHome, rolloutLine, taskStarted, userMessage } from "../lib/homes.mjs";

const taskId = "00000000-0000-4000-8000-0000000000c1";

let app;
let socket;
let project;

afterEach(async () => {
  // Every session of the test goes with the server.
  if (socket) spawnSync("/usr/bin/tmux", ["-S", socket, "kill-server"]);
  socket = undefined;
  await app?.stop();
  app = undefined;
  if (project) rmSync(dirname(project), { recursive: true, force: true });
  project = undefined;
});

// A HOME with one completed Codex Desktop task in a project folder that exists, and a PATH that
// holds only the fake Codex and a folder of the programs `programs(root)` gives ({name: script}),
// `root` being a folder that goes with the HOME.
async function start(programs = () => ({})) {
  // The task's folder is a real one: the companion's resume names it, and the backend checks it.
  project = join(mkdtempSync(join(tmpdir(), "wrenfold-cli-")), "webshop");
  mkdirSync(project);
  const desktopTasks = [
    {
      id: taskId,
      cwd: project,
      lines: [
        taskStarted("turn-1"),
        userMessage("Fix the checkout total"),
        rolloutLine("event_msg", { type: "task_complete", last_agent_message: "The total is fixed." }),
      ],
      updatedAtMs: 1_700_000_000_000,
    },
  ];
  // The thread as Codex reports it when the companion resumes it: idle, its one turn done.
  const resumed = {
    thread: { id: taskId, status: { type: "idle" }, cwd: project, turns: [] },
    cwd: project,
    initialTurnsPage: { data: [{ id: "turn-1", status: "completed", itemsView: "notLoaded", items: [] }] },
    model: "gpt-5",
    serviceTier: null,
    approvalPolicy: "on-request",
    approvalsReviewer: "user",
    sandbox: { type: "workspaceWrite", writableRoots: [], networkAccess: false, excludeTmpdirEnvVar: false, excludeSlashTmp: false },
    reasoningEffort: "high",
  };
  const { home, env } = managedHome({ desktopTasks, requests: { "thread/resume": { default: { result: resumed } } } });
  const bin = join(home.root, "bin");
  mkdirSync(bin);
  for (const [name, script] of Object.entries(programs(home.root))) {
    writeFileSync(join(bin, name), script);
    chmodSync(join(bin, name), 0o755);
  }
  app = await App.start({
    home,
    env: {
      ...env,
      PATH: `${bin}:${join(home.home, ".local", "bin")}`,
      TERMINAL: "",
      // The desktop's default terminal as the system ships it, which is not on this PATH either.
      GSETTINGS_BACKEND: "keyfile",
    },
  });
  socket = join(home.env.XDG_CONFIG_HOME, "com.wrenfold.desktop", "codex-cli-terminal", "server");
  return { home };
}

const run = (script) => app.eval(script);
const stripText = () =>
  run("return document.querySelector('.widget-attention-detail')?.innerText ?? null");

async function openCli() {
  await waitFor("the task's key", async () =>
    /Complete/.test((await run("return document.querySelector('.widget-slot--agent-1 .widget-keycap')?.getAttribute('aria-label') ?? ''")) ?? ""),
  );
  await run("document.querySelector('.widget-slot--agent-1 .widget-keycap').click(); return true");
  await waitFor("the completion detail", () =>
    run("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Open CLI')"),
  );
  await run("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Open CLI').click(); return true");
  await waitFor("the detail closed", () => run("return !!document.querySelector('.widget-grid--live')"), 20000);
}

test("without any terminal the session starts and the strip gives the command that attaches to it", async () => {
  const { home } = await start();
  await openCli();
  const shown = await waitFor("the notice", async () => {
    const text = await stripText();
    return text?.includes("No terminal window could be opened") && text;
  });
  assert.match(shown, /Attach to the Codex session from a terminal:/);
  const command = await run("return document.querySelector('.widget-attention-detail__command')?.textContent ?? ''");
  assert.match(command, /^tmux -S ~\/\.config\/com\.wrenfold\.desktop\/codex-cli-terminal\/server attach-session -t codex-[0-9a-f]{32}$/);
  // What the strip says reaches the session, as a shell reads it.
  const probe = spawnSync("/bin/sh", ["-c", command.replace(" attach-session ", " has-session ")], {
    env: { ...process.env, HOME: home.home },
    encoding: "utf8",
  });
  assert.equal(probe.status, 0, probe.stderr);
  await sleep(300);
  screenshot("cli-terminal-no-window.png", windowBox(compactWidgetWindow(app.endpoint.pid)));
});

test("with a terminal program on PATH it is given the command that attaches to the session, and no notice shows", async () => {
  let recorded;
  await start((root) => {
    recorded = join(root, "terminal-arguments.txt");
    return { "x-terminal-emulator": `#!/bin/sh\nprintf '%s\\n' "$@" > '${recorded}'\n` };
  });
  await openCli();
  const argumentsGiven = await waitFor("the terminal started", () => existsSync(recorded) && readFileSync(recorded, "utf8"));
  assert.deepEqual(argumentsGiven.trim().split("\n").slice(0, 4), ["-e", "/usr/bin/tmux", "-S", socket]);
  assert.match(argumentsGiven, /\nattach-session\n-t\n=codex-[0-9a-f]{32}\n$/);
  await sleep(1000);
  assert.equal(await stripText(), null);
});
