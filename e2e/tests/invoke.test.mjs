// The command runner answers like the page's bridge: through the same gate and dispatcher,
// with the same JSON.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, statSync, writeFileSync } from "node:fs";
import { App, makeHome, binary } from "../lib/app.mjs";

const runner = join(dirname(binary), "wrenfold-invoke");
let home;

before(() => {
  home = makeHome();
});
after(() => home.remove());

function invoke(args, input) {
  return spawnSync(runner, args, { env: { ...process.env, ...home.env }, input, encoding: "utf8", timeout: 15000 });
}

// What the sign-in poll answers when the call names no account.
const pollWithoutAccount =
  "invalid args `accountId` for command `poll_codex_profile_login`: command poll_codex_profile_login missing required key accountId";

test("one command from the command line: one line of JSON and the exit code of its outcome", () => {
  const cases = [
    { args: ["managed_codex_start_turnx"], status: 1, line: '"Command managed_codex_start_turnx not allowed by ACL"' },
    // A granted name reaches its command, which reads its arguments.
    { args: ["poll_codex_profile_login", "{}"], status: 1, line: JSON.stringify(pollWithoutAccount) },
    { args: ["--window", "settings", "provider_snapshot"], status: 1, line: '"Command provider_snapshot not allowed by ACL"' },
    { args: ["--window", "control-center", "poll_codex_profile_login"], status: 1, line: JSON.stringify(pollWithoutAccount) },
  ];
  for (const { args, status, line } of cases) {
    const result = invoke(args);
    assert.equal(result.status, status, args.join(" "));
    assert.equal(result.stdout, line + "\n", args.join(" "));
  }
});

test("a command name that is not UTF-8 is refused like any other, with the bad byte replaced", () => {
  // The byte 0xFF cannot be spelled in a JavaScript string argument; the shell passes it raw.
  const result = spawnSync("/bin/sh", ["-c", `exec "$0" "$(printf '\\377')" '{}'`, runner], {
    env: { ...process.env, ...home.env },
    encoding: "utf8",
    timeout: 15000,
  });
  assert.equal(result.signal, null);
  assert.equal(result.status, 1, result.stderr);
  assert.equal(result.stdout, '"Command \uFFFD not allowed by ACL"\n');
});

test("usage errors exit 2 and print nothing on standard output", () => {
  for (const args of [[], ["--bogus"], ["a", "[1]"], ["a", "{}", "extra"], ["--window"], ["--lines", "cmd"]]) {
    const result = invoke(args);
    assert.equal(result.status, 2, JSON.stringify(args));
    assert.equal(result.stdout, "");
  }
});

