// The desktop runtime's workflow methods. The checks of workflow definitions and of the replies
// about them belong to workflow/, so they are handed in; this file owns what is sent and when
// nothing may be sent at all.
import type { InvokeCommand } from "./commands";
import { isNonEmptyString, refuse } from "./predicates";
import { assertEmptyCommandResponse } from "../workflow";

export interface WorkflowReplyChecks<Workflow, Issue, RunRecord> {
  isWorkflowDto(value: unknown): value is Workflow;
  assertWorkflowList(value: unknown): Workflow[];
  assertWorkflowValidationIssues(value: unknown): Issue[];
  assertWorkflowRunRecord(value: unknown): RunRecord;
}

export interface WorkflowStartOptions<Checkpoint> {
  variables?: Record<string, string>;
  checkpoint?: Checkpoint | null;
}

export interface WorkflowRuntimeMethods<Workflow, Issue, RunRecord, Checkpoint> {
  listWorkflows(): Promise<Workflow[]>;
  saveWorkflow(workflow: Workflow): Promise<void>;
  deleteWorkflow(workflowId: string): Promise<void>;
  validateWorkflow(workflow: Workflow): Promise<Issue[]>;
  startWorkflow(workflowId: string, options?: WorkflowStartOptions<Checkpoint>): Promise<RunRecord>;
  getWorkflowStatus(runId: string): Promise<RunRecord>;
  cancelWorkflow(runId: string): Promise<void>;
  respondWorkflowApproval(runId: string, approvalId: string, approved: boolean): Promise<void>;
  resumeWorkflow(previousRunId: string, variables?: Record<string, string>): Promise<RunRecord>;
}

function requireId(value: unknown, message: string): void {
  if (!isNonEmptyString(value)) {
    refuse(message);
  }
}

export function createWorkflowMethods<Workflow, Issue, RunRecord, Checkpoint>(
  invokeCommand: InvokeCommand,
  checks: WorkflowReplyChecks<Workflow, Issue, RunRecord>,
): WorkflowRuntimeMethods<Workflow, Issue, RunRecord, Checkpoint> {
  return {
    async listWorkflows() {
      return checks.assertWorkflowList(await invokeCommand("workflow_list"));
    },
    async saveWorkflow(workflow) {
      if (!checks.isWorkflowDto(workflow)) {
        refuse("Invalid workflow save request");
      }
      assertEmptyCommandResponse(await invokeCommand("workflow_save", { workflow }));
    },
    async deleteWorkflow(workflowId) {
      requireId(workflowId, "Invalid workflow delete request");
      assertEmptyCommandResponse(await invokeCommand("workflow_delete", { workflowId }));
    },
    async validateWorkflow(workflow) {
      if (!checks.isWorkflowDto(workflow)) {
        refuse("Invalid workflow validation request");
      }
      return checks.assertWorkflowValidationIssues(await invokeCommand("workflow_validate", { workflow }));
    },
    async startWorkflow(workflowId, options) {
      requireId(workflowId, "Invalid workflow start request");
      const request: Record<string, unknown> = { workflowId, variables: options?.variables ?? {} };
      if (options?.checkpoint !== undefined && options.checkpoint !== null) {
        request.checkpoint = options.checkpoint;
      }
      return checks.assertWorkflowRunRecord(await invokeCommand("workflow_start", { request }));
    },
    async getWorkflowStatus(runId) {
      requireId(runId, "Invalid workflow status request");
      return checks.assertWorkflowRunRecord(await invokeCommand("workflow_status", { runId }));
    },
    async cancelWorkflow(runId) {
      requireId(runId, "Invalid workflow cancel request");
      assertEmptyCommandResponse(await invokeCommand("workflow_cancel", { runId }));
    },
    async respondWorkflowApproval(runId, approvalId, approved) {
      if (!isNonEmptyString(runId) || !isNonEmptyString(approvalId) || typeof approved !== "boolean") {
        refuse("Invalid workflow approval request");
      }
      assertEmptyCommandResponse(
        await invokeCommand("workflow_respond_approval", { request: { runId, approvalId, approved } }),
      );
    },
    async resumeWorkflow(previousRunId, variables = {}) {
      requireId(previousRunId, "Invalid workflow resume request");
      return checks.assertWorkflowRunRecord(await invokeCommand("workflow_resume", { previousRunId, variables }));
    },
  };
}
