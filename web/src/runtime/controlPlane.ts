// The page's client of the commands that drive tasks and the widget: managed Codex tasks, Codex
// Desktop tasks and follow-ups, the hooks and their lifecycle, screenshot candidates, the widget
// window, app experiences and status sounds. It keeps no state: each call is one command, its reply
// is checked before the page sees it, and a backend failure is passed on exactly as the shell
// delivered it, a display text or a {code, message} object from the managed task commands.
import {
  type ActiveExperience,
  type AppExperienceBinding,
  type CodexDesktopComposerCatalog,
  type CodexDesktopComposerFile,
  type CodexDesktopFollowupApproval,
  type CodexDesktopFollowupResponse,
  type CodexDesktopFollowupStatus,
  type CodexDesktopProject,
  type CodexDesktopProjectTask,
  type CodexHookStatus,
  type CodexLifecycleSnapshot,
  type CodexRequestId,
  type CodexRunCapabilities,
  type CodexRunConfig,
  type ControlCenterPanel,
  type ExperienceId,
  type ManagedCodexDrain,
  type ManagedCodexModelCapability,
  type ManagedCodexRealtimeStartResponse,
  type ManagedCodexSkill,
  type ManagedCodexTask,
  type ProviderIdentityDto,
  type ScreenshotCandidateScan,
  type WidgetAllTasksLayout,
} from "../domain";
import {
  checkCodexDesktopApprovalOrNull,
  checkCodexDesktopComposerCatalog,
  checkCodexDesktopComposerFiles,
  checkCodexDesktopConversationImageBytes,
  checkCodexDesktopConversationImageRequest,
  checkCodexDesktopFollowupResponse,
  checkCodexDesktopFollowupStatus,
  checkCodexDesktopProjects,
  checkCodexDesktopProjectTasks,
  checkCodexRunCapabilities,
  checkScreenshotCandidateScan,
  reduceCodexRunConfig,
} from "./codexDesktopChecks";
import {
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
} from "./controlPlaneChecks";
import type { InvokeCommand } from "./commands";
import { isInsideDesktopShell } from "./desktopRuntime";
import { invoke } from "./shell";

export const WIDGET_ALWAYS_ON_TOP_EVENT = "vellumgate://widget-always-on-top-changed";

export type ManagedServiceTier = "fast" | null;

// Every managed request names the task's identity at its top level, next to its own fields.
export interface StartManagedThreadRequest extends ProviderIdentityDto {
  taskId: string;
  cwd: string;
  model: string | null;
  serviceTier: ManagedServiceTier;
  initialTurn: { text: string; effort: string | null } | null;
}

export interface StartManagedTurnRequest extends ProviderIdentityDto {
  taskId: string;
  threadId: string;
  text: string;
  effort: string | null;
  serviceTier: ManagedServiceTier;
}

export interface ManagedTaskIdentityRequest extends ProviderIdentityDto {
  taskId: string;
  threadId: string;
}

export interface StartManagedRealtimeVoiceRequest extends ManagedTaskIdentityRequest {
  sdp: string;
}

export interface SteerManagedTurnRequest extends ManagedTaskIdentityRequest {
  expectedTurnId: string;
  text: string;
}

export interface InterruptManagedTurnRequest extends ManagedTaskIdentityRequest {
  turnId: string;
}

export interface ListManagedSkillsRequest extends ProviderIdentityDto {
  cwd: string;
  forceReload: boolean;
}

export interface StartManagedSkillTurnRequest extends ManagedTaskIdentityRequest {
  text: string;
  skillName: string;
  skillPath: string;
  effort: string | null;
}

export interface StartManagedNamedSkillTurnRequest extends ManagedTaskIdentityRequest {
  text: string;
  skillName: string;
  effort: string | null;
  serviceTier: ManagedServiceTier;
}

export type ApprovalDecision = "accept" | "decline";

export interface RespondManagedApprovalRequest extends ManagedTaskIdentityRequest {
  requestId: CodexRequestId;
  turnId: string;
  itemId: string;
  decision: ApprovalDecision;
}