test("a sequence on standard input answers each line in order", () => {
  const input = [
    JSON.stringify({ cmd: "poll_codex_profile_login", args: {} }),
    JSON.stringify({ cmd: "nope" }),
    "not json",
    JSON.stringify({ cmd: "provider_snapshot", window: "elsewhere" }),
    "",
  ].join("\n");
  const result = invoke(["--lines"], input);
  assert.equal(result.status, 0);
  assert.deepEqual(result.stdout.trim().split("\n").map((line) => JSON.parse(line)), [
    { ok: false, error: pollWithoutAccount },
    { ok: false, error: "Command nope not allowed by ACL" },
    { ok: false, error: 'each line must be {"cmd": string, "args": object, "window": string}' },
    { ok: false, error: "Command provider_snapshot not allowed by ACL" },
  ]);
  assert.match(result.stdout.split("\n")[0], /^\{"ok":false,"error":/, "ok comes first, as documented");
});

test("the hook commands install into the home's Codex folder and remove again", () => {
  const fresh = makeHome();
  try {
    // Codex has run here once: its folder exists, its hooks file does not.
    mkdirSync(join(fresh.home, ".codex"), { mode: 0o700 });
    const hooks = join(fresh.home, ".codex", "hooks.json");
    const run = (args, input) =>
      spawnSync(runner, args, { env: { ...process.env, ...fresh.env }, input, encoding: "utf8", timeout: 15000 });

    const status = run(["codex_hook_status"]);
    assert.equal(status.status, 0, status.stderr);
    assert.equal(status.stdout, '{"state":"not_configured","lifecycleAvailable":false}\n');

    const sequence = run(
      ["--lines"],
      ["configure_codex_hooks", "codex_hook_status", "remove_codex_hooks"].map((cmd) => JSON.stringify({ cmd })).join("\n") + "\n",
    );
    assert.equal(sequence.status, 0, sequence.stderr);
    assert.deepEqual(sequence.stdout.trim().split("\n").map((line) => JSON.parse(line)), [
      { ok: true, value: { state: "configured", lifecycleAvailable: true } },
      { ok: true, value: { state: "configured", lifecycleAvailable: true } },
      { ok: true, value: { state: "not_configured", lifecycleAvailable: false } },
    ]);
    assert.equal(existsSync(hooks), false, "removal takes hooks.json away again");

    const configure = run(["configure_codex_hooks"]);
    assert.equal(configure.stdout, '{"state":"configured","lifecycleAvailable":true}\n');
    assert.equal(existsSync(hooks), true, "configuring writes hooks.json in the home's Codex folder");
    const remove = run(["remove_codex_hooks"]);
    assert.equal(remove.stdout, '{"state":"not_configured","lifecycleAvailable":false}\n');
    assert.equal(existsSync(hooks), false);
  } finally {
    fresh.remove();
  }
});

test("the runner starts the widget as the application does and answers its commands", () => {
  const fresh = makeHome();
  try {
    const lines = [
      ["show_widget_window"],
      ["set_widget_always_on_top", { alwaysOnTop: "yes" }],
      ["present_widget_attention", { dismissMode: "7s" }],
      ["present_widget_attention", { dismissMode: { "3s": null } }],
      ["set_widget_all_tasks_rows", { requestedRows: 65536 }],
      ["set_widget_all_tasks_rows", { requestedRows: 3 }],
      ["set_widget_detail_expanded", { expanded: true }],
      ["set_widget_detail_expanded", { expanded: false }],
      ["open_control_center_window", { panel: "accounts" }],
      ["open_control_center_window", { panel: "settings" }],
      ["close_control_center_window"],
      ["open_input_monitoring_settings"],
      ["hide_widget_window"],
    ];
    const input = lines.map(([cmd, args]) => JSON.stringify({ cmd, args: args ?? {} })).join("\n") + "\n";
    const result = spawnSync(runner, ["--lines"], { env: { ...process.env, ...fresh.env }, input, encoding: "utf8", timeout: 15000 });
    assert.equal(result.status, 0, result.stderr);
    const invalid = (key, command, why) => ({ ok: false, error: `invalid args \`${key}\` for command \`${command}\`: ${why}` });
    assert.deepEqual(result.stdout.trim().split("\n").map((line) => JSON.parse(line)), [
      { ok: true, value: null },
      invalid("alwaysOnTop", "set_widget_always_on_top", 'invalid type: string "yes", expected a boolean'),
      invalid("dismissMode", "present_widget_attention", "unknown variant `7s`, expected one of `focus-change`, `3s`, `5s`"),
      { ok: true, value: null },
      invalid("requestedRows", "set_widget_all_tasks_rows", "invalid value: integer `65536`, expected u16"),
      { ok: true, value: { visibleRows: 3, height: 366 } },
      { ok: true, value: null },
      { ok: true, value: null },
      { ok: false, error: "the requested settings panel is invalid" },
      { ok: true, value: null },
      { ok: true, value: null },
      { ok: false, error: "no desktop handler can open x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent" },
      { ok: true, value: null },
    ]);
    // Collapsing wrote the expanded size, privately, in its own form.
    const folder = join(fresh.home, ".config", "com.wrenfold.desktop", "widget-shell");
    assert.equal(
      readFileSync(join(folder, "widget-detail-size.json"), "utf8"),
      '{\n  "schemaVersion": 2,\n  "size": {\n    "width": 600.0,\n    "height": 800.0\n  }\n}',
    );
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    assert.equal(statSync(join(folder, "widget-detail-size.json")).mode & 0o777, 0o600);
  } finally {
    fresh.remove();
  }
});

test("the runner's answers are the page's answers", async () => {
  const app = await App.start();
  try {
    for (const [command, window] of [["managed_codex_start_turn", "main"], ["managed_codex_start_turn", "other"], ["x_y", "main"]]) {
      const page = await app.ipc(command, {}, window);
      const cli = invoke(["--window", window, command]);
      assert.equal(page.ok, false);
      assert.equal(cli.stdout.trim(), JSON.stringify(page.value), `${command} from ${window}`);
    }
  } finally {
    await app.stop();
  }
});

test("hooks that the runner installs run through the runner: its relay records the event for the lifecycle command", () => {
  // A fresh user: Codex has run once (its folder exists), nothing of ours is there yet.
  const fresh = makeHome();
  try {
    mkdirSync(join(fresh.home, ".codex"), { mode: 0o700 });
    const env = { ...process.env, ...fresh.env };
    const run = (args) => spawnSync(runner, args, { env, encoding: "utf8", timeout: 15000 });

    const configure = run(["configure_codex_hooks"]);
    assert.equal(configure.status, 0, configure.stderr);
    assert.equal(configure.stdout, '{"state":"configured","lifecycleAvailable":true}\n');

    // The relay command exactly as installed; Codex runs it through the shell for each event.
    const installed = JSON.parse(readFileSync(join(fresh.home, ".codex", "hooks.json"), "utf8"));
    const commands = Object.values(installed.hooks).flatMap((groups) =>
      groups.flatMap((group) => group.hooks.map((handler) => handler.command)),
    );
    assert.ok(commands.length > 0, "the hooks configuration holds the relay");
    assert.equal(new Set(commands).size, 1, "every event runs the same relay command");
    const [command] = commands;
    assert.ok(command.startsWith(`'${realpathSync(runner)}' codex-hook-relay `), command);

    assert.equal(run(["codex_lifecycle_latest"]).stdout, "null\n", "nothing was recorded before the relay ran");
    const event = { hook_event_name: "Stop", session_id: "session-1", turn_id: "turn-1", cwd: fresh.home, stop_hook_active: false };
    const before = Date.now();
    const relay = spawnSync("/bin/sh", ["-c", command], { env, input: JSON.stringify(event), encoding: "utf8", timeout: 15000 });
    const after = Date.now();
    assert.equal(relay.status, 0, "the relay stored the event");
    assert.equal(relay.stdout, "");
    assert.equal(relay.stderr, "");

    const latest = run(["codex_lifecycle_latest"]);
    assert.equal(latest.status, 0, latest.stderr);
    const record = JSON.parse(latest.stdout);
    assert.equal(record.eventType, "Stop");
    assert.equal(record.state, "complete");
    assert.match(record.sessionKey, /^[0-9a-f]{64}$/);
    assert.match(record.turnKey, /^[0-9a-f]{64}$/);
    assert.ok(record.observedAtUnixMs >= before && record.observedAtUnixMs <= after, "observed while the relay ran");
  } finally {
    fresh.remove();
  }
});

test("JSON nested deeper than any reader takes is refused, and the runner lives", () => {
  const fresh = makeHome();
  try {
    mkdirSync(join(fresh.home, ".codex"), { mode: 0o700 });
    const env = { ...process.env, ...fresh.env };
    const run = (args, input) => spawnSync(runner, args, { env, input, encoding: "utf8", timeout: 30000 });
    const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);

    // Page arguments on a line of their own: that line is refused, the next one answered.
    const lines = run(["--lines"], `{"cmd":"codex_hook_status","args":{"a":${nested(87625)}}}\n{"cmd":"codex_hook_status"}\n`);
    assert.equal(lines.signal, null);
    assert.equal(lines.status, 0, lines.stderr);
    assert.deepEqual(lines.stdout.trim().split("\n").map((line) => JSON.parse(line)), [
      { ok: false, error: 'each line must be {"cmd": string, "args": object, "window": string}' },
      { ok: true, value: { state: "not_configured", lifecycleAvailable: false } },
    ]);

    // An install receipt whose recorded configuration nests 100,000 deep is an invalid receipt.
    assert.equal(run(["configure_codex_hooks"]).status, 0);
    const receipt = readdirSync(fresh.root, { recursive: true })
      .map((name) => join(fresh.root, name))
      .find((path) => path.endsWith("install-receipt.json"));
    assert.ok(receipt, "configuring wrote a receipt");
    const text = JSON.stringify({ ...JSON.parse(readFileSync(receipt, "utf8")), originalConfig: null });
    writeFileSync(receipt, text.replace('"originalConfig":null', `"originalConfig":${nested(100000)}`));
    const refusal = '"Codex hooks were not changed; review the existing Codex hook settings"\n';
    for (const [command, status, line] of [
      ["codex_hook_status", 0, '{"state":"unavailable","lifecycleAvailable":false}\n'],
      ["configure_codex_hooks", 1, refusal],
      ["remove_codex_hooks", 1, refusal],
    ]) {
      const answer = run([command]);
      assert.equal(answer.signal, null, command);
      assert.equal(answer.status, status, command);
      assert.equal(answer.stdout, line, command);
    }
  } finally {
    fresh.remove();
  }
});

