import { describe, expect, it } from "vitest";
import type { WorkflowCheckpointDto, WorkflowDto } from "../workflow";
import { createWorkflowMethods, type WorkflowRuntimeMethods } from "./workflowMethods";

// Records that pass the page's workflow checks, which the methods apply to what they send and
// what they are answered.
const workflow: WorkflowDto = {
  schema_version: 1,
  id: "w1",
  name: "Ship",
  root_step_id: "wait",
  steps: [
    {
      type: "delay",
      id: "wait",
      policy: { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" },
      milliseconds: 10,
    },
  ],
};
const notAWorkflow = { id: "w1" } as unknown as WorkflowDto;
const issue = { code: "unknown_step", message: "step `b` does not exist" };
const run = {
  schemaVersion: 1,
  runId: "r1",
  workflowId: "w1",
  phase: "running",
  startedAtMs: 1_760_000_000_000,
  finishedAtMs: null,
  pendingApproval: null,
  checkpoint: null,
  report: null,
  error: null,
};
const checkpoint = {
  schema_version: 1,
  workflow_id: "w1",
  workflow_schema_version: 1,
  completed_step_ids: [],
  failed_steps: {},
} as WorkflowCheckpointDto;

type Methods = WorkflowRuntimeMethods;

function fakeBackend(reply: unknown = null, failure?: { value: unknown }) {
  const calls: unknown[][] = [];
  const methods: Methods = createWorkflowMethods(async (command, args) => {
    calls.push(args === undefined ? [command] : [command, args]);
    if (failure) {
      throw failure.value;
    }
    return reply;
  });
  return { calls, methods };
}

describe("workflow methods", () => {
  it.each<[string, (m: Methods) => Promise<unknown>, unknown, unknown[]]>([
    ["listWorkflows", (m) => m.listWorkflows(), [workflow], ["workflow_list"]],
    ["saveWorkflow", (m) => m.saveWorkflow(workflow), null, ["workflow_save", { workflow }]],
    ["deleteWorkflow", (m) => m.deleteWorkflow("w1"), null, ["workflow_delete", { workflowId: "w1" }]],
    ["validateWorkflow", (m) => m.validateWorkflow(workflow), [issue], ["workflow_validate", { workflow }]],
    ["startWorkflow without options", (m) => m.startWorkflow("w1"), run, ["workflow_start", { request: { workflowId: "w1", variables: {} } }]],
    [
      "startWorkflow with a null checkpoint",
      (m) => m.startWorkflow("w1", { variables: { a: "b" }, checkpoint: null }),
      run,
      ["workflow_start", { request: { workflowId: "w1", variables: { a: "b" } } }],
    ],
    [
      "startWorkflow with a checkpoint",
      (m) => m.startWorkflow("w1", { checkpoint }),
      run,
      ["workflow_start", { request: { workflowId: "w1", variables: {}, checkpoint } }],
    ],
    ["getWorkflowStatus", (m) => m.getWorkflowStatus("r1"), run, ["workflow_status", { runId: "r1" }]],
    ["cancelWorkflow", (m) => m.cancelWorkflow("r1"), null, ["workflow_cancel", { runId: "r1" }]],
    [
      "respondWorkflowApproval",
      (m) => m.respondWorkflowApproval("r1", "a1", false),
      null,
      ["workflow_respond_approval", { request: { runId: "r1", approvalId: "a1", approved: false } }],
    ],
    ["resumeWorkflow without variables", (m) => m.resumeWorkflow("r0"), run, ["workflow_resume", { previousRunId: "r0", variables: {} }]],
    [
      "resumeWorkflow with variables",
      (m) => m.resumeWorkflow("r0", { x: "1" }),
      run,
      ["workflow_resume", { previousRunId: "r0", variables: { x: "1" } }],
    ],
  ])("%s sends its command with its arguments", async (_name, call, reply, sent) => {
    const { calls, methods } = fakeBackend(reply);
    await expect(call(methods)).resolves.toEqual(reply ?? undefined);
    expect(calls).toEqual([sent]);
  });

  it.each<[string, (m: Methods) => Promise<unknown>, string]>([
    ["saveWorkflow", (m) => m.saveWorkflow(notAWorkflow), "Invalid workflow save request"],
    ["validateWorkflow", (m) => m.validateWorkflow(notAWorkflow), "Invalid workflow validation request"],
    ["deleteWorkflow", (m) => m.deleteWorkflow(""), "Invalid workflow delete request"],
    ["startWorkflow", (m) => m.startWorkflow(""), "Invalid workflow start request"],
    ["getWorkflowStatus", (m) => m.getWorkflowStatus(""), "Invalid workflow status request"],
    ["cancelWorkflow", (m) => m.cancelWorkflow(""), "Invalid workflow cancel request"],
    ["respondWorkflowApproval without run", (m) => m.respondWorkflowApproval("", "a", true), "Invalid workflow approval request"],
    ["respondWorkflowApproval without approval", (m) => m.respondWorkflowApproval("r", "", true), "Invalid workflow approval request"],
    [
      "respondWorkflowApproval with a decision that is no boolean",
      (m) => m.respondWorkflowApproval("r", "a", "yes" as unknown as boolean),
      "Invalid workflow approval request",
    ],
    ["resumeWorkflow", (m) => m.resumeWorkflow(""), "Invalid workflow resume request"],
  ])("%s refuses a bad request before sending anything", async (_name, call, message) => {
    const { calls, methods } = fakeBackend();
    await expect(call(methods)).rejects.toThrow(new Error(message));
    expect(calls).toEqual([]);
  });

  it.each<[string, (m: Methods) => Promise<unknown>, string]>([
    ["saveWorkflow", (m) => m.saveWorkflow(workflow), "Invalid workflow command response"],
    ["cancelWorkflow", (m) => m.cancelWorkflow("r1"), "Invalid workflow command response"],
    ["listWorkflows", (m) => m.listWorkflows(), "Invalid workflow list response"],
    ["startWorkflow", (m) => m.startWorkflow("w1"), "Invalid workflow run response"],
  ])("%s refuses a reply that fails its check", async (_name, call, message) => {
    const { methods } = fakeBackend({ unexpected: true });
    await expect(call(methods)).rejects.toThrow(new Error(message));
  });

  it("passes a backend failure on unchanged", async () => {
    const { methods } = fakeBackend(null, { value: "workflow not found" });
    await expect(methods.cancelWorkflow("r1")).rejects.toBe("workflow not found");
  });
});
