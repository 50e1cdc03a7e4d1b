// The widget's deck: eight keys that mirror the user's Codex tasks, the header readout, the
// attention strip, and the expanded surfaces a press opens. Every request of the backend goes
// through the host's callbacks; a missing callback reads as that operation being unavailable.
import {
  memo,
  useCallback,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import type {
  AgentKeyDto,
} from "../../domain";
import { useDocumentVisibility } from "../../runtime";
import { trackProductEvent } from "../../telemetry";
import { CompactHeader, type CompactHeaderProps } from "./CompactHeader";
import { AttentionStrip, EdgeDragRegions, VoiceTranscriptStrip } from "./DeckStrips";
import { buildWidgetDecks, resolveWidgetDeck, type DeckId, type WidgetSlot } from "../keys";
import {
  type DetailMode,
  type ExpandedDetail,
  taskConversationMessages,
} from "../details";
import { ExpandedDetailView, type DetailNavigation } from "../details";
import { useAutoDim } from "./autoDim";
import { type CodexMicroKeyAction } from "../preferences";
import { buildLiveSlots, latestCompletedTask } from "../keys";
import {
  activePreviewSlotId,
  autoDimActivitySignature,
  compactReadout,
  isPreviewableSlot,
  resolveWidgetTheme,
  widgetBrightnessFactor,
} from "../keys";
import {
  displayAgents,
  liveTaskCount,
  orderAgentsByRecentActivity,
} from "../keys";
import { VOICE_SHORTCUT_SLOT, handleDeckShortcut } from "./deckShortcuts";
import type { ProviderWidgetProps } from "./providerWidgetProps";
import { DeckKeys } from "./DeckKeys";
import { AccountSurface, SettingsSurface } from "./DeckSurfaces";
import { EnclosureLight } from "./EnclosureLight";
import { useDeckComposer } from "./useDeckComposer";
import { useDeckKeyboard } from "./useDeckKeyboard";
import { useDetailFocus } from "./useDetailFocus";
import { useDeckSurfaceLayout } from "./useDeckSurfaceLayout";
import { useDeckVoice } from "../voice-input";
import { useSystemPrefersDark } from "./useSystemPrefersDark";
import {
  isVoiceCaptureActive,
} from "../voice-input";
import { useOffscreenKeys } from "../all-tasks";
import { taskSelectionOf } from "../keys";
import {
  ALL_TASKS_GRID_INSET,
  allTasksDeckHeight,
  allTasksRequestedRows,
  AllTasksHeader,
  useAllTaskSlots,
  useReorderDrag,
} from "../all-tasks";
import {
  ProjectConversation,
  useProjectConversation,
  conversationHeaderSummary,
  conversationTaskOf,
} from "../conversation";
import { runtimeErrorMessage } from "../composer";
import { settled } from "../keys";
import { useAttentionSignal, useTaskTransitionWatcher } from "../alerts";
import { useApprovalAnswer } from "../approvals";
import { DetailComposerArea } from "../composer";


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


// A refused key action whose own text cannot be shown.
const KEY_ACTION_FAILED = "The action could not be completed";

function unavailableNotice(slot: WidgetSlot, reason: string): WidgetSlot {
  return { id: slot.id, label: `${slot.label} unavailable`, detail: reason, icon: "permission" };
}

// A detail's key as the model has its task now, for a task shown on neither deck (a related task).
function refreshedFromAgent(slot: WidgetSlot, agents: readonly AgentKeyDto[]): Partial<WidgetSlot> {
  const agent = agents.find((entry) => (entry.taskId ?? entry.threadId) === slot.taskId);
  return agent ? { state: agent.state } : {};
}

function taskSource(slot: WidgetSlot): "codex-desktop" | "managed" | "unknown" {
  return slot.source ?? "unknown";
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
  const [selectedTaskId, setSelectedTaskId] = useState<string | null>(null);
  const [previewedSlotId, setPreviewedSlotId] = useState<string | null>(null);
  const [focusedSlotId, setFocusedSlotId] = useState<string | null>(null);
  const [strip, setStrip] = useState<WidgetSlot | null>(null);
  const [detail, setDetail] = useState<ExpandedDetail | null>(null);
  const [returnDetail, setReturnDetail] = useState<ExpandedDetail | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [accountPanelOpen, setAccountPanelOpen] = useState(false);
  const [feedback, setFeedback] = useState("");
  const gridRef = useRef<HTMLDivElement | null>(null);
  const triggerRef = useRef<HTMLElement | null>(null);

  const agents = displayAgents(codex, dataMode);
  const observed = useTaskTransitionWatcher({
    codex,
    dataMode,
    taskSourcesLoaded,
    preferences,
    onAttention: props.onAttention,
    onStatusSound: props.onStatusSound,
  });
  const ordered = useMemo(() => orderAgentsByRecentActivity(agents, observed), [agents, observed]);
  const liveSlots = useMemo(
    () => buildLiveSlots({ codex, dataMode, activeCodexAccountId, observedTransitionTimes: observed }),
    [codex, dataMode, activeCodexAccountId, observed],
  );

  // ALL TASKS: every tracked task in the order the user dragged, kept in local storage.
  const allTasks = useAllTaskSlots(agents);
  const allTaskSlots = allTasks.slots;
  const slots = deck.id === "agents" ? allTaskSlots : liveSlots;

  // What the deck signals, over the attention events the user has seen.
  const { acknowledged, seenAgents, signal, enclosure, acknowledge } = useAttentionSignal(agents, observed);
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
  const conversation = useProjectConversation({
    detail: shownDetail,
    visible,
    onProjectTaskList: props.onProjectTaskList,
    setFeedback,
  });
  const {
    open: conversationOpen,
    keys: conversationKeys,
    task: conversationTask,
    composerTask: conversationComposerTask,
    pin: pinComposerTask,
    setPinned: setPinnedTarget,
    request: requestProjectList,
    cancel: cancelProjectRequests,
  } = conversation;
  const composerSlot =
    shownDetail?.mode === "completion" ? shownDetail.slot : conversationOpen ? conversationComposerTask : undefined;

  // Dictation.
  const closeVoiceDetail = useCallback(() => setDetail(null), []);
  const composerDetailOpen = detail?.mode === "completion" || detail?.mode === "task-list";
  const voice = useDeckVoice({
    useHoldToTalk: props.useHoldToTalk,
    runtime: props.voiceInputRuntime,
    voiceOpen: detail?.mode === "voice",
    composerDetailOpen,
    composerSlot,
    latestCompleted,
    onAction,
    managedSessionActive,
    setFeedback,
    onSent: closeVoiceDetail,
  });
  const {
    recorder,
    reason: voiceReason,
    phase: voicePhase,
    target: voiceTarget,
    setTarget: setVoiceTarget,
    disarm: disarmVoice,
    clearDraft: clearVoiceDraft,
    startRecording,
  } = voice;

  const {
    composer,
    runStore,
    runSettings,
    dictation,
    fullAccess,
    setFullAccess,
    fastRevision,
    warmRunControls,
    switchRefusal,
    setAccountSwitching,
    putAwayDraft,
  } = useDeckComposer({
    codex,
    dataMode,
    activeCodexAccountId,
    activeCredentialGeneration: props.activeCredentialGeneration,
    deckId: deck.id,
    surfacesClosed: openSurfaces === null,
    visible,
    selectionPending: props.selectionFeedback?.state === "pending",
    onAction,
    onComposerRunControls: props.onComposerRunControls,
    composerSlot,
    agents,
    seenAgents,
    liveSlots,
    conversationKeys,
    recorder,
    voiceReason,
    setFeedback,
    setStrip,
    setDetail,
    pin: pinComposerTask,
    unpin: conversation.unpin,
  });

  const closeAnsweredDetail = useCallback(() => {
    setDetail(null);
    setFeedback("");
  }, []);
  const approval = useApprovalAnswer({ slot: shownDetail?.slot, onAction, setFeedback, onAnswered: closeAnsweredDetail });
  const approvalBusy = approval.busy;
  const busyWithRequest = approvalBusy || composer.submitting;

  // An approval closes itself once its task waits for nothing, a completion once its task runs
  // again; a task missing from the model closes neither.
  if (detail && (detail.mode === "approval" || detail.mode === "completion") && detail.slot.taskId) {
    const agent = agents.find((entry) => (entry.taskId ?? entry.threadId) === detail.slot.taskId);
    const holds = detail.mode === "approval" ? "requires-input" : "complete";
    if (agent && agent.state !== holds && !(detail.mode === "completion" && composer.submitting)) {
      if (detail.mode === "completion") {
        putAwayDraft();
      }
      setDetail(null);
      setFeedback("");
    }
  }


  // Stops a recording that is under way with `message`, or puts away what it captured.
  const settleRecorder = useCallback(
    (message: string) => {
      disarmVoice();
      dictation.end();
      if (isVoiceCaptureActive(recorder.state.phase)) {
        recorder.cancel(message);
      } else {
        recorder.dismiss();
      }
    },
    [disarmVoice, recorder, dictation],
  );

  const closeSurfaces = useCallback(() => {
    setStrip(null);
    setDetail(null);
    setReturnDetail(null);
    setVoiceTarget(null);
    setSettingsOpen(false);
    setAccountPanelOpen(false);
    setFeedback("");
  }, [setVoiceTarget]);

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
          putAwayDraft();
        }
      }
      setDetail({ mode: "task-list", slot });
      requestProjectList(slot, true);
    },
    [recorder, dictation, composer, setPinnedTarget, requestProjectList, putAwayDraft],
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
    putAwayDraft();
    setFullAccess(null);
    settleRecorder("Voice input cancelled by task list");
    closeSurfaces();
    setDeckKey("agents");
  }, [putAwayDraft, setFullAccess, settleRecorder, closeSurfaces]);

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
    putAwayDraft();
    cancelProjectRequests();
    setDetail(null);
    setReturnDetail(null);
    setVoiceTarget(null);
    clearVoiceDraft();
    setFeedback("");
  }, [
    busyWithRequest,
    settleRecorder,
    detail,
    returnDetail,
    putAwayDraft,
    setFullAccess,
    setPinnedTarget,
    cancelProjectRequests,
    clearVoiceDraft,
    setVoiceTarget,
  ]);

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
      // Nothing past the deck shows a refused key action, so its refusal is the key's notice.
      void (async () => {
        try {
          await onAction(request);
        } catch (error) {
          setStrip(unavailableNotice(slot, runtimeErrorMessage(error, KEY_ACTION_FAILED)));
        }
      })();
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
    [latestCompleted, setVoiceTarget],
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

  // Letters and shortcuts.
  const handleLetter = useDeckKeyboard({
    slots,
    lettersActive: !surfaceOpen && deck.id === "live",
    press,
    onShortcut: (shortcut) =>
      handleDeckShortcut(shortcut, {
        settingsOpen,
        detailMode: detail?.mode,
        surfaceOpen,
        voiceReason,
        preferences,
        recorder,
        startVoiceShortcut: () => {
          setDeckKey("live");
          startRecording(openVoice(VOICE_SHORTCUT_SLOT, null));
        },
        refuseVoice: (reason) => setStrip(unavailableNotice(VOICE_SHORTCUT_SLOT, reason)),
        showLive,
        openAllTasks,
        openSettings,
        press,
      }),
  });

  // Once the window has the size of what is drawn, the focus goes to what it shows.
  const focusDetailKey = shownDetail ? `${shownDetail.mode}:${shownDetail.slot.taskId ?? shownDetail.slot.id}` : "";
  const { detailRef, summaryRef, surfaceRef } = useDetailFocus({ presented, focusDetailKey, settingsOpen, triggerRef });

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
  const renderComposerArea = (slot: WidgetSlot | undefined, mode: DetailMode) =>
    !slot || slot.canFollowUp === false ? undefined : (
      <DetailComposerArea
        slot={slot}
        mode={mode}
        composer={composer}
        runSettings={runSettings}
        dictation={dictation}
        fullAccess={fullAccess}
        onFullAccessChange={setFullAccess}
        host={props}
        backgroundPollingEnabled={visible}
        onFeedback={setFeedback}
        onPin={pinComposerTask}
      />
    );

  const conversationMessages = conversationTask ? taskConversationMessages(conversationTask) : [];
  const relatedKeys = conversationKeys.filter((key) => key !== conversationTask);
  const conversationView = conversationOpen ? (
    <ProjectConversation
      conversationTask={conversationTask}
      related={relatedKeys}
      messages={conversationMessages}
      loading={conversation.loading}
      imageLoader={props.onConversationImageLoad}
      composerArea={renderComposerArea(conversationComposerTask, "task-list")}
      onSelectRelated={(slot) => {
        if (slot.taskId) setSelectedTaskId(slot.taskId);
        acknowledge(slot);
      }}
    />
  ) : undefined;

  // Drag to reorder the ALL TASKS keys.
  const reorderDrag = useReorderDrag(deck.id === "agents", allTasks.reorder);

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
              <AllTasksHeader deckLabel={deck.label} trackedCount={trackedCount} onBack={showLive} />
            ) : (
              <CompactHeader {...headerProps} />
            )}
            <div
              ref={gridRef}
              className={`widget-grid widget-grid--${deck.id === "agents" ? "all-tasks" : "live"}`}
              role="group"
              aria-label={`${deck.label} keys`}
            >
              <DeckKeys
                slots={slots}
                deckId={deck.id}
                acknowledged={acknowledged}
                observed={observed}
                signal={signal}
                latestCompleted={latestCompleted}
                selectedTaskId={selectedTaskId}
                activePreviewId={activePreviewId}
                recorder={recorder}
                voiceReason={voiceReason}
                verifiedFast={runStore.verifiedFast}
                fastRevision={fastRevision}
                reorderDrag={reorderDrag}
                onPress={press}
                onSecondaryPress={secondaryPress}
                onPreview={previewKey}
                onFocusChange={focusKey}
              />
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
              voiceDraft={voice.draft}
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
              onAnswer={(decision) => void approval.answer(decision)}
              onNavigate={(navigation) => void navigate(navigation)}
              onRelatedTasks={() => shownDetail && openProjectTaskList(shownDetail.slot, null, shownDetail)}
              onVoiceDraftChange={voice.editDraft}
              onVoicePress={() => startRecording(voiceTarget)}
              onVoiceRelease={() => recorder.finish("hold")}
              onVoiceCancel={() => {
                disarmVoice();
                recorder.cancel();
              }}
            />
          </div>
        )}
        {expanded && !drawnSurfaces.detail && drawnSurfaces.settingsOpen && (
          <SettingsSurface
            host={props}
            surfaceRef={surfaceRef}
            onOpenAccounts={openAccountPanel}
            onClose={() => {
              setSettingsOpen(false);
              setFeedback("");
            }}
          />
        )}
        {expanded && !drawnSurfaces.detail && !drawnSurfaces.settingsOpen && drawnSurfaces.accountPanelOpen && (
          <AccountSurface
            host={props}
            surfaceRef={surfaceRef}
            switchRefusal={switchRefusal}
            onSwitchBusyChange={setAccountSwitching}
            onClose={() => {
              setAccountPanelOpen(false);
              setFeedback("");
            }}
          />
        )}
        {expanded && <EdgeDragRegions kind="expanded" />}
      </section>
    </div>
  );
}

// Unchanged polls hand over the same objects, so the deck draws nothing for them.
export const ProviderWidget = memo(ProviderWidgetView);
