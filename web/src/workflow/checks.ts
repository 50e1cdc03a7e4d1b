// Checks of the workflow values that cross the boundary: a definition before the page sends it, and
// every workflow reply before the page uses it. They are stricter than the backend's reader in
// places (every policy field required, texts bounded in bytes, fixed list sizes), so the page never
// sends what it would refuse to read back. A reply is taken whole or refused whole; nothing is cut
// down to fit.
import {
  MAX_STEPS,
  MAX_TEXT_BYTES,
  WORKFLOW_EXECUTION_EVENT_KINDS,
  WORKFLOW_RUN_PHASES,
  type WorkflowCheckpointDto,
  type WorkflowDto,
  type WorkflowRunRecordDto,
  type WorkflowValidationIssueDto,
} from "./types";

// The most workflows a list reply may hold.
const MAX_WORKFLOWS = 100;
// Validation may report up to four issues for each possible step.
const MAX_VALIDATION_ISSUES = 4 * MAX_STEPS;
// The most levels of steps below a workflow's root, the root included.
const MAX_DEPTH = 16;
// A step's failure carries its inner step's failure after a prefix of its own ("step `{id}` failed
// after {n} attempt(s): "), one level at a time up to the root, so a run's failure texts outgrow
// the limit of any one text. A run's events have no bound of their own: retries of nested groups
// repeat their children's, and the engine records every one.
const MAX_FAILURE_TEXT_BYTES = MAX_DEPTH * (MAX_TEXT_BYTES + 64) + MAX_TEXT_BYTES;
// The most arguments a "run_command" action may pass.
const MAX_COMMAND_ARGUMENTS = 64;

const MAX_RETRY_ATTEMPTS = 5;
const MAX_BACKOFF_MS = 10_000;
const MAX_TIMEOUT_MS = 300_000;
const MAX_DELAY_MS = 60_000;

type UnknownRecord = Record<string, unknown>;

function isRecord(value: unknown): value is UnknownRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The UTF-8 length of a text, counted only until it passes `limit`. A lone surrogate counts as the
// three bytes of the replacement character it is encoded as.
function utf8LengthExceeds(text: string, limit: number): boolean {
  if (text.length > limit) {
    return true;
  }
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    } else {
      bytes += 3;
    }
    if (bytes > limit) {
      return true;
    }
  }
  return false;
}

function isSafeText(value: unknown, allowEmpty = false, maximumBytes = MAX_TEXT_BYTES): value is string {
  return (
    typeof value === "string" &&
    (allowEmpty || value.length > 0) &&
    !value.includes("\u0000") &&
    !utf8LengthExceeds(value, maximumBytes)
  );
}

function isFailureText(value: unknown, allowEmpty = false): value is string {
  return isSafeText(value, allowEmpty, MAX_FAILURE_TEXT_BYTES);
}

function isSafeInteger(value: unknown, minimum = 0, maximum = Number.MAX_SAFE_INTEGER): value is number {
  return Number.isSafeInteger(value) && (value as number) >= minimum && (value as number) <= maximum;
}

function isTextList(value: unknown, maximum = MAX_STEPS): value is string[] {
  return Array.isArray(value) && value.length <= maximum && value.every((item) => isSafeText(item));
}

function isOptionalSafeText(value: unknown): boolean {
  return value === undefined || value === null || isSafeText(value);
}

function isPolicy(value: unknown): boolean {
  if (!isRecord(value) || !isRecord(value.retry)) {
    return false;
  }
  const { retry } = value;
  return (
    isSafeInteger(retry.max_attempts, 1, MAX_RETRY_ATTEMPTS) &&
    isSafeInteger(retry.backoff_ms, 0, MAX_BACKOFF_MS) &&
    (value.timeout_ms === null || isSafeInteger(value.timeout_ms, 1, MAX_TIMEOUT_MS)) &&
    (value.on_error === "stop" || value.on_error === "continue")
  );
}

function isAction(value: unknown): boolean {
  if (!isRecord(value)) {
    return false;
  }
  switch (value.kind) {
    case "launch_app":
    case "open_path":
      return isSafeText(value.path);
    case "open_url":
      return isSafeText(value.url);
    case "provider":
      return (
        isSafeText(value.provider) &&
        isSafeText(value.operation) &&
        (value.input === undefined || value.input === null || typeof value.input === "object")
      );
    case "run_command":
      return isSafeText(value.executable) && isTextList(value.arguments, MAX_COMMAND_ARGUMENTS);
    default:
      return false;
  }
}

function isStep(value: unknown): boolean {
  if (!isRecord(value) || !isSafeText(value.id) || !isPolicy(value.policy)) {
    return false;
  }
  switch (value.type) {
    case "action":
      return isAction(value.action);
    case "sequence":
    case "parallel":
      return isTextList(value.children);
    case "delay":
      return isSafeInteger(value.milliseconds, 1, MAX_DELAY_MS);
    case "condition":
      return (
        isSafeText(value.variable) &&
        isSafeText(value.then_step) &&
        isSafeText(value.equals, true) &&
        isOptionalSafeText(value.else_step)
      );
    case "approval_gate":
      return isSafeText(value.prompt);
    default:
      return false;
  }
}

