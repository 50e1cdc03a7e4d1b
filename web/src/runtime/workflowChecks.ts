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
  type WorkflowDto,
  type WorkflowRunRecordDto,
  type WorkflowValidationIssueDto,
} from "../workflow";
import { isRecord, type Fields } from "./predicates";
import { absentOr, distinct, fields, listOf, nullable, oneOf, replyCheck, where, type Shape } from "./replyShapes";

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

// A text without a NUL, of at most `maximumBytes` in UTF-8.
function safeText(allowEmpty = false, maximumBytes = MAX_TEXT_BYTES): Shape<string> {
  return (value): value is string =>
    typeof value === "string" &&
    (allowEmpty || value.length > 0) &&
    !value.includes("\u0000") &&
    !utf8LengthExceeds(value, maximumBytes);
}

const text = safeText();
const failureText = (allowEmpty = false) => safeText(allowEmpty, MAX_FAILURE_TEXT_BYTES);
const optionalText = absentOr(nullable(text));
const textList = (maximum = MAX_STEPS) => listOf(text, maximum);

function integer(minimum = 0, maximum = Number.MAX_SAFE_INTEGER): Shape<number> {
  return (value): value is number => Number.isSafeInteger(value) && (value as number) >= minimum && (value as number) <= maximum;
}

const one = (value: unknown): value is 1 => value === 1;

// A record whose `tag` names one of `variants`, and which has that variant's shape.
function tagged(tag: string, variants: Readonly<Record<string, Shape>>): Shape<Fields> {
  return (value): value is Fields =>
    isRecord(value) &&
    typeof value[tag] === "string" &&
    Object.hasOwn(variants, value[tag]) &&
    variants[value[tag]]!(value);
}

const policy = fields({
  retry: fields({ max_attempts: integer(1, MAX_RETRY_ATTEMPTS), backoff_ms: integer(0, MAX_BACKOFF_MS) }),
  timeout_ms: nullable(integer(1, MAX_TIMEOUT_MS)),
  on_error: oneOf(["stop", "continue"]),
});

const action = tagged("kind", {
  launch_app: fields({ path: text }),
  open_path: fields({ path: text }),
  open_url: fields({ url: text }),
  provider: fields({
    provider: text,
    operation: text,
    input: (value) => value === undefined || value === null || typeof value === "object",
  }),
  run_command: fields({ executable: text, arguments: textList(MAX_COMMAND_ARGUMENTS) }),
});

const step = where(
  fields({ id: text, policy }),
  tagged("type", {
    action: fields({ action }),
    sequence: fields({ children: textList() }),
    parallel: fields({ children: textList() }),
    delay: fields({ milliseconds: integer(1, MAX_DELAY_MS) }),
    condition: fields({ variable: text, then_step: text, equals: safeText(true), else_step: optionalText }),
    approval_gate: fields({ prompt: text }),
  }),
);

// The step ids that a step refers to; only called on steps that passed `step`.
function referencedStepIds(step: Fields): string[] {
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

// Every step id once, the root among them, and every reference to a step that is there.
function hasStepRelationships(workflow: { root_step_id: string; steps: Fields[] }): boolean {
  const ids = new Set(workflow.steps.map((one) => one.id as string));
  return (
    ids.size === workflow.steps.length &&
    ids.has(workflow.root_step_id) &&
    workflow.steps.every((one) => referencedStepIds(one).every((id) => ids.has(id)))
  );
}

export const isWorkflowDto: Shape<WorkflowDto> = fields<WorkflowDto>(
  {
    schema_version: one,
    id: text,
    name: text,
    root_step_id: text,
    steps: where(listOf(step, MAX_STEPS), (steps) => steps.length >= 1),
  },
  { where: (workflow) => hasStepRelationships(workflow as unknown as { root_step_id: string; steps: Fields[] }) },
);

export const assertWorkflowList = replyCheck(
  where(listOf(isWorkflowDto, MAX_WORKFLOWS), (workflows) => distinct(workflows, (workflow) => workflow.id)),
  "Invalid workflow list response",
);

const validationIssue = fields<WorkflowValidationIssueDto>({ code: text, message: text, step_id: optionalText });

export const assertWorkflowValidationIssues = replyCheck(
  listOf(validationIssue, MAX_VALIDATION_ISSUES),
  "Invalid workflow validation response",
);

const checkpoint = fields({
  schema_version: one,
  workflow_schema_version: one,
  workflow_id: text,
  completed_step_ids: textList(),
  failed_steps: where(isRecord, (failed) =>
    Object.entries(failed).every(([stepId, failure]) => text(stepId) && failureText(true)(failure)),
  ),
});

const anyRecord = isRecord;

const outcome = tagged("status", {
  completed: anyRecord,
  completed_with_errors: anyRecord,
  failed: fields({ step_id: text, message: failureText() }),
  cancelled: fields({ step_id: text }),
});

const event = fields({
  sequence: integer(1),
  step_id: text,
  kind: oneOf(WORKFLOW_EXECUTION_EVENT_KINDS),
  attempt: integer(),
});

const report = fields({ outcome, checkpoint, events: listOf(event) });

const pendingApproval = fields({ approvalId: text, gateId: text, prompt: text });

export const assertWorkflowRunRecord = replyCheck(
  fields<WorkflowRunRecordDto>(
    {
      schemaVersion: one,
      runId: text,
      workflowId: text,
      phase: oneOf(WORKFLOW_RUN_PHASES),
      startedAtMs: integer(),
      finishedAtMs: nullable(integer()),
      pendingApproval: nullable(pendingApproval),
      checkpoint: nullable(checkpoint),
      report: nullable(report),
      error: nullable(failureText()),
    },
    // A run waiting for approval is only actionable with the approval it waits for.
    { where: (run) => run.phase !== "waiting_approval" || run.pendingApproval !== null },
  ),
  "Invalid workflow run response",
);

// Commands that answer nothing: any value at all means the reply is not what the page expects.
export const assertEmptyCommandResponse = replyCheck(
  (value): value is null | undefined => value === null || value === undefined,
  "Invalid workflow command response",
  { answer: () => undefined },
);

