// The page root's task model as the action routing sees it: the newest values the loops hold, and
// the operations that change them. The root (useDesktopRoot) implements it.
import type {
  AccountSelectionScope,
  CodexDesktopFollowupStatus,
  CodexDesktopProject,
  CodexDesktopProjectTask,
  CodexLifecycleSnapshot,
  ManagedCodexModelCapability,
  ManagedCodexTask,
  ProviderIdentityDto,
} from "../domain";
import type { ProjectTaskListCache, ReasoningStep } from "./taskModel";

// The latest values, as loops and callbacks read them.
export interface DesktopRootCurrent {
  // The runtime is the shell's and the control plane is available.
  operational: boolean;
  liveIdentity: ProviderIdentityDto | null;
  // The last identity on which the provider contract and snapshot agreed, managed or not.
  providerActiveIdentity: ProviderIdentityDto | null;
  managedHealthy: boolean;
  tasks: readonly ManagedCodexTask[];
  activeTaskId: string | null;
  lifecycle: CodexLifecycleSnapshot | null;
  desktopProjects: readonly CodexDesktopProject[];
  desktopFollowups: CodexDesktopFollowupStatus;
  fastEnabled: boolean;
  reasoningEffort: string | null;
  reasoningOptions: readonly string[];
  managedModels: readonly ManagedCodexModelCapability[];
  modelsIdentityKey: string | null;
  selectionScopes: ReadonlyMap<string, AccountSelectionScope>;
  projectTaskLists: ProjectTaskListCache;
  widgetDetailExpanded: boolean;
}

// What the action routing works the task model with. The object keeps its identity for the root's
// lifetime.
export interface DesktopTaskModel {
  // Fails with "The selected managed Codex task is unavailable" unless managed is healthy and the
  // task is listed.
  selectExactTask(taskId: string): void;
  // Ignored unless the task belongs to the live identity.
  updateExactTask(task: ManagedCodexTask): void;
  stepReasoning(step: ReasoningStep): void;
  toggleFast(): void;
  setWidgetDetailExpanded(expanded: boolean): void;
  retainProjectTaskList(rootThreadId: string, tasks: readonly CodexDesktopProjectTask[]): void;
  // Committed as the projects loop commits them: shown projects keep their places.
  commitDesktopProjects(projects: readonly CodexDesktopProject[]): void;
  setDesktopFollowups(status: CodexDesktopFollowupStatus): void;
  // Models read for `identity` outside the identity loop; the loop then does not ask again.
  cacheManagedModels(identity: ProviderIdentityDto, models: readonly ManagedCodexModelCapability[]): void;
  // After a confirmed account switch: the provider's active identity, and the live managed one.
  recordAccountSelection(active: ProviderIdentityDto, live: ProviderIdentityDto | null): void;
  // Runs the loop now, unless a run is in flight.
  triggerIdentityPoll(): void;
  triggerDesktopProjectsPoll(): void;
  current(): Readonly<DesktopRootCurrent>;
  workspace(): Promise<string>;
}
