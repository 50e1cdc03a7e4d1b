// How a request names what it acts on, read against the root's state: the Codex Desktop thread or
// pending approval that Codex Desktop actions answer, and the exact managed task behind the task
// gate. Codex Desktop threads win over managed tasks for the same thread.
import type { CodexDesktopFollowupApproval, ManagedCodexTask, WidgetActionRequest } from "../domain";
import { navigationOf, type ManagedServiceTier } from "../runtime";
import { refuse, type ActionState } from "./types";

export function requestTaskId(request: WidgetActionRequest): string | undefined {
  return "taskId" in request ? request.taskId : undefined;
}

// The exact Codex Desktop thread a Codex request's task names, if it names one.
export function desktopThreadOf(state: ActionState, request: WidgetActionRequest): string | null {
  const taskId = requestTaskId(request);
  if (request.provider !== "codex" || !taskId) {
    return null;
  }
  const navigation = navigationOf({ taskId }, state);
  return navigation?.source === "codex-desktop" ? navigation.threadId : null;
}

// The pending Codex Desktop approval of the request's thread; a task id that names no thread is
// taken as the thread's own id.
export function pendingDesktopApprovalOf(
  state: ActionState,
  request: WidgetActionRequest,
): CodexDesktopFollowupApproval | null {
  const taskId = requestTaskId(request);
  if (!taskId) {
    return null;
  }
  const navigation = navigationOf({ taskId }, state);
  const threadId = navigation?.source === "codex-desktop" ? navigation.threadId : taskId;
  return state.desktopFollowups.pendingApprovals.find((approval) => approval.threadId === threadId) ?? null;
}

// The task the request names, else the active task.
export function exactTask(state: ActionState, request: WidgetActionRequest): ManagedCodexTask {
  const taskId = requestTaskId(request) ?? state.activeTaskId;
  if (!taskId) {
    refuse("Select an exact managed Codex task first");
  }
  const task = state.tasks.find((candidate) => candidate.taskId === taskId);
  if (!task) {
    refuse("The selected managed Codex task is no longer available");
  }
  return task;
}

// Task commands carry the task's own identity, task and thread.
export function managedTaskRequest(task: ManagedCodexTask) {
  if (task.identity.providerId !== "codex") {
    refuse("Only managed Codex is supported");
  }
  const { providerId, accountId, credentialGeneration } = task.identity;
  return { providerId, accountId, credentialGeneration, taskId: task.taskId, threadId: task.threadId };
}

export function serviceTierOf(state: ActionState): ManagedServiceTier {
  return state.fastEnabled ? "fast" : null;
}

function randomHex(digits: number): string {
  const bytes = new Uint8Array(Math.ceil(digits / 2));
  globalThis.crypto.getRandomValues(bytes);
  return [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("").slice(0, digits);
}

// A new managed task's id. Where no UUID source exists, the time and random digits stand in.
export function newManagedTaskId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  return uuid ? `vellumgate-${uuid}` : `vellumgate-${Date.now()}-${randomHex(16)}`;
}

// The decision an approval key answers with.
export function approvalDecisionOf(actionId: string): "accept" | "decline" | null {
  return actionId === "approve" ? "accept" : actionId === "reject" ? "decline" : null;
}