export interface ForkManagedThreadRequest extends ManagedTaskIdentityRequest {
  newTaskId: string;
  lastTurnId: string | null;
}

export type WidgetAttentionDismissMode = "focus-change" | "3s" | "5s";
export type WidgetStatusSoundKind = "complete" | "error";

export interface WrenfoldControlPlane {
  // True for the shell client; the preview has no backend behind it.
  available: boolean;
  startThread(request: StartManagedThreadRequest): Promise<ManagedCodexTask>;
  startTurn(request: StartManagedTurnRequest): Promise<ManagedCodexTask>;
  startRealtimeVoice(request: StartManagedRealtimeVoiceRequest): Promise<ManagedCodexRealtimeStartResponse>;
  stopRealtimeVoice(request: ManagedTaskIdentityRequest): Promise<void>;
  startCodexDesktopRealtimeVoice(threadId: string, sdp: string): Promise<ManagedCodexRealtimeStartResponse>;
  stopCodexDesktopRealtimeVoice(threadId: string): Promise<void>;
  steerTurn(request: SteerManagedTurnRequest): Promise<ManagedCodexTask>;
  interruptTurn(request: InterruptManagedTurnRequest): Promise<ManagedCodexTask>;
  listSkills(request: ListManagedSkillsRequest): Promise<ManagedCodexSkill[]>;
  startSkillTurn(request: StartManagedSkillTurnRequest): Promise<ManagedCodexTask>;
  startNamedSkillTurn(request: StartManagedNamedSkillTurnRequest): Promise<ManagedCodexTask>;
  startReview(request: ManagedTaskIdentityRequest): Promise<ManagedCodexTask>;
  drainEvents(identity: ProviderIdentityDto): Promise<ManagedCodexDrain>;
  respondApproval(request: RespondManagedApprovalRequest): Promise<ManagedCodexTask>;
  forkThread(request: ForkManagedThreadRequest): Promise<ManagedCodexTask>;
  archiveThread(request: ManagedTaskIdentityRequest): Promise<void>;
  listModels(identity: ProviderIdentityDto): Promise<ManagedCodexModelCapability[]>;
  getCodexHookStatus(): Promise<CodexHookStatus>;
  configureCodexHooks(): Promise<CodexHookStatus>;
  removeCodexHooks(): Promise<CodexHookStatus>;
  latestCodexLifecycle(): Promise<CodexLifecycleSnapshot | null>;
  codexDesktopProjects(): Promise<CodexDesktopProject[]>;
  listCodexDesktopProjectTasks(rootThreadId: string): Promise<CodexDesktopProjectTask[]>;
  loadCodexDesktopConversationImage(rootThreadId: string, imageId: string): Promise<ArrayBuffer>;
  configureScreenshotCandidateFolder(directory: string): Promise<ScreenshotCandidateScan>;
  clearScreenshotCandidateFolder(): Promise<ScreenshotCandidateScan>;
  listScreenshotCandidates(): Promise<ScreenshotCandidateScan>;
  listCodexDesktopComposerCatalog(threadId: string, forceReload?: boolean): Promise<CodexDesktopComposerCatalog>;
  searchCodexDesktopFiles(threadId: string, query: string): Promise<CodexDesktopComposerFile[]>;
  codexDesktopRunControls(threadId: string): Promise<CodexRunCapabilities>;
  // The composer builds the inputs; they travel to the backend unchanged.
  sendCodexDesktopFollowup(
    threadId: string,
    text: string,
    inputs?: readonly unknown[],
    runConfig?: CodexRunConfig,
  ): Promise<CodexDesktopFollowupResponse>;
  interruptCodexDesktopFollowup(threadId: string): Promise<CodexDesktopFollowupStatus>;
  drainCodexDesktopFollowups(): Promise<CodexDesktopFollowupStatus>;
  respondCodexDesktopFollowupApproval(
    approval: CodexDesktopFollowupApproval,
    decision: ApprovalDecision,
  ): Promise<CodexDesktopFollowupStatus>;
  inspectCodexDesktopExternalApproval(threadId: string): Promise<CodexDesktopFollowupApproval | null>;
  respondCodexDesktopExternalApproval(approval: CodexDesktopFollowupApproval, decision: ApprovalDecision): Promise<void>;
  openCodexThread(threadId: string): Promise<void>;
  openCodexProjectTerminal(threadId: string): Promise<void>;
  openInputMonitoringSettings(): Promise<void>;
  setWidgetDetailExpanded(expanded: boolean): Promise<void>;
  setWidgetAllTasksRows(requestedRows: number): Promise<WidgetAllTasksLayout>;
  setWidgetAlwaysOnTop(alwaysOnTop: boolean): Promise<void>;
  presentWidgetAttention(dismissMode: WidgetAttentionDismissMode): Promise<void>;
  // Resolves with whether the native chime started; false leaves the chime to the page.
  playWidgetStatusSound(kind: WidgetStatusSoundKind, volume: number): Promise<boolean>;
  activeExperience(): Promise<ActiveExperience>;
  listAppBindings(): Promise<AppExperienceBinding[]>;
  captureAppExperience(experienceId: ExperienceId): Promise<AppExperienceBinding>;
  removeAppExperience(appKey: string): Promise<void>;
  openControlCenter(panel?: ControlCenterPanel): Promise<void>;
  closeControlCenter(): Promise<void>;
  showWidget(): Promise<void>;
  hideWidget(): Promise<void>;
}

