import { describe, expect, it } from "vitest";
import { createWorkflowMethods, type WorkflowRuntimeMethods } from "./workflowMethods";

interface FakeWorkflow {
  id: string;
}

// Stand-ins for the workflow checks: a workflow is valid when it says so, and a reply passes when it
// is tagged as the kind the check expects.
const checks = {
  isWorkflowDto: (value: unknown): value is FakeWorkflow =>
    typeof value === "object" && value !== null && (value as { valid?: unknown }).valid === true,
  assertWorkflowList(value: unknown): FakeWorkflow[] {
    if (!Array.isArray(value)) throw new Error("Invalid workflow list response");
    return value as FakeWorkflow[];
  },
  assertWorkflowValidationIssues(value: unknown): string[] {
    if (!Array.isArray(value)) throw new Error("Invalid workflow validation response");
    return value as string[];
  },
  assertWorkflowRunRecord(value: unknown): { runId: string } {
    if ((value as { runId?: unknown } | null)?.runId === undefined) throw new Error("Invalid workflow run response");
    return value as { runId: string };
  },
};

type Methods = WorkflowRuntimeMethods<FakeWorkflow, string, { runId: string }, { id: string }>;

function fakeBackend(reply: unknown = null, failure?: { value: unknown }) {
  const calls: unknown[][] = [];
  const methods: Methods = createWorkflowMethods(async (command, args) => {
    calls.push(args === undefined ? [command] : [command, args]);
    if (failure) {
      throw failure.value;
    }
    return reply;
  }, checks);
  return { calls, methods };
}

const workflow = { id: "w1", valid: true } as FakeWorkflow;
const run = { runId: "r1" };

describe("workflow methods", () => {
  it.each<[string, (m: Methods) => Promise<unknown>, unknown, unknown[]]>([
    ["listWorkflows", (m) => m.listWorkflows(), [workflow], ["workflow_list"]],
    ["saveWorkflow", (m) => m.saveWorkflow(workflow), null, ["workflow_save", { workflow }]],
    ["deleteWorkflow", (m) => m.deleteWorkflow("w1"), null, ["workflow_delete", { workflowId: "w1" }]],
    ["validateWorkflow", (m) => m.validateWorkflow(workflow), ["issue"], ["workflow_validate", { workflow }]],
    ["startWorkflow without options", (m) => m.startWorkflow("w1"), run, ["workflow_start", { request: { workflowId: "w1", variables: {} } }]],
    [
      "startWorkflow with a null checkpoint",
      (m) => m.startWorkflow("w1", { variables: { a: "b" }, checkpoint: null }),
      run,
      ["workflow_start", { request: { workflowId: "w1", variables: { a: "b" } } }],
    ],
    [
      "startWorkflow with a checkpoint",
      (m) => m.startWorkflow("w1", { checkpoint: { id: "c" } }),
      run,
      ["workflow_start", { request: { workflowId: "w1", variables: {}, checkpoint: { id: "c" } } }],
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
    ["saveWorkflow", (m) => m.saveWorkflow({ id: "w1" }), "Invalid workflow save request"],
    ["validateWorkflow", (m) => m.validateWorkflow({ id: "w1" }), "Invalid workflow validation request"],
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
