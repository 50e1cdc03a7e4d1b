// The runtime's public face: what the rest of the page may use. Loading it installs the shell
// bridge, the page's only line to the backend, whose files stay inside runtime/.
import "./shell";

export {
  DESKTOP_SHELL_SURFACE,
  WORKFLOW_RUNTIME_METHODS,
  createDesktopRuntime,
  createShellRuntime,
  hasWorkflowRuntime,
  previewRuntime,
  type DesktopRuntime,
  type DesktopRuntimeSurface,
  type InvokeCommand,
  type WorkflowDesktopRuntime,
} from "./desktopRuntime";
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
  type WorkflowReplyChecks,
  type WorkflowRuntimeMethods,
  type WorkflowStartOptions,
} from "./workflowMethods";