export function createShellControlPlane(invokeCommand: InvokeCommand): WrenfoldControlPlane {
  // A command whose reply the page does not read: it only has to succeed.
  const send = async (command: string, args?: Record<string, unknown>): Promise<void> => {
    await (args === undefined ? invokeCommand(command) : invokeCommand(command, args));
  };
  const managedTask = async (command: string, request: object) =>
    checkManagedCodexTaskReply(await invokeCommand(command, { request }));

  return {
    available: true,
    startThread: (request) => managedTask("managed_codex_start_thread", request),
    startTurn: (request) => managedTask("managed_codex_start_turn", request),
    async startRealtimeVoice(request) {
      return checkRealtimeSdp(await invokeCommand("managed_codex_start_realtime_voice", { request }));
    },
    stopRealtimeVoice: (request) => send("managed_codex_stop_realtime_voice", { request }),
    async startCodexDesktopRealtimeVoice(threadId, sdp) {
      return checkRealtimeSdp(await invokeCommand("start_codex_desktop_realtime_voice", { request: { threadId, sdp } }));
    },
    stopCodexDesktopRealtimeVoice: (threadId) => send("stop_codex_desktop_realtime_voice", { request: { threadId } }),
    steerTurn: (request) => managedTask("managed_codex_steer_turn", request),
    interruptTurn: (request) => managedTask("managed_codex_interrupt_turn", request),
    async listSkills(request) {
      return checkManagedCodexSkills(await invokeCommand("managed_codex_list_skills", { request }));
    },
    startSkillTurn: (request) => managedTask("managed_codex_start_skill_turn", request),
    startNamedSkillTurn: (request) => managedTask("managed_codex_start_named_skill_turn", request),
    startReview: (request) => managedTask("managed_codex_start_review", request),
    async drainEvents(identity) {
      return checkManagedCodexDrain(await invokeCommand("managed_codex_drain_events", { request: identity }));
    },
    respondApproval: (request) => managedTask("managed_codex_respond_approval", request),
    forkThread: (request) => managedTask("managed_codex_fork_thread", request),
    archiveThread: (request) => send("managed_codex_archive_thread", { request }),
    async listModels(identity) {
      return checkManagedCodexModels(await invokeCommand("managed_codex_list_models", { request: identity }));
    },
    async getCodexHookStatus() {
      return checkCodexHookStatus(await invokeCommand("codex_hook_status"));
    },
    async configureCodexHooks() {
      return checkCodexHookStatus(await invokeCommand("configure_codex_hooks"));
    },
    async removeCodexHooks() {
      return checkCodexHookStatus(await invokeCommand("remove_codex_hooks"));
    },
    async latestCodexLifecycle() {
      return checkCodexLifecycle(await invokeCommand("codex_lifecycle_latest"));
    },
    async codexDesktopProjects() {
      return checkCodexDesktopProjects(await invokeCommand("codex_desktop_projects"));
    },
    async listCodexDesktopProjectTasks(rootThreadId) {
      return checkCodexDesktopProjectTasks(
        await invokeCommand("list_codex_desktop_project_tasks", { rootThreadId }),
        rootThreadId,
      );
    },
    async loadCodexDesktopConversationImage(rootThreadId, imageId) {
      checkCodexDesktopConversationImageRequest(rootThreadId, imageId);
      return checkCodexDesktopConversationImageBytes(
        await invokeCommand("load_codex_desktop_conversation_image", { rootThreadId, imageId }),
      );
    },
    async configureScreenshotCandidateFolder(directory) {
      return checkScreenshotCandidateScan(await invokeCommand("configure_screenshot_candidate_folder", { directory }));
    },
    async clearScreenshotCandidateFolder() {
      return checkScreenshotCandidateScan(await invokeCommand("clear_screenshot_candidate_folder"));
    },
    async listScreenshotCandidates() {
      return checkScreenshotCandidateScan(await invokeCommand("list_screenshot_candidates"));
    },
    async listCodexDesktopComposerCatalog(threadId, forceReload = false) {
      return checkCodexDesktopComposerCatalog(
        await invokeCommand("list_codex_desktop_skills", { request: { threadId, forceReload } }),
      );
    },
    async searchCodexDesktopFiles(threadId, query) {
      return checkCodexDesktopComposerFiles(
        await invokeCommand("search_codex_desktop_files", { request: { threadId, query } }),
      );
    },
    async codexDesktopRunControls(threadId) {
      return checkCodexRunCapabilities(await invokeCommand("codex_desktop_run_controls", { request: { threadId } }));
    },
    async sendCodexDesktopFollowup(threadId, text, inputs, runConfig) {
      const request: Record<string, unknown> = { threadId, text };
      if (inputs !== undefined) {
        request.inputs = inputs;
      }
      if (runConfig !== undefined) {
        request.runConfig = reduceCodexRunConfig(runConfig);
      }
      return checkCodexDesktopFollowupResponse(await invokeCommand("send_codex_desktop_followup", { request }));
    },
    async interruptCodexDesktopFollowup(threadId) {
      return checkCodexDesktopFollowupStatus(
        await invokeCommand("interrupt_codex_desktop_followup", { request: { threadId } }),
      );
    },
    async drainCodexDesktopFollowups() {
      return checkCodexDesktopFollowupStatus(await invokeCommand("drain_codex_desktop_followups"));
    },
    async respondCodexDesktopFollowupApproval(approval, decision) {
      const { requestId, threadId, turnId, itemId } = approval;
      return checkCodexDesktopFollowupStatus(
        await invokeCommand("respond_codex_desktop_followup_approval", {
          request: { requestId, threadId, turnId, itemId, decision },
        }),
      );
    },
    async inspectCodexDesktopExternalApproval(threadId) {
      return checkCodexDesktopApprovalOrNull(
        await invokeCommand("inspect_codex_desktop_external_approval", { request: { threadId } }),
      );
    },
    respondCodexDesktopExternalApproval(approval, decision) {
      const { requestId, threadId, turnId, itemId, kind } = approval;
      return send("respond_codex_desktop_external_approval", {
        request: { requestId, threadId, turnId, itemId, kind, decision },
      });
    },
    openCodexThread: (threadId) => send("open_codex_thread", { threadId }),
    openCodexProjectTerminal: (threadId) => send("open_codex_project_terminal", { threadId }),
    openInputMonitoringSettings: () => send("open_input_monitoring_settings"),
    setWidgetDetailExpanded: (expanded) => send("set_widget_detail_expanded", { expanded }),
    async setWidgetAllTasksRows(requestedRows) {
      return checkWidgetAllTasksLayout(await invokeCommand("set_widget_all_tasks_rows", { requestedRows }));
    },
    setWidgetAlwaysOnTop: (alwaysOnTop) => send("set_widget_always_on_top", { alwaysOnTop }),
    presentWidgetAttention: (dismissMode) => send("present_widget_attention", { dismissMode }),
    async playWidgetStatusSound(kind, volume) {
      return checkStatusSoundStarted(await invokeCommand("play_widget_status_sound", { kind, volume }));
    },
    async activeExperience() {
      return checkActiveExperience(await invokeCommand("active_experience"));
    },
    async listAppBindings() {
      return checkAppExperienceBindings(await invokeCommand("app_experience_bindings"));
    },
    async captureAppExperience(experienceId) {
      return checkAppExperienceBinding(await invokeCommand("capture_app_experience", { experienceId }));
    },
    removeAppExperience: (appKey) => send("remove_app_experience", { appKey }),
    openControlCenter: (panel = "settings") => send("open_control_center_window", { panel }),
    closeControlCenter: () => send("close_control_center_window"),
    showWidget: () => send("show_widget_window"),
    hideWidget: () => send("hide_widget_window"),
  };
}

