// Per-task drafts, the rules a follow-up must pass before it goes out, and the queue of prompts for
// tasks that are still running: one per turn, in order, never across an account change. Everything
// here is a pure update; the deck holds the state and hands it back.
import type {
  AgentSemanticState,
  CodexComposerContextInput,
  WidgetTaskFollowUpRequest,
} from "../../domain";
import { pendingComposerSlashCommand } from "./composerText";

export const MAX_QUEUED_TASK_FOLLOWUPS = 20;
const MAX_SHOWN_ERROR_LENGTH = 240;

// eslint-disable-next-line no-control-regex
const CONTROL_CHARACTER = /[\u0000-\u001f]/;

// A failure's own text when it is short and printable, else the caller's fallback: a backend
// message is shown only when a person can read it in one line.
export function runtimeErrorMessage(error: unknown, fallback: string): string {
  let text: unknown = error;
  if (typeof error !== "string") {
    text = typeof error === "object" && error !== null && "message" in error ? error.message : undefined;
  }
  if (typeof text !== "string" || text.length < 1 || text.length > MAX_SHOWN_ERROR_LENGTH || CONTROL_CHARACTER.test(text)) {
    return fallback;
  }
  return text;
}

export interface TaskDraft {
  text: string;
  contextInputs: CodexComposerContextInput[];
}

export type TaskDrafts = ReadonlyMap<string, TaskDraft>;

// A blank draft without inputs is no draft; otherwise it becomes the most recent entry.
export function rememberTaskDraft(drafts: TaskDrafts, key: string, draft: TaskDraft): TaskDrafts {
  const next = new Map(drafts);
  next.delete(key);
  if (draft.text.trim() !== "" || draft.contextInputs.length > 0) {
    next.set(key, { text: draft.text, contextInputs: [...draft.contextInputs] });
  }
  if (next.size === drafts.size && !drafts.has(key)) {
    return drafts;
  }
  return next;
}

export function forgetTaskDraft(drafts: TaskDrafts, key: string): TaskDrafts {
  if (!drafts.has(key)) {
    return drafts;
  }
  const next = new Map(drafts);
  next.delete(key);
  return next;
}

export const FOLLOW_UP_TEXTS = {
  noTask: "The current Codex task is no longer available",
  childOnly: "This child task can only be continued in Codex",
  empty: "Write a follow-up first",
  noRouter: "Follow-up delivery is unavailable",
  queueFull: `The follow-up queue is full (${MAX_QUEUED_TASK_FOLLOWUPS}); edit or remove an item first`,
  sending: "Sending follow-up…",
  sentInConversation: "Prompt sent to the current task",
  conversationFallback: "Prompt was not sent; it remains editable",
  managedFailure: "Follow-up was not sent; it remains editable",
  deliveryUnknown: "Delivery confirmation is unavailable; do not resend until Codex activity is verified",
  sentDetail: "Follow-up sent to this exact task",
} as const;

export interface FollowUpCheck {
  mode: string | undefined;
  taskId: string | undefined;
  canFollowUp: boolean;
  text: string;
  inputCount: number;
  hasRouter: boolean;
}

// The first rule a follow-up breaks, or null when it may go.
export function followUpRefusal(check: FollowUpCheck): string | null {
  if (!check.taskId || (check.mode !== "completion" && check.mode !== "task-list")) {
    return FOLLOW_UP_TEXTS.noTask;
  }
  if (!check.canFollowUp) {
    return FOLLOW_UP_TEXTS.childOnly;
  }
  const text = check.text.trim();
  if (text === "" && check.inputCount === 0) {
    return FOLLOW_UP_TEXTS.empty;
  }
  const command = pendingComposerSlashCommand(text);
  if (command !== null) {
    return `${command} is a Codex session command — choose it from the menu or open Codex`;
  }
  if (!check.hasRouter) {
    return FOLLOW_UP_TEXTS.noRouter;
  }
  return null;
}

// A running task takes the prompt for its next turn instead.
export function followUpShouldQueue(state: AgentSemanticState | undefined): boolean {
  return state === "thinking" || state === "requires-input";
}

export function queuedForTurnFeedback(waiting: number): string {
  return `Queued for the next turn · ${waiting} waiting`;
}

export function followUpFailureDeliveryUnknown(message: string): boolean {
  return message.toLowerCase().includes("delivery outcome is unknown");
}

export type QueuedFollowUpStatus = "queued" | "failed";

