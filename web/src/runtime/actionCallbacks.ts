// The callbacks the root hands to the app shell: every request the deck, the composer and the
// settings screens make of the backend. Each one reads the root's newest values (not the displayed
// ones), checks what it needs first and refuses with a fixed text; command failures pass through
// unchanged, and the caller decides what to show.
import {
  providerIdentityKey,
  sameProviderIdentity,
  type AccountSelectionEventPayload,
  type AccountSelectionScope,
  type AgentTaskSummaryDto,
  type AppExperienceBinding,
  type CodexComposerContextInput,
  type CodexComposerFileInput,
  type CodexDesktopComposerCatalog,
  type CodexRunCapabilities,
  type ManagedCodexRealtimeStartResponse,
  type ProviderIdentityDto,
  type ScreenshotCandidateScan,
  type SwitchReceiptDto,
  type WidgetActionRequest,
  type WidgetActionResult,
  type WidgetAllTasksLayout,
  type WidgetAttentionSignal,
  type WidgetStatusSoundSignal,
  type WidgetTaskSelection,
} from "../domain";
import type { WrenfoldControlPlane } from "./controlPlane";
import type { DesktopRuntime } from "./desktopRuntime";
import type { ShellDialogs } from "./dialogs";
import { refuse } from "./predicates";
import type { DesktopRootCurrent, DesktopTaskModel } from "./rootModel";
import {
  CODEX_ONLY,
  COMPOSER_IMAGE_EXTENSIONS,
  SELECTED_CODEX_TASK_UNAVAILABLE,
  composerAttachmentFromPath,
  desktopProjectTaskSummary,
  followupRunsIn,
  managedRunCapabilitiesFor,
  navigationOf,
  projectRefreshedFromRoot,
  resolveCodexDesktopComposerContextThread,
  type ComposerAttachmentKind,
} from "./taskRouting";

export const CODEX_CONTROL_UNAVAILABLE = "Codex control is unavailable";
export const ACCOUNT_SELECTION_UNAVAILABLE = "Codex account selection is unavailable";

// Every callback is optional for the app shell: the ones marked "operational" are given only while
// the page is operational, the others whenever the control plane is usable (`control.available`).
// Each returns a promise that rejects with a fixed refusal (an Error) or the backend's own value.
export interface TaskActionCallbacks {
  // operational: switches the active Codex account; gives the receipt.
  onAccountSelection?: (payload: AccountSelectionEventPayload) => Promise<SwitchReceiptDto>;
  // operational: binds the application in front to the Codex experience.
  onBindCurrentApp?: () => Promise<AppExperienceBinding>;
  // operational: closes the management window.
  onReturnToWidget?: () => Promise<void>;
  // operational: a deck request; the result names the turn it started, when it started one.
  onWidgetAction?: (request: WidgetActionRequest) => Promise<WidgetActionResult | void>;
  // available: opens the management window on its settings.
  onOpenSettings?: () => Promise<void>;
  // operational: opens the selected task in Codex.
  onWidgetTaskSelect?: (selection: WidgetTaskSelection) => Promise<void>;
  // operational: opens a terminal in the selected task's project.
  onWidgetTaskTerminal?: (selection: WidgetTaskSelection) => Promise<void>;
  // operational: the project's tasks, root first as listed, for the expanded detail; empty for a
  // selection that is not a Codex Desktop one.
  onProjectTaskList?: (selection: WidgetTaskSelection) => Promise<AgentTaskSummaryDto[]>;
  // operational: the bytes of one image of a root task's conversation.
  onConversationImageLoad?: (threadId: string, imageId: string) => Promise<ArrayBuffer>;
  // operational: the run settings the composer offers for the selected task.
  onComposerRunControls?: (selection: WidgetTaskSelection) => Promise<CodexRunCapabilities>;
  // operational: the skills and agents of the selected Codex Desktop task.
  onComposerListCatalog?: (selection: WidgetTaskSelection) => Promise<CodexDesktopComposerCatalog>;
  // operational: workspace files matching `query`, as file inputs.
  onComposerSearchFiles?: (selection: WidgetTaskSelection, query: string) => Promise<CodexComposerFileInput[]>;
  // operational: files or images chosen in the open dialog; empty when the dialog was cancelled.
  onComposerPickAttachments?: (
    selection: WidgetTaskSelection,
    kind: ComposerAttachmentKind,
  ) => Promise<CodexComposerContextInput[]>;
  // operational: the recent images of the watched screenshot folder.
  onComposerListScreenshotCandidates?: (selection: WidgetTaskSelection) => Promise<ScreenshotCandidateScan>;
  // operational: dropped paths as image inputs; one path that is not an accepted image fails them all.
  onComposerResolveDroppedImages?: (
    selection: WidgetTaskSelection,
    paths: readonly string[],
  ) => Promise<CodexComposerContextInput[]>;
  // operational: asks for the screenshot folder; false when the dialog was cancelled.
  onConfigureScreenshotCandidateFolder?: () => Promise<boolean>;
  // operational: forgets the screenshot folder; gives true.
  onClearScreenshotCandidateFolder?: () => Promise<boolean>;
  // operational: expands or collapses the native window for a detail.
  onWidgetDetailExpandedChange?: (expanded: boolean) => Promise<void>;
  // operational: asks for rows of the ALL TASKS grid; gives the rows and height granted.
  onWidgetAllTasksLayoutChange?: (requestedRows: number) => Promise<WidgetAllTasksLayout>;
  // available
  onWidgetAlwaysOnTopChange?: (alwaysOnTop: boolean) => Promise<void>;
  // available
  onRequestInputMonitoring?: () => Promise<void>;
  // available: brings the widget forward without focus.
  onWidgetAttention?: (signal: WidgetAttentionSignal) => Promise<void>;
  // available: the native chime, else the page's own tone.
  onWidgetStatusSound?: (signal: WidgetStatusSoundSignal) => Promise<void>;
}

