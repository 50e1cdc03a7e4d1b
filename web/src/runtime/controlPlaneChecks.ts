// Checks of the replies of the managed task, hook, widget, app experience and sound commands. Each
// returns the value the page may use, or refuses the whole reply with its fixed message; a list is
// never cut down to fit.
import {
  ACTIVE_EXPERIENCE_SOURCES,
  CODEX_HOOK_STATES,
  CODEX_LIFECYCLE_EVENT_TYPES,
  CODEX_LIFECYCLE_STATES,
  EXPERIENCE_IDS,
  MAX_WIDGET_AGENTS,
  type ActiveAppSnapshot,
  type ActiveExperience,
  type AppExperienceBinding,
  type CodexHookStatus,
  type CodexLifecycleSnapshot,
  type ManagedCodexDrain,
  type ManagedCodexLifecycleEvent,
  type ManagedCodexModelCapability,
  type ManagedCodexPendingApproval,
  type ManagedCodexRealtimeStartResponse,
  type ManagedCodexSkill,
  type ManagedCodexTask,
  type WidgetAllTasksLayout,
} from "../domain";
import {
  allDifferent,
  isApprovalKind,
  isBoolean,
  isClosedRecord,
  isHexId,
  isIdentity,
  isListOf,
  isManagedCodexModelCapability,
  isManagedCodexState,
  isNonEmptyString,
  isNullableString,
  isOneOf,
  isRecord,
  isRequestId,
  isSafeInteger,
  refuse,
} from "./predicates";

// A drain lists every task record the backend keeps, and it keeps as many as the deck can show.
export const MAX_MANAGED_DRAIN_TASKS = MAX_WIDGET_AGENTS;
export const MAX_REALTIME_SDP_LENGTH = 262_144;
export const MAX_APP_EXPERIENCE_BINDINGS = 5;
export const MIN_ALL_TASKS_ROWS = 2;
export const MAX_ALL_TASKS_ROWS = 8;
export const MIN_ALL_TASKS_HEIGHT = 264;

const optionalText = (value: unknown) => value === undefined || typeof value === "string";

function isPendingApproval(value: unknown): value is ManagedCodexPendingApproval {
  return (
    isRecord(value) &&
    isRequestId(value.requestId) &&
    isNonEmptyString(value.threadId) &&
    isNonEmptyString(value.turnId) &&
    isNonEmptyString(value.itemId) &&
    isApprovalKind(value.kind) &&
    optionalText(value.command) &&
    optionalText(value.cwd) &&
    optionalText(value.permissions) &&
    optionalText(value.reason) &&
    (value.paths === undefined || (Array.isArray(value.paths) && value.paths.every((path) => typeof path === "string")))
  );
}

export function isManagedCodexTask(value: unknown): value is ManagedCodexTask {
  return (
    isRecord(value) &&
    isNonEmptyString(value.taskId) &&
    isIdentity(value.identity) &&
    isNonEmptyString(value.threadId) &&
    isNullableString(value.activeTurnId) &&
    isManagedCodexState(value.state) &&
    (value.pendingApproval === null || isPendingApproval(value.pendingApproval))
  );
}

function isLifecycleEvent(value: unknown): value is ManagedCodexLifecycleEvent {
  return (
    isRecord(value) &&
    isNonEmptyString(value.taskId) &&
    isNonEmptyString(value.method) &&
    (value.requestId === null || isRequestId(value.requestId)) &&
    isNullableString(value.threadId) &&
    isNullableString(value.turnId) &&
    isNullableString(value.itemId) &&
    isNullableString(value.status) &&
    isManagedCodexState(value.state) &&
    (value.approval === null || (isRecord(value.approval) && isApprovalKind(value.approval.kind)))
  );
}

// Returns the task.
export function checkManagedCodexTaskReply(reply: unknown): ManagedCodexTask {
  if (!isRecord(reply) || !isManagedCodexTask(reply.task)) {
    return refuse("Invalid managed Codex task response");
  }
  return reply.task;
}

export function checkManagedCodexDrain(reply: unknown): ManagedCodexDrain {
  if (
    !isRecord(reply) ||
    !isListOf(reply.events, isLifecycleEvent) ||
    !isListOf(reply.tasks, isManagedCodexTask, MAX_MANAGED_DRAIN_TASKS)
  ) {
    return refuse("Invalid managed Codex event response");
  }
  if (!allDifferent(reply.tasks.map((task) => task.taskId))) {
    refuse("Invalid managed Codex task relationships");
  }
  return reply as unknown as ManagedCodexDrain;
}

function isSkill(value: unknown): value is ManagedCodexSkill {
  return (
    isRecord(value) &&
    isNonEmptyString(value.name) &&
    typeof value.description === "string" &&
    isBoolean(value.enabled) &&
    isNonEmptyString(value.scope)
  );
}