// The step ids that a step refers to; only called on steps that passed `isStep`.
function referencedStepIds(step: UnknownRecord): string[] {
  switch (step.type) {
    case "sequence":
    case "parallel":
      return step.children as string[];
    case "condition": {
      const ids = [step.then_step as string];
      if (typeof step.else_step === "string" && step.else_step.length > 0) {
        ids.push(step.else_step);
      }
      return ids;
    }
    default:
      return [];
  }
}

function hasDistinct<T>(items: readonly T[], key: (item: T) => string): boolean {
  return new Set(items.map(key)).size === items.length;
}

export function isWorkflowDto(value: unknown): value is WorkflowDto {
  if (
    !isRecord(value) ||
    value.schema_version !== 1 ||
    !isSafeText(value.id) ||
    !isSafeText(value.name) ||
    !isSafeText(value.root_step_id) ||
    !Array.isArray(value.steps) ||
    value.steps.length < 1 ||
    value.steps.length > MAX_STEPS ||
    !value.steps.every(isStep)
  ) {
    return false;
  }
  const steps = value.steps as UnknownRecord[];
  const ids = new Set(steps.map((step) => step.id as string));
  return (
    ids.size === steps.length &&
    ids.has(value.root_step_id) &&
    steps.every((step) => referencedStepIds(step).every((id) => ids.has(id)))
  );
}

export function assertWorkflowList(value: unknown): WorkflowDto[] {
  if (
    !Array.isArray(value) ||
    value.length > MAX_WORKFLOWS ||
    !value.every(isWorkflowDto) ||
    !hasDistinct(value, (workflow) => workflow.id)
  ) {
    throw new Error("Invalid workflow list response");
  }
  return value;
}

function isValidationIssue(value: unknown): boolean {
  return isRecord(value) && isSafeText(value.code) && isSafeText(value.message) && isOptionalSafeText(value.step_id);
}

export function assertWorkflowValidationIssues(value: unknown): WorkflowValidationIssueDto[] {
  if (!Array.isArray(value) || value.length > MAX_VALIDATION_ISSUES || !value.every(isValidationIssue)) {
    throw new Error("Invalid workflow validation response");
  }
  return value as WorkflowValidationIssueDto[];
}

function isCheckpoint(value: unknown): value is WorkflowCheckpointDto {
  return (
    isRecord(value) &&
    value.schema_version === 1 &&
    value.workflow_schema_version === 1 &&
    isSafeText(value.workflow_id) &&
    isTextList(value.completed_step_ids) &&
    isRecord(value.failed_steps) &&
    Object.entries(value.failed_steps).every(([stepId, failure]) => isSafeText(stepId) && isFailureText(failure, true))
  );
}

function isOutcome(value: unknown): boolean {
  if (!isRecord(value)) {
    return false;
  }
  switch (value.status) {
    case "completed":
    case "completed_with_errors":
      return true;
    case "failed":
      return isSafeText(value.step_id) && isFailureText(value.message);
    case "cancelled":
      return isSafeText(value.step_id);
    default:
      return false;
  }
}

const eventKinds: ReadonlySet<unknown> = new Set(WORKFLOW_EXECUTION_EVENT_KINDS);
const runPhases: ReadonlySet<unknown> = new Set(WORKFLOW_RUN_PHASES);

function isEvent(value: unknown): boolean {
  return (
    isRecord(value) &&
    isSafeInteger(value.sequence, 1) &&
    isSafeText(value.step_id) &&
    eventKinds.has(value.kind) &&
    isSafeInteger(value.attempt)
  );
}

function isReport(value: unknown): boolean {
  return (
    isRecord(value) &&
    isOutcome(value.outcome) &&
    isCheckpoint(value.checkpoint) &&
    Array.isArray(value.events) &&
    value.events.every(isEvent)
  );
}

function isPendingApproval(value: unknown): boolean {
  return isRecord(value) && isSafeText(value.approvalId) && isSafeText(value.gateId) && isSafeText(value.prompt);
}

export function assertWorkflowRunRecord(value: unknown): WorkflowRunRecordDto {
  const valid =
    isRecord(value) &&
    value.schemaVersion === 1 &&
    isSafeText(value.runId) &&
    isSafeText(value.workflowId) &&
    runPhases.has(value.phase) &&
    isSafeInteger(value.startedAtMs) &&
    (value.finishedAtMs === null || isSafeInteger(value.finishedAtMs)) &&
    (value.pendingApproval === null || isPendingApproval(value.pendingApproval)) &&
    (value.checkpoint === null || isCheckpoint(value.checkpoint)) &&
    (value.report === null || isReport(value.report)) &&
    (value.error === null || isFailureText(value.error)) &&
    // A run waiting for approval is only actionable with the approval it waits for.
    (value.phase !== "waiting_approval" || value.pendingApproval !== null);
  if (!valid) {
    throw new Error("Invalid workflow run response");
  }
  return value as unknown as WorkflowRunRecordDto;
}

// Commands that answer nothing: any value at all means the reply is not what the page expects.
export function assertEmptyCommandResponse(value: unknown): void {
  if (value !== null && value !== undefined) {
    throw new Error("Invalid workflow command response");
  }
}
