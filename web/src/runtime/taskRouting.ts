// How a task chosen on the deck becomes an exact Codex Desktop thread or an exact managed task, and
// the rules a follow-up, the composer's inputs and the run settings must pass before anything is
// sent. Codex Desktop tasks always win over managed tasks for the same thread.
import {
  activeTurnStartedAtUnixMs,
  agentStateOf,
  providerIdentityKey,
  sameProviderIdentity,
  type AgentTaskSummaryDto,
  type CodexComposerContextInput,
  type CodexComposerInput,
  type CodexDesktopFollowupStatus,
  type CodexDesktopProject,
  type CodexDesktopProjectTask,
  type CodexRunCapabilities,
  type CodexRunConfig,
  type CodexTaskNavigation,
  type ManagedCodexModelCapability,
  type ManagedCodexTask,
  type ProviderIdentityDto,
  type WidgetTaskSelection,
} from "../domain";
import type { ManagedServiceTier, WrenfoldControlPlane } from "./controlPlane";
import { refuse } from "./predicates";
import type { DesktopRootCurrent, DesktopTaskModel } from "./rootModel";
import { activeManagedModel, sameOptionalIdentity, type ProjectTaskListCache } from "./taskModel";

export const CODEX_ONLY = "Wrenfold is configured for Codex only";
export const MANAGED_FOLLOWUP_NOT_READY = "The managed Codex task is not ready for a follow-up";
export const SELECTED_CODEX_TASK_UNAVAILABLE = "The selected Codex task is unavailable";

export const COMPOSER_IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp"] as const;

type SelectionIds = Pick<WidgetTaskSelection, "taskId" | "threadId">;

function desktopNavigation(threadId: string): CodexTaskNavigation {
  return { source: "codex-desktop", taskId: threadId, threadId };
}

// The requested thread is the selection's thread id, or its task id when it has none.
export function resolveCodexTaskNavigation(
  selection: SelectionIds,
  projects: readonly CodexDesktopProject[],
  managedTasks: readonly ManagedCodexTask[],
  childCache: ProjectTaskListCache,
): CodexTaskNavigation | null {
  const requested = selection.threadId ?? selection.taskId;
  const named = (threadId: string) => threadId === requested || threadId === selection.taskId;
  const project = projects.find((candidate) => named(candidate.threadId));
  if (project) {
    return desktopNavigation(project.threadId);
  }
  for (const children of childCache.values()) {
    const child = children.find((candidate) => named(candidate.threadId));
    if (child) {
      return desktopNavigation(child.threadId);
    }
  }
  const task = managedTasks.find((candidate) => candidate.taskId === selection.taskId || candidate.threadId === requested);
  return task ? { source: "managed", taskId: task.taskId, threadId: task.threadId } : null;
}

export function navigationOf(selection: SelectionIds, current: Readonly<DesktopRootCurrent>): CodexTaskNavigation | null {
  return resolveCodexTaskNavigation(selection, current.desktopProjects, current.tasks, current.projectTaskLists);
}

// The check before any composer context is prepared. A running turn does not block it: skills,
// files, picked and dropped images are local, read-only inputs for the next turn.
export function resolveCodexDesktopComposerContextThread(
  selection: WidgetTaskSelection,
  current: Readonly<DesktopRootCurrent>,
): string {
  if (selection.provider !== "codex") {
    refuse(CODEX_ONLY);
  }
  const navigation = navigationOf(selection, current);
  if (navigation?.source !== "codex-desktop") {
    refuse("Rich prompt context is available for exact Codex Desktop tasks");
  }
  if (current.desktopFollowups.unknownDeliveryThreadIds.includes(navigation.threadId)) {
    refuse("This Codex task is not ready for prompt context");
  }
  return navigation.threadId;
}

export type ComposerAttachmentKind = "image" | "file";

// A picked or dropped path as a composer input.
export function composerAttachmentFromPath(path: string, kind: ComposerAttachmentKind): CodexComposerContextInput {
  if (path === "" || path.includes("\0")) {
    refuse("The selected attachment path is invalid");
  }
  const parts = path.split(/[/\\]/).filter((part) => part !== "");
  const name = parts[parts.length - 1] ?? path;
  if (kind === "file") {
    return { type: "file", name, path };
  }
  const dot = name.lastIndexOf(".");
  const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  if (!(COMPOSER_IMAGE_EXTENSIONS as readonly string[]).includes(extension)) {
    refuse("Codex supports PNG, JPEG, GIF, and WebP images here");
  }
  return { type: "localImage", path, detail: "auto" };
}

