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
} from "react";
import type { ConversationImageLoader } from "../components";
import type {
  AccountSelectionEventPayload,
  AgentSemanticState,
  CodexExperienceDto,
  CodexProfileLoginDto,
  ProfileSelectionFeedbackDto,
  ProviderDataMode,
  WidgetActionRequest,
  WidgetActionResult,
  WidgetAllTasksLayout,
  WidgetTaskSelection,
} from "../domain";
import { useDocumentVisibility } from "../runtime";
import { trackProductEvent } from "../telemetry";
import { CompactHeader, type CompactHeaderProps } from "./CompactHeader";
import { AttentionStrip, EdgeDragRegions, VoiceTranscriptStrip } from "./DeckStrips";
import { buildWidgetDecks, resolveWidgetDeck, type DeckId, type WidgetSlot } from "./deckModel";
import { type DetailMode, type ExpandedDetail, voiceBaseDisabledReason, voiceDisabledReason } from "./deckDetails";
import { LIVE_KEY_LETTERS, letterKeyPosition } from "./deckKeyboard";
import { ExpandedDetailView, type DetailNavigation } from "./ExpandedDetailView";
import { useAutoDim } from "./autoDim";
import {
  WIDGET_SHORTCUT_EVENT,
  type GlobalShortcutRegistrationStatus,
  type WidgetShortcutEventDetail,
} from "./globalShortcuts";
import { codexMicroActionLabel, type CodexMicroKeyAction } from "./keyActions";
import { buildLiveSlots, latestCompletedTask, voiceSlotDetail, type VoiceTarget } from "./liveSlots";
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
import { useHoldToTalk } from "./useHoldToTalk";
import { useSystemPrefersDark } from "./useSystemPrefersDark";
import {
  collapseWhitespace,
  isVoiceCaptureActive,
  type UseHoldToTalk,
} from "./voiceRecorder";
import { WidgetKey } from "./WidgetKey";
import { taskSelectionOf } from "./widgetActions";

type HostCall<T = unknown> = Promise<T> | T;

// The host's router: it may answer with a result, or nothing.
export type WidgetActionHandler = (request: WidgetActionRequest) => HostCall<WidgetActionResult | void>;

export interface ProviderWidgetProps {
  codex: CodexExperienceDto;
  activeCodexAccountId?: string | null;
  dataMode: ProviderDataMode;
  preferences: CodexMicroPreferences;
  managedSessionActive?: boolean;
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
  const [detail, setDetail] = useState<ExpandedDetail | null>(null);
  const [returnDetail, setReturnDetail] = useState<ExpandedDetail | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [accountPanelOpen, setAccountPanelOpen] = useState(false);
  const [feedback, setFeedback] = useState("");
  const [approvalBusy, setApprovalBusy] = useState(false);
  const [voiceDraft, setVoiceDraft] = useState("");
  const [voiceTarget, setVoiceTarget] = useState<VoiceTarget | null>(null);
  const autoSendRef = useRef(false);
  // The task a recording was meant for when it began; the transcript goes there and nowhere else.
  const capturedTargetRef = useRef<VoiceTarget | null>(null);
  const triggerRef = useRef<HTMLElement | null>(null);
  const detailRef = useRef<HTMLDivElement>(null);
  const surfaceRef = useRef<HTMLDivElement>(null);
  const summaryRef = useRef<HTMLDivElement>(null);
  const scrolledTaskRef = useRef<string | null>(null);

