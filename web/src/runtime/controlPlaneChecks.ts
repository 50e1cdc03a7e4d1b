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
  isApprovalKind,
  isHexId,
  isIdentity,
  isManagedCodexModelCapability,
  isManagedCodexState,
  isNullableString,
  isRequestId,
} from "./predicates";
import {
  absentOr,
  boolean,
  distinct,
  fields,
  listOf,
  nullable,
  oneOf,
  replyCheck,
  safeInteger,
  text,
  textUpTo,
  where,
} from "./replyShapes";

// A drain lists every task record the backend keeps, and it keeps as many as the deck can show.
export const MAX_MANAGED_DRAIN_TASKS = MAX_WIDGET_AGENTS;
export const MAX_REALTIME_SDP_LENGTH = 262_144;
export const MAX_APP_EXPERIENCE_BINDINGS = 5;
export const MIN_ALL_TASKS_ROWS = 2;
export const MAX_ALL_TASKS_ROWS = 8;
export const MIN_ALL_TASKS_HEIGHT = 264;

const optionalText = absentOr(textUpTo());

const pendingApproval = fields<ManagedCodexPendingApproval>({
  requestId: isRequestId,
  threadId: text(),
  turnId: text(),
  itemId: text(),
  kind: isApprovalKind,
  command: optionalText,
  cwd: optionalText,
  permissions: optionalText,
  reason: optionalText,
  paths: absentOr(listOf(textUpTo())),
});

export const isManagedCodexTask = fields<ManagedCodexTask>({
  taskId: text(),
  identity: isIdentity,
  threadId: text(),
  activeTurnId: isNullableString,
  state: isManagedCodexState,
  pendingApproval: nullable(pendingApproval),
});

const lifecycleEvent = fields<ManagedCodexLifecycleEvent>({
  taskId: text(),
  method: text(),
  requestId: nullable(isRequestId),
  threadId: isNullableString,
  turnId: isNullableString,
  itemId: isNullableString,
  status: isNullableString,
  state: isManagedCodexState,
  approval: nullable(fields({ kind: isApprovalKind })),
});

// Returns the task.
export const checkManagedCodexTaskReply = replyCheck(
  fields<{ task: ManagedCodexTask }>({ task: isManagedCodexTask }),
  "Invalid managed Codex task response",
  { answer: (reply) => reply.task },
);

export const checkManagedCodexDrain = replyCheck(
  fields<ManagedCodexDrain>({
    events: listOf(lifecycleEvent),
    tasks: listOf(isManagedCodexTask, MAX_MANAGED_DRAIN_TASKS),
  }),
  "Invalid managed Codex event response",
  {
    relations: [[(reply) => distinct(reply.tasks, (task) => task.taskId), "Invalid managed Codex task relationships"]],
  },
);

const skill = fields<ManagedCodexSkill>({ name: text(), description: textUpTo(), enabled: boolean, scope: text() });

// Returns the list of skills.
export const checkManagedCodexSkills = replyCheck(
  fields<{ skills: ManagedCodexSkill[] }>({ skills: listOf(skill) }),
  "Invalid managed Codex skills response",
  { answer: (reply) => reply.skills },
);

// Returns the list of models.
export const checkManagedCodexModels = replyCheck(
  fields<{ models: ManagedCodexModelCapability[] }>({ models: listOf(isManagedCodexModelCapability) }),
  "Invalid managed Codex model response",
  { answer: (reply) => reply.models },
);

// The answer is handed straight to the peer connection, so nothing but the SDP may come with it.
export const checkRealtimeSdp = replyCheck(
  fields<ManagedCodexRealtimeStartResponse>(
    { sdp: where(textUpTo(MAX_REALTIME_SDP_LENGTH), (sdp) => sdp.startsWith("v=0")) },
    { closed: true },
  ),
  "Invalid Codex realtime SDP response",
  { answer: (reply) => ({ sdp: reply.sdp }) },
);

export const checkCodexHookStatus = replyCheck(
  fields<CodexHookStatus>({ state: oneOf(CODEX_HOOK_STATES), lifecycleAvailable: boolean }),
  "Invalid Codex hook status",
);

const lifecycleSnapshot = fields<CodexLifecycleSnapshot>({
  schemaVersion: (value) => value === 1,
  sessionKey: isHexId,
  turnKey: nullable(isHexId),
  eventType: oneOf(CODEX_LIFECYCLE_EVENT_TYPES),
  state: oneOf(CODEX_LIFECYCLE_STATES),
  observedAtUnixMs: where(safeInteger, (at) => at > 0),
});

// Null means no hook has reported anything yet.
export const checkCodexLifecycle = replyCheck(nullable(lifecycleSnapshot), "Invalid Codex lifecycle response");

export const checkWidgetAllTasksLayout = replyCheck(
  fields<WidgetAllTasksLayout>({
    visibleRows: where(safeInteger, (rows) => rows >= MIN_ALL_TASKS_ROWS && rows <= MAX_ALL_TASKS_ROWS),
    height: (value): value is number => typeof value === "number" && Number.isFinite(value) && value >= MIN_ALL_TASKS_HEIGHT,
  }),
  "Invalid ALL TASKS widget layout response",
  { answer: (reply) => ({ visibleRows: reply.visibleRows, height: reply.height }) },
);

export const checkStatusSoundStarted = replyCheck(boolean, "Invalid status sound response");

const activeApp = fields<ActiveAppSnapshot>({
  schemaVersion: (value) => value === 1,
  appKey: text(),
  displayName: text(),
  isCodex: boolean,
  canBind: boolean,
});

export const checkActiveExperience = replyCheck(
  fields<ActiveExperience>({
    activeApp,
    experienceId: oneOf(EXPERIENCE_IDS),
    source: oneOf(ACTIVE_EXPERIENCE_SOURCES),
  }),
  "Invalid active application experience",
);

const binding = fields<AppExperienceBinding>({ appKey: text(), displayName: text(), experienceId: oneOf(EXPERIENCE_IDS) });

export const checkAppExperienceBinding = replyCheck(binding, "Invalid application experience binding");

export const checkAppExperienceBindings = replyCheck(
  listOf(binding, MAX_APP_EXPERIENCE_BINDINGS),
  "Invalid application experience bindings",
);
