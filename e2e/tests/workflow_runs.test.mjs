// A workflow run in the real application: a parallel group opens a URL and a folder (taken by a
// fake browser and a fake file manager among the test HOME's desktop entries), opens the control
// centre and launches a desktop entry that writes a marker; then a gate waits until the page's
// command answers it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, chmodSync, mkdirSync, existsSync, readFileSync, appendFileSync } from "node:fs";
import { join } from "node:path";
import { App, makeHome, waitFor, windowsOf, xprop, geometry, screenshot } from "../lib/app.mjs";

let app;
let home;
let folders;
let marker;
let entry;
let project;

// A fake file manager for folders, and an application whose desktop entry writes a marker.
function addDesktopEntries(target) {
  const applications = join(target.home, ".local", "share", "applications");
  folders = join(target.root, "folders.txt");
  const manager = join(target.root, "fake-files");
  writeFileSync(manager, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${folders}'\n`);
  chmodSync(manager, 0o755);
  writeFileSync(
    join(applications, "fake-files.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake Files\nExec=${manager} %u\nNoDisplay=true\nMimeType=inode/directory;\n`,
  );
  appendFileSync(join(target.home, ".config", "mimeapps.list"), "inode/directory=fake-files.desktop\n");
  marker = join(target.root, "launched.txt");
  const program = join(target.root, "fake-notes");
  writeFileSync(program, `#!/bin/sh\necho launched >> '${marker}'\n`);
  chmodSync(program, 0o755);
  entry = join(applications, "fake-notes.desktop");
  writeFileSync(entry, `[Desktop Entry]\nType=Application\nName=Fake Notes\nExec=${program}\n`);
  project = join(target.home, "Projects", "My Work");
  mkdirSync(project, { recursive: true });
}

const policy = { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" };
const action = (id, act) => ({ type: "action", id, action: act, policy });

before(async () => {
  home = makeHome();
  addDesktopEntries(home);
  app = await App.start({ home });
});

after(async () => {
  await app?.stop();
});

const command = async (name, args) => {
  const answer = await app.ipc(name, args);
  assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer.value)}`);
  return answer.value;
};

test("a run opens, launches and shows the control centre, then waits for its gate's answer", async () => {
  const workflow = {
    schema_version: 1,
    id: "desk",
    name: "Desk",
    root_step_id: "root",
    steps: [
      { type: "sequence", id: "root", children: ["all", "gate"], policy },
      { type: "parallel", id: "all", children: ["url", "folder", "centre", "notes"], policy },
      action("url", { kind: "open_url", url: "https://example.com/workflow" }),
      action("folder", { kind: "open_path", path: project }),
      action("centre", { kind: "provider", provider: "vellumgate", operation: "open_control_center", input: null }),
      action("notes", { kind: "launch_app", path: entry }),
      { type: "approval_gate", id: "gate", prompt: "All open?", policy },
    ],
  };
  assert.equal(await command("workflow_save", { workflow }), null);
  const started = await command("workflow_start", { request: { workflowId: "desk", variables: {} } });
  assert.equal(started.phase, "queued");
  const runId = started.runId;

  const status = () => command("workflow_status", { runId });
  const waiting = await waitFor("the gate", async () => {
    const record = await status();
    return record.phase === "waiting_approval" && record;
  });
  assert.deepEqual(
    { gateId: waiting.pendingApproval.gateId, prompt: waiting.pendingApproval.prompt },
    { gateId: "gate", prompt: "All open?" },
  );

  await waitFor("the fake browser", () => home.opened().includes("https://example.com/workflow"));
  await waitFor("the fake file manager", () =>
    existsSync(folders) && readFileSync(folders, "utf8").split("\n").some((line) => line.endsWith("/Projects/My%20Work") || line.endsWith("/Projects/My Work")),
  );
  await waitFor("the launched entry's marker", () => existsSync(marker) && readFileSync(marker, "utf8") === "launched\n");
  const centre = await waitFor("the control centre mapped", () =>
    windowsOf(app.endpoint.pid).find((id) => xprop(id, "WM_NAME").includes('"Wrenfold Settings"') && geometry(id).mapped),
  );
  assert.ok(centre);
  screenshot("workflow-run-control-centre.png");

  const answer = await app.ipc("workflow_respond_approval", {
    request: { runId, approvalId: waiting.pendingApproval.approvalId, approved: true },
  });
  assert.deepEqual(answer, { ok: true, value: null, status: 200 });
  const done = await waitFor("the run's end", async () => {
    const record = await status();
    return ["completed", "completed_with_errors", "failed", "cancelled"].includes(record.phase) && record;
  });
  assert.equal(done.phase, "completed", JSON.stringify(done.report?.outcome ?? done.error));
  assert.deepEqual(done.report.checkpoint.completed_step_ids, ["all", "centre", "folder", "gate", "notes", "root", "url"]);
  // Answering again finds nothing pending.
  const again = await app.ipc("workflow_respond_approval", {
    request: { runId, approvalId: waiting.pendingApproval.approvalId, approved: true },
  });
  assert.deepEqual(again.value, "approval does not match the pending run request or was already consumed");
  assert.equal(app.child.exitCode, null);
});