// Returns the list of skills.
export function checkManagedCodexSkills(reply: unknown): ManagedCodexSkill[] {
  if (!isRecord(reply) || !isListOf(reply.skills, isSkill)) {
    return refuse("Invalid managed Codex skills response");
  }
  return reply.skills;
}

// Returns the list of models.
export function checkManagedCodexModels(reply: unknown): ManagedCodexModelCapability[] {
  if (!isRecord(reply) || !isListOf(reply.models, isManagedCodexModelCapability)) {
    return refuse("Invalid managed Codex model response");
  }
  return reply.models;
}

// The answer is handed straight to the peer connection, so nothing but the SDP may come with it.
export function checkRealtimeSdp(reply: unknown): ManagedCodexRealtimeStartResponse {
  if (
    !isClosedRecord(reply, ["sdp"]) ||
    typeof reply.sdp !== "string" ||
    reply.sdp.length > MAX_REALTIME_SDP_LENGTH ||
    !reply.sdp.startsWith("v=0")
  ) {
    return refuse("Invalid Codex realtime SDP response");
  }
  return { sdp: reply.sdp };
}

export function checkCodexHookStatus(reply: unknown): CodexHookStatus {
  if (!isRecord(reply) || !isOneOf(reply.state, CODEX_HOOK_STATES) || !isBoolean(reply.lifecycleAvailable)) {
    return refuse("Invalid Codex hook status");
  }
  return reply as unknown as CodexHookStatus;
}

function isLifecycleSnapshot(value: unknown): value is CodexLifecycleSnapshot {
  return (
    isRecord(value) &&
    value.schemaVersion === 1 &&
    isHexId(value.sessionKey) &&
    (value.turnKey === null || isHexId(value.turnKey)) &&
    isOneOf(value.eventType, CODEX_LIFECYCLE_EVENT_TYPES) &&
    isOneOf(value.state, CODEX_LIFECYCLE_STATES) &&
    isSafeInteger(value.observedAtUnixMs) &&
    value.observedAtUnixMs > 0
  );
}

// Null means no hook has reported anything yet.
export function checkCodexLifecycle(reply: unknown): CodexLifecycleSnapshot | null {
  if (reply === null) {
    return null;
  }
  if (!isLifecycleSnapshot(reply)) {
    refuse("Invalid Codex lifecycle response");
  }
  return reply;
}

export function checkWidgetAllTasksLayout(reply: unknown): WidgetAllTasksLayout {
  if (
    !isRecord(reply) ||
    !isSafeInteger(reply.visibleRows) ||
    reply.visibleRows < MIN_ALL_TASKS_ROWS ||
    reply.visibleRows > MAX_ALL_TASKS_ROWS ||
    typeof reply.height !== "number" ||
    !Number.isFinite(reply.height) ||
    reply.height < MIN_ALL_TASKS_HEIGHT
  ) {
    return refuse("Invalid ALL TASKS widget layout response");
  }
  return { visibleRows: reply.visibleRows, height: reply.height };
}

export function checkStatusSoundStarted(reply: unknown): boolean {
  if (!isBoolean(reply)) {
    return refuse("Invalid status sound response");
  }
  return reply;
}

function isActiveApp(value: unknown): value is ActiveAppSnapshot {
  return (
    isRecord(value) &&
    value.schemaVersion === 1 &&
    isNonEmptyString(value.appKey) &&
    isNonEmptyString(value.displayName) &&
    isBoolean(value.isCodex) &&
    isBoolean(value.canBind)
  );
}

export function checkActiveExperience(reply: unknown): ActiveExperience {
  if (
    !isRecord(reply) ||
    !isActiveApp(reply.activeApp) ||
    !isOneOf(reply.experienceId, EXPERIENCE_IDS) ||
    !isOneOf(reply.source, ACTIVE_EXPERIENCE_SOURCES)
  ) {
    return refuse("Invalid active application experience");
  }
  return reply as unknown as ActiveExperience;
}

function isBinding(value: unknown): value is AppExperienceBinding {
  return (
    isRecord(value) &&
    isNonEmptyString(value.appKey) &&
    isNonEmptyString(value.displayName) &&
    isOneOf(value.experienceId, EXPERIENCE_IDS)
  );
}

export function checkAppExperienceBinding(reply: unknown): AppExperienceBinding {
  if (!isBinding(reply)) {
    return refuse("Invalid application experience binding");
  }
  return reply;
}

export function checkAppExperienceBindings(reply: unknown): AppExperienceBinding[] {
  if (!isListOf(reply, isBinding, MAX_APP_EXPERIENCE_BINDINGS)) {
    return refuse("Invalid application experience bindings");
  }
  return reply;
}
