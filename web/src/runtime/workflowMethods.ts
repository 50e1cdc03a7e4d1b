// The desktop runtime's workflow methods: what is sent, and when nothing may be sent at all. A
// definition is held to the same check as the definitions the backend answers with.
import type { WorkflowCheckpointDto, WorkflowDto, WorkflowRunRecordDto, WorkflowValidationIssueDto } from "../workflow";
import { COMMANDS, sendCommand, type InvokeCommand } from "./commands";
import { isNonEmptyString, refuse } from "./predicates";
import { isWorkflowDto } from "./workflowChecks";

export interface WorkflowStartOptions {
  variables?: Record<string, string>;
  checkpoint?: WorkflowCheckpointDto | null;
}

export interface WorkflowRuntimeMethods {
  listWorkflows(): Promise<WorkflowDto[]>;
  saveWorkflow(workflow: WorkflowDto): Promise<void>;
  deleteWorkflow(workflowId: string): Promise<void>;
  validateWorkflow(workflow: WorkflowDto): Promise<WorkflowValidationIssueDto[]>;
  startWorkflow(workflowId: string, options?: WorkflowStartOptions): Promise<WorkflowRunRecordDto>;
  getWorkflowStatus(runId: string): Promise<WorkflowRunRecordDto>;
  cancelWorkflow(runId: string): Promise<void>;
  respondWorkflowApproval(runId: string, approvalId: string, approved: boolean): Promise<void>;
  resumeWorkflow(previousRunId: string, variables?: Record<string, string>): Promise<WorkflowRunRecordDto>;
}

function requireId(value: unknown, message: string): void {
  if (!isNonEmptyString(value)) {
    refuse(message);
  }
}

export function createWorkflowMethods(send: InvokeCommand): WorkflowRuntimeMethods {
  const c = COMMANDS;
  return {
    listWorkflows: () => sendCommand(send, c.workflowList),
    async saveWorkflow(workflow) {
      if (!isWorkflowDto(workflow)) {
        refuse("Invalid workflow save request");
      }
      return sendCommand(send, c.workflowSave, { workflow });
    },
    async deleteWorkflow(workflowId) {
      requireId(workflowId, "Invalid workflow delete request");
      return sendCommand(send, c.workflowDelete, { workflowId });
    },
    async validateWorkflow(workflow) {
      if (!isWorkflowDto(workflow)) {
        refuse("Invalid workflow validation request");
      }
      return sendCommand(send, c.workflowValidate, { workflow });
    },
    async startWorkflow(workflowId, options) {
      requireId(workflowId, "Invalid workflow start request");
      const request: Record<string, unknown> = { workflowId, variables: options?.variables ?? {} };
      if (options?.checkpoint !== undefined && options.checkpoint !== null) {
        request.checkpoint = options.checkpoint;
      }
      return sendCommand(send, c.workflowStart, { request });
    },
    async getWorkflowStatus(runId) {
      requireId(runId, "Invalid workflow status request");
      return sendCommand(send, c.workflowStatus, { runId });
    },
    async cancelWorkflow(runId) {
      requireId(runId, "Invalid workflow cancel request");
      return sendCommand(send, c.workflowCancel, { runId });
    },
    async respondWorkflowApproval(runId, approvalId, approved) {
      if (!isNonEmptyString(runId) || !isNonEmptyString(approvalId) || typeof approved !== "boolean") {
        refuse("Invalid workflow approval request");
      }
      return sendCommand(send, c.workflowRespondApproval, { request: { runId, approvalId, approved } });
    },
    async resumeWorkflow(previousRunId, variables = {}) {
      requireId(previousRunId, "Invalid workflow resume request");
      return sendCommand(send, c.workflowResume, { previousRunId, variables });
    },
  };
}