// The capability objects the page receives for each account kind.
const capabilities = (switchStrategy, managedSessions) => ({
  usage: "subscription",
  canMonitor: true,
  canRefresh: true,
  canLaunchIsolated: false,
  canSwitchOfficialApp: false,
  switchStrategy,
  tokenActivity: false,
  approvals: false,
  backgroundAgents: false,
  managedSessions,
});
const managedCapabilities = capabilities("managed_profile_selection", true);
const systemCapabilities = capabilities("observed_profile_selection", false);
const desktopCapabilities = capabilities("unsupported", false);

// Without a Codex program no account can be read.
function invokeWithoutCodex(target, args, input) {
  return spawnSync(runner, args, {
    env: { ...process.env, ...target.env, PATH: "/usr/bin:/bin" },
    input,
    encoding: "utf8",
    timeout: 30000,
  });
}

function providerViews(target) {
  const input = [
    JSON.stringify({ cmd: "provider_contract", args: {} }),
    JSON.stringify({ cmd: "provider_snapshot", args: {} }),
  ].join("\n");
  const result = invokeWithoutCodex(target, ["--lines"], input);
  assert.equal(result.status, 0, result.stderr);
  const [contract, snapshot] = result.stdout.trim().split("\n");
  return { contract, snapshot };
}