export interface TaskActionRoutingOptions {
  control: WrenfoldControlPlane;
  runtime: DesktopRuntime;
  // The root's task model, read only when a callback runs.
  model: () => DesktopTaskModel;
  // The deck's requests: the action registry's dispatcher.
  widgetActions: (request: WidgetActionRequest) => Promise<WidgetActionResult | void>;
  dialogs: ShellDialogs;
  // The page's own chime, for when the native one does not start.
  playPageStatusSound?: (signal: WidgetStatusSoundSignal) => void;
}

// The native chime first; an answer of false or a failure (no output device, an older backend)
// plays the page's own tone instead. Resolves with whether the native chime started.
export async function dispatchWidgetStatusSound(
  control: WrenfoldControlPlane,
  signal: WidgetStatusSoundSignal,
  playPageStatusSound?: (signal: WidgetStatusSoundSignal) => void,
): Promise<boolean> {
  let started: boolean;
  try {
    started = await control.playWidgetStatusSound(signal.state, signal.volume);
  } catch {
    started = false;
  }
  if (!started) {
    playPageStatusSound?.(signal);
  }
  return started;
}

// The live identity after a confirmed switch: a managed profile is driven by this application, an
// observed one is not.
export function managedIdentityAfterAccountSelection(
  receipt: SwitchReceiptDto,
  scope: AccountSelectionScope,
): ProviderIdentityDto | null {
  return scope === "managed-profile" ? receipt.current : null;
}

// The target of a voice prompt: the task chosen when the user pressed the microphone, never another
// recent project instead.
export type CodexRealtimeVoiceTarget =
  | { source: "codex-desktop"; threadId: string }
  | { source: "managed"; identity: ProviderIdentityDto; taskId: string; threadId: string };

export function resolveCodexRealtimeVoiceTarget(
  selection: WidgetTaskSelection | null,
  current: Readonly<DesktopRootCurrent>,
  operational: boolean,
): CodexRealtimeVoiceTarget | null {
  if (!operational || !selection) {
    return null;
  }
  const navigation = navigationOf(selection, current);
  if (navigation?.source === "codex-desktop") {
    return current.desktopFollowups.unknownDeliveryThreadIds.includes(navigation.threadId)
      ? null
      : { source: "codex-desktop", threadId: navigation.threadId };
  }
  const live = current.liveIdentity;
  if (navigation?.source !== "managed" || !current.managedHealthy || live?.providerId !== "codex") {
    return null;
  }
  const task = current.tasks.find((candidate) => candidate.taskId === navigation.taskId);
  if (!task || !sameProviderIdentity(task.identity, live)) {
    return null;
  }
  return { source: "managed", identity: live, taskId: task.taskId, threadId: task.threadId };
}

export function startCodexRealtimeVoice(
  control: WrenfoldControlPlane,
  target: CodexRealtimeVoiceTarget,
  sdp: string,
): Promise<ManagedCodexRealtimeStartResponse> {
  return target.source === "codex-desktop"
    ? control.startCodexDesktopRealtimeVoice(target.threadId, sdp)
    : control.startRealtimeVoice({ ...target.identity, taskId: target.taskId, threadId: target.threadId, sdp });
}

