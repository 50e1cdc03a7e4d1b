// The widget's deck: eight keys that mirror the user's Codex tasks, the header readout, the
// attention strip, and the expanded surfaces a press opens. Every request of the backend goes
// through the host's callbacks; a missing callback reads as that operation being unavailable.
import {
  memo,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import type { ConversationImageLoader } from "../components";
import type {
  AccountSelectionEventPayload,
  AgentKeyDto,
  AgentSemanticState,
  CodexExperienceDto,
  CodexProfileLoginDto,
  ProfileSelectionFeedbackDto,
  ProviderDataMode,
  AgentTaskSummaryDto,
  CodexComposerContextInput,
  CodexComposerFileInput,
  CodexDesktopComposerCatalog,
  CodexRunCapabilities,
  CodexRunConfig,
  ScreenshotCandidateScan,
  WidgetActionRequest,
  WidgetActionResult,
  WidgetAllTasksLayout,
  WidgetAttentionSignal,
  WidgetStatusSoundSignal,
  WidgetTaskSelection,
} from "../domain";
import { useDocumentVisibility, type SessionWithoutWindow, type ShellEventListen } from "../runtime";
import { trackProductEvent } from "../telemetry";
import { CompactHeader, type CompactHeaderProps } from "./CompactHeader";
import { AttentionStrip, EdgeDragRegions, VoiceTranscriptStrip } from "./DeckStrips";
import { buildWidgetDecks, resolveWidgetDeck, type DeckId, type WidgetSlot } from "./deckModel";
import {
  type DetailMode,
  type ExpandedDetail,
  taskConversationMessages,
  voiceBaseDisabledReason,
  voiceDisabledReason,
} from "./deckDetails";
import { LIVE_KEY_LETTERS, letterKeyPosition } from "./deckKeyboard";
import { ExpandedDetailView, type DetailNavigation } from "./ExpandedDetailView";
import { useAutoDim } from "./autoDim";
import {
  WIDGET_SHORTCUT_EVENT,
  type GlobalShortcutRegistrationStatus,
  type WidgetShortcutEventDetail,
} from "./globalShortcuts";
import { codexMicroActionLabel, type CodexMicroKeyAction } from "./keyActions";
import { LIVE_TASK_SLOT_COUNT, buildLiveSlots, latestCompletedTask, voiceSlotDetail, type VoiceTarget } from "./liveSlots";
import type { CodexMicroPreferences } from "./preferences";
import {
  activePreviewSlotId,
  autoDimActivitySignature,
  compactReadout,
  isPreviewableSlot,
  isSlotPreviewed,
  presentSlot,
  resolveWidgetTheme,
  widgetBrightnessFactor,
} from "./slotPresentation";
import { CodexAccountPanel } from "./CodexAccountPanel";
import { CodexMicroSettings } from "./CodexMicroSettings";
import {
  acknowledgeAttentionEvent,
  acknowledgedDisplayAgents,
  agentTaskId,
  attentionEventKey,
  displayAgents,
  liveTaskCount,
  orderAgentsByRecentActivity,
  pruneAcknowledgedAttentionKeys,
  resolveEnclosureSignal,
  resolveLatestTaskSignal,
  type ObservedTransitionTimes,
} from "./taskSignal";
import { useDeckSurfaceLayout, type DetailExpandedChange } from "./useDeckSurfaceLayout";
import { useComposerDictation } from "./useComposerDictation";
import { useHoldToTalk } from "./useHoldToTalk";
import { useSystemPrefersDark } from "./useSystemPrefersDark";
import { SESSION_WITHOUT_WINDOW_NOTICE, useSessionWithoutWindow } from "./useSessionWithoutWindow";
import {
  collapseWhitespace,
  isVoiceCaptureActive,
  type UseHoldToTalk,
} from "./voiceRecorder";
import { useOffscreenKeys } from "./offscreenKeys";
import { WidgetKey } from "./WidgetKey";
import { taskSelectionOf } from "./widgetActions";
import {
  ALL_TASKS_GRID_INSET,
  allTasksCountText,
  allTasksDeckHeight,
  allTasksRequestedRows,
  buildAllTaskSlots,
} from "./allTasks";
import { CodexPromptComposer } from "./CodexPromptComposer";
import { CodexRunControls } from "./CodexRunControls";
import {
  ProjectConversation,
  commitProjectTaskSummaries,
  composerTaskOf,
  conversationHeaderSummary,
  conversationTaskOf,
  projectConversationKeys,
  PROJECT_TASK_LIST_REFRESH_MS,
  type PinnedComposerTarget,
  type ProjectTaskListCache,
} from "./ProjectConversation";
import { FULL_ACCESS_WARNING, fullAccessConfirmationTexts, reconcileVerifiedFastRecords, runControlsScope, showsVerifiedFast } from "./runSettings";
import { queuedFollowUpContextSummary, queuedFollowUpPreview, taskDraftKey } from "./followUpQueue";
import { createTaskTransitionMemory, deliverTaskTransitionOutcome, observeTaskTransitions } from "./taskTransitions";
import { useComposerRunSettings, useDetailComposer, useRunControlsStore } from "./useDetailComposer";
import { useRunControlsWarmUp } from "./useRunControlsWarmUp";
import {
  loadWidgetTaskOrder,
  orderByWidgetTaskOrder,
  reconcileWidgetTaskOrder,
  reorderWidgetTaskIds,
  sameWidgetTaskOrder,
  saveWidgetTaskOrder,
} from "./widgetTaskOrder";

type HostCall<T = unknown> = Promise<T> | T;

// The host's router: it may answer with a result, or nothing.
export type WidgetActionHandler = (request: WidgetActionRequest) => HostCall<WidgetActionResult | void>;

export interface ProviderWidgetProps {
  codex: CodexExperienceDto;
  activeCodexAccountId?: string | null;
  dataMode: ProviderDataMode;
  preferences: CodexMicroPreferences;
  managedSessionActive?: boolean;
  // False while a source of tasks has not answered yet: the watcher takes no baseline from a model
  // that still lacks them.
  taskSourcesLoaded?: boolean;
  activeManagedTaskId?: string | null;
  // Absent outside the desktop shell, null while the pointer is off the keys, else 0 to 3.
  nativeHoveredTaskSlotIndex?: number | null;
  autoDimDelayMs?: number;
  selectionFeedback?: ProfileSelectionFeedbackDto;
  alwaysOnTopBusy?: boolean;
  alwaysOnTopFeedback?: string;
  shortcutStatus?: GlobalShortcutRegistrationStatus;
  inputMonitoringStatus?: string;
  voiceInputRuntime?: unknown;
  // The dictation controller; the same function for the deck's whole life.
  useHoldToTalk?: UseHoldToTalk;
  onPreferencesChange?: (preferences: CodexMicroPreferences) => void;
  onAction?: WidgetActionHandler;
  onTaskSelect?: (selection: WidgetTaskSelection) => HostCall;
  onTaskTerminal?: (selection: WidgetTaskSelection) => HostCall;
  onProjectTaskList?: (selection: WidgetTaskSelection) => HostCall;
  onConversationImageLoad?: ConversationImageLoader;
  onOpenSettings?: () => HostCall;
  onDetailExpandedChange?: DetailExpandedChange;
  onAllTasksLayoutChange?: (requestedRows: number) => HostCall<WidgetAllTasksLayout | void>;
  // Attention and status chimes of the transition watcher.
  onAttention?: (signal: WidgetAttentionSignal) => HostCall;
  onStatusSound?: (signal: WidgetStatusSoundSignal) => HostCall;
  // The composer's host functions, each for the selected task.
  onComposerRunControls?: (selection: WidgetTaskSelection) => Promise<CodexRunCapabilities>;
  onComposerListCatalog?: (selection: WidgetTaskSelection) => HostCall<CodexDesktopComposerCatalog>;
  onComposerSearchFiles?: (selection: WidgetTaskSelection, query: string) => HostCall<CodexComposerFileInput[]>;
  onComposerPickAttachments?: (selection: WidgetTaskSelection, kind: "file" | "image") => HostCall<CodexComposerContextInput[]>;
  onComposerListScreenshotCandidates?: (selection: WidgetTaskSelection) => HostCall<ScreenshotCandidateScan>;
  onComposerResolveDroppedImages?: (selection: WidgetTaskSelection, paths: readonly string[]) => HostCall<CodexComposerContextInput[]>;
  // Inside the desktop shell: its events and the loadable address of a local file.
  listenShellEvent?: ShellEventListen;
  localFileUrl?: (path: string) => string;
  // The active account's credential generation, part of the run settings' scope.
  activeCredentialGeneration?: number | null;
  // The account panel's operations.
  onAccountSelect?: (payload: AccountSelectionEventPayload) => Promise<void>;
  onProfilesChanged?: () => void;
  onBeginLogin?: (label: string) => Promise<CodexProfileLoginDto>;
  onPollLogin?: (accountId: string) => Promise<CodexProfileLoginDto>;
  onCancelLogin?: (accountId: string) => Promise<CodexProfileLoginDto>;
  onRemoveAccount?: (accountId: string) => Promise<void>;
  onRelaunchCodexDesktop?: (payload: AccountSelectionEventPayload) => Promise<void>;
  // The settings surface's host operations, offered only where the host has them.
  onRequestInputMonitoring?: () => HostCall;
  onConfigureScreenshotCandidateFolder?: () => HostCall<boolean>;
  onClearScreenshotCandidateFolder?: () => HostCall<boolean>;
}

const NO_OBSERVED_TIMES: ObservedTransitionTimes = new Map();
const RICH_INPUTS_DESKTOP_ONLY =
  "Skills, agents, workspace files, and image attachments require an exact Codex Desktop task";
const REORDER_DRAG_THRESHOLD_PX = 6;
const SWITCH_WAITS_FOR_DELIVERY = "Wait for the current prompt delivery before switching accounts";

interface ReorderDrag {
  pointerId: number;
  movingId: string;
  targetId: string | null;
  startX: number;
  startY: number;
  dragging: boolean;
}
const NO_ACKNOWLEDGEMENTS: ReadonlySet<string> = new Set();

// Actions that work on one task and so need one to be chosen.
const TASK_BOUND_ACTIONS: ReadonlySet<string> = new Set([
  "approve",
  "reject",
  "interrupt",
  "stop",
  "pr-review",
  "send",
  "fork-new-task",
  "archive",
  "bug-check",
  "diff-check",
  "git-status",
  "branch-create",
  "merge",
]);

const VOICE_SHORTCUT_SLOT: WidgetSlot = {
  id: "voice-shortcut",
  label: "Hold to talk",
  detail: "Hold to dictate",
  icon: "voice",
  voiceInput: true,
};

function unavailableNotice(slot: WidgetSlot, reason: string): WidgetSlot {
  return { id: slot.id, label: `${slot.label} unavailable`, detail: reason, icon: "permission" };
}

function observedSizeDiffers(memory: ReadonlyMap<string, number>, shown: ObservedTransitionTimes): boolean {
  return memory.size !== shown.size;
}

// A detail's key as the model has its task now, for a task shown on neither deck (a related task).
function refreshedFromAgent(slot: WidgetSlot, agents: readonly AgentKeyDto[]): Partial<WidgetSlot> {
  const agent = agents.find((entry) => (entry.taskId ?? entry.threadId) === slot.taskId);
  return agent ? { state: agent.state } : {};
}

function taskSource(slot: WidgetSlot): "codex-desktop" | "managed" | "unknown" {
  return slot.source ?? "unknown";
}

async function settled(call: () => HostCall): Promise<boolean> {
  try {
    await call();
    return true;
  } catch {
    return false;
  }
}

// The open surfaces, kept together so that the surface drawn while the window shrinks back is the
// one that was open.
interface OpenSurfaces {
  detail: ExpandedDetail | null;
  settingsOpen: boolean;
  accountPanelOpen: boolean;
}

function ProviderWidgetView(props: ProviderWidgetProps) {
  const {
    codex,
    dataMode,
    preferences,
    activeCodexAccountId,
    nativeHoveredTaskSlotIndex,
    managedSessionActive = false,
    taskSourcesLoaded = true,
    activeManagedTaskId = null,
    onAction,
  } = props;
  const [decks] = useState(buildWidgetDecks);
  const [deckKey, setDeckKey] = useState<DeckId>("live");
  const deck = resolveWidgetDeck(decks, deckKey);
  const [acknowledged, setAcknowledged] = useState<ReadonlySet<string>>(NO_ACKNOWLEDGEMENTS);
  const [selectedTaskId, setSelectedTaskId] = useState<string | null>(null);
  const [previewedSlotId, setPreviewedSlotId] = useState<string | null>(null);
  const [focusedSlotId, setFocusedSlotId] = useState<string | null>(null);
  const [strip, setStrip] = useState<WidgetSlot | null>(null);
  // The command shown with the notice of a session no terminal window shows.
  const [attachCommand, setAttachCommand] = useState("");
  const [detail, setDetail] = useState<ExpandedDetail | null>(null);
  const [returnDetail, setReturnDetail] = useState<ExpandedDetail | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [accountPanelOpen, setAccountPanelOpen] = useState(false);
  const [feedback, setFeedback] = useState("");
  const [approvalBusy, setApprovalBusy] = useState(false);
  const [voiceDraft, setVoiceDraft] = useState("");
  const [voiceTarget, setVoiceTarget] = useState<VoiceTarget | null>(null);
  const autoSendRef = useRef(false);
  const gridRef = useRef<HTMLDivElement | null>(null);
  // The task a recording was meant for when it began; the transcript goes there and nowhere else.
  const capturedTargetRef = useRef<VoiceTarget | null>(null);
  const triggerRef = useRef<HTMLElement | null>(null);
  const detailRef = useRef<HTMLDivElement>(null);
  const surfaceRef = useRef<HTMLDivElement>(null);
  const summaryRef = useRef<HTMLDivElement>(null);
  const scrolledTaskRef = useRef<string | null>(null);

  const agents = displayAgents(codex, dataMode);
  const [observed, setObserved] = useState<ObservedTransitionTimes>(NO_OBSERVED_TIMES);
  const [transitionMemory] = useState(() => createTaskTransitionMemory(Date.now()));
  const watcherHostRef = useRef({ onAttention: props.onAttention, onStatusSound: props.onStatusSound });
  useEffect(() => {
    watcherHostRef.current = { onAttention: props.onAttention, onStatusSound: props.onStatusSound };
  });
  useEffect(() => {
    const outcome = observeTaskTransitions(transitionMemory, {
      agents: codex.agents,
      dataMode,
      taskSourcesLoaded,
      preferences,
      nowMs: Date.now(),
    });
    // The memory is the watcher's own store; the deck redraws from a copy of its times.
    if (outcome.transitions > 0 || observedSizeDiffers(transitionMemory.observedTimes, observed)) {
      const times = new Map(transitionMemory.observedTimes);
      queueMicrotask(() => setObserved(times));
    }
    const host = watcherHostRef.current;
    void deliverTaskTransitionOutcome(outcome, {
      ...(host.onAttention ? { onAttention: host.onAttention } : {}),
      ...(host.onStatusSound ? { onStatusSound: host.onStatusSound } : {}),
      onAttentionPresented: (signal, agent) =>
        trackProductEvent("task_attention_presented", { taskState: signal.state, taskSource: agent?.source ?? "unknown" }),
    });
    // One pass per change of the tasks, the data mode or the attention and sound preferences.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    codex.agents,
    dataMode,
    taskSourcesLoaded,
    preferences.attentionPeekStates,
    preferences.attentionDismissMode,
    preferences.statusSoundsEnabled,
    preferences.statusSoundStates,
    preferences.statusSoundVolume,
  ]);
  const ordered = useMemo(() => orderAgentsByRecentActivity(agents, observed), [agents, observed]);
  const liveSlots = useMemo(
    () => buildLiveSlots({ codex, dataMode, activeCodexAccountId, observedTransitionTimes: observed }),
    [codex, dataMode, activeCodexAccountId, observed],
  );

  // ALL TASKS: every tracked task in the order the user dragged, kept in local storage.
  const [taskOrder, setTaskOrder] = useState<string[]>(loadWidgetTaskOrder);
  const [orderedFor, setOrderedFor] = useState<readonly unknown[] | null>(null);
  if (orderedFor !== agents) {
    setOrderedFor(agents);
    const current = agents.filter((agent) => agent.state !== "off").map(agentTaskId);
    const reconciled = reconcileWidgetTaskOrder(taskOrder, current);
    if (!sameWidgetTaskOrder(reconciled, taskOrder)) {
      saveWidgetTaskOrder(reconciled);
      setTaskOrder(reconciled);
    }
  }
  const allTaskSlots = useMemo(() => {
    const built = buildAllTaskSlots(agents);
    const order = reconcileWidgetTaskOrder(
      taskOrder,
      built.map((slot) => slot.taskId),
    );
    return orderByWidgetTaskOrder(built, order, (slot) => slot.taskId);
  }, [agents, taskOrder]);
  const slots = deck.id === "agents" ? allTaskSlots : liveSlots;

  // Acknowledgements of events no task produces any more are forgotten as the tasks change.
  const [prunedFor, setPrunedFor] = useState(agents);
  if (prunedFor !== agents) {
    setPrunedFor(agents);
    const pruned = pruneAcknowledgedAttentionKeys(acknowledged, agents, observed);
    if (pruned !== acknowledged) {
      setAcknowledged(pruned);
    }
  }

  const seenAgents = useMemo(
    () => acknowledgedDisplayAgents(agents, acknowledged, observed),
    [agents, acknowledged, observed],
  );
  const signal = useMemo(() => resolveLatestTaskSignal(seenAgents, observed), [seenAgents, observed]);
  const enclosure = resolveEnclosureSignal(signal, acknowledged);
  const latestCompleted = useMemo(() => latestCompletedTask(ordered), [ordered]);

  // A detail shows the task as the model has it now; a task gone from the deck keeps its snapshot.
  const currentSlot = useCallback(
    (slot: WidgetSlot) =>
      slot.taskId
        ? (liveSlots.find((entry) => entry.taskId === slot.taskId) ??
          allTaskSlots.find((entry) => entry.taskId === slot.taskId) ?? { ...slot, ...refreshedFromAgent(slot, agents) })
        : slot,
    [liveSlots, allTaskSlots, agents],
  );
  const shownDetail = useMemo(
    () => (detail && detail.mode !== "voice" ? { ...detail, slot: currentSlot(detail.slot) } : detail),
    [detail, currentSlot],
  );

  // Surfaces and the window's size.
  const openSurfaces = useMemo<OpenSurfaces | null>(
    () => (detail || settingsOpen || accountPanelOpen ? { detail: shownDetail, settingsOpen, accountPanelOpen } : null),
    [detail, shownDetail, settingsOpen, accountPanelOpen],
  );
  const surfaceOpen = openSurfaces !== null;
  const requestedRows = allTasksRequestedRows(allTaskSlots.length);
  const layout = useDeckSurfaceLayout(
    surfaceOpen ? "expanded" : deck.id === "agents" ? "all-tasks" : "compact",
    props.onDetailExpandedChange,
    { requestedRows, onAllTasksLayoutChange: props.onAllTasksLayoutChange },
  );
  const presented = layout.surface;
  const [heldSurfaces, setHeldSurfaces] = useState<OpenSurfaces | null>(openSurfaces);
  if (openSurfaces && openSurfaces !== heldSurfaces) {
    setHeldSurfaces(openSurfaces);
  }
  const drawnSurfaces = presented === "expanded" ? (openSurfaces ?? heldSurfaces) : null;
  const expanded = drawnSurfaces !== null;

  // Hover preview: a surface that opens takes the keys from under the pointer, which then never
  // hears a leave; the deck that comes back previews nothing until the pointer moves.
  const [surfaceOpenBefore, setSurfaceOpenBefore] = useState(surfaceOpen);
  if (surfaceOpen !== surfaceOpenBefore) {
    setSurfaceOpenBefore(surfaceOpen);
    if (surfaceOpen) {
      setPreviewedSlotId(null);
    }
  }
  // A change of the native index hands the preview back to the pointer.
  const [nativeIndexBefore, setNativeIndexBefore] = useState(nativeHoveredTaskSlotIndex);
  if (nativeHoveredTaskSlotIndex !== nativeIndexBefore) {
    setNativeIndexBefore(nativeHoveredTaskSlotIndex);
    if (nativeHoveredTaskSlotIndex !== undefined) {
      setPreviewedSlotId(null);
    }
  }
  const activePreviewId = activePreviewSlotId(slots, {
    nativeHoveredTaskSlotIndex,
    previewedSlotId,
    focusedSlotId,
  });
  const readout = useMemo(() => compactReadout(slots, activePreviewId), [slots, activePreviewId]);

  // Look.
  const systemPrefersDark = useSystemPrefersDark();
  const theme = resolveWidgetTheme(preferences.theme, systemPrefersDark);
  const visible = useDocumentVisibility();
  const autoDim = useAutoDim({
    enabled: preferences.autoDim,
    ...(props.autoDimDelayMs !== undefined ? { delayMs: props.autoDimDelayMs } : {}),
    activitySignature: autoDimActivitySignature(agents),
  });
  const dimmed = autoDim.dimmed;

  // The project conversation: its project lists, the composer target and the request epochs.
  const [projectCache, setProjectCache] = useState<ProjectTaskListCache>(() => new Map());
  const [loadingTaskId, setLoadingTaskId] = useState<string | null>(null);
  const [pinnedTarget, setPinnedTarget] = useState<PinnedComposerTarget | null>(null);
  // A conversation's composer stays on the task written to, whichever task its list puts first.
  const pinComposerTask = (slot: WidgetSlot) => {
    if (slot.taskId) setPinnedTarget({ taskId: slot.taskId, source: slot.source, slot });
  };
  const projectRequestRef = useRef<{ taskId: string | null; epoch: number; inFlight: boolean }>({
    taskId: null,
    epoch: 0,
    inFlight: false,
  });
  const conversationOpen = shownDetail?.mode === "task-list";
  const conversationKeys = useMemo(
    () =>
      conversationOpen && shownDetail
        ? projectConversationKeys(shownDetail.slot, shownDetail.slot.taskId ? projectCache.get(shownDetail.slot.taskId) : undefined)
        : [],
    [conversationOpen, shownDetail, projectCache],
  );
  const conversationTask = conversationOpen ? conversationTaskOf(conversationKeys, shownDetail.slot.taskId) : undefined;
  const conversationComposerTask = conversationOpen ? composerTaskOf(conversationKeys, pinnedTarget) : undefined;
  const composerSlot =
    shownDetail?.mode === "completion" ? shownDetail.slot : conversationOpen ? conversationComposerTask : undefined;

  // Dictation.
  const composerDetailOpen = detail?.mode === "completion" || detail?.mode === "task-list";
  // A composer detail dictates into its composer task (a conversation's may be a related task).
  const voiceTaskTarget: VoiceTarget | null =
    detail?.mode === "voice"
      ? voiceTarget
      : composerDetailOpen
        ? composerSlot?.taskId
          ? {
              taskId: composerSlot.taskId,
              source: composerSlot.source ?? "managed",
              label: composerSlot.projectLabel || composerSlot.label,
            }
          : null
        : (latestCompleted ?? null);
  const voiceBaseReason = voiceBaseDisabledReason({ hasVoiceTarget: voiceTaskTarget !== null, composerDetailOpen });
  const [useRecorder] = useState<UseHoldToTalk>(() => props.useHoldToTalk ?? useHoldToTalk);
  const recorder = useRecorder({
    disabledReason: voiceBaseReason,
    targetTaskId: voiceTaskTarget?.taskId ?? null,
    ...(voiceTaskTarget ? { targetSource: voiceTaskTarget.source } : {}),
    onSubmit: () => {},
    runtime: props.voiceInputRuntime,
  });
  const voiceReason = voiceDisabledReason(voiceBaseReason, recorder);
  const voicePhase = recorder.state.phase;

  // While the voice detail is open, what the recorder hears is the draft.
  const heard = collapseWhitespace(`${recorder.state.finalTranscript} ${recorder.state.interimTranscript}`);
  const [heardBefore, setHeardBefore] = useState(heard);
  if (heard !== heardBefore) {
    setHeardBefore(heard);
    if (detail?.mode === "voice" && heard !== "") {
      setVoiceDraft(heard);
    }
  }

  const taskStateOf = useCallback(
    (taskId: string) =>
      conversationKeys.find((key) => key.taskId === taskId)?.state ??
      seenAgents.find((agent) => (agent.taskId ?? agent.threadId) === taskId)?.state,
    [conversationKeys, seenAgents],
  );

  const runStore = useRunControlsStore();
  const activeAgent = codex.agents.find((agent) => agent.accountId === activeCodexAccountId);
  const runScope = runControlsScope(activeCodexAccountId, props.activeCredentialGeneration ?? activeAgent?.credentialGeneration ?? null);
  const runSettings = useComposerRunSettings({
    slot: composerSlot,
    scope: runScope,
    visible,
    load: props.onComposerRunControls,
    store: runStore,
    now: Date.now,
  });
  const [fullAccess, setFullAccess] = useState<{ config: CodexRunConfig; nextTurn: boolean } | null>(null);
  const [fastRevision, setFastRevision] = useState(0);

  const composer = useDetailComposer({
    onAction,
    activeAccountId: activeCodexAccountId ?? null,
    deck: deck.id,
    taskState: taskStateOf,
    setFeedback,
    onCompletionSent: (slot, label, detailText) => {
      setStrip({ ...slot, state: "thinking", label, detail: detailText });
      setDetail(null);
    },
    onCompletionDeliveryUnknown: (slot, label, detailText) => setStrip({ ...slot, state: "thinking", label, detail: detailText }),
    pinComposerTarget: pinComposerTask,
    unpinComposerTarget: (slot) =>
      setPinnedTarget((pinned) => (pinned && pinned.taskId === slot.taskId && pinned.source === slot.source ? null : pinned)),
    runConfigFor: runSettings.forTask,
    runStore,
    now: Date.now,
  });

  // The recorder lent to the composer on screen: what it hears joins the task's draft.
  const dictation = useComposerDictation({
    recorder,
    disabledReason: voiceReason,
    showDraft: (text) => {
      composer.snapshot(text);
      composer.setText(text);
    },
    setFeedback,
    send: (target, text) => void composer.send(target, { text, voice: true }),
    onBind: (target) => {
      if (target.mode === "task-list") pinComposerTask(target.slot);
    },
  });

  // The composer on screen holds its task's draft.
  const composerDraftKey = composerSlot && composerSlot.canFollowUp !== false ? taskDraftKey(composerSlot) : undefined;
  const [draftKeyShown, setDraftKeyShown] = useState<string | undefined>(undefined);
  if (composerSlot && composerDraftKey !== undefined && composerDraftKey !== draftKeyShown) {
    setDraftKeyShown(composerDraftKey);
    composer.activateDraft(composerSlot);
  } else if (composerDraftKey === undefined && draftKeyShown !== undefined) {
    setDraftKeyShown(undefined);
  }

  // The pending follow-up's turn, and the queue, follow what the tasks do.
  const pendingAgent = composer.pendingTaskId ? agents.find((agent) => (agent.taskId ?? agent.threadId) === composer.pendingTaskId) : undefined;
  const [pendingSeen, setPendingSeen] = useState<{ id: string | null; state: AgentSemanticState | undefined; agents: unknown }>({
    id: null,
    state: undefined,
    agents: null,
  });
  if (composer.pendingTaskId !== null && pendingSeen.agents !== agents) {
    setPendingSeen({ id: composer.pendingTaskId, state: pendingAgent?.state, agents });
    composer.watchPending(pendingAgent !== undefined, pendingAgent?.state, () =>
      setStrip((shown) => (shown?.taskId === composer.pendingTaskId ? null : shown)),
    );
  }
  // An account switch this page runs: the shell's pending selection, or the panel's switch from its
  // start to its end (the relaunch step included). Queued prompts wait for it, and no switch starts
  // while a prompt is on its way, so a prompt never lands on an account the user is leaving.
  const [accountSwitching, setAccountSwitching] = useState(false);
  const accountSwitchBusy = accountSwitching || props.selectionFeedback?.state === "pending";
  const liveTaskKeys = useMemo(() => liveSlots.slice(0, LIVE_TASK_SLOT_COUNT), [liveSlots]);
  const warmRunControls = useRunControlsWarmUp({
    keys: liveTaskKeys,
    enabled: dataMode === "live" && deck.id === "live" && openSurfaces === null && visible,
    accountSwitching: accountSwitchBusy,
    scope: runScope,
    store: runStore,
    load: props.onComposerRunControls,
    now: Date.now,
  });
  const deliveryBusy = composer.deliveryBusy;
  const switchRefusal = useCallback(() => {
    if (!deliveryBusy()) return null;
    setFeedback(SWITCH_WAITS_FOR_DELIVERY);
    return SWITCH_WAITS_FOR_DELIVERY;
  }, [deliveryBusy]);
  const dispatchQueue = composer.dispatch;
  useEffect(() => {
    dispatchQueue(accountSwitchBusy);
  }, [dispatchQueue, composer.queue, agents, conversationKeys, activeCodexAccountId, composer.submitting, accountSwitchBusy]);

  // Verified Fast marks follow the tasks as observed.
  useEffect(() => {
    const observedTasks = new Map<string, { state?: AgentSemanticState; activeTurnId?: string }>();
    for (const agent of seenAgents) {
      const key = taskDraftKey({ source: agent.source, taskId: agent.taskId ?? agent.threadId });
      if (key) observedTasks.set(key, { state: agent.state, ...(agent.activeTurnId ? { activeTurnId: agent.activeTurnId } : {}) });
    }
    for (const slot of conversationKeys) {
      const key = taskDraftKey(slot);
      if (key) observedTasks.set(key, { ...(slot.state ? { state: slot.state } : {}), ...(slot.activeTurnId ? { activeTurnId: slot.activeTurnId } : {}) });
    }
    if (reconcileVerifiedFastRecords(runStore.verifiedFast, observedTasks, Date.now())) {
      queueMicrotask(() => setFastRevision((value) => value + 1));
    }
  }, [seenAgents, conversationKeys, runStore]);

  // The project list of an open conversation: loaded on open, refreshed every 750 ms while shown.
  const requestProjectList = useCallback(
    (slot: WidgetSlot, first: boolean) => {
      const list = props.onProjectTaskList;
      const selection = taskSelectionOf(slot);
      if (!list || !selection || slot.source !== "codex-desktop") return;
      const record = projectRequestRef.current;
      if (!first && record.taskId === selection.taskId && record.inFlight) return;
      const epoch = record.epoch + 1;
      projectRequestRef.current = { taskId: selection.taskId, epoch, inFlight: true };
      const current = () => projectRequestRef.current.taskId === selection.taskId && projectRequestRef.current.epoch === epoch;
      if (first) setLoadingTaskId(selection.taskId);
      void Promise.resolve()
        .then(() => list(selection))
        .then(
          (reply) => {
            if (!current()) return;
            if (Array.isArray(reply)) {
              setProjectCache((cache) => commitProjectTaskSummaries(cache, selection.taskId, reply as AgentTaskSummaryDto[]));
            }
            if (first) setLoadingTaskId((loading) => (loading === selection.taskId ? null : loading));
          },
          () => {
            if (!current() || !first) return;
            setLoadingTaskId(null);
            setFeedback("Task list could not be refreshed; open the project in Codex if needed");
          },
        )
        .finally(() => {
          if (current()) projectRequestRef.current = { ...projectRequestRef.current, inFlight: false };
        });
    },
    [props.onProjectTaskList],
  );
  const conversationRootKey = conversationOpen && shownDetail.slot.source === "codex-desktop" ? shownDetail.slot.taskId : undefined;
  const conversationRootRef = useRef<WidgetSlot | null>(null);
  useEffect(() => {
    conversationRootRef.current = conversationOpen ? shownDetail.slot : null;
  });
  useEffect(() => {
    if (conversationRootKey === undefined || !visible || !props.onProjectTaskList) return;
    const timer = setInterval(() => {
      if (conversationRootRef.current) requestProjectList(conversationRootRef.current, false);
    }, PROJECT_TASK_LIST_REFRESH_MS);
    return () => {
      clearInterval(timer);
      projectRequestRef.current = { taskId: null, epoch: projectRequestRef.current.epoch + 1, inFlight: false };
    };
  }, [conversationRootKey, visible, props.onProjectTaskList, requestProjectList]);

  const busyWithRequest = approvalBusy || composer.submitting;

  // An approval closes itself once its task waits for nothing, a completion once its task runs
  // again; a task missing from the model closes neither.
  if (detail && (detail.mode === "approval" || detail.mode === "completion") && detail.slot.taskId) {
    const agent = agents.find((entry) => (entry.taskId ?? entry.threadId) === detail.slot.taskId);
    const holds = detail.mode === "approval" ? "requires-input" : "complete";
    if (agent && agent.state !== holds && !(detail.mode === "completion" && composer.submitting)) {
      if (detail.mode === "completion") {
        composer.keepActiveDraft();
        setDraftKeyShown(undefined);
      }
      setDetail(null);
      setFeedback("");
    }
  }


  const acknowledge = useCallback(
    (slot: WidgetSlot) => {
      const key = attentionEventKey(slot, observed);
      setAcknowledged((current) => acknowledgeAttentionEvent(current, key));
    },
    [observed],
  );

  // Stops a recording that is under way with `message`, or puts away what it captured.
  const settleRecorder = useCallback(
    (message: string) => {
      autoSendRef.current = false;
      dictation.end();
      if (isVoiceCaptureActive(recorder.state.phase)) {
        recorder.cancel(message);
      } else {
        recorder.dismiss();
      }
    },
    [recorder, dictation],
  );

  const closeSurfaces = useCallback(() => {
    setStrip(null);
    setDetail(null);
    setReturnDetail(null);
    setVoiceTarget(null);
    setSettingsOpen(false);
    setAccountPanelOpen(false);
    setFeedback("");
  }, []);

  const openDetail = useCallback((mode: DetailMode, slot: WidgetSlot, trigger: HTMLElement | null) => {
    triggerRef.current = trigger;
    setStrip(null);
    setDetail({ mode, slot });
  }, []);

  const openProjectTaskList = useCallback(
    (slot: WidgetSlot, trigger: HTMLElement | null, from: ExpandedDetail | null = null) => {
      const selection = taskSelectionOf(slot);
      if (!selection) {
        return;
      }
      dictation.end();
      if (isVoiceCaptureActive(recorder.state.phase)) {
        recorder.cancel("Voice input cancelled before changing tasks");
      }
      triggerRef.current = trigger ?? triggerRef.current;
      setSelectedTaskId(selection.taskId);
      setStrip(null);
      setFeedback("");
      setReturnDetail(from);
      // An unsent draft of the detail this view came from keeps its task.
      const unsent = composer.text.trim() !== "" || composer.contextInputs.length > 0;
      if (from && unsent && from.slot.taskId) {
        setPinnedTarget({ taskId: from.slot.taskId, source: from.slot.source, slot: from.slot });
      } else {
        setPinnedTarget(null);
        if (!from) {
          composer.keepActiveDraft();
          setDraftKeyShown(undefined);
        }
      }
      setDetail({ mode: "task-list", slot });
      requestProjectList(slot, true);
    },
    [recorder, dictation, composer, requestProjectList],
  );

  const openSettings = useCallback(() => {
    if (busyWithRequest) {
      setFeedback("Wait for the current request to finish");
      return;
    }
    settleRecorder("Voice input cancelled by settings");
    closeSurfaces();
    const open = props.onOpenSettings;
    if (!open) {
      setSettingsOpen(true);
      return;
    }
    void settled(open).then((ok) => {
      if (!ok) {
        setStrip(unavailableNotice({ id: "settings", label: "Settings", detail: "" }, "Settings could not be opened"));
      }
    });
  }, [busyWithRequest, settleRecorder, closeSurfaces, props.onOpenSettings]);

  const openAccountPanel = useCallback(() => {
    if (busyWithRequest) {
      setFeedback("Wait for the current request to finish");
      return;
    }
    settleRecorder("Voice input cancelled by account management");
    closeSurfaces();
    setAccountPanelOpen(true);
  }, [busyWithRequest, settleRecorder, closeSurfaces]);

  // ALL TASKS keeps the open task's draft and closes every surface.
  const openAllTasks = useCallback(() => {
    composer.keepActiveDraft();
    setDraftKeyShown(undefined);
    setFullAccess(null);
    settleRecorder("Voice input cancelled by task list");
    closeSurfaces();
    setDeckKey("agents");
  }, [composer, settleRecorder, closeSurfaces]);

  const showLive = useCallback(() => {
    closeSurfaces();
    setDeckKey("live");
  }, [closeSurfaces, setDeckKey]);

  const closeDetail = useCallback(() => {
    if (busyWithRequest) {
      setFeedback("Wait for the current request to finish");
      return;
    }
    settleRecorder("Voice input cancelled before changing tasks");
    setFullAccess(null);
    setPinnedTarget(null);
    if (detail?.mode === "task-list" && returnDetail) {
      setDetail(returnDetail);
      setReturnDetail(null);
      return;
    }
    composer.keepActiveDraft();
    setDraftKeyShown(undefined);
    projectRequestRef.current = { taskId: null, epoch: projectRequestRef.current.epoch + 1, inFlight: false };
    setDetail(null);
    setReturnDetail(null);
    setVoiceTarget(null);
    setVoiceDraft("");
    setFeedback("");
  }, [busyWithRequest, settleRecorder, detail, returnDetail, composer]);

  const selectedIsDesktop = useMemo(() => {
    const agent = agents.find((entry) => (entry.taskId ?? entry.threadId) === selectedTaskId);
    return agent?.source === "codex-desktop";
  }, [agents, selectedTaskId]);

  const pressActionKey = useCallback(
    (slot: WidgetSlot, actionId: CodexMicroKeyAction) => {
      if (!managedSessionActive) {
        setStrip(unavailableNotice(slot, "Connect a managed Codex profile in management first"));
        return;
      }
      if (!onAction) {
        setStrip(unavailableNotice(slot, "Desktop action callback not connected"));
        return;
      }
      const target = selectedIsDesktop ? activeManagedTaskId : (selectedTaskId ?? activeManagedTaskId);
      const taskBound = TASK_BOUND_ACTIONS.has(actionId);
      if (taskBound && !target) {
        setStrip(unavailableNotice(slot, "Select a managed task first"));
        return;
      }
      const request =
        actionId === "fast-toggle"
          ? { actionId, provider: "codex" as const, deck: deck.id, slotId: slot.id, mode: "toggle" as const }
          : {
              actionId,
              provider: "codex" as const,
              deck: deck.id,
              slotId: slot.id,
              ...(taskBound && target ? { taskId: target } : {}),
            };
      // The router reports its own failures.
      void settled(() => onAction(request));
    },
    [managedSessionActive, onAction, selectedIsDesktop, activeManagedTaskId, selectedTaskId, deck.id],
  );

  const openVoice = useCallback(
    (slot: WidgetSlot, trigger: HTMLElement | null) => {
      const target = latestCompleted ?? null;
      setVoiceTarget(target);
      if (target) {
        setSelectedTaskId(target.taskId);
      }
      triggerRef.current = trigger;
      setStrip(null);
      setFeedback("");
      setDetail({ mode: "voice", slot });
      return target;
    },
    [latestCompleted],
  );

  const press = useCallback(
    (slot: WidgetSlot, trigger: HTMLElement | null) => {
      acknowledge(slot);
      if (slot.state === "complete" && slot.taskId) {
        trackProductEvent("completion_detail_opened", {
          taskState: "complete",
          taskSource: taskSource(slot),
          entryPoint: deck.id === "agents" ? "all-tasks" : "live-key",
        });
      }
      if (slot.taskId && slot.taskId === composer.pendingTaskId) {
        if (composer.deliveryUnknownTaskId === slot.taskId && slot.state === "complete") {
          composer.clearActiveDraft();
          openDetail("completion", slot, trigger);
          setFeedback("Delivery confirmation is unavailable; inspect the exact task before retrying");
          return;
        }
        setStrip((shown) =>
          shown && shown.taskId === slot.taskId
            ? { ...slot, state: "thinking", label: shown.label, detail: shown.detail }
            : {
                ...slot,
                state: "thinking",
                label: `${slot.projectLabel || slot.label} running`,
                detail: "The follow-up is running in Wrenfold; navigation unlocks when it completes",
              },
        );
        return;
      }
      if (slot.voiceInput) {
        if (voiceReason) {
          setStrip(unavailableNotice(slot, voiceReason));
          return;
        }
        openVoice(slot, trigger);
        return;
      }
      const selection = slot.selectable ? taskSelectionOf(slot) : undefined;
      if (selection) {
        const desktopRoot = slot.source === "codex-desktop" && slot.parentTaskId === undefined;
        const ownApproval = slot.state === "requires-input" && slot.companionApproval === true;
        if (desktopRoot && props.onProjectTaskList && !ownApproval) {
          openProjectTaskList(slot, trigger);
        } else if (slot.state === "requires-input") {
          setSelectedTaskId(selection.taskId);
          openDetail("approval", slot, trigger);
        } else if (slot.state === "complete" && slot.canFollowUp) {
          setSelectedTaskId(selection.taskId);
          openDetail("completion", slot, trigger);
        } else {
          openProjectTaskList(slot, trigger);
        }
        return;
      }
      switch (slot.localAction) {
        case "open-settings":
          openSettings();
          return;
        case "show-account-switcher":
          openAccountPanel();
          return;
        case "open-task-deck":
          openAllTasks();
          return;
      }
      if (slot.actionId) {
        pressActionKey(slot, slot.actionId);
        return;
      }
      setStrip(slot);
    },
    [
      acknowledge,
      composer,
      deck.id,
      voiceReason,
      openVoice,
      props.onProjectTaskList,
      openProjectTaskList,
      openDetail,
      openSettings,
      openAccountPanel,
      openAllTasks,
      pressActionKey,
    ],
  );

  const secondaryPress = useCallback(
    (slot: WidgetSlot, event: ReactMouseEvent<HTMLButtonElement>) => {
      const selection = slot.selectable ? taskSelectionOf(slot) : undefined;
      if (!selection) {
        return;
      }
      event.preventDefault();
      setSelectedTaskId(selection.taskId);
      const terminal = props.onTaskTerminal;
      void (terminal ? settled(() => terminal(selection)) : Promise.resolve(false)).then((ok) => {
        if (!ok) {
          setStrip(unavailableNotice(slot, "Project terminal could not be opened"));
        }
      });
    },
    [props.onTaskTerminal],
  );

  const showSessionWithoutWindow = useCallback((session: SessionWithoutWindow) => {
    setAttachCommand(session.attachCommand);
    setStrip(SESSION_WITHOUT_WINDOW_NOTICE);
  }, []);
  useSessionWithoutWindow(props.listenShellEvent, showSessionWithoutWindow);

  const pointerKeyRef = useRef<string | null>(null);
  const previewKey = useCallback((slot: WidgetSlot, previewing: boolean) => {
    if (!isPreviewableSlot(slot)) {
      return;
    }
    // Pointer moves keep previewing the key; only its entry warms its run settings.
    if (previewing && pointerKeyRef.current !== slot.id) warmRunControls(slot);
    if (previewing) pointerKeyRef.current = slot.id;
    else if (pointerKeyRef.current === slot.id) pointerKeyRef.current = null;
    setPreviewedSlotId((current) => (previewing ? slot.id : current === slot.id ? null : current));
  }, [warmRunControls]);

  const focusKey = useCallback((slot: WidgetSlot, focused: boolean) => {
    if (focused) warmRunControls(slot);
    setFocusedSlotId((current) => (focused ? slot.id : current === slot.id ? null : current));
  }, [warmRunControls]);

  // Detail actions.
  const answerApproval = useCallback(
    async (decision: "approve" | "reject") => {
      const slot = shownDetail?.slot;
      if (!slot) {
        return;
      }
      const answerable =
        slot.source !== "codex-desktop" || slot.companionApproval === true || slot.externalApproval === true;
      if (!slot.taskId || !answerable || !onAction) {
        setFeedback("Open Codex to answer this external request");
        return;
      }
      if (approvalBusy) {
        return;
      }
      setApprovalBusy(true);
      setFeedback(decision === "approve" ? "Approving request…" : "Rejecting request…");
      const taskId = slot.taskId;
      const ok = await settled(() =>
        onAction({ actionId: decision, provider: "codex", deck: "live", slotId: slot.id, taskId }),
      );
      setApprovalBusy(false);
      if (ok) {
        setDetail(null);
        setFeedback("");
      } else {
        setFeedback("The request changed; reopen the approval and try again");
      }
    },
    [shownDetail, onAction, approvalBusy],
  );

  const navigate = useCallback(
    async (navigation: DetailNavigation) => {
      const slot = conversationOpen
        ? (conversationKeys.find((key) => key.taskId === selectedTaskId) ?? conversationTaskOf(conversationKeys, undefined))
        : shownDetail?.slot;
      const pendingHere =
        slot?.taskId !== undefined && composer.pendingTaskId === slot.taskId && composer.deliveryUnknownTaskId !== slot.taskId;
      if (!conversationOpen && (composer.submitting || pendingHere)) {
        setFeedback("This turn must finish before it can be opened elsewhere");
        return;
      }
      const selection = slot ? taskSelectionOf(slot) : undefined;
      const callback = navigation === "codex" ? props.onTaskSelect : props.onTaskTerminal;
      if (!selection || !callback) {
        setFeedback(navigation === "codex" ? "Codex navigation is unavailable" : "Terminal navigation is unavailable");
        return;
      }
      setFeedback(navigation === "codex" ? "Opening exact Codex task…" : "Opening project terminal…");
      if (await settled(() => callback(selection))) {
        setFeedback("");
        settleRecorder("Voice input cancelled before changing tasks");
        setDetail(null);
        setReturnDetail(null);
      } else {
        setFeedback(navigation === "codex" ? "Codex task could not be opened" : "Project terminal could not be opened");
      }
    },
    [shownDetail, conversationOpen, conversationKeys, selectedTaskId, composer, props.onTaskSelect, props.onTaskTerminal, settleRecorder],
  );

  const sendVoice = useCallback(
    async (transcriptText: string, capturedTarget: VoiceTarget | null) => {
      const transcript = collapseWhitespace(transcriptText);
      if (transcript === "") {
        setFeedback("Record or type a prompt first");
        return;
      }
      const target = capturedTarget ?? voiceTarget;
      let ok: boolean;
      if (target?.source === "codex-desktop") {
        if (!onAction) {
          setFeedback("The official Codex task connection is unavailable");
          return;
        }
        setFeedback("Sending to Codex…");
        ok = await settled(() =>
          onAction({
            actionId: "task-follow-up",
            provider: "codex",
            deck: "live",
            slotId: "voice",
            taskId: target.taskId,
            transcript,
          }),
        );
        if (!ok) {
          setFeedback("Codex did not confirm delivery; the transcript remains editable");
          return;
        }
      } else {
        if (!managedSessionActive || !onAction) {
          setFeedback("Connect a managed Codex profile to send this transcript directly");
          return;
        }
        setFeedback("Sending transcript…");
        ok = await settled(() =>
          onAction({
            actionId: "voice-input",
            provider: "codex",
            deck: "live",
            slotId: "voice",
            transcript,
            ...(target ? { intent: "steer" as const, taskId: target.taskId } : { intent: "new-task" as const }),
          }),
        );
        if (!ok) {
          setFeedback("Transcript was not sent; edit it and try again");
          return;
        }
      }
      // The recorder keeps the sent text, so the compact deck shows it until it is dismissed.
      recorder.editTranscript(transcript);
      recorder.submit();
      setVoiceDraft("");
      setFeedback("Sent to Codex");
      setDetail(null);
      setVoiceTarget(null);
    },
    [voiceTarget, onAction, managedSessionActive, recorder],
  );

  const startRecording = useCallback(
    (target: VoiceTarget | null) => {
      autoSendRef.current = true;
      capturedTargetRef.current = target;
      recorder.start();
    },
    [recorder],
  );

  // A capture that ends with words, while auto-send is armed, goes to the task it was meant for.
  const sendVoiceRef = useRef(sendVoice);
  useEffect(() => {
    sendVoiceRef.current = sendVoice;
  });
  useEffect(() => {
    if (voicePhase === "idle" || voicePhase === "cancelled" || voicePhase === "error") {
      autoSendRef.current = false;
      return;
    }
    if (voicePhase !== "captured" || !autoSendRef.current) {
      return;
    }
    const transcript = collapseWhitespace(recorder.state.finalTranscript);
    if (transcript === "") {
      return;
    }
    autoSendRef.current = false;
    void sendVoiceRef.current(transcript, capturedTargetRef.current);
  }, [voicePhase, recorder.state.finalTranscript]);

  // Letters and shortcuts read the newest handlers through these.
  const keySlotsRef = useRef(slots);
  const pressRef = useRef(press);
  const shortcutRef = useRef<(detail: Partial<WidgetShortcutEventDetail>) => void>(() => {});

  // A detail without a state stands for a press.
  const handleShortcut = (shortcut: Partial<WidgetShortcutEventDetail>) => {
    const state = shortcut.state ?? "Pressed";
    if (shortcut.commandId === "hold-to-talk") {
      if (settingsOpen) {
        return;
      }
      if (state === "Released") {
        if (detail?.mode === "voice") {
          recorder.finish("hold");
        }
        return;
      }
      if (detail && detail.mode !== "voice") {
        return;
      }
      if (voiceReason) {
        setStrip(unavailableNotice(VOICE_SHORTCUT_SLOT, voiceReason));
        return;
      }
      setDeckKey("live");
      startRecording(openVoice(VOICE_SHORTCUT_SLOT, null));
      return;
    }
    if (state === "Released") {
      return;
    }
    switch (shortcut.commandId) {
      case "show-live":
        showLive();
        return;
      case "show-all-tasks":
        openAllTasks();
        return;
      case "open-settings":
        openSettings();
        return;
    }
    if (shortcut.keyId && !surfaceOpen) {
      const actionId = preferences.keyAssignments[shortcut.keyId];
      if (!actionId) {
        return;
      }
      press(
        {
          id: `global-${shortcut.keyId}`,
          label: codexMicroActionLabel(actionId),
          detail: "Global software-key shortcut",
          icon: "spark",
          actionId,
        },
        null,
      );
    }
  };

  useEffect(() => {
    keySlotsRef.current = slots;
    pressRef.current = press;
    shortcutRef.current = handleShortcut;
  });

  const lettersActive = !surfaceOpen && deck.id === "live";
  const lettersActiveRef = useRef(lettersActive);
  useEffect(() => {
    lettersActiveRef.current = lettersActive;
  });

  const handleLetter = useCallback((event: KeyboardEvent | ReactKeyboardEvent) => {
    if (!lettersActiveRef.current) {
      return;
    }
    const native = "nativeEvent" in event ? event.nativeEvent : event;
    const position = letterKeyPosition({
      code: native.code,
      key: native.key,
      repeat: native.repeat,
      isComposing: native.isComposing,
      defaultPrevented: native.defaultPrevented,
      metaKey: native.metaKey,
      ctrlKey: native.ctrlKey,
      altKey: native.altKey,
      shiftKey: native.shiftKey,
      target: native.target,
    });
    if (position === undefined) {
      return;
    }
    event.stopPropagation();
    event.preventDefault();
    const slot = keySlotsRef.current[position];
    if (!slot) {
      return;
    }
    const element = document.querySelector<HTMLElement>(`.widget-slot--${slot.id} .widget-keycap`);
    pressRef.current(slot, element);
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => handleLetter(event);
    const onShortcut = (event: Event) => {
      const shortcut = (event as CustomEvent<Partial<WidgetShortcutEventDetail> | null>).detail;
      if (shortcut && typeof shortcut === "object") {
        shortcutRef.current(shortcut);
      }
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener(WIDGET_SHORTCUT_EVENT, onShortcut);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(WIDGET_SHORTCUT_EVENT, onShortcut);
    };
  }, [handleLetter]);

  // Once the window has the size of what is drawn: a new detail takes the focus (a completion
  // scrolled to its end once per task), and the key that opened the last one gets it back.
  const focusDetailKey = shownDetail ? `${shownDetail.mode}:${shownDetail.slot.taskId ?? shownDetail.slot.id}` : "";
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      if (presented === "expanded" && focusDetailKey) {
        const current = detailRef.current;
        const taskKey = focusDetailKey;
        if (focusDetailKey.startsWith("completion:") && scrolledTaskRef.current !== taskKey && summaryRef.current) {
          summaryRef.current.scrollTop = summaryRef.current.scrollHeight;
          scrolledTaskRef.current = taskKey;
        }
        const field = current?.querySelector<HTMLElement>("textarea");
        (field ?? current)?.focus({ preventScroll: true });
      } else if (presented === "expanded" && settingsOpen) {
        surfaceRef.current?.querySelector<HTMLElement>('[role="dialog"]')?.focus({ preventScroll: true });
      } else if (presented === "compact" && !focusDetailKey && !settingsOpen) {
        triggerRef.current?.focus({ preventScroll: true });
        triggerRef.current = null;
      }
      if (!focusDetailKey) {
        scrolledTaskRef.current = null;
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [presented, focusDetailKey, settingsOpen]);

  const onDetailKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === "Escape" && !event.defaultPrevented) {
      event.preventDefault();
      if (fullAccess) {
        setFullAccess(null);
        return;
      }
      closeDetail();
    }
  };

  // The detail composer: the queued prompts of a conversation, the editor with its run settings,
  // and the Full access confirmation.
  const composerTextareaRef = useRef<HTMLTextAreaElement | null>(null);
  // Focus requests go through state: the editor is focused after the draw that follows them.
  const [composerFocusRequest, setComposerFocusRequest] = useState(0);
  useEffect(() => {
    if (composerFocusRequest === 0) return;
    const frame = requestAnimationFrame(() => composerTextareaRef.current?.focus({ preventScroll: true }));
    return () => cancelAnimationFrame(frame);
  }, [composerFocusRequest]);
  const renderComposerArea = (slot: WidgetSlot | undefined, mode: DetailMode) => {
    if (!slot || slot.canFollowUp === false) return undefined;
    const selection = taskSelectionOf(slot);
    const desktop = slot.source === "codex-desktop";
    const running = slot.state === "thinking" || slot.state === "requires-input";
    const nextTurn = mode === "task-list" && running;
    const pendingHere = slot.taskId !== undefined && composer.pendingTaskId === slot.taskId;
    const disabled = composer.submitting || pendingHere;
    const target = { mode, slot };
    const withSelection = <A extends unknown[], R>(call: ((selection: WidgetTaskSelection, ...args: A) => R) | undefined) =>
      desktop && selection && call ? (...args: A) => call(selection, ...args) : undefined;
    const queued = mode === "task-list" ? composer.queuedFor(slot.taskId) : [];
    const richProps = {
      onListCatalog: withSelection(props.onComposerListCatalog),
      onSearchFiles: withSelection(props.onComposerSearchFiles),
      onPickAttachments: withSelection(props.onComposerPickAttachments),
      onListScreenshotCandidates: withSelection(props.onComposerListScreenshotCandidates),
      onResolveDroppedImages: withSelection(props.onComposerResolveDroppedImages),
      onConfigureScreenshotFolder: desktop ? props.onConfigureScreenshotCandidateFolder : undefined,
      onClearScreenshotFolder: desktop ? props.onClearScreenshotCandidateFolder : undefined,
    };
    const definedRich = Object.fromEntries(Object.entries(richProps).filter(([, value]) => value !== undefined));
    const confirm = fullAccess ? fullAccessConfirmationTexts(fullAccess.nextTurn) : null;
    const voiceControl = dictation.control(target);
    return (
      <div className={mode === "task-list" ? "widget-project-task-composer" : "widget-completion-composer"}>
        {queued.length > 0 ? (
          <section className="widget-project-task-queue" aria-label="Queued prompts">
            <p className="widget-project-task-queue__header">
              <span>Next turn</span>
              <span>{`${queued.length} queued`}</span>
            </p>
            {queued.map((item, index) => {
              const starting = composer.queue.startingId === item.id;
              const number = index + 1;
              return (
                <div key={item.id} className={`widget-project-task-queue__item${item.status === "failed" ? " is-failed" : ""}`}>
                  <button
                    type="button"
                    className="widget-project-task-queue__edit"
                    aria-label={`Edit queued prompt ${number}`}
                    disabled={starting}
                    onClick={() => {
                      const loaded = composer.editQueued(item.id);
                      if (loaded && loaded !== "blocked" && loaded.request.runConfig) {
                        runSettings.change(loaded.request.runConfig);
                      }
                      if (loaded) setComposerFocusRequest((count) => count + 1);
                    }}
                  >
                    <span className="widget-project-task-queue__preview">{queuedFollowUpPreview(item)}</span>
                    <span className="widget-project-task-queue__context">
                      {item.status === "failed" ? item.error : queuedFollowUpContextSummary(item)}
                    </span>
                  </button>
                  {item.status === "failed" ? (
                    <button type="button" aria-label={`Retry queued prompt ${number}`} title="Retry" onClick={() => composer.retryQueued(item.id)}>
                      ↻
                    </button>
                  ) : null}
                  <button
                    type="button"
                    aria-label={`Move queued prompt ${number} up`}
                    title="Move up"
                    disabled={starting || index === 0}
                    onClick={() => composer.moveQueued(item.id, "up")}
                  >
                    ↑
                  </button>
                  <button
                    type="button"
                    aria-label={`Move queued prompt ${number} down`}
                    title="Move down"
                    disabled={starting || index === queued.length - 1}
                    onClick={() => composer.moveQueued(item.id, "down")}
                  >
                    ↓
                  </button>
                  <button
                    type="button"
                    aria-label={`Delete queued prompt ${number}`}
                    title="Delete"
                    disabled={starting}
                    onClick={() => composer.deleteQueued(item.id)}
                  >
                    ×
                  </button>
                </div>
              );
            })}
          </section>
        ) : null}
        <CodexPromptComposer
          value={composer.text}
          contextInputs={composer.contextInputs}
          disabled={disabled}
          draftResetKey={composer.resetKey}
          textareaRef={composerTextareaRef}
          catalogKey={slot.taskId}
          onChange={composer.setText}
          onDraftSnapshot={(text) => {
            composer.snapshot(text);
            if (mode === "task-list") pinComposerTask(slot);
          }}
          onContextInputsChange={composer.changeInputs}
          onSubmit={(text, inputs) => void composer.send(target, { text, inputs })}
          onFeedback={setFeedback}
          onFocus={() => {
            if (mode === "task-list") pinComposerTask(slot);
          }}
          richInputsDisabledReason={desktop ? null : RICH_INPUTS_DESKTOP_ONLY}
          backgroundPollingEnabled={visible}
          {...definedRich}
          {...(props.listenShellEvent ? { listenShellEvent: props.listenShellEvent } : {})}
          {...(props.localFileUrl ? { localFileUrl: props.localFileUrl } : {})}
          {...(voiceControl ? { voice: voiceControl } : {})}
          {...(mode === "task-list" && slot.state === "thinking"
            ? { interrupt: { disabled: composer.submitting, onClick: () => void composer.interrupt(slot) } }
            : {})}
          runControls={
            desktop ? (
              <CodexRunControls
                value={runSettings.value}
                capabilities={runSettings.capabilities}
                loading={runSettings.loading}
                error={runSettings.error}
                disabled={disabled || runSettings.loading || !runSettings.capabilities}
                appliesToNextTurn={nextTurn}
                onChange={runSettings.change}
                onRequestFullAccess={(config) => setFullAccess({ config, nextTurn })}
                onRetry={runSettings.retry}
              />
            ) : undefined
          }
        />
        {confirm && fullAccess ? (
          <div className="widget-full-access-confirmation" role="alertdialog" aria-label="Confirm Full access">
            <p className="widget-full-access-confirmation__kicker">FULL ACCESS</p>
            <p className="widget-full-access-confirmation__question">{confirm.question}</p>
            <p className="widget-full-access-confirmation__text">
              {FULL_ACCESS_WARNING} {confirm.note}
            </p>
            <div className="widget-full-access-confirmation__actions">
              <button type="button" autoFocus onClick={() => setFullAccess(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="is-danger"
                onClick={() => {
                  runSettings.change(fullAccess.config);
                  setFullAccess(null);
                }}
              >
                Allow · enable Full access
              </button>
            </div>
          </div>
        ) : null}
      </div>
    );
  };

  const conversationMessages = conversationTask ? taskConversationMessages(conversationTask) : [];
  const relatedKeys = conversationKeys.filter((key) => key !== conversationTask);
  const conversationView = conversationOpen ? (
    <ProjectConversation
      conversationTask={conversationTask}
      related={relatedKeys}
      messages={conversationMessages}
      loading={loadingTaskId !== null && loadingTaskId === shownDetail.slot.taskId}
      imageLoader={props.onConversationImageLoad}
      composerArea={renderComposerArea(conversationComposerTask, "task-list")}
      onSelectRelated={(slot) => {
        if (slot.taskId) setSelectedTaskId(slot.taskId);
        acknowledge(slot);
      }}
    />
  ) : undefined;

  // Drag to reorder the ALL TASKS keys.
  const dragRef = useRef<ReorderDrag | null>(null);
  const swallowClickRef = useRef(false);
  const [draggingId, setDraggingId] = useState<string | null>(null);
  const finishReorder = (drag: ReorderDrag) => {
    if (drag.targetId && drag.targetId !== drag.movingId) {
      const next = reorderWidgetTaskIds(reconcileWidgetTaskOrder(taskOrder, allTaskSlots.map((slot) => slot.taskId)), drag.movingId, drag.targetId);
      saveWidgetTaskOrder(next);
      setTaskOrder(next);
    }
  };
  const reorderTargetAt = (x: number, y: number): string | null => {
    const hit = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
    const key = hit instanceof Element ? hit.closest<HTMLElement>("[data-reorder-task-id]") : null;
    return key?.dataset.reorderTaskId ?? null;
  };
  const reorderHandlers = (slot: WidgetSlot) => {
    const taskId = slot.taskId;
    if (deck.id !== "agents" || !taskId || !slot.selectable) return {};
    return {
      "data-reorder-task-id": taskId,
      onPointerDown: (event: ReactPointerEvent<HTMLElement>) => {
        if (event.button !== 0) return;
        dragRef.current = { pointerId: event.pointerId, movingId: taskId, targetId: taskId, startX: event.clientX, startY: event.clientY, dragging: false };
        try {
          event.currentTarget.setPointerCapture(event.pointerId);
        } catch {
          // Capture is a nicety; the drag works without it.
        }
      },
      onPointerMove: (event: ReactPointerEvent<HTMLElement>) => {
        const drag = dragRef.current;
        if (!drag || drag.pointerId !== event.pointerId) return;
        if (!drag.dragging && Math.hypot(event.clientX - drag.startX, event.clientY - drag.startY) >= REORDER_DRAG_THRESHOLD_PX) {
          drag.dragging = true;
          setDraggingId(drag.movingId);
        }
        if (drag.dragging) drag.targetId = reorderTargetAt(event.clientX, event.clientY);
      },
      onPointerEnter: () => {
        const drag = dragRef.current;
        if (drag?.dragging) drag.targetId = taskId;
      },
      onPointerUp: (event: ReactPointerEvent<HTMLElement>) => {
        const drag = dragRef.current;
        if (!drag || drag.pointerId !== event.pointerId) return;
        if (drag.dragging) drag.targetId = reorderTargetAt(event.clientX, event.clientY) ?? drag.targetId;
        dragRef.current = null;
        setDraggingId(null);
        try {
          event.currentTarget.releasePointerCapture(event.pointerId);
        } catch {
          // Already released.
        }
        if (drag.dragging) {
          event.preventDefault();
          finishReorder(drag);
          swallowClickRef.current = true;
          setTimeout(() => {
            swallowClickRef.current = false;
          }, 0);
        }
      },
      onPointerCancel: () => {
        dragRef.current = null;
        setDraggingId(null);
      },
      onClickCapture: (event: ReactMouseEvent<HTMLElement>) => {
        if (swallowClickRef.current) {
          swallowClickRef.current = false;
          event.preventDefault();
          event.stopPropagation();
        }
      },
    };
  };

  // Drawing.
  const liveCount = liveTaskCount(agents);
  const stageClasses = [
    "provider-widget-stage",
    ...(expanded ? ["is-expanded"] : []),
    ...(deck.id === "agents" && !expanded ? ["is-all-tasks"] : []),
  ].join(" ");
  const deckClasses = [
    "provider-widget",
    "provider-widget--codex",
    `provider-widget--theme-${theme}`,
    ...(enclosure && !expanded ? [`provider-widget--signal-${enclosure}`] : []),
    ...(dimmed ? ["is-auto-dimmed"] : []),
    ...(expanded ? ["is-expanded"] : []),
  ].join(" ");

  const headerProps: CompactHeaderProps = {
    readout,
    readoutState: readout.slot?.state,
    deckLabel: deck.label,
    taskCount: liveCount,
    onPress: (element) => {
      if (readout.slot) {
        press(readout.slot, element);
      }
    },
  };

  const keys = slots.map((slot, index) => {
    const voice = slot.id === "voice";
    const presentation = presentSlot(slot, {
      acknowledged,
      observedTransitionTimes: observed,
      ...(signal ? { signal } : {}),
      ...(voice ? { effectiveDetail: voiceSlotDetail(latestCompleted) } : {}),
      ...(voice && voiceReason ? { disabledReason: voiceReason } : {}),
    });
    const selected = slot.selectable === true && slot.taskId !== undefined && slot.taskId === selectedTaskId;
    const allTasksKey = deck.id === "agents";
    const fastVerified = fastRevision >= 0 && showsVerifiedFast(runStore.verifiedFast, slot);
    return (
      <WidgetKey
        key={slot.id}
        slot={slot}
        deck={deck.id}
        presentation={presentation}
        {...(allTasksKey ? {} : { letter: LIVE_KEY_LETTERS[index] })}
        {...(allTasksKey ? { reorder: reorderHandlers(slot), dragging: slot.taskId !== undefined && slot.taskId === draggingId } : {})}
        {...(fastVerified ? { fastVerified } : {})}
        selected={selected}
        previewed={isSlotPreviewed(slot, activePreviewId)}
        listening={voice && voicePhase === "listening"}
        {...(voice && voiceReason ? { disabledReason: voiceReason } : {})}
        {...(voice ? { voicePhase, voiceLatched: recorder.latched } : {})}
        onPress={press}
        onSecondaryPress={slot.selectable ? secondaryPress : undefined}
        onPreview={previewKey}
        onFocusChange={focusKey}
      />
    );
  });

  const animationActive = visible && !dimmed;
  const allTasksShown = deck.id === "agents" && !expanded;
  useOffscreenKeys(gridRef, allTasksShown, slots.map((slot) => slot.id).join(" "));
  const allTasksVisible = Math.min(requestedRows, layout.visibleRows);
  const allTasksHeight = allTasksDeckHeight(allTasksVisible);
  const allTasksStyle = allTasksShown
    ? {
        ["--widget-all-task-visible-rows" as string]: String(allTasksVisible),
        ["--widget-all-task-height" as string]: `${allTasksHeight}px`,
        ["--widget-all-task-grid-height" as string]: `${allTasksHeight - ALL_TASKS_GRID_INSET}px`,
      }
    : {};
  const trackedCount = allTaskSlots.filter((slot) => slot.taskId !== undefined).length;
  const onDeckKeyDown = (event: ReactKeyboardEvent<HTMLElement>) => {
    if (allTasksShown && event.key === "Escape" && !event.defaultPrevented) {
      event.preventDefault();
      showLive();
      return;
    }
    handleLetter(event);
  };

  return (
    <div className={stageClasses} style={allTasksStyle} data-motion={animationActive ? "moving" : "still"}>
      <section
        className={deckClasses}
        aria-label={`Wrenfold codex ${deck.label} deck`}
        tabIndex={-1}
        data-experience="codex"
        data-provider-mode={dataMode}
        data-deck={deck.id}
        data-theme={theme}
        data-deck-appearance="clean"
        data-auto-dim={preferences.autoDim ? "true" : "false"}
        data-auto-dimmed={dimmed ? "true" : "false"}
        data-signal-state={signal?.state ?? "idle"}
        data-signal-task-id={signal?.taskId}
        style={{ ["--widget-brightness-factor" as string]: String(widgetBrightnessFactor(preferences.brightness)), ...allTasksStyle }}
        {...(allTasksShown
          ? {
              "data-all-task-rows": String(requestedRows),
              "data-all-task-visible-rows": String(allTasksVisible),
              "data-all-task-scrollable": allTasksVisible < requestedRows ? "true" : "false",
            }
          : {})}
        onKeyDown={onDeckKeyDown}
      >
        {!expanded && (
          <>
            {deck.id === "agents" ? (
              <header className="widget-header widget-header--all-tasks" data-window-drag="deep">
                <button
                  type="button"
                  className="widget-header__back"
                  aria-label="Back to live tasks"
                  data-window-drag="false"
                  onClick={showLive}
                >
                  ←
                </button>
                <span className="widget-header__brand">CODEX</span>
                <span className="widget-header__deck-label">{deck.label}</span>
                <span className="widget-header__task-count">{allTasksCountText(trackedCount)}</span>
              </header>
            ) : (
              <CompactHeader {...headerProps} />
            )}
            <div
              ref={gridRef}
              className={`widget-grid widget-grid--${deck.id === "agents" ? "all-tasks" : "live"}`}
              role="group"
              aria-label={`${deck.label} keys`}
            >
              {keys}
            </div>
            <EnclosureLight signal={enclosure} active={animationActive} />
            {strip && (
              <AttentionStrip
                notice={strip}
                command={strip === SESSION_WITHOUT_WINDOW_NOTICE ? attachCommand : undefined}
                onDismiss={() => setStrip(null)}
              />
            )}
            {!strip && voicePhase !== "idle" && (
              <VoiceTranscriptStrip
                state={recorder.state}
                onDismiss={() => settleRecorder("Voice input cancelled")}
              />
            )}
            <EdgeDragRegions kind="compact" />
          </>
        )}
        {expanded && drawnSurfaces.detail && (
          <div onKeyDown={onDetailKeyDown}>
            <ExpandedDetailView
              ref={detailRef}
              summaryRef={summaryRef}
              detail={drawnSurfaces.detail}
              feedback={feedback}
              approvalBusy={approvalBusy}
              canRoute={onAction !== undefined}
              voiceDraft={voiceDraft}
              {...(voiceTarget ? { voiceTargetLabel: voiceTarget.label } : {})}
              recorder={recorder}
              {...(props.onConversationImageLoad ? { conversationImageLoader: props.onConversationImageLoad } : {})}
              sending={composer.submitting}
              navigationLocked={
                composer.submitting ||
                (composer.pendingTaskId !== null &&
                  composer.pendingTaskId === drawnSurfaces.detail.slot.taskId &&
                  composer.deliveryUnknownTaskId !== composer.pendingTaskId)
              }
              {...(drawnSurfaces.detail.mode === "completion"
                ? { composerArea: renderComposerArea(shownDetail?.mode === "completion" ? shownDetail.slot : undefined, "completion") }
                : {})}
              {...(drawnSurfaces.detail.mode === "task-list"
                ? {
                    conversationView,
                    conversationSummary: conversationHeaderSummary(conversationTask, conversationMessages.length, relatedKeys.length),
                  }
                : {})}
              onClose={closeDetail}
              onAnswer={(decision) => void answerApproval(decision)}
              onNavigate={(navigation) => void navigate(navigation)}
              onRelatedTasks={() => shownDetail && openProjectTaskList(shownDetail.slot, null, shownDetail)}
              onVoiceDraftChange={(text) => {
                setVoiceDraft(text);
                recorder.editTranscript(text);
              }}
              onVoicePress={() => startRecording(voiceTarget)}
              onVoiceRelease={() => recorder.finish("hold")}
              onVoiceCancel={() => {
                autoSendRef.current = false;
                recorder.cancel();
              }}
            />
          </div>
        )}
        {expanded && !drawnSurfaces.detail && drawnSurfaces.settingsOpen && (
          <div ref={surfaceRef} className="widget-surface widget-settings-surface">
            <CodexMicroSettings
              variant="widget"
              preferences={preferences}
              alwaysOnTopBusy={props.alwaysOnTopBusy ?? false}
              alwaysOnTopFeedback={props.alwaysOnTopFeedback ?? ""}
              inputMonitoringStatus={props.inputMonitoringStatus ?? "unknown"}
              {...(props.shortcutStatus ? { shortcutRegistrationStatus: props.shortcutStatus } : {})}
              onPreferencesChange={(next) => props.onPreferencesChange?.(next)}
              {...(props.onRequestInputMonitoring ? { onRequestInputMonitoring: props.onRequestInputMonitoring } : {})}
              {...(props.onConfigureScreenshotCandidateFolder
                ? { onConfigureScreenshotCandidateFolder: props.onConfigureScreenshotCandidateFolder }
                : {})}
              {...(props.onClearScreenshotCandidateFolder
                ? { onClearScreenshotCandidateFolder: props.onClearScreenshotCandidateFolder }
                : {})}
              onOpenAccounts={openAccountPanel}
              onClose={() => {
                setSettingsOpen(false);
                setFeedback("");
              }}
            />
          </div>
        )}
        {expanded && !drawnSurfaces.detail && !drawnSurfaces.settingsOpen && drawnSurfaces.accountPanelOpen && (
          <div ref={surfaceRef} className="widget-surface">
            <CodexAccountPanel
              codex={codex}
              activeCodexAccountId={activeCodexAccountId ?? null}
              dataMode={dataMode}
              {...(props.selectionFeedback ? { accountSelectionFeedback: props.selectionFeedback } : {})}
              {...(props.onAccountSelect ? { onAccountSelect: props.onAccountSelect } : {})}
              {...(props.onRelaunchCodexDesktop ? { onCodexDesktopRelaunch: props.onRelaunchCodexDesktop } : {})}
              {...(props.onBeginLogin ? { onBeginProfileLogin: props.onBeginLogin } : {})}
              {...(props.onPollLogin ? { onPollProfileLogin: props.onPollLogin } : {})}
              {...(props.onCancelLogin ? { onCancelProfileLogin: props.onCancelLogin } : {})}
              {...(props.onRemoveAccount ? { onDeleteProfile: props.onRemoveAccount } : {})}
              {...(props.onProfilesChanged ? { onProfilesChanged: props.onProfilesChanged } : {})}
              switchRefusal={switchRefusal}
              onSwitchBusyChange={setAccountSwitching}
              onClose={() => {
                setAccountPanelOpen(false);
                setFeedback("");
              }}
            />
          </div>
        )}
        {expanded && <EdgeDragRegions kind="expanded" />}
      </section>
    </div>
  );
}

function EnclosureLight({ signal, active }: { signal: AgentSemanticState | undefined; active: boolean }) {
  return (
    <div
      className="widget-enclosure-light"
      data-signal={signal ?? "none"}
      data-animation-active={active ? "true" : "false"}
      aria-hidden="true"
    >
      <span className="widget-enclosure-light__emitter" />
      <span className="widget-enclosure-light__diffusion" />
    </div>
  );
}

// Unchanged polls hand over the same objects, so the deck draws nothing for them.
export const ProviderWidget = memo(ProviderWidgetView);
