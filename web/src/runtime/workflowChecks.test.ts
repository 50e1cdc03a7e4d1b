import { describe, expect, it } from "vitest";
import { MAX_STEPS, MAX_TEXT_BYTES } from "../workflow";
import {
  assertEmptyCommandResponse,
  assertWorkflowList,
  assertWorkflowRunRecord,
  assertWorkflowValidationIssues,
  isWorkflowDto,
} from "./workflowChecks";

type Json = Record<string, unknown>;

const policy = (changes: Json = {}): Json => ({
  retry: { max_attempts: 1, backoff_ms: 0 },
  timeout_ms: null,
  on_error: "stop",
  ...changes,
});

const retryPolicy = (retry: Json): Json => policy({ retry: { max_attempts: 1, backoff_ms: 0, ...retry } });

const actionStep = (action: Json, id = "run"): Json => ({ type: "action", id, policy: policy(), action });

const delayStep = (id: string, milliseconds = 10): Json => ({ type: "delay", id, policy: policy(), milliseconds });

const workflow = (steps: Json[], changes: Json = {}): Json => ({
  schema_version: 1,
  id: "daily",
  name: "Daily ship",
  root_step_id: steps[0]?.id ?? "root",
  steps,
  ...changes,
});

// A workflow whose only step is `step`, with helper steps that references may name.
const withStep = (step: Json): Json =>
  workflow([{ id: "root", ...step }, delayStep("later"), delayStep("other")], { root_step_id: "root" });

const manySteps = (count: number): Json[] => Array.from({ length: count }, (_, i) => delayStep(`s${i}`));

const twoByte = "é"; // two bytes in UTF-8, one UTF-16 unit