const MANAGED_ACCESS_MODES: CodexRunCapabilities["accessModes"] = [
  { id: "inherit", label: "Task access", description: "Keep the managed task's existing access policy", allowed: true },
  { id: "ask", label: "Ask", description: "Available for exact Codex Desktop tasks", allowed: false },
  { id: "full-access", label: "Full access", description: "Available for exact Codex Desktop tasks", allowed: false },
];

function hasFastTier(model: ManagedCodexModelCapability | undefined): boolean {
  return model?.serviceTiers.some((tier) => tier.id === "fast") ?? false;
}

// Managed sessions take the reasoning effort and the service tier when a turn starts, but cannot
// switch model or access, so only the active model and the inherited access are offered.
export function managedCodexRunCapabilities(
  models: readonly ManagedCodexModelCapability[],
  effort: string | null,
  fastEnabled: boolean,
): CodexRunCapabilities {
  const model = activeManagedModel(models);
  const supported = model?.supportedReasoningEfforts ?? [];
  let reasoningEffort: string | null;
  if (effort !== null && supported.includes(effort)) {
    reasoningEffort = effort;
  } else if (model && supported.includes(model.defaultReasoningEffort)) {
    reasoningEffort = model.defaultReasoningEffort;
  } else {
    reasoningEffort = supported[0] ?? null;
  }
  return {
    models: model ? [model] : [],
    current: {
      modelId: model?.id ?? null,
      reasoningEffort,
      serviceTier: fastEnabled && hasFastTier(model) ? "fast" : null,
      accessMode: "inherit",
    },
    accessModes: MANAGED_ACCESS_MODES.map((mode) => ({ ...mode })),
  };
}

// The managed run settings of an identity: its cached models when it has some, else asked for and
// cached, unless the live account changed meanwhile.
export async function managedRunCapabilitiesFor(
  control: WrenfoldControlPlane,
  model: DesktopTaskModel,
  identity: ProviderIdentityDto,
): Promise<CodexRunCapabilities> {
  const now = model.current();
  let models = now.modelsIdentityKey === providerIdentityKey(identity) ? now.managedModels : [];
  if (models.length === 0) {
    models = await control.listModels(identity);
    if (!sameOptionalIdentity(model.current().liveIdentity, identity)) {
      refuse("The managed Codex account changed while loading run controls");
    }
    model.cacheManagedModels(identity, models);
  }
  const after = model.current();
  return managedCodexRunCapabilities(models, after.reasoningEffort, after.fastEnabled);
}

export interface ManagedFollowupSettings {
  reasoningEffort: string | null;
  serviceTier: ManagedServiceTier;
}

export function resolveManagedCodexFollowupSettings(
  requested: CodexRunConfig | undefined,
  capabilities: CodexRunCapabilities,
): ManagedFollowupSettings {
  const config = requested ?? capabilities.current;
  const model = capabilities.models[0];
  if (config.accessMode !== "inherit") {
    refuse("Access changes require an exact Codex Desktop task");
  }
  if (config.modelId !== null && config.modelId !== model?.id && config.modelId !== model?.model) {
    refuse("Model switching requires an exact Codex Desktop task");
  }
  if (config.reasoningEffort !== null && !model?.supportedReasoningEfforts.includes(config.reasoningEffort)) {
    refuse("The selected reasoning effort is unavailable for this managed task");
  }
  if (config.serviceTier === "fast" && !hasFastTier(model)) {
    refuse("Fast mode is unavailable for this managed task");
  }
  return { reasoningEffort: config.reasoningEffort, serviceTier: config.serviceTier };
}

function isPlainText(input: CodexComposerInput): boolean {
  return input.type === "text" && input.textElements.length === 0;
}