export interface QueuedTaskFollowUp {
  id: string;
  taskId: string;
  originAccountId: string | null;
  source: "managed" | "codex-desktop";
  projectLabel: string;
  request: WidgetTaskFollowUpRequest;
  contextInputs: CodexComposerContextInput[];
  status: QueuedFollowUpStatus;
  error?: string;
}

export type QueuedTaskCycle = "awaiting-active" | "active";

export interface FollowUpQueueState {
  items: readonly QueuedTaskFollowUp[];
  cycles: ReadonlyMap<string, QueuedTaskCycle>;
  startingId: string | null;
}

export const EMPTY_FOLLOW_UP_QUEUE: FollowUpQueueState = { items: [], cycles: new Map(), startingId: null };

let queuedCounter = 0;

export function queuedFollowUpId(nowMs: number): string {
  queuedCounter += 1;
  return `queued-follow-up-${nowMs}-${queuedCounter}`;
}

export type EnqueueResult = { ok: true; state: FollowUpQueueState; waiting: number } | { ok: false; message: string };

export function enqueueFollowUp(state: FollowUpQueueState, item: QueuedTaskFollowUp): EnqueueResult {
  if (state.items.length >= MAX_QUEUED_TASK_FOLLOWUPS) {
    return { ok: false, message: FOLLOW_UP_TEXTS.queueFull };
  }
  const items = [...state.items, item];
  return { ok: true, state: { ...state, items }, waiting: items.filter((entry) => entry.taskId === item.taskId).length };
}

export function queuedItemsOf(state: FollowUpQueueState, taskId: string | undefined): QueuedTaskFollowUp[] {
  return taskId === undefined ? [] : state.items.filter((item) => item.taskId === taskId);
}

export function removeQueuedFollowUp(state: FollowUpQueueState, id: string): FollowUpQueueState {
  if (id === state.startingId || !state.items.some((item) => item.id === id)) {
    return state;
  }
  return { ...state, items: state.items.filter((item) => item.id !== id) };
}

// Swaps with the nearest item of the same task in that direction, leaving other tasks' items where
// they are.
export function moveQueuedFollowUp(state: FollowUpQueueState, id: string, direction: "up" | "down"): FollowUpQueueState {
  const index = state.items.findIndex((item) => item.id === id);
  const item = state.items[index];
  if (item === undefined || id === state.startingId) {
    return state;
  }
  const step = direction === "up" ? -1 : 1;
  let other = index + step;
  while (other >= 0 && other < state.items.length && state.items[other]!.taskId !== item.taskId) {
    other += step;
  }
  const swapWith = state.items[other];
  if (swapWith === undefined || swapWith.id === state.startingId) {
    return state;
  }
  const items = [...state.items];
  items[index] = swapWith;
  items[other] = item;
  return { ...state, items };
}

export function retryQueuedFollowUp(state: FollowUpQueueState, id: string, activeAccountId: string | null): FollowUpQueueState {
  const item = state.items.find((entry) => entry.id === id);
  if (item === undefined || id === state.startingId) {
    return state;
  }
  const cycles = new Map(state.cycles);
  cycles.delete(item.taskId);
  const retried: QueuedTaskFollowUp = { ...item, status: "queued", originAccountId: activeAccountId };
  delete retried.error;
  return { ...state, cycles, items: state.items.map((entry) => (entry.id === id ? retried : entry)) };
}

// Cycle marks follow what the task is seen doing: a started prompt waits to see its turn run, then
// to see it end, so that at most one queued prompt starts per turn.
export function advanceQueuedCycles(
  state: FollowUpQueueState,
  taskState: (taskId: string) => AgentSemanticState | undefined,
): FollowUpQueueState {
  let changed = false;
  const cycles = new Map<string, QueuedTaskCycle>();
  for (const [taskId, cycle] of state.cycles) {
    if (!state.items.some((item) => item.taskId === taskId)) {
      changed = true;
      continue;
    }
    const running = followUpShouldQueue(taskState(taskId));
    if (cycle === "awaiting-active" && running) {
      cycles.set(taskId, "active");
      changed = true;
    } else if (cycle === "active" && !running) {
      changed = true;
    } else {
      cycles.set(taskId, cycle);
    }
  }
  return changed ? { ...state, cycles } : state;
}