describe("isWorkflowDto", () => {
  it.each<[string, unknown]>([
    ["a single action", workflow([actionStep({ kind: "launch_app", path: "/Applications/Mail.app" })])],
    ["the most steps", workflow(manySteps(MAX_STEPS))],
    [
      "the highest retry limits",
      withStep({ type: "delay", milliseconds: 1, policy: retryPolicy({ max_attempts: 5, backoff_ms: 10_000 }) }),
    ],
    [
      "the shortest and longest time-outs",
      workflow([
        { ...delayStep("a"), policy: policy({ timeout_ms: 1 }) },
        { ...delayStep("b"), policy: policy({ timeout_ms: 300_000, on_error: "continue" }) },
      ]),
    ],
    ["the longest delay", workflow([delayStep("wait", 60_000)])],
    ["the shortest delay", workflow([delayStep("wait", 1)])],
    [
      "a condition with an empty value and no else step",
      withStep({ type: "condition", policy: policy(), variable: "branch", equals: "", then_step: "later" }),
    ],
    [
      "a condition with a null else step",
      withStep({
        type: "condition",
        policy: policy(),
        variable: "v",
        equals: "x",
        then_step: "later",
        else_step: null,
      }),
    ],
    [
      "a condition with a known else step",
      withStep({
        type: "condition",
        policy: policy(),
        variable: "v",
        equals: "x",
        then_step: "later",
        else_step: "other",
      }),
    ],
    ["a sequence of known steps", withStep({ type: "sequence", policy: policy(), children: ["later", "other"] })],
    ["a parallel group with no children", withStep({ type: "parallel", policy: policy(), children: [] })],
    ["an approval gate", withStep({ type: "approval_gate", policy: policy(), prompt: "Ship it?" })],
    [
      "a provider action without input",
      workflow([actionStep({ kind: "provider", provider: "codex", operation: "new_task" })]),
    ],
    [
      "a provider action with null input",
      workflow([actionStep({ kind: "provider", provider: "codex", operation: "x", input: null })]),
    ],
    [
      "a provider action with object input",
      workflow([actionStep({ kind: "provider", provider: "codex", operation: "x", input: { a: 1 } })]),
    ],
    [
      "a provider action with list input",
      workflow([actionStep({ kind: "provider", provider: "codex", operation: "x", input: [1, "two"] })]),
    ],
    [
      "a command with 64 arguments",
      workflow([actionStep({ kind: "run_command", executable: "git", arguments: Array(64).fill("-v") })]),
    ],
    [
      "open_url and open_path actions",
      workflow([
        actionStep({ kind: "open_url", url: "https://example.com" }, "a"),
        actionStep({ kind: "open_path", path: "/tmp" }, "b"),
      ]),
    ],
    ["a name of 4,096 ASCII characters", workflow([delayStep("a")], { name: "n".repeat(MAX_TEXT_BYTES) })],
    ["a name of 2,048 two-byte characters", workflow([delayStep("a")], { name: twoByte.repeat(2048) })],
    ["a name of 1,024 four-byte characters", workflow([delayStep("a")], { name: "😀".repeat(1024) })],
    ["a name of 1,365 lone surrogates, three bytes each", workflow([delayStep("a")], { name: "\ud800".repeat(1365) })],
    ["keys it does not know", workflow([{ ...delayStep("a"), note: 1 }], { extra: true })],
  ])("accepts %s", (_name, value) => {
    expect(isWorkflowDto(value)).toBe(true);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["a list", [workflow([delayStep("a")])]],
    ["schema version 2", workflow([delayStep("a")], { schema_version: 2 })],
    ["a schema version given as text", workflow([delayStep("a")], { schema_version: "1" })],
    ["an empty id", workflow([delayStep("a")], { id: "" })],
    ["an empty name", workflow([delayStep("a")], { name: "" })],
    ["a name with a NUL character", workflow([delayStep("a")], { name: "a\u0000b" })],
    ["a name of 4,097 ASCII characters", workflow([delayStep("a")], { name: "n".repeat(MAX_TEXT_BYTES + 1) })],
    ["a name of 2,049 two-byte characters", workflow([delayStep("a")], { name: twoByte.repeat(2049) })],
    [
      "a name of 1,024 four-byte characters and one more byte",
      workflow([delayStep("a")], { name: `${"😀".repeat(1024)}x` }),
    ],
    ["a name of 1,366 lone surrogates, three bytes each", workflow([delayStep("a")], { name: "\ud800".repeat(1366) })],
    ["no steps", workflow([], { root_step_id: "a" })],
    ["too many steps", workflow(manySteps(MAX_STEPS + 1))],
    ["steps that are not a list", workflow([delayStep("a")], { steps: { a: delayStep("a") } })],
    ["two steps with the same id", workflow([delayStep("a"), delayStep("a")])],
    ["a root step that is not a step", workflow([delayStep("a")], { root_step_id: "b" })],
    ["an unknown step type", withStep({ type: "loop", policy: policy() })],
    ["a step without a policy", workflow([{ type: "delay", id: "a", milliseconds: 10 }])],
    [
      "a policy without on_error",
      withStep({
        type: "delay",
        milliseconds: 5,
        policy: { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null },
      }),
    ],
    [
      "a policy without timeout_ms",
      withStep({
        type: "delay",
        milliseconds: 5,
        policy: { retry: { max_attempts: 1, backoff_ms: 0 }, on_error: "stop" },
      }),
    ],
    [
      "a policy without retry",
      withStep({ type: "delay", milliseconds: 5, policy: { timeout_ms: null, on_error: "stop" } }),
    ],
    ["an unknown on_error", withStep({ type: "delay", milliseconds: 5, policy: policy({ on_error: "retry" }) })],
    ["max_attempts 0", withStep({ type: "delay", milliseconds: 5, policy: retryPolicy({ max_attempts: 0 }) })],
    ["max_attempts 6", withStep({ type: "delay", milliseconds: 5, policy: retryPolicy({ max_attempts: 6 }) })],
    ["max_attempts 1.5", withStep({ type: "delay", milliseconds: 5, policy: retryPolicy({ max_attempts: 1.5 }) })],
    ["backoff_ms 10,001", withStep({ type: "delay", milliseconds: 5, policy: retryPolicy({ backoff_ms: 10_001 }) })],
    ["a negative backoff_ms", withStep({ type: "delay", milliseconds: 5, policy: retryPolicy({ backoff_ms: -1 }) })],
    ["timeout_ms 0", withStep({ type: "delay", milliseconds: 5, policy: policy({ timeout_ms: 0 }) })],
    ["timeout_ms 300,001", withStep({ type: "delay", milliseconds: 5, policy: policy({ timeout_ms: 300_001 }) })],
    ["a delay of 60,001 ms", workflow([delayStep("wait", 60_001)])],
    ["a delay of 0 ms", workflow([delayStep("wait", 0)])],
    [
      "a sequence naming an unknown step",
      withStep({ type: "sequence", policy: policy(), children: ["later", "nowhere"] }),
    ],
    ["a sequence with an empty child id", withStep({ type: "sequence", policy: policy(), children: [""] })],
    ["a parallel group without children", withStep({ type: "parallel", policy: policy() })],
    [
      "a sequence of 257 children",
      workflow([
        { type: "sequence", id: "root", policy: policy(), children: Array(MAX_STEPS + 1).fill("leaf") },
        delayStep("leaf"),
      ]),
    ],
    [
      "a condition whose then step is unknown",
      withStep({ type: "condition", policy: policy(), variable: "v", equals: "", then_step: "nowhere" }),
    ],
    [
      "a condition whose else step is unknown",
      withStep({
        type: "condition",
        policy: policy(),
        variable: "v",
        equals: "",
        then_step: "later",
        else_step: "nowhere",
      }),
    ],
    [
      "a condition whose else step is empty text",
      withStep({ type: "condition", policy: policy(), variable: "v", equals: "", then_step: "later", else_step: "" }),
    ],
    [
      "a condition without equals",
      withStep({ type: "condition", policy: policy(), variable: "v", then_step: "later" }),
    ],
    [
      "a condition with an empty variable",
      withStep({ type: "condition", policy: policy(), variable: "", equals: "x", then_step: "later" }),
    ],
    ["an approval gate with an empty prompt", withStep({ type: "approval_gate", policy: policy(), prompt: "" })],
    ["an action step without an action", withStep({ type: "action", policy: policy() })],
    ["an unknown action kind", workflow([actionStep({ kind: "shell", path: "/bin/sh" })])],
    [
      "a launch_app action without a path",
      workflow([actionStep({ kind: "launch_app", url: "/Applications/Mail.app" })]),
    ],
    ["an open_url action with an empty url", workflow([actionStep({ kind: "open_url", url: "" })])],
    [
      "a provider action whose input is the number 3",
      workflow([actionStep({ kind: "provider", provider: "codex", operation: "x", input: 3 })]),
    ],
    [
      "a provider action whose input is text",
      workflow([actionStep({ kind: "provider", provider: "codex", operation: "x", input: "go" })]),
    ],
    [
      "a provider action whose input is a boolean",
      workflow([actionStep({ kind: "provider", provider: "codex", operation: "x", input: false })]),
    ],
    ["a provider action without an operation", workflow([actionStep({ kind: "provider", provider: "codex" })])],
    [
      "a command with 65 arguments",
      workflow([actionStep({ kind: "run_command", executable: "git", arguments: Array(65).fill("-v") })]),
    ],
    [
      "a command with an empty argument",
      workflow([actionStep({ kind: "run_command", executable: "git", arguments: [""] })]),
    ],
    [
      "a command whose arguments are text",
      workflow([actionStep({ kind: "run_command", executable: "git", arguments: "status" })]),
    ],
  ])("refuses %s", (_name, value) => {
    expect(isWorkflowDto(value)).toBe(false);
  });
});

