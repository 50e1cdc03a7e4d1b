// The runtime's public face: what the rest of the page may use. Loading it installs the shell
// bridge, the page's only line to the backend, whose files stay inside runtime/.
import "./shell";

export {
  DESKTOP_SHELL_SURFACE,
  WORKFLOW_RUNTIME_METHODS,
  createDesktopRuntime,
  createShellRuntime,
  hasWorkflowRuntime,
  isInsideDesktopShell,
  previewRuntime,
  type DesktopRuntime,
  type DesktopRuntimeSurface,
  type WorkflowDesktopRuntime,
} from "./desktopRuntime";
export type { InvokeCommand } from "./commands";
export {
  PREVIEW_CONTROL_PLANE_MESSAGE,
  WIDGET_ALWAYS_ON_TOP_EVENT,
  createControlPlane,
  createShellControlPlane,
  previewControlPlane,
  type ApprovalDecision,
  type ForkManagedThreadRequest,
  type InterruptManagedTurnRequest,
  type ListManagedSkillsRequest,
  type ManagedServiceTier,
  type ManagedTaskIdentityRequest,
  type RespondManagedApprovalRequest,
  type StartManagedNamedSkillTurnRequest,
  type StartManagedRealtimeVoiceRequest,
  type StartManagedSkillTurnRequest,
  type StartManagedThreadRequest,
  type StartManagedTurnRequest,
  type SteerManagedTurnRequest,
  type WidgetAttentionDismissMode,
  type WidgetStatusSoundKind,
  type WrenfoldControlPlane,
} from "./controlPlane";
export {
  MAX_MANAGED_DRAIN_TASKS,
  checkActiveExperience,
  checkAppExperienceBinding,
  checkAppExperienceBindings,
  checkCodexHookStatus,
  checkCodexLifecycle,
  checkManagedCodexDrain,
  checkManagedCodexModels,
  checkManagedCodexSkills,
  checkManagedCodexTaskReply,
  checkRealtimeSdp,
  checkStatusSoundStarted,
  checkWidgetAllTasksLayout,
  isManagedCodexTask,
} from "./controlPlaneChecks";
export {
  createWorkflowMethods,
  type WorkflowRuntimeMethods,
  type WorkflowStartOptions,
} from "./workflowMethods";
export {
  BACKGROUND_TASK_POLL_FLOOR_MS,
  DEFAULT_DESKTOP_PROJECT_POLL_MS,
  DEFAULT_HOOK_POLL_MS,
  DEFAULT_IDENTITY_POLL_MS,
  DEFAULT_MANAGED_POLL_MS,
  ProviderUsagePollLoop,
  SerialPollLoop,
  backgroundTaskPollInterval,
  useSerialPoll,
  type PollJob,
} from "./serialPoll";
export { useDocumentVisibility } from "./documentVisibility";
export { createNativeSpeechCommands, type NativeSpeechCommands } from "./nativeSpeech";
export {
  CLI_SESSION_WITHOUT_WINDOW_EVENT,
  WIDGET_COMPACT_TASK_HOVER_EVENT,
  checkSessionWithoutWindow,
  listenShellEvent,
  localAssetUrl,
  type SessionWithoutWindow,
  type ShellEventListen,
} from "./events";
export { WINDOW_DRAG_ATTRIBUTE, installWindowDrag, startsWindowDrag } from "./windowDrag";
export {
  currentDeepLinks,
  invokeShellCommand,
  requestedPresentation,
  shellHomeDirectory,
  type WrenfoldPresentation,
} from "./page";
export {
  activeManagedModel,
  EMPTY_DESKTOP_FOLLOWUPS,
  EXTERNAL_APPROVAL_ASK_PROMPT,
  MANAGED_LIFECYCLE_IDENTITY_MISMATCH,
  MAX_CACHED_PROJECT_TASK_LISTS,
  SELECTED_TASK_UNAVAILABLE,
  activeTaskIdAfterCommit,
  awaitsExternalApproval,
  followupApprovalsByThread,
  mergeManagedDrainTasks,
  mergeManagedTasksForIdentity,
  pruneDesktopProjectTaskLists,
  reasoningFromModels,
  resolveLiveManagedCodexIdentity,
  retainDesktopFollowupStatus,
  retainDesktopProjectTaskLists,
  retainLifecycleSnapshot,
  retainManagedTasks,
  sameOptionalIdentity,
  selectionScopeForSnapshotAccount,
  selectionScopesOf,
  shouldPollDesktopProjectSnapshot,
  stabilizeDesktopProjectOrder,
  steppedReasoningEffort,
  withExactTask,
  type ProjectTaskListCache,
  type ReasoningChoice,
  type ReasoningStep,
} from "./taskModel";
export type { DesktopRootCurrent, DesktopTaskModel } from "./rootModel";
export {
  committedProjects,
  committedTasks,
  initialRootState,
  patched,
  withFollowups,
  withLifecycle,
  withLiveIdentity,
  withoutDesktopProjects,
  withoutIdentity,
  withoutPolledValues,
  type RootState,
} from "./rootStore";
export { createShellDialogs, type OpenDialogFilter, type OpenDialogOptions, type ShellDialogs } from "./dialogs";
export {
  globalShortcutPlugin,
  type GlobalShortcutEvent,
  type GlobalShortcutPlugin,
  type GlobalShortcutState,
} from "./globalShortcutPlugin";
export {
  CODEX_ONLY,
  COMPOSER_IMAGE_EXTENSIONS,
  MANAGED_FOLLOWUP_NOT_READY,
  composerAttachmentFromPath,
  desktopProjectTaskSummary,
  managedCodexRunCapabilities,
  managedRunCapabilitiesFor,
  navigationOf,
  projectRefreshedFromRoot,
  resolveCodexDesktopComposerContextThread,
  resolveCodexTaskNavigation,
  resolveManagedCodexFollowupSettings,
  sendManagedTaskFollowup,
  type ComposerAttachmentKind,
  type ManagedFollowupSettings,
} from "./taskRouting";
export {
  ACCOUNT_SELECTION_UNAVAILABLE,
  CODEX_CONTROL_UNAVAILABLE,
  createTaskActionCallbacks,
  dispatchWidgetStatusSound,
  managedIdentityAfterAccountSelection,
  resolveCodexRealtimeVoiceTarget,
  startCodexRealtimeVoice,
  stopCodexRealtimeVoice,
  type CodexRealtimeVoiceTarget,
  type TaskActionCallbacks,
  type TaskActionRoutingOptions,
} from "./actionCallbacks";