export const PREVIEW_CONTROL_PLANE_MESSAGE = "The desktop control plane requires the Wrenfold desktop shell";

function refused(): Promise<never> {
  return Promise.reject(new Error(PREVIEW_CONTROL_PLANE_MESSAGE));
}

function emptyScreenshotScan(): Promise<ScreenshotCandidateScan> {
  return Promise.resolve({ enabled: false, status: "unavailable", folderName: null, candidates: [] });
}

function emptyList<T>(): Promise<T[]> {
  return Promise.resolve([]);
}

// Outside the shell the page reads as empty, and every action is refused without a backend.
export const previewControlPlane: WrenfoldControlPlane = {
  available: false,
  startThread: refused,
  startTurn: refused,
  startRealtimeVoice: refused,
  stopRealtimeVoice: refused,
  startCodexDesktopRealtimeVoice: refused,
  stopCodexDesktopRealtimeVoice: refused,
  steerTurn: refused,
  interruptTurn: refused,
  listSkills: refused,
  startSkillTurn: refused,
  startNamedSkillTurn: refused,
  startReview: refused,
  drainEvents: () => Promise.resolve({ events: [], tasks: [] }),
  respondApproval: refused,
  forkThread: refused,
  archiveThread: refused,
  listModels: emptyList,
  getCodexHookStatus: () => Promise.resolve({ state: "unavailable", lifecycleAvailable: false }),
  configureCodexHooks: refused,
  removeCodexHooks: refused,
  latestCodexLifecycle: () => Promise.resolve(null),
  codexDesktopProjects: emptyList,
  listCodexDesktopProjectTasks: emptyList,
  loadCodexDesktopConversationImage: refused,
  configureScreenshotCandidateFolder: refused,
  clearScreenshotCandidateFolder: emptyScreenshotScan,
  listScreenshotCandidates: emptyScreenshotScan,
  listCodexDesktopComposerCatalog: refused,
  searchCodexDesktopFiles: refused,
  codexDesktopRunControls: refused,
  sendCodexDesktopFollowup: refused,
  interruptCodexDesktopFollowup: refused,
  drainCodexDesktopFollowups: () =>
    Promise.resolve({ pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [] }),
  respondCodexDesktopFollowupApproval: refused,
  inspectCodexDesktopExternalApproval: refused,
  respondCodexDesktopExternalApproval: refused,
  openCodexThread: refused,
  openCodexProjectTerminal: refused,
  openInputMonitoringSettings: refused,
  setWidgetDetailExpanded: refused,
  setWidgetAllTasksRows: refused,
  setWidgetAlwaysOnTop: refused,
  presentWidgetAttention: refused,
  playWidgetStatusSound: refused,
  activeExperience: refused,
  listAppBindings: emptyList,
  captureAppExperience: refused,
  removeAppExperience: refused,
  openControlCenter: refused,
  closeControlCenter: refused,
  showWidget: refused,
  hideWidget: refused,
};

export function createControlPlane(): WrenfoldControlPlane {
  const inside = isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV);
  return inside ? createShellControlPlane((command, args) => invoke<unknown>(command, args)) : previewControlPlane;
}