// A follow-up to a managed task: steered into its active turn, or started as the next turn.
export async function sendManagedTaskFollowup(
  control: WrenfoldControlPlane,
  liveIdentity: ProviderIdentityDto | null,
  task: ManagedCodexTask | undefined,
  transcript: string,
  inputs: readonly CodexComposerInput[] | undefined,
  runConfig: CodexRunConfig | undefined,
  capabilities: CodexRunCapabilities,
): Promise<ManagedCodexTask> {
  if (!(inputs ?? []).every(isPlainText)) {
    refuse("Skills, files, and images require an exact Codex Desktop task");
  }
  if (!liveIdentity || !task) {
    refuse(MANAGED_FOLLOWUP_NOT_READY);
  }
  const busy = task.activeTurnId !== null || task.pendingApproval !== null;
  if (busy && !sameProviderIdentity(task.identity, liveIdentity)) {
    refuse("Switch back to the task's account before controlling its active turn or approval");
  }
  if (task.pendingApproval !== null) {
    refuse("Resolve the managed Codex approval before sending a follow-up");
  }
  const settings = resolveManagedCodexFollowupSettings(runConfig, capabilities);
  if (task.activeTurnId !== null) {
    const changed =
      runConfig !== undefined &&
      (runConfig.reasoningEffort !== capabilities.current.reasoningEffort ||
        runConfig.serviceTier !== capabilities.current.serviceTier);
    if (changed) {
      refuse("Run controls apply when the next managed Codex turn starts");
    }
    return control.steerTurn({
      ...liveIdentity,
      taskId: task.taskId,
      threadId: task.threadId,
      expectedTurnId: task.activeTurnId,
      text: transcript,
    });
  }
  if (task.state !== "idle" && task.state !== "complete") {
    refuse(MANAGED_FOLLOWUP_NOT_READY);
  }
  // The live identity, not the task's: idle and completed threads live in the shared Codex task
  // catalogue, and the backend resumes and rebinds the thread to the active account.
  return control.startTurn({
    ...liveIdentity,
    taskId: task.taskId,
    threadId: task.threadId,
    text: transcript,
    effort: settings.reasoningEffort,
    serviceTier: settings.serviceTier,
  });
}

// The project's entry refreshed from its root task, as the detail's own read saw it. The label and
// the child count stay; the optional parts follow the root task.
export function projectRefreshedFromRoot(project: CodexDesktopProject, root: CodexDesktopProjectTask): CodexDesktopProject {
  const refreshed: CodexDesktopProject = {
    threadId: project.threadId,
    model: root.model ?? null,
    reasoningEffort: root.reasoningEffort ?? null,
    projectLabel: project.projectLabel,
    state: root.state,
    askPrompt: root.askPrompt,
    childAgentCount: project.childAgentCount,
    updatedAtUnixMs: Math.max(project.updatedAtUnixMs, root.updatedAtUnixMs),
  };
  const optional = ["activeTurnId", "activeTurnStartedAt", "latestUserRequest", "completionMessage", "liveOutput"] as const;
  for (const field of optional) {
    if (root[field] !== undefined) {
      refreshed[field] = root[field];
    }
  }
  return refreshed;
}

// One entry of a project's task list as the deck shows it.
export function desktopProjectTaskSummary(task: CodexDesktopProjectTask): AgentTaskSummaryDto {
  const summary: AgentTaskSummaryDto = {
    taskId: task.threadId,
    threadId: task.threadId,
    model: task.model ?? null,
    reasoningEffort: task.reasoningEffort ?? null,
    title: task.label,
    state: agentStateOf(task.state),
    stateLabel: task.state.replace("_", " "),
    updatedAtUnixMs: task.updatedAtUnixMs,
    canFollowUp: task.canFollowUp,
  };
  if (task.activeTurnId !== undefined) {
    summary.activeTurnId = task.activeTurnId;
  }
  const startedAt = activeTurnStartedAtUnixMs(task.activeTurnStartedAt);
  if (startedAt !== undefined) {
    summary.activeTurnStartedAtUnixMs = startedAt;
  }
  if (task.askPrompt !== null) {
    summary.askPrompt = task.askPrompt;
  }
  const optional = ["latestUserRequest", "completionMessage", "liveOutput", "conversation", "conversationTruncated"] as const;
  for (const field of optional) {
    if (task[field] !== undefined) {
      (summary as unknown as Record<string, unknown>)[field] = task[field];
    }
  }
  return summary;
}

// A follow-up of this application is still running in the thread.
export function followupRunsIn(status: CodexDesktopFollowupStatus, threadId: string): boolean {
  return status.activeThreadIds.includes(threadId);
}