describe("assertWorkflowList", () => {
  const named = (id: string): Json => workflow([delayStep("a")], { id });

  it.each<[string, unknown]>([
    ["no workflows", []],
    ["two workflows", [named("a"), named("b")]],
    ["100 workflows", Array.from({ length: 100 }, (_, i) => named(`w${i}`))],
  ])("accepts %s", (_name, value) => {
    expect(assertWorkflowList(value)).toBe(value);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["an object", { workflows: [] }],
    ["101 workflows", Array.from({ length: 101 }, (_, i) => named(`w${i}`))],
    ["two workflows with the same id", [named("a"), named("a")]],
    ["one invalid workflow", [named("a"), workflow([], { id: "b" })]],
  ])("refuses %s", (_name, value) => {
    expect(() => assertWorkflowList(value)).toThrow(new Error("Invalid workflow list response"));
  });
});

describe("assertWorkflowValidationIssues", () => {
  const issue = (changes: Json = {}): Json => ({
    code: "unknown_step",
    message: "step `b` does not exist",
    ...changes,
  });

  it.each<[string, unknown]>([
    ["no issues", []],
    ["an issue without a step id", [issue()]],
    ["an issue with a null step id", [issue({ step_id: null })]],
    ["an issue with a step id", [issue({ step_id: "a" })]],
    ["1,024 issues", Array(1024).fill(issue())],
  ])("accepts %s", (_name, value) => {
    expect(assertWorkflowValidationIssues(value)).toBe(value);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["1,025 issues", Array(1025).fill(issue())],
    ["an issue without a code", [{ message: "m" }]],
    ["an issue with an empty message", [issue({ message: "" })]],
    ["an issue with an empty step id", [issue({ step_id: "" })]],
    ["an issue with a numeric step id", [issue({ step_id: 3 })]],
    ["an issue that is text", ["unknown_step"]],
  ])("refuses %s", (_name, value) => {
    expect(() => assertWorkflowValidationIssues(value)).toThrow(new Error("Invalid workflow validation response"));
  });
});

