// Test HOMEs for the page's tests: the fake `codex` with a registered managed profile (so the
// provider runtime reports a live identity), and Codex Desktop tasks as the desktop app leaves them
// in its state database and rollout files.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { binary, makeHome, waitFor } from "./app.mjs";
import { installPeerCodex, peerCodex } from "./codex_peer.mjs";

export const fakeCodex = join(dirname(binary), "tests", "fakes", "fake-codex");
export const managedId = "codex-managed-0123456789abcdef0123456789abcdef";
export const generation = 4242;
export const managedIdentity = { providerId: "codex", accountId: managedId, credentialGeneration: generation };

// The registry's fingerprint of a principal: SHA-256 of the salt, a zero byte and the trimmed,
// lower-cased address, as the provider runtime computes it.
function principalFingerprint(salt, address) {
  return createHash("sha256")
    .update(salt)
    .update(Buffer.from([0]))
    .update(address.trim().toLowerCase())
    .digest("hex");
}

// The application may be reading the database at that moment: the write waits for it.
export function runSql(database, sql) {
  const made = spawnSync("sqlite3", ["-cmd", ".timeout 5000", database, sql], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
}

// One rollout line as Codex writes it.
export const rolloutLine = (type, payload) => JSON.stringify({ timestamp: "2026-01-02T03:04:05.678Z", type, payload });
export const taskStarted = (turn) => rolloutLine("event_msg", { type: "task_started", turn_id: turn });
export const userMessage = (text) =>
  rolloutLine("response_item", { type: "message", role: "user", content: [{ type: "input_text", text }] });

// Root tasks of the desktop app: each {id, cwd, lines, updatedAtMs}, written as rollouts and as rows
// of the state database.
export function writeDesktopTasks(codexHome, tasks) {
  const sessions = join(codexHome, "sessions", "2026", "01", "02");
  mkdirSync(sessions, { recursive: true });
  const rows = tasks.map(({ id, cwd, lines, updatedAtMs }) => {
    const path = join(sessions, `rollout-2026-01-02T03-04-05-${id}.jsonl`);
    writeFileSync(path, lines.join("\n") + "\n");
    return `('${id}', '${path}', '${cwd}', 'Task', 0, 'user', ${Math.floor(updatedAtMs / 1000)}, ${updatedAtMs})`;
  });
  const sql =
    "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, archived INTEGER, thread_source TEXT, " +
    "updated_at INTEGER, updated_at_ms INTEGER, model TEXT, reasoning_effort TEXT);" +
    "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);" +
    (rows.length === 0
      ? ""
      : "INSERT INTO threads (id, rollout_path, cwd, title, archived, thread_source, updated_at, updated_at_ms) VALUES " +
        rows.join(", ") +
        ";");
  runSql(join(codexHome, "state_5.sqlite"), sql);
}

// The one model the fake lists: medium effort by default, and the fast tier Codex calls "priority".
export const fakeModel = {
  id: "gpt-5",
  model: "gpt-5",
  displayName: "GPT-5",
  hidden: false,
  isDefault: true,
  defaultReasoningEffort: "medium",
  supportedReasoningEfforts: [{ reasoningEffort: "low" }, { reasoningEffort: "medium" }, { reasoningEffort: "high" }],
  defaultServiceTier: null,
  serviceTiers: [{ id: "priority", name: "Fast", description: "Faster answers" }],
};

// A HOME whose `codex` is the fake, with a system Codex home and one registered managed profile,
// the active account. The fake signs every Codex home in as "<its path>@example.com", and the
// profile is bound to its own home's address, so the runtime reports it live. `usedPercent` is the
// account's primary rate-limit window, or null for none. With `desktopTasks` null the Codex home has
// no state database, for Codex itself to make. `requests` adds the fake's answers to further
// app-server methods (its scenario's "requests").
// `onResponse` ({requestId: entries}) is what the fake reports once the page answers that server
// request, such as an approval.
export function managedHome({ desktopTasks = [], usedPercent = 42, requests = {}, onResponse = {} } = {}) {
  const home = makeHome();
  const bin = join(home.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  copyFileSync(fakeCodex, join(bin, "codex"));
  chmodSync(join(bin, "codex"), 0o755);
  mkdirSync(join(home.home, ".codex"), { mode: 0o700 });
  if (desktopTasks !== null) writeDesktopTasks(join(home.home, ".codex"), desktopTasks);

  const config = join(home.env.XDG_CONFIG_HOME, "com.wrenfold.desktop");
  const profileHome = join(config, "codex-profiles", managedId);
  mkdirSync(profileHome, { recursive: true, mode: 0o700 });
  const salt = Buffer.alloc(32, 0x11);
  const registry = {
    schemaVersion: 2,
    principalSalt: salt.toString("hex"),
    activeAccountId: managedId,
    profiles: [
      {
        accountId: managedId,
        label: "Profile cdef",
        credentialGeneration: generation,
        principalFingerprint: principalFingerprint(salt, `${realpathSync(profileHome)}@example.com`),
      },
    ],
  };
  writeFileSync(join(config, "provider-profiles.v2.json"), JSON.stringify(registry, null, 2), { mode: 0o600 });

  const limits = {
    rateLimits:
      usedPercent === null
        ? {}
        : {
            primary: { usedPercent, windowDurationMins: 300, resetsAt: 1_900_000_000 },
            secondary: { usedPercent: 7, windowDurationMins: 10080, resetsAt: 1_900_000_000 },
          },
  };
  const account = {
    account: { type: "chatgpt", email: "${CODEX_HOME}@example.com", planType: "plus" },
    requiresOpenaiAuth: true,
  };
  const scenario = join(home.root, "fake-codex-scenario.json");
  writeFileSync(
    scenario,
    JSON.stringify({
      requests: {
        "account/read": { default: { result: account } },
        "account/rateLimits/read": { default: { result: limits } },
        "model/list": { default: { result: { data: [fakeModel], nextCursor: null } } },
        ...requests,
      },
      on_response: onResponse,
    }),
  );
  const env = { WRENFOLD_FAKE_CODEX_SCENARIO: scenario, WRENFOLD_FAKE_CODEX_LOG: join(home.root, "fake-codex.log") };
  return { home, env };
}

const base64url = (text) => Buffer.from(text).toString("base64url");
const unsignedJwt = (payload) =>
  [JSON.stringify({ alg: "RS256", typ: "JWT" }), JSON.stringify(payload), "not a signature"].map(base64url).join(".");

// Signs `codexHome` in to the ChatGPT account of `email` without the network, and writes its
// "config.toml" for `model` (a LoopbackModel). The real Codex program trusts whatever "auth.json"
// holds: it decodes the tokens, JSON Web Tokens, for the address, plan and account without checking
// their signatures, so made-up tokens pass. They expire in 30 days; Codex would refresh one about to
// expire from the real sign-in server, so they are never written with a clock behind Codex's.
export function writeSignedInHome(codexHome, email, model, { plan = "plus" } = {}) {
  mkdirSync(codexHome, { recursive: true, mode: 0o700 });
  const issued = Math.floor(Date.now() / 1000);
  const expires = issued + 30 * 86_400;
  const hex = Buffer.from(email).toString("hex");
  const accountId = `acct-${hex}`;
  const claims = { chatgpt_plan_type: plan, chatgpt_account_id: accountId, chatgpt_user_id: `user-${hex}` };
  const auth = {
    OPENAI_API_KEY: null,
    tokens: {
      id_token: unsignedJwt({ email, iat: issued, exp: expires, "https://api.openai.com/auth": claims }),
      access_token: unsignedJwt({ iat: issued, exp: expires, "https://api.openai.com/auth": claims }),
      refresh_token: `loopback-refresh-${accountId}`,
      account_id: accountId,
    },
    last_refresh: new Date().toISOString(),
  };
  writeFileSync(join(codexHome, "auth.json"), JSON.stringify(auth, null, 2) + "\n", { mode: 0o600 });
  writeFileSync(join(codexHome, "config.toml"), model.config({ signedIn: true }), { mode: 0o600 });
}

// A HOME whose `codex` is the real program (the peer tests' install), with its system Codex home
// signed in to `systemEmail` and `profiles` ({accountId, label, email}) registered as managed
// profiles, each in a Codex home of its own signed in to its address and bound to it; the first
// profile is the active account. Every home talks to `model`.
export function realCodexHome({ model, systemEmail, profiles = [] }) {
  installPeerCodex();
  const home = makeHome();
  const bin = join(home.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  symlinkSync(peerCodex, join(bin, "codex"));
  const codexHome = join(home.home, ".codex");
  writeSignedInHome(codexHome, systemEmail, model);
  const tmpdir = join(home.root, "tmp");
  mkdirSync(tmpdir);
  if (profiles.length > 0) {
    const config = join(home.env.XDG_CONFIG_HOME, "com.wrenfold.desktop");
    const salt = Buffer.alloc(32, 0x22);
    const records = profiles.map(({ accountId, label, email }, index) => {
      const profileHome = join(config, "codex-profiles", accountId);
      writeSignedInHome(profileHome, email, model);
      return {
        accountId,
        label,
        credentialGeneration: 100 + index,
        principalFingerprint: principalFingerprint(salt, email),
      };
    });
    const registry = { schemaVersion: 2, principalSalt: salt.toString("hex"), activeAccountId: profiles[0].accountId, profiles: records };
    writeFileSync(join(config, "provider-profiles.v2.json"), JSON.stringify(registry, null, 2), { mode: 0o600 });
  }
  return { home, codexHome, tmpdir };
}

// Managed tasks for the fake: task "task-<n>" runs on thread "thr-<n>", its first turn is "turn-<n>",
// and `turn` lists what the fake reports of that turn once it has answered its start.
function taskEvent(method, number, params) {
  return { send: { method, params: { threadId: `thr-${number}`, ...params } } };
}

export const managedTurn = {
  started: (number) => [taskEvent("turn/started", number, { turn: { id: `turn-${number}` } })],
  completed: (number) => [taskEvent("turn/completed", number, { turn: { id: `turn-${number}`, status: "completed" } })],
  failed: (number) => [
    taskEvent("error", number, { turnId: `turn-${number}`, willRetry: false, error: { message: "model failed" } }),
  ],
  waitingOnApproval: (number) => [
    ...managedTurn.started(number),
    {
      send: {
        id: number,
        method: "item/commandExecution/requestApproval",
        params: { threadId: `thr-${number}`, turnId: `turn-${number}`, itemId: `item-${number}` },
      },
    },
  ],
};

const taskNumber = (taskId) => taskId.replace("task-", "");

// The fake's answers (for `managedHome`'s `requests`) to the threads and first turns of `tasks`
// ({taskId, turn}), started in this order.
export function managedTaskRequests(tasks) {
  return {
    "thread/start": tasks.map(({ taskId }) => ({ result: { thread: { id: `thr-${taskNumber(taskId)}` } } })),
    "turn/start": tasks
      .filter((task) => task.turn)
      .map(({ taskId, turn }) => [{ result: { turn: { id: `turn-${taskNumber(taskId)}` } } }, ...turn]),
  };
}

// Starts `tasks` ({taskId, state, turn}) through the backend as the live managed identity, each
// with a first turn when it has one, then drains until each shows its state. A pending approval
// makes every later event of the session wait on input, so tasks that wait on one come last.
export async function startManagedTasks(app, tasks) {
  for (const { taskId, turn } of tasks) {
    const request = { ...managedIdentity, taskId, cwd: "/work/managed" };
    if (turn) {
      request.initialTurn = { text: `Work on ${taskId}` };
    }
    const started = await app.ipc("managed_codex_start_thread", { request });
    assert.equal(started.ok, true, JSON.stringify(started.value));
  }
  await waitFor("the tasks' events drained", async () => {
    const drained = await app.ipc("managed_codex_drain_events", { request: managedIdentity });
    assert.equal(drained.ok, true, JSON.stringify(drained.value));
    const states = new Map(drained.value.tasks.map((task) => [task.taskId, task.state]));
    return tasks.every(({ taskId, state }) => states.get(taskId) === state);
  });
}

// Installs the hooks through the backend, then runs the installed relay command exactly as Codex
// does (through the shell, the event on its standard input).
export async function relayHookEvent(app, event) {
  const configured = await app.ipc("configure_codex_hooks");
  assert.equal(configured.ok, true, JSON.stringify(configured.value));
  assert.deepEqual(configured.value, { state: "configured", lifecycleAvailable: true });
  const installed = JSON.parse(readFileSync(join(app.home.home, ".codex", "hooks.json"), "utf8"));
  const [command] = new Set(
    Object.values(installed.hooks).flatMap((groups) => groups.flatMap((group) => group.hooks.map((hook) => hook.command))),
  );
  const relay = spawnSync("/bin/sh", ["-c", command], {
    env: { ...process.env, ...app.home.env },
    input: JSON.stringify(event),
    encoding: "utf8",
    timeout: 15000,
  });
  assert.equal(relay.status, 0, relay.stderr);
}
