// A run at the engine's limits, read by the page: sixteen levels of groups, the outer ones with the
// longest ids a failure text can carry and the inner ones retrying, so the run ends with more events
// and a longer failure text than any one text may hold. The page's own workflow methods and reply
// checks, built from web/src, run in the real WebKit page over the real backend.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { App, waitFor } from "../lib/app.mjs";

const web = fileURLToPath(new URL("../../web/", import.meta.url));
let app;
let pageCode;

// The page's workflow methods, with the command table and the reply checks they send through, as
// one script, the way the page's bundle holds them.
async function bundlePageWorkflow() {
  const { build } = await import(join(web, "node_modules", "rolldown", "dist", "index.mjs"));
  const folder = mkdtempSync(join(tmpdir(), "wrenfold-workflow-page-"));
  try {
    const entry = join(folder, "entry.ts");
    writeFileSync(
      entry,
      `export { createWorkflowMethods } from ${JSON.stringify(join(web, "src", "runtime", "workflowMethods.ts"))};\n`,
    );
    const output = await build({ input: entry, write: false, output: { format: "iife", name: "pageWorkflow" } });
    return output.output[0].code;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

before(async () => {
  pageCode = await bundlePageWorkflow();
  app = await App.start();
});

after(async () => {
  await app?.stop();
});

const command = async (name, args) => {
  const answer = await app.ipc(name, args);
  assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer.value)}`);
  return answer.value;
};

// Outer levels: one attempt each, ids long enough that their prefixes alone pass one text's limit.
const OUTER_LEVELS = 11;
// Inner levels and the leaf: every attempt the engine allows, so the leaf runs 5^5 times.
const INNER_LEVELS = 5;
const policy = (attempts) => ({ retry: { max_attempts: attempts, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" });

function limitsWorkflow() {
  const ids = [];
  for (let level = 1; level <= OUTER_LEVELS; level++) ids.push(`outer-${String(level).padStart(2, "0")}-${"x".repeat(400)}`);
  for (let level = 1; level < INNER_LEVELS; level++) ids.push(`inner-${level}`);
  const steps = ids.map((id, index) => ({
    type: "sequence",
    id,
    children: [ids[index + 1] ?? "leaf"],
    policy: policy(index < OUTER_LEVELS ? 1 : 5),
  }));
  // Not a desktop entry, so every attempt fails at once and reaches no program.
  steps.push({ type: "action", id: "leaf", action: { kind: "launch_app", path: "/nonexistent/leaf" }, policy: policy(5) });
  return { schema_version: 1, id: "limits", name: "Limits", root_step_id: ids[0], steps };
}

// Reads the run through the page's runtime method, or answers the error it ends in.
function readInPage(runId, corrupt) {
  return app.eval(`${pageCode}
    const invoke = async (name, args) => {
      const value = await window.__wrenfoldShell.invoke(name, args);
      ${corrupt ? "value.report.events.at(-1).kind = 'not_an_event';" : ""}
      return value;
    };
    const methods = pageWorkflow.createWorkflowMethods(invoke);
    try {
      const record = await methods.getWorkflowStatus(${JSON.stringify(runId)});
      return { record };
    } catch (error) {
      return { error: String(error) };
    }`);
}

test("the page reads a failed run with every level, retry and event the engine allows", async () => {
  const workflow = limitsWorkflow();
  assert.equal(workflow.steps.length, 16);
  assert.deepEqual(await command("workflow_validate", { workflow }), []);
  assert.equal(await command("workflow_save", { workflow }), null);
  const { runId } = await command("workflow_start", { request: { workflowId: "limits", variables: {} } });
  const done = await waitFor(
    "the run's end",
    async () => {
      const record = await command("workflow_status", { runId });
      return record.phase !== "queued" && record.phase !== "running" && record;
    },
    60000,
  );
  assert.equal(done.phase, "failed", JSON.stringify(done.error));
  const { outcome, events } = done.report;
  // Beyond what the page once refused: 3,072 events and 4,096 bytes in one text.
  assert.ok(events.length > 3072, `${events.length} events`);
  assert.ok(Buffer.byteLength(outcome.message) > 4096, `${Buffer.byteLength(outcome.message)} bytes`);
  assert.equal(events.filter((event) => event.step_id === "leaf" && event.kind === "started").length, 5 ** 5);
  assert.ok(outcome.message.startsWith(`step \`${workflow.root_step_id}\` failed after 1 attempt(s): `));
  assert.ok(outcome.message.endsWith("step `leaf` failed after 5 attempt(s): the selected path could not be opened"));

  const shown = await readInPage(runId, false);
  assert.equal(shown.error, undefined);
  assert.deepEqual(shown.record, done);
  // The same checks still refuse a record the engine never makes.
  assert.deepEqual(await readInPage(runId, true), { error: "Error: Invalid workflow run response" });
  assert.equal(app.child.exitCode, null);
});