describe("assertWorkflowRunRecord", () => {
  const checkpoint = (changes: Json = {}): Json => ({
    schema_version: 1,
    workflow_id: "daily",
    workflow_schema_version: 1,
    completed_step_ids: ["a"],
    failed_steps: { b: "exit status 1", c: "" },
    ...changes,
  });
  const event = (changes: Json = {}): Json => ({ sequence: 1, step_id: "a", kind: "started", attempt: 1, ...changes });
  const report = (changes: Json = {}): Json => ({
    outcome: { status: "completed" },
    checkpoint: checkpoint(),
    events: [event(), event({ sequence: 2, kind: "completed" })],
    ...changes,
  });
  const run = (changes: Json = {}): Json => ({
    schemaVersion: 1,
    runId: "0123456789abcdef0123456789abcdef",
    workflowId: "daily",
    phase: "running",
    startedAtMs: 1_760_000_000_000,
    finishedAtMs: null,
    pendingApproval: null,
    checkpoint: null,
    report: null,
    error: null,
    ...changes,
  });
  const approval = { approvalId: "ap", gateId: "gate", prompt: "Ship it?" };

  it.each<[string, unknown]>([
    ["a running run", run()],
    ["a run waiting for approval", run({ phase: "waiting_approval", pendingApproval: approval })],
    [
      "a finished run with its report",
      run({ phase: "completed", finishedAtMs: 1_760_000_001_000, checkpoint: checkpoint(), report: report() }),
    ],
    [
      "a failed run with its error",
      run({
        phase: "failed",
        finishedAtMs: 0,
        error: "step `a` failed",
        report: report({ outcome: { status: "failed", step_id: "a", message: "exit status 1" } }),
      }),
    ],
    [
      "a cancelled run",
      run({ phase: "cancelled", report: report({ outcome: { status: "cancelled", step_id: "a" } }) }),
    ],
    [
      "a run completed with errors",
      run({ phase: "completed_with_errors", report: report({ outcome: { status: "completed_with_errors" } }) }),
    ],
    [
      "every event kind",
      run({
        report: report({
          events: [
            "started",
            "retrying",
            "completed",
            "failed",
            "continued_after_error",
            "skipped_from_checkpoint",
            "branch_then",
            "branch_else",
            "approved",
            "denied",
            "cancelled",
            "timed_out",
          ].map((kind, i) => event({ sequence: i + 1, kind, attempt: 0 })),
        }),
      }),
    ],
    ["3,072 events", run({ report: report({ events: Array(3072).fill(event()) }) })],
    // Four groups nested in one another, each retried five times over a step retried five times.
    ["the 10,934 events of nested retries", run({ report: report({ events: Array(10_934).fill(event()) }) })],
    [
      "a failure wrapped once for each of sixteen levels of 4,096-byte step ids",
      (() => {
        const id = "s".repeat(MAX_TEXT_BYTES);
        let message = "the selected path could not be opened";
        for (let level = 0; level < 16; level++) message = `step \`${id}\` failed after 5 attempt(s): ${message}`;
        return run({
          phase: "failed",
          error: null,
          checkpoint: checkpoint({ failed_steps: { [id]: message } }),
          report: report({ outcome: { status: "failed", step_id: id, message } }),
        });
      })(),
    ],
    ["a checkpoint with no steps done", run({ checkpoint: checkpoint({ completed_step_ids: [], failed_steps: {} }) })],
    ["a cancelling run without an approval", run({ phase: "cancelling" })],
    ["a start at the largest safe integer", run({ startedAtMs: Number.MAX_SAFE_INTEGER })],
  ])("accepts %s", (_name, value) => {
    expect(assertWorkflowRunRecord(value)).toBe(value);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["schema version 2", run({ schemaVersion: 2 })],
    ["an empty run id", run({ runId: "" })],
    ["an unknown phase", run({ phase: "paused" })],
    ["waiting for approval without an approval", run({ phase: "waiting_approval" })],
    [
      "an approval missing its prompt",
      run({ phase: "waiting_approval", pendingApproval: { approvalId: "ap", gateId: "gate" } }),
    ],
    ["an empty error", run({ error: "" })],
    ["an error that is not text", run({ error: { code: "x" } })],
    ["a negative start", run({ startedAtMs: -1 })],
    ["a start beyond the safe integers", run({ startedAtMs: 2 ** 53 })],
    ["a fractional finish", run({ finishedAtMs: 1.5 })],
    ["a missing finish", run({ finishedAtMs: undefined })],
    ["a checkpoint of schema version 2", run({ checkpoint: checkpoint({ schema_version: 2 }) })],
    ["a checkpoint of workflow schema version 2", run({ checkpoint: checkpoint({ workflow_schema_version: 2 }) })],
    ["a checkpoint with an empty failed step id", run({ checkpoint: checkpoint({ failed_steps: { "": "x" } }) })],
    ["a checkpoint with a failure that is not text", run({ checkpoint: checkpoint({ failed_steps: { a: 1 } }) })],
    ["a checkpoint whose failures are a list", run({ checkpoint: checkpoint({ failed_steps: ["a"] }) })],
    [
      "a checkpoint with 257 completed steps",
      run({ checkpoint: checkpoint({ completed_step_ids: Array(257).fill("a") }) }),
    ],
    ["a report without a checkpoint", run({ report: report({ checkpoint: null }) })],
    ["a report with an unknown outcome", run({ report: report({ outcome: { status: "skipped" } }) })],
    ["a failed outcome without a message", run({ report: report({ outcome: { status: "failed", step_id: "a" } }) })],
    ["a cancelled outcome without a step", run({ report: report({ outcome: { status: "cancelled" } }) })],
    [
      "a failure text past sixteen nested prefixes",
      run({ report: report({ outcome: { status: "failed", step_id: "a", message: "x".repeat(16 * 4160 + 4097) } }) }),
    ],
    ["an event whose step id passes 4,096 bytes", run({ report: report({ events: [event({ step_id: "s".repeat(4097) })] }) })],
    ["an event of sequence 0", run({ report: report({ events: [event({ sequence: 0 })] }) })],
    ["an event of an unknown kind", run({ report: report({ events: [event({ kind: "paused" })] }) })],
    ["an event with a negative attempt", run({ report: report({ events: [event({ attempt: -1 })] }) })],
    ["an event without a step", run({ report: report({ events: [event({ step_id: "" })] }) })],
  ])("refuses %s", (_name, value) => {
    expect(() => assertWorkflowRunRecord(value)).toThrow(new Error("Invalid workflow run response"));
  });
});

describe("assertEmptyCommandResponse", () => {
  it.each<[string, unknown]>([
    ["null", null],
    ["absence", undefined],
  ])("accepts %s", (_name, value) => {
    expect(assertEmptyCommandResponse(value)).toBeUndefined();
  });

  it.each<[string, unknown]>([
    ["false", false],
    ["zero", 0],
    ["empty text", ""],
    ["an empty object", {}],
    ["an empty list", []],
  ])("refuses %s", (_name, value) => {
    expect(() => assertEmptyCommandResponse(value)).toThrow(new Error("Invalid workflow command response"));
  });
});
