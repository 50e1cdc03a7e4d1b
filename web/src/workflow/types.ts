// The page's types for workflow definitions, validation issues and run records. A definition and
// its run report keep the backend's snake_case keys, so a definition the page checked travels to
// the backend unchanged; a run record's own keys are camelCase.

// A workflow text is at most this many bytes in UTF-8 and never holds a NUL character.
export const MAX_TEXT_BYTES = 4096;
// The most steps one workflow may have.
export const MAX_STEPS = 256;

export interface WorkflowRetryPolicyDto {
  max_attempts: number;
  backoff_ms: number;
}

export interface WorkflowExecutionPolicyDto {
  retry: WorkflowRetryPolicyDto;
  timeout_ms: number | null;
  on_error: "stop" | "continue";
}

export interface WorkflowLaunchAppActionDto {
  kind: "launch_app";
  path: string;
}

export interface WorkflowOpenUrlActionDto {
  kind: "open_url";
  url: string;
}

export interface WorkflowOpenPathActionDto {
  kind: "open_path";
  path: string;
}

export interface WorkflowProviderActionDto {
  kind: "provider";
  provider: string;
  operation: string;
  input?: Record<string, unknown> | unknown[] | null;
}

export interface WorkflowRunCommandActionDto {
  kind: "run_command";
  executable: string;
  arguments: string[];
}

export type WorkflowActionDto =
  | WorkflowLaunchAppActionDto
  | WorkflowOpenUrlActionDto
  | WorkflowOpenPathActionDto
  | WorkflowProviderActionDto
  | WorkflowRunCommandActionDto;

interface WorkflowStepBaseDto {
  id: string;
  policy: WorkflowExecutionPolicyDto;
}

export interface WorkflowActionStepDto extends WorkflowStepBaseDto {
  type: "action";
  action: WorkflowActionDto;
}

export interface WorkflowGroupStepDto extends WorkflowStepBaseDto {
  type: "sequence" | "parallel";
  children: string[];
}

export interface WorkflowDelayStepDto extends WorkflowStepBaseDto {
  type: "delay";
  milliseconds: number;
}

export interface WorkflowConditionStepDto extends WorkflowStepBaseDto {
  type: "condition";
  variable: string;
  equals: string;
  then_step: string;
  else_step?: string | null;
}

export interface WorkflowApprovalGateStepDto extends WorkflowStepBaseDto {
  type: "approval_gate";
  prompt: string;
}

export type WorkflowStepDto =
  | WorkflowActionStepDto
  | WorkflowGroupStepDto
  | WorkflowDelayStepDto
  | WorkflowConditionStepDto
  | WorkflowApprovalGateStepDto;

export interface WorkflowDto {
  schema_version: 1;
  id: string;
  name: string;
  root_step_id: string;
  steps: WorkflowStepDto[];
}

export interface WorkflowValidationIssueDto {
  code: string;
  step_id?: string | null;
  message: string;
}

export interface WorkflowCheckpointDto {
  schema_version: 1;
  workflow_id: string;
  workflow_schema_version: 1;
  completed_step_ids: string[];
  failed_steps: Record<string, string>;
}

export type WorkflowExecutionOutcomeDto =
  | { status: "completed" }
  | { status: "completed_with_errors" }
  | { status: "failed"; step_id: string; message: string }
  | { status: "cancelled"; step_id: string };

export const WORKFLOW_EXECUTION_EVENT_KINDS = [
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
] as const;

export type WorkflowExecutionEventKind = (typeof WORKFLOW_EXECUTION_EVENT_KINDS)[number];

export interface WorkflowExecutionEventDto {
  sequence: number;
  step_id: string;
  kind: WorkflowExecutionEventKind;
  attempt: number;
}

export interface WorkflowExecutionReportDto {
  outcome: WorkflowExecutionOutcomeDto;
  checkpoint: WorkflowCheckpointDto;
  events: WorkflowExecutionEventDto[];
}

export const WORKFLOW_RUN_PHASES = [
  "queued",
  "running",
  "waiting_approval",
  "cancelling",
  "completed",
  "completed_with_errors",
  "failed",
  "cancelled",
] as const;

export type WorkflowRunPhase = (typeof WORKFLOW_RUN_PHASES)[number];

export interface PendingWorkflowApprovalDto {
  approvalId: string;
  gateId: string;
  prompt: string;
}

export interface WorkflowRunRecordDto {
  schemaVersion: 1;
  runId: string;
  workflowId: string;
  phase: WorkflowRunPhase;
  startedAtMs: number;
  finishedAtMs: number | null;
  pendingApproval: PendingWorkflowApprovalDto | null;
  checkpoint: WorkflowCheckpointDto | null;
  report: WorkflowExecutionReportDto | null;
  error: string | null;
}

export interface StartWorkflowOptions {
  variables?: Record<string, string>;
  checkpoint?: WorkflowCheckpointDto | null;
}
