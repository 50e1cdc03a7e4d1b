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
import { checkCodexDesktopConversationImageRequest, reduceCodexRunConfig } from "./codexDesktopChecks";
import { COMMANDS, sendCommand, type InvokeCommand } from "./commands";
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

// Each method is one command of the table; `send` carries it to the backend.
export function createShellControlPlane(send: InvokeCommand): WrenfoldControlPlane {
  const c = COMMANDS;

  return {
    available: true,
    startThread: (request) => sendCommand(send, c.managedStartThread, { request }),
    startTurn: (request) => sendCommand(send, c.managedStartTurn, { request }),
    startRealtimeVoice: (request) => sendCommand(send, c.managedStartRealtimeVoice, { request }),
    stopRealtimeVoice: (request) => sendCommand(send, c.managedStopRealtimeVoice, { request }),
    startCodexDesktopRealtimeVoice: (threadId, sdp) =>
      sendCommand(send, c.desktopStartRealtimeVoice, { request: { threadId, sdp } }),
    stopCodexDesktopRealtimeVoice: (threadId) =>
      sendCommand(send, c.desktopStopRealtimeVoice, { request: { threadId } }),
    steerTurn: (request) => sendCommand(send, c.managedSteerTurn, { request }),
    interruptTurn: (request) => sendCommand(send, c.managedInterruptTurn, { request }),
    listSkills: (request) => sendCommand(send, c.managedListSkills, { request }),
    startSkillTurn: (request) => sendCommand(send, c.managedStartSkillTurn, { request }),
    startNamedSkillTurn: (request) => sendCommand(send, c.managedStartNamedSkillTurn, { request }),
    startReview: (request) => sendCommand(send, c.managedStartReview, { request }),
    drainEvents: (identity) => sendCommand(send, c.managedDrainEvents, { request: identity }),
    respondApproval: (request) => sendCommand(send, c.managedRespondApproval, { request }),
    forkThread: (request) => sendCommand(send, c.managedForkThread, { request }),
    archiveThread: (request) => sendCommand(send, c.managedArchiveThread, { request }),
    listModels: (identity) => sendCommand(send, c.managedListModels, { request: identity }),
    getCodexHookStatus: () => sendCommand(send, c.hookStatus),
    configureCodexHooks: () => sendCommand(send, c.configureHooks),
    removeCodexHooks: () => sendCommand(send, c.removeHooks),
    latestCodexLifecycle: () => sendCommand(send, c.latestLifecycle),
    codexDesktopProjects: () => sendCommand(send, c.desktopProjects),
    listCodexDesktopProjectTasks: (rootThreadId) => sendCommand(send, c.desktopProjectTasks, { rootThreadId }),
    async loadCodexDesktopConversationImage(rootThreadId, imageId) {
      checkCodexDesktopConversationImageRequest(rootThreadId, imageId);
      return sendCommand(send, c.desktopConversationImage, { rootThreadId, imageId });
    },
    configureScreenshotCandidateFolder: (directory) => sendCommand(send, c.configureScreenshotFolder, { directory }),
    clearScreenshotCandidateFolder: () => sendCommand(send, c.clearScreenshotFolder),
    listScreenshotCandidates: () => sendCommand(send, c.listScreenshotCandidates),
    listCodexDesktopComposerCatalog: (threadId, forceReload = false) =>
      sendCommand(send, c.desktopComposerCatalog, { request: { threadId, forceReload } }),
    searchCodexDesktopFiles: (threadId, query) =>
      sendCommand(send, c.desktopSearchFiles, { request: { threadId, query } }),
    codexDesktopRunControls: (threadId) => sendCommand(send, c.desktopRunControls, { request: { threadId } }),
    async sendCodexDesktopFollowup(threadId, text, inputs, runConfig) {
      const request: Record<string, unknown> = { threadId, text };
      if (inputs !== undefined) {
        request.inputs = inputs;
      }
      if (runConfig !== undefined) {
        request.runConfig = reduceCodexRunConfig(runConfig);
      }
      return sendCommand(send, c.desktopSendFollowup, { request });
    },
    interruptCodexDesktopFollowup: (threadId) =>
      sendCommand(send, c.desktopInterruptFollowup, { request: { threadId } }),
    drainCodexDesktopFollowups: () => sendCommand(send, c.desktopDrainFollowups),
    async respondCodexDesktopFollowupApproval(approval, decision) {
      const { requestId, threadId, turnId, itemId } = approval;
      return sendCommand(send, c.desktopRespondFollowupApproval, {
        request: { requestId, threadId, turnId, itemId, decision },
      });
    },
    inspectCodexDesktopExternalApproval: (threadId) =>
      sendCommand(send, c.desktopInspectExternalApproval, { request: { threadId } }),
    respondCodexDesktopExternalApproval(approval, decision) {
      const { requestId, threadId, turnId, itemId, kind } = approval;
      return sendCommand(send, c.desktopRespondExternalApproval, {
        request: { requestId, threadId, turnId, itemId, kind, decision },
      });
    },
    openCodexThread: (threadId) => sendCommand(send, c.openThread, { threadId }),
    openCodexProjectTerminal: (threadId) => sendCommand(send, c.openProjectTerminal, { threadId }),
    openInputMonitoringSettings: () => sendCommand(send, c.openInputMonitoringSettings),
    setWidgetDetailExpanded: (expanded) => sendCommand(send, c.setWidgetDetailExpanded, { expanded }),
    setWidgetAllTasksRows: (requestedRows) => sendCommand(send, c.setWidgetAllTasksRows, { requestedRows }),
    setWidgetAlwaysOnTop: (alwaysOnTop) => sendCommand(send, c.setWidgetAlwaysOnTop, { alwaysOnTop }),
    presentWidgetAttention: (dismissMode) => sendCommand(send, c.presentWidgetAttention, { dismissMode }),
    playWidgetStatusSound: (kind, volume) => sendCommand(send, c.playWidgetStatusSound, { kind, volume }),
    activeExperience: () => sendCommand(send, c.activeExperience),
    listAppBindings: () => sendCommand(send, c.appExperienceBindings),
    captureAppExperience: (experienceId) => sendCommand(send, c.captureAppExperience, { experienceId }),
    removeAppExperience: (appKey) => sendCommand(send, c.removeAppExperience, { appKey }),
    openControlCenter: (panel = "settings") => sendCommand(send, c.openControlCenter, { panel }),
    closeControlCenter: () => sendCommand(send, c.closeControlCenter),
    showWidget: () => sendCommand(send, c.showWidget),
    hideWidget: () => sendCommand(send, c.hideWidget),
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