test("with no Codex program and no registry the provider views are the unavailable placeholder", () => {
  const fresh = makeHome();
  try {
    const placeholder = { providerId: "codex", accountId: "codex-unavailable", credentialGeneration: 1 };
    const { contract, snapshot } = providerViews(fresh);
    assert.equal(
      contract,
      JSON.stringify({
        ok: true,
        value: {
          schemaVersion: 1,
          dataMode: "unavailable",
          activeIdentity: placeholder,
          modes: [
            { mode: "codex_managed", capabilities: managedCapabilities, adapterAvailability: "unavailable" },
            { mode: "codex_system_companion", capabilities: systemCapabilities, adapterAvailability: "unavailable" },
            { mode: "codex_desktop_companion", capabilities: desktopCapabilities, adapterAvailability: "unavailable" },
          ],
        },
      }),
    );
    // The one line that says why stands apart: where it looked depends on this machine.
    const answer = JSON.parse(snapshot);
    const problem = answer.value.codexProblem;
    assert.match(problem, /^Codex was not found: looked in /);
    for (const folder of [join(fresh.home, ".local", "bin"), "/usr/bin", "/bin"]) {
      assert.ok(problem.includes(` ${folder}`), `${problem} names ${folder}`);
    }
    delete answer.value.codexProblem;
    assert.equal(
      JSON.stringify(answer),
      JSON.stringify({
        ok: true,
        value: {
          schemaVersion: 1,
          dataMode: "unavailable",
          activeIdentity: placeholder,
          accounts: [
            {
              id: "codex-unavailable",
              providerId: "codex",
              label: "Codex unavailable",
              emailMasked: null,
              plan: null,
              kind: "codex_system_companion",
              capabilities: systemCapabilities,
              identity: placeholder,
            },
          ],
          usage: [],
          tasks: [],
        },
      }),
    );
    const config = join(fresh.env.XDG_CONFIG_HOME, "com.wrenfold.desktop");
    assert.ok(!existsSync(join(config, "provider-profiles.v2.json")), "no registry file is written");
    assert.ok(!existsSync(join(config, "codex-profiles")), "no managed home is made");
  } finally {
    fresh.remove();
  }
});

test("with no Codex program the usage refresh answers the unavailable placeholder's snapshot", () => {
  const fresh = makeHome();
  try {
    const input = ["refresh_provider_usage", "provider_snapshot"].map((cmd) => JSON.stringify({ cmd, args: {} })).join("\n");
    const result = invokeWithoutCodex(fresh, ["--lines"], input);
    assert.equal(result.status, 0, result.stderr);
    const [refreshed, snapshot] = result.stdout.trim().split("\n");
    assert.equal(refreshed, snapshot);
    assert.equal(JSON.parse(refreshed).value.dataMode, "unavailable");
    assert.deepEqual(JSON.parse(refreshed).value.usage, []);
  } finally {
    fresh.remove();
  }
});