export const QUEUE_TEXTS = {
  accountChanged: "Account changed · review and retry this queued prompt",
  accountChangedFeedback: "A queued prompt was paused because the active Codex account changed",
  starting: "Starting the next queued prompt…",
  started: "Queued prompt started in this task",
  startFallback: "Queued prompt was not sent",
  removed: "Queued prompt removed",
  editBlocked: "Clear or send the current draft before editing a queued prompt",
  loadedForEdit: "Queued prompt loaded for editing",
  willRetry: "Queued prompt will retry when this task is ready",
} as const;

export type QueueDispatchStep =
  | { kind: "none"; state: FollowUpQueueState }
  | { kind: "paused"; state: FollowUpQueueState; feedback: string }
  | { kind: "start"; state: FollowUpQueueState; item: QueuedTaskFollowUp; feedback: string };

export interface QueueDispatchContext {
  activeAccountId: string | null;
  canDispatch: boolean;
  taskState: (taskId: string) => AgentSemanticState | undefined;
}

// What the queue does next. A start marks its item as being started at once, so that an evaluation
// that runs again before the send returns cannot start it twice.
export function nextQueueDispatch(input: FollowUpQueueState, context: QueueDispatchContext): QueueDispatchStep {
  const state = advanceQueuedCycles(input, context.taskState);
  if (!context.canDispatch || state.startingId !== null) {
    return { kind: "none", state };
  }
  const candidate = state.items.find((item) => item.status === "queued" && !state.cycles.has(item.taskId));
  if (candidate === undefined) {
    return { kind: "none", state };
  }
  if (candidate.originAccountId !== context.activeAccountId) {
    const failed: QueuedTaskFollowUp = { ...candidate, status: "failed", error: QUEUE_TEXTS.accountChanged };
    return {
      kind: "paused",
      state: { ...state, items: state.items.map((item) => (item.id === candidate.id ? failed : item)) },
      feedback: QUEUE_TEXTS.accountChangedFeedback,
    };
  }
  const taskState = context.taskState(candidate.taskId);
  if (taskState === undefined || followUpShouldQueue(taskState)) {
    return { kind: "none", state };
  }
  return { kind: "start", state: { ...state, startingId: candidate.id }, item: candidate, feedback: QUEUE_TEXTS.starting };
}

export function queuedFollowUpStarted(state: FollowUpQueueState, id: string): FollowUpQueueState {
  const item = state.items.find((entry) => entry.id === id);
  const cycles = new Map(state.cycles);
  if (item !== undefined) {
    cycles.set(item.taskId, "awaiting-active");
  }
  return {
    items: state.items.filter((entry) => entry.id !== id),
    cycles,
    startingId: state.startingId === id ? null : state.startingId,
  };
}

export function queuedFollowUpFailed(state: FollowUpQueueState, id: string, error: unknown): { state: FollowUpQueueState; feedback: string } {
  const message = runtimeErrorMessage(error, QUEUE_TEXTS.startFallback);
  return {
    state: {
      ...state,
      items: state.items.map((item) => (item.id === id ? { ...item, status: "failed", error: message } : item)),
      startingId: state.startingId === id ? null : state.startingId,
    },
    feedback: `${message}; retry or edit the queued prompt`,
  };
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export function queuedFollowUpPreview(item: QueuedTaskFollowUp): string {
  const text = item.request.transcript.trim();
  if (text !== "") {
    return text;
  }
  const images = item.contextInputs.filter((input) => input.type === "localImage").length;
  if (images > 0) {
    return plural(images, "image");
  }
  const files = item.contextInputs.filter((input) => input.type === "file").length;
  if (files > 0) {
    return plural(files, "file");
  }
  return plural(item.contextInputs.length, "attachment");
}

export function queuedFollowUpContextSummary(item: QueuedTaskFollowUp): string {
  const count = (type: CodexComposerContextInput["type"]) => item.contextInputs.filter((input) => input.type === type).length;
  const parts: string[] = [];
  const skills = count("skill");
  const agents = count("agent");
  const attachments = count("file") + count("localImage");
  if (skills > 0) parts.push(plural(skills, "skill"));
  if (agents > 0) parts.push(plural(agents, "agent"));
  if (attachments > 0) parts.push(plural(attachments, "attachment"));
  const summary = [parts.length > 0 ? parts.join(" · ") : "Text prompt"];
  const run = item.request.runConfig;
  if (run) {
    summary.push(run.modelId ?? "Current model");
    if (run.reasoningEffort) summary.push(run.reasoningEffort);
    if (run.serviceTier === "fast") summary.push("Fast");
    if (run.accessMode === "full-access") summary.push("Full access");
    if (run.accessMode === "ask") summary.push("Ask");
  }
  return summary.join(" · ");
}