export function stopCodexRealtimeVoice(control: WrenfoldControlPlane, target: CodexRealtimeVoiceTarget): Promise<void> {
  return target.source === "codex-desktop"
    ? control.stopCodexDesktopRealtimeVoice(target.threadId)
    : control.stopRealtimeVoice({ ...target.identity, taskId: target.taskId, threadId: target.threadId });
}

// Builds the callbacks; `operationalNow` decides which are given (the root rebuilds them when it
// changes), and each operational one checks again when it is called.
export function createTaskActionCallbacks(options: TaskActionRoutingOptions, operationalNow: boolean): TaskActionCallbacks {
  const { control, runtime, dialogs } = options;
  const model = (): DesktopTaskModel => options.model();
  const current = () => model().current();

  // The exact task or terminal to open; a thread with a running follow-up of this application stays
  // where it is until the follow-up ends.
  const openNavigation = async (
    selection: WidgetTaskSelection,
    unavailable: string,
    open: (threadId: string) => Promise<void>,
  ): Promise<void> => {
    if (selection.provider !== "codex") {
      refuse(CODEX_ONLY);
    }
    const now = current();
    const navigation = navigationOf(selection, now);
    if (!navigation) {
      refuse(unavailable);
    }
    if (followupRunsIn(now.desktopFollowups, navigation.threadId)) {
      refuse("This Wrenfold turn must finish before it can be opened elsewhere");
    }
    if (navigation.source === "managed") {
      model().selectExactTask(navigation.taskId);
    }
    await open(navigation.threadId);
  };

  const projectTaskList = async (selection: WidgetTaskSelection): Promise<AgentTaskSummaryDto[]> => {
    if (selection.source !== "codex-desktop") {
      return [];
    }
    const rootThreadId = selection.threadId ?? selection.taskId;
    if (!current().desktopProjects.some((project) => project.threadId === rootThreadId)) {
      refuse("The selected Codex project is unavailable");
    }
    // One native read serves the root and its children, instead of a rescan of every project.
    const listed = await control.listCodexDesktopProjectTasks(rootThreadId);
    const root = listed.find((task) => task.threadId === rootThreadId);
    if (!root) {
      refuse("The selected Codex project snapshot is unavailable");
    }
    const projects = current().desktopProjects;
    model().commitDesktopProjects(
      projects.map((project) => (project.threadId === rootThreadId ? projectRefreshedFromRoot(project, root) : project)),
    );
    model().retainProjectTaskList(
      rootThreadId,
      listed.filter((task) => task.threadId !== rootThreadId),
    );
    return listed.map(desktopProjectTaskSummary);
  };

  const composerRunControls = async (selection: WidgetTaskSelection): Promise<CodexRunCapabilities> => {
    const now = current();
    const navigation = navigationOf(selection, now);
    if (!navigation) {
      refuse(SELECTED_CODEX_TASK_UNAVAILABLE);
    }
    if (navigation.source === "codex-desktop") {
      return control.codexDesktopRunControls(resolveCodexDesktopComposerContextThread(selection, now));
    }
    const live = now.liveIdentity;
    const task = now.tasks.find((candidate) => candidate.taskId === navigation.taskId);
    if (!now.managedHealthy || !live || !task || !sameProviderIdentity(task.identity, live)) {
      refuse("The managed Codex task is unavailable");
    }
    return managedRunCapabilitiesFor(control, model(), live);
  };

  const contextThread = (selection: WidgetTaskSelection) => resolveCodexDesktopComposerContextThread(selection, current());

  const pickAttachments = async (
    selection: WidgetTaskSelection,
    kind: ComposerAttachmentKind,
  ): Promise<CodexComposerContextInput[]> => {
    contextThread(selection);
    const picked = await dialogs.open({
      title: kind === "image" ? "Attach an image to Codex" : "Reference a file in Codex",
      multiple: true,
      directory: false,
      ...(kind === "image" ? { filters: [{ name: "Codex images", extensions: [...COMPOSER_IMAGE_EXTENSIONS] }] } : {}),
    });
    return picked.map((path) => composerAttachmentFromPath(path, kind));
  };

  const configureScreenshotFolder = async (): Promise<boolean> => {
    if (!current().operational) {
      refuse("Screenshot detection is unavailable");
    }
    const [directory] = await dialogs.open({
      title: "Choose the screenshot folder Wrenfold may observe",
      multiple: false,
      directory: true,
    });
    if (directory === undefined) {
      return false;
    }
    await control.configureScreenshotCandidateFolder(directory);
    return true;
  };

  const setDetailExpanded = async (expanded: boolean): Promise<void> => {
    const previous = current().widgetDetailExpanded;
    model().setWidgetDetailExpanded(expanded);
    try {
      await control.setWidgetDetailExpanded(expanded);
    } catch (error) {
      model().setWidgetDetailExpanded(previous);
      throw error;
    }
    if (!expanded) {
      // The full project scan was skipped while expanded.
      model().triggerDesktopProjectsPoll();
    }
  };

  const accountSelection = async (payload: AccountSelectionEventPayload): Promise<SwitchReceiptDto> => {
    const now = current();
    const target: ProviderIdentityDto = {
      providerId: payload.providerId,
      accountId: payload.accountId,
      credentialGeneration: payload.credentialGeneration,
    };
    if (
      !current().operational ||
      payload.providerId !== "codex" ||
      now.selectionScopes.get(providerIdentityKey(target)) !== payload.selectionScope
    ) {
      refuse(ACCOUNT_SELECTION_UNAVAILABLE);
    }
    const previous = payload.expectedActiveIdentity ?? now.providerActiveIdentity ?? now.liveIdentity;
    if (!previous) {
      model().triggerIdentityPoll();
      refuse("Codex account selection needs a reconciled active identity");
    }
    const receipt = await runtime.selectCodexAccount({ ...payload, expectedActiveIdentity: previous });
    if (!sameProviderIdentity(receipt.current, target)) {
      refuse("Codex account selection did not return the exact identity");
    }
    if (sameProviderIdentity(receipt.previous, previous)) {
      model().recordAccountSelection(receipt.current, managedIdentityAfterAccountSelection(receipt, payload.selectionScope));
    }
    // When the receipt names another previous identity, the backend moved on meanwhile: the next
    // identity poll reconciles.
    model().triggerIdentityPoll();
    return receipt;
  };

  const callbacks: TaskActionCallbacks = {};
  if (control.available) {
    callbacks.onOpenSettings = () => control.openControlCenter("settings");
    callbacks.onWidgetAlwaysOnTopChange = (alwaysOnTop) => control.setWidgetAlwaysOnTop(alwaysOnTop);
    callbacks.onRequestInputMonitoring = () => control.openInputMonitoringSettings();
    callbacks.onWidgetAttention = (signal) => control.presentWidgetAttention(signal.dismissMode);
    callbacks.onWidgetStatusSound = async (signal) => {
      await dispatchWidgetStatusSound(control, signal, options.playPageStatusSound);
    };
  }
  if (!operationalNow) {
    return callbacks;
  }
  return {
    ...callbacks,
    onAccountSelection: accountSelection,
    onBindCurrentApp: async () => {
      if (!current().operational) {
        refuse("Desktop app binding is unavailable");
      }
      return control.captureAppExperience("codex");
    },
    onReturnToWidget: () => control.closeControlCenter(),
    onWidgetAction: options.widgetActions,
    onWidgetTaskSelect: (selection) =>
      openNavigation(selection, SELECTED_CODEX_TASK_UNAVAILABLE, (threadId) => control.openCodexThread(threadId)),
    onWidgetTaskTerminal: (selection) =>
      openNavigation(selection, "The selected Codex project terminal is unavailable", (threadId) =>
        control.openCodexProjectTerminal(threadId),
      ),
    onProjectTaskList: projectTaskList,
    onConversationImageLoad: (threadId, imageId) => control.loadCodexDesktopConversationImage(threadId, imageId),
    onComposerRunControls: composerRunControls,
    onComposerListCatalog: (selection) => control.listCodexDesktopComposerCatalog(contextThread(selection), false),
    onComposerSearchFiles: async (selection, query) =>
      (await control.searchCodexDesktopFiles(contextThread(selection), query)).map(
        (hit): CodexComposerFileInput => ({ type: "file", name: hit.name, path: hit.path }),
      ),
    onComposerPickAttachments: pickAttachments,
    onComposerListScreenshotCandidates: async (selection) => {
      contextThread(selection);
      return control.listScreenshotCandidates();
    },
    onComposerResolveDroppedImages: (selection, paths) =>
      Promise.resolve().then(() => {
        contextThread(selection);
        return paths.map((path) => composerAttachmentFromPath(path, "image"));
      }),
    onConfigureScreenshotCandidateFolder: configureScreenshotFolder,
    onClearScreenshotCandidateFolder: async () => {
      await control.clearScreenshotCandidateFolder();
      return true;
    },
    onWidgetDetailExpandedChange: setDetailExpanded,
    onWidgetAllTasksLayoutChange: (requestedRows) => control.setWidgetAllTasksRows(requestedRows),
  };
}