test("with no Codex program a managed sign-in cannot start and leaves no home behind", () => {
  const fresh = makeHome();
  try {
    const opened = join(fresh.root, "opened-urls");
    const pending = "codex-managed-" + "a".repeat(32);
    const input = [
      { cmd: "begin_codex_profile_login", args: { request: { label: "Work" } } },
      { cmd: "begin_codex_profile_login", args: { request: ["Work"] } },
      { cmd: "begin_codex_profile_login", args: { request: { label: "   " } } },
      { cmd: "poll_codex_profile_login", args: { accountId: pending } },
      { cmd: "cancel_codex_profile_login", args: { accountId: pending } },
    ]
      .map((line) => JSON.stringify(line))
      .join("\n");
    const result = spawnSync(runner, ["--lines"], {
      env: { ...process.env, ...fresh.env, PATH: "/usr/bin:/bin", WRENFOLD_INVOKE_OPENED_URLS: opened },
      input,
      encoding: "utf8",
      timeout: 30000,
    });
    assert.equal(result.status, 0, result.stderr);
    const notStarted = { code: "runtime_unavailable", message: "The supported Codex CLI could not be started." };
    const unknown = { code: "unknown_login", message: "The managed Codex login session is unavailable." };
    assert.deepEqual(result.stdout.trim().split("\n").map((line) => JSON.parse(line)), [
      { ok: false, error: notStarted },
      { ok: false, error: notStarted },
      { ok: false, error: { code: "invalid_request", message: "The managed Codex profile label is invalid." } },
      { ok: false, error: unknown },
      { ok: false, error: unknown },
    ]);
    assert.ok(!existsSync(opened), "no browser is asked");
    const profiles = join(fresh.env.XDG_CONFIG_HOME, "com.wrenfold.desktop", "codex-profiles");
    assert.deepEqual(existsSync(profiles) ? readdirSync(profiles) : [], [], "no managed home is left");
  } finally {
    fresh.remove();
  }
});

test("with saved profiles and no Codex program the saved accounts are live without sessions", () => {
  const fresh = makeHome();
  try {
    const config = join(fresh.env.XDG_CONFIG_HOME, "com.wrenfold.desktop");
    mkdirSync(config, { recursive: true, mode: 0o700 });
    const work = "codex-managed-" + "b".repeat(32);
    const home = "codex-managed-" + "a".repeat(32);
    const record = (accountId, label) => ({
      accountId,
      label,
      credentialGeneration: 1234,
      principalFingerprint: "c".repeat(64),
    });
    writeFileSync(
      join(config, "provider-profiles.v2.json"),
      JSON.stringify({
        schemaVersion: 2,
        principalSalt: "d".repeat(64),
        activeAccountId: work,
        profiles: [record(home, "Home"), record(work, "Work")],
      }),
      { mode: 0o600 },
    );
    const { contract, snapshot } = providerViews(fresh);
    const contractValue = JSON.parse(contract).value;
    assert.equal(contractValue.dataMode, "live");
    assert.deepEqual(
      contractValue.modes.map((mode) => mode.adapterAvailability),
      ["connected", "unavailable", "unavailable"],
    );
    const snapshotValue = JSON.parse(snapshot).value;
    const identity = (accountId) => ({ providerId: "codex", accountId, credentialGeneration: 1234 });
    assert.deepEqual(snapshotValue.activeIdentity, identity(work));
    assert.deepEqual(snapshotValue.accounts, [
      {
        id: home,
        providerId: "codex",
        label: "Home",
        emailMasked: null,
        plan: null,
        kind: "codex_managed",
        capabilities: managedCapabilities,
        identity: identity(home),
      },
      {
        id: work,
        providerId: "codex",
        label: "Work",
        emailMasked: null,
        plan: null,
        kind: "codex_managed",
        capabilities: managedCapabilities,
        identity: identity(work),
      },
    ]);
    assert.deepEqual(snapshotValue.usage, []);
    assert.deepEqual(snapshotValue.tasks, []);
  } finally {
    fresh.remove();
  }
});