  const observed = NO_OBSERVED_TIMES;
  const agents = displayAgents(codex, dataMode);
  const ordered = useMemo(() => orderAgentsByRecentActivity(agents, observed), [agents, observed]);
  const slots = useMemo(
    () => buildLiveSlots({ codex, dataMode, activeCodexAccountId, observedTransitionTimes: observed }),
    [codex, dataMode, activeCodexAccountId, observed],
  );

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
    (slot: WidgetSlot) => (slot.taskId ? (slots.find((entry) => entry.taskId === slot.taskId) ?? slot) : slot),
    [slots],
  );
  const shownDetail = useMemo(
    () => (detail && detail.mode !== "voice" ? { ...detail, slot: currentSlot(detail.slot) } : detail),
    [detail, currentSlot],
  );

  // An approval closes itself once its task waits for nothing, a completion once its task runs
  // again; a task missing from the model closes neither.
  if (detail && (detail.mode === "approval" || detail.mode === "completion") && detail.slot.taskId) {
    const agent = agents.find((entry) => (entry.taskId ?? entry.threadId) === detail.slot.taskId);
    const holds = detail.mode === "approval" ? "requires-input" : "complete";
    if (agent && agent.state !== holds) {
      setDetail(null);
      setFeedback("");
    }
  }

  // Dictation.
  const composerDetailOpen = detail?.mode === "completion" || detail?.mode === "task-list";
  const voiceTaskTarget: VoiceTarget | null =
    detail?.mode === "voice"
      ? voiceTarget
      : composerDetailOpen && detail.slot.taskId
        ? {
            taskId: detail.slot.taskId,
            source: detail.slot.source ?? "managed",
            label: detail.slot.projectLabel || detail.slot.label,
          }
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

  // Surfaces and the window's size.
  const openSurfaces = useMemo<OpenSurfaces | null>(
    () => (detail || settingsOpen || accountPanelOpen ? { detail: shownDetail, settingsOpen, accountPanelOpen } : null),
    [detail, shownDetail, settingsOpen, accountPanelOpen],
  );
  const surfaceOpen = openSurfaces !== null;
  const presented = useDeckSurfaceLayout(surfaceOpen ? "expanded" : "compact", props.onDetailExpandedChange);
  const [heldSurfaces, setHeldSurfaces] = useState<OpenSurfaces | null>(openSurfaces);
  if (openSurfaces && openSurfaces !== heldSurfaces) {
    setHeldSurfaces(openSurfaces);
  }
  const drawnSurfaces = presented === "expanded" ? (openSurfaces ?? heldSurfaces) : null;
  const expanded = drawnSurfaces !== null;

  // Hover preview: a change of the native index hands the preview back to the pointer.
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

  const busyWithRequest = approvalBusy;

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
      if (isVoiceCaptureActive(recorder.state.phase)) {
        recorder.cancel(message);
      } else {
        recorder.dismiss();
      }
    },
    [recorder],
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
      if (isVoiceCaptureActive(recorder.state.phase)) {
        recorder.cancel("Voice input cancelled before changing tasks");
      }
      triggerRef.current = trigger ?? triggerRef.current;
      setSelectedTaskId(selection.taskId);
      setStrip(null);
      setFeedback("");
      setReturnDetail(from);
      setDetail({ mode: "task-list", slot });
    },
    [recorder],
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
    if (detail?.mode === "task-list" && returnDetail) {
      setDetail(returnDetail);
      setReturnDetail(null);
      return;
    }
    setDetail(null);
    setReturnDetail(null);
    setVoiceTarget(null);
    setVoiceDraft("");
    setFeedback("");
  }, [busyWithRequest, settleRecorder, detail, returnDetail]);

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
          // The task grid is not drawn yet: the key reads as itself in the strip.
          setStrip(slot);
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
      deck.id,
      voiceReason,
      openVoice,
      props.onProjectTaskList,
      openProjectTaskList,
      openDetail,
      openSettings,
      openAccountPanel,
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

  const previewKey = useCallback((slot: WidgetSlot, previewing: boolean) => {
    if (!isPreviewableSlot(slot)) {
      return;
    }
    setPreviewedSlotId((current) => (previewing ? slot.id : current === slot.id ? null : current));
  }, []);

  const focusKey = useCallback((slot: WidgetSlot, focused: boolean) => {
    setFocusedSlotId((current) => (focused ? slot.id : current === slot.id ? null : current));
  }, []);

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
      const slot = shownDetail?.slot;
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
    [shownDetail, props.onTaskSelect, props.onTaskTerminal, settleRecorder],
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
        // The task grid is not drawn yet: the key reads as itself in the strip.
        if (!surfaceOpen) {
          setStrip(slots.find((slot) => slot.id === "all-tasks") ?? null);
        }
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
      closeDetail();
    }
  };

  // Drawing.
  const liveCount = liveTaskCount(agents);
  const stageClasses = ["provider-widget-stage", ...(expanded ? ["is-expanded"] : [])].join(" ");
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
    return (
      <WidgetKey
        key={slot.id}
        slot={slot}
        deck={deck.id}
        presentation={presentation}
        letter={LIVE_KEY_LETTERS[index]}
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

  return (
    <div className={stageClasses}>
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
        style={{ ["--widget-brightness-factor" as string]: String(widgetBrightnessFactor(preferences.brightness)) }}
        onKeyDown={handleLetter}
      >
        {!expanded && (
          <>
            <CompactHeader {...headerProps} />
            <div className="widget-grid widget-grid--live" role="group" aria-label={`${deck.label} keys`}>
              {keys}
            </div>
            <EnclosureLight signal={enclosure} active={animationActive} />
            {strip && <AttentionStrip notice={strip} onDismiss={() => setStrip(null)} />}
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
