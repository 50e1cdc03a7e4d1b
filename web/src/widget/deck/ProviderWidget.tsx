// The widget's deck: eight keys that mirror the user's Codex tasks, the header readout, the
// attention strip, and the expanded surfaces a press opens. It composes the features' hooks and
// draws their parts; every request of the backend goes through the host's callbacks, and a missing
// callback reads as that operation being unavailable.
import { memo, useCallback, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { AgentKeyDto } from "../../domain";
import { useDocumentVisibility, type SessionWithoutWindow } from "../../runtime";
import { useAttentionSignal, useTaskTransitionWatcher } from "../alerts";
import { AllTasksHeader, allTasksFrameStyle, useAllTaskSlots, useOffscreenKeys, useReorderDrag } from "../all-tasks";
import { useApprovalAnswer } from "../approvals";
import { useProjectConversation } from "../conversation";
import {
  autoDimActivitySignature,
  buildLiveSlots,
  displayAgents,
  latestCompletedTask,
  liveTaskCount,
  orderAgentsByRecentActivity,
  resolveWidgetTheme,
  widgetBrightnessFactor,
  type WidgetSlot,
} from "../keys";
import { useDeckVoice } from "../voice-input";
import { useAutoDim } from "./autoDim";
import { CompactHeader } from "./CompactHeader";
import { DeckDetail } from "./DeckDetail";
import { DeckKeys } from "./DeckKeys";
import { unavailableNotice } from "./deckNotices";
import { VOICE_SHORTCUT_SLOT, handleDeckShortcut } from "./deckShortcuts";
import { AttentionStrip, EdgeDragRegions, VoiceTranscriptStrip } from "./DeckStrips";
import { AccountSurface, SettingsSurface } from "./DeckSurfaces";
import { EnclosureLight } from "./EnclosureLight";
import type { ProviderWidgetProps } from "./providerWidgetProps";
import { useDeckComposer } from "./useDeckComposer";
import { useDeckKeyboard } from "./useDeckKeyboard";
import { useDeckNavigation } from "./useDeckNavigation";
import { useDeckSurfaces } from "./useDeckSurfaces";
import { useDetailFocus } from "./useDetailFocus";
import { useDrawnSurfaces } from "./useDrawnSurfaces";
import { useKeyPress } from "./useKeyPress";
import { useKeyPreview } from "./useKeyPreview";
import { SESSION_WITHOUT_WINDOW_NOTICE, useSessionWithoutWindow } from "./useSessionWithoutWindow";
import { useSystemPrefersDark } from "./useSystemPrefersDark";

// A detail's key as the model has its task now, for a task shown on neither deck (a related task).
function refreshedFromAgent(slot: WidgetSlot, agents: readonly AgentKeyDto[]): Partial<WidgetSlot> {
  const agent = agents.find((entry) => (entry.taskId ?? entry.threadId) === slot.taskId);
  return agent ? { state: agent.state } : {};
}

function ProviderWidgetView(props: ProviderWidgetProps) {
  const { codex, dataMode, preferences, activeCodexAccountId, managedSessionActive = false, onAction } = props;
  const surfaces = useDeckSurfaces();
  const { deck, detail, setDetail, strip, setStrip, feedback, setFeedback, settingsOpen, accountPanelOpen } = surfaces;
  const gridRef = useRef<HTMLDivElement | null>(null);
  // The command shown with the notice of a session no terminal window shows.
  const [attachCommand, setAttachCommand] = useState("");
  const showSessionWithoutWindow = useCallback(
    (session: SessionWithoutWindow) => {
      setAttachCommand(session.attachCommand);
      setStrip(SESSION_WITHOUT_WINDOW_NOTICE);
    },
    [setStrip],
  );
  useSessionWithoutWindow(props.listenShellEvent, showSessionWithoutWindow);

  // The tasks, their keys and what the deck signals.
  const agents = displayAgents(codex, dataMode);
  const observed = useTaskTransitionWatcher({
    codex,
    dataMode,
    taskSourcesLoaded: props.taskSourcesLoaded ?? true,
    preferences,
    onAttention: props.onAttention,
    onStatusSound: props.onStatusSound,
  });
  const ordered = useMemo(() => orderAgentsByRecentActivity(agents, observed), [agents, observed]);
  const liveSlots = useMemo(
    () => buildLiveSlots({ codex, dataMode, activeCodexAccountId, observedTransitionTimes: observed }),
    [codex, dataMode, activeCodexAccountId, observed],
  );
  const allTasks = useAllTaskSlots(agents);
  const slots = deck.id === "agents" ? allTasks.slots : liveSlots;
  const { acknowledged, seenAgents, signal, enclosure, acknowledge } = useAttentionSignal(agents, observed);
  const latestCompleted = useMemo(() => latestCompletedTask(ordered), [ordered]);

  // A detail shows the task as the model has it now; a task gone from the deck keeps its snapshot.
  const currentSlot = useCallback(
    (slot: WidgetSlot) =>
      slot.taskId
        ? (liveSlots.find((entry) => entry.taskId === slot.taskId) ??
          allTasks.slots.find((entry) => entry.taskId === slot.taskId) ?? { ...slot, ...refreshedFromAgent(slot, agents) })
        : slot,
    [liveSlots, allTasks.slots, agents],
  );
  const shownDetail = useMemo(
    () => (detail && detail.mode !== "voice" ? { ...detail, slot: currentSlot(detail.slot) } : detail),
    [detail, currentSlot],
  );
  const drawn = useDrawnSurfaces({
    deckId: deck.id,
    detail,
    shownDetail,
    settingsOpen,
    accountPanelOpen,
    taskKeyCount: allTasks.slots.length,
    onDetailExpandedChange: props.onDetailExpandedChange,
    onAllTasksLayoutChange: props.onAllTasksLayoutChange,
  });
  const { surfaceOpen, drawnSurfaces } = drawn;
  const expanded = drawnSurfaces !== null;
  const preview = useKeyPreview({ slots, surfaceOpen, nativeHoveredTaskSlotIndex: props.nativeHoveredTaskSlotIndex });

  // Look.
  const systemPrefersDark = useSystemPrefersDark();
  const theme = resolveWidgetTheme(preferences.theme, systemPrefersDark);
  const visible = useDocumentVisibility();
  const dimmed = useAutoDim({
    enabled: preferences.autoDim,
    ...(props.autoDimDelayMs !== undefined ? { delayMs: props.autoDimDelayMs } : {}),
    activitySignature: autoDimActivitySignature(agents),
  }).dimmed;

  // The conversation, voice input and the composer of the detail on screen.
  const conversation = useProjectConversation({ detail: shownDetail, visible, onProjectTaskList: props.onProjectTaskList, setFeedback });
  const composerSlot =
    shownDetail?.mode === "completion" ? shownDetail.slot : conversation.open ? conversation.composerTask : undefined;
  const closeVoiceDetail = useCallback(() => setDetail(null), [setDetail]);
  const voice = useDeckVoice({
    useHoldToTalk: props.useHoldToTalk,
    runtime: props.voiceInputRuntime,
    voiceOpen: detail?.mode === "voice",
    composerDetailOpen: detail?.mode === "completion" || detail?.mode === "task-list",
    composerSlot,
    latestCompleted,
    onAction,
    managedSessionActive,
    setFeedback,
    onSent: closeVoiceDetail,
  });
  const { recorder, reason: voiceReason } = voice;
  const deckComposer = useDeckComposer({
    codex,
    dataMode,
    activeCodexAccountId,
    activeCredentialGeneration: props.activeCredentialGeneration,
    deckId: deck.id,
    surfacesClosed: drawn.openSurfaces === null,
    visible,
    selectionPending: props.selectionFeedback?.state === "pending",
    onAction,
    onComposerRunControls: props.onComposerRunControls,
    composerSlot,
    agents,
    seenAgents,
    liveSlots,
    conversationKeys: conversation.keys,
    recorder,
    voiceReason,
    setFeedback,
    setStrip,
    setDetail,
    pin: conversation.pin,
    unpin: conversation.unpin,
  });
  const { composer, putAwayDraft } = deckComposer;
  const closeAnsweredDetail = useCallback(() => {
    setDetail(null);
    setFeedback("");
  }, [setDetail, setFeedback]);
  const approval = useApprovalAnswer({ slot: shownDetail?.slot, onAction, setFeedback, onAnswered: closeAnsweredDetail });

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

  // Moving between surfaces, the keys' presses, the letters and the shortcuts.
  const navigation = useDeckNavigation({
    surfaces,
    shownDetail,
    busyWithRequest: approval.busy || composer.submitting,
    recorder,
    disarmVoice: voice.disarm,
    clearVoiceDraft: voice.clearDraft,
    setVoiceTarget: voice.setTarget,
    latestCompleted,
    dictation: deckComposer.dictation,
    composer,
    putAwayDraft,
    setFullAccess: deckComposer.setFullAccess,
    conversationOpen: conversation.open,
    conversationKeys: conversation.keys,
    setPinnedTarget: conversation.setPinned,
    requestProjectList: conversation.request,
    cancelProjectRequests: conversation.cancel,
    onOpenSettings: props.onOpenSettings,
    onTaskSelect: props.onTaskSelect,
    onTaskTerminal: props.onTaskTerminal,
  });
  const { press, secondaryPress, previewKey, focusKey } = useKeyPress({
    surfaces,
    navigation,
    agents,
    composer,
    voiceReason,
    acknowledge,
    managedSessionActive,
    activeManagedTaskId: props.activeManagedTaskId ?? null,
    onAction,
    onProjectTaskList: props.onProjectTaskList,
    onTaskTerminal: props.onTaskTerminal,
    warmRunControls: deckComposer.warmRunControls,
    setPreviewedSlotId: preview.setPreviewedSlotId,
    setFocusedSlotId: preview.setFocusedSlotId,
  });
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
          surfaces.setDeckKey("live");
          voice.startRecording(navigation.openVoice(VOICE_SHORTCUT_SLOT, null));
        },
        refuseVoice: (reason) => setStrip(unavailableNotice(VOICE_SHORTCUT_SLOT, reason)),
        showLive: navigation.showLive,
        openAllTasks: navigation.openAllTasks,
        openSettings: navigation.openSettings,
        press,
      }),
  });

  // Once the window has the size of what is drawn, the focus goes to what it shows.
  const focusDetailKey = shownDetail ? `${shownDetail.mode}:${shownDetail.slot.taskId ?? shownDetail.slot.id}` : "";
  const { detailRef, summaryRef, surfaceRef } = useDetailFocus({
    presented: drawn.presented,
    focusDetailKey,
    settingsOpen,
    triggerRef: surfaces.triggerRef,
  });
  const reorderDrag = useReorderDrag(deck.id === "agents", allTasks.reorder);

  // Drawing.
  const allTasksShown = deck.id === "agents" && !expanded;
  useOffscreenKeys(gridRef, allTasksShown, slots.map((slot) => slot.id).join(" "));
  const allTasksVisible = Math.min(drawn.requestedRows, drawn.layout.visibleRows);
  const allTasksStyle = allTasksShown ? allTasksFrameStyle(allTasksVisible) : {};
  const animationActive = visible && !dimmed;
  const closeSettings = () => {
    surfaces.setSettingsOpen(false);
    setFeedback("");
  };
  const closeAccountPanel = () => {
    surfaces.setAccountPanelOpen(false);
    setFeedback("");
  };
  const stageClasses = ["provider-widget-stage", ...(expanded ? ["is-expanded"] : []), ...(allTasksShown ? ["is-all-tasks"] : [])];
  const deckClasses = [
    "provider-widget",
    "provider-widget--codex",
    `provider-widget--theme-${theme}`,
    ...(enclosure && !expanded ? [`provider-widget--signal-${enclosure}`] : []),
    ...(dimmed ? ["is-auto-dimmed"] : []),
    ...(expanded ? ["is-expanded"] : []),
  ];

  return (
    <div className={stageClasses.join(" ")} style={allTasksStyle} data-motion={animationActive ? "moving" : "still"}>
      <section
        className={deckClasses.join(" ")}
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
              "data-all-task-rows": String(drawn.requestedRows),
              "data-all-task-visible-rows": String(allTasksVisible),
              "data-all-task-scrollable": allTasksVisible < drawn.requestedRows ? "true" : "false",
            }
          : {})}
        onKeyDown={(event: ReactKeyboardEvent<HTMLElement>) => {
          if (allTasksShown && event.key === "Escape" && !event.defaultPrevented) {
            event.preventDefault();
            navigation.showLive();
            return;
          }
          handleLetter(event);
        }}
      >
        {!expanded && (
          <>
            {deck.id === "agents" ? (
              <AllTasksHeader
                deckLabel={deck.label}
                trackedCount={allTasks.slots.filter((slot) => slot.taskId !== undefined).length}
                onBack={navigation.showLive}
              />
            ) : (
              <CompactHeader
                readout={preview.readout}
                readoutState={preview.readout.slot?.state}
                deckLabel={deck.label}
                taskCount={liveTaskCount(agents)}
                onPress={(element) => {
                  if (preview.readout.slot) press(preview.readout.slot, element);
                }}
              />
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
                selectedTaskId={surfaces.selectedTaskId}
                activePreviewId={preview.activePreviewId}
                recorder={recorder}
                voiceReason={voiceReason}
                verifiedFast={deckComposer.runStore.verifiedFast}
                fastRevision={deckComposer.fastRevision}
                reorderDrag={reorderDrag}
                onPress={press}
                onSecondaryPress={secondaryPress}
                onPreview={previewKey}
                onFocusChange={focusKey}
              />
            </div>
            <EnclosureLight signal={enclosure} active={animationActive} />
            {strip && (
              <AttentionStrip
                notice={strip}
                command={strip === SESSION_WITHOUT_WINDOW_NOTICE ? attachCommand : undefined}
                onDismiss={() => setStrip(null)}
              />
            )}
            {!strip && voice.phase !== "idle" && (
              <VoiceTranscriptStrip state={recorder.state} onDismiss={() => navigation.settleRecorder("Voice input cancelled")} />
            )}
            <EdgeDragRegions kind="compact" />
          </>
        )}
        {expanded && drawnSurfaces.detail && (
          <DeckDetail
            host={props}
            detail={drawnSurfaces.detail}
            shownDetail={shownDetail}
            feedback={feedback}
            setFeedback={setFeedback}
            approvalBusy={approval.busy}
            onAnswer={(decision) => void approval.answer(decision)}
            voice={voice}
            composer={composer}
            runSettings={deckComposer.runSettings}
            dictation={deckComposer.dictation}
            fullAccess={deckComposer.fullAccess}
            setFullAccess={deckComposer.setFullAccess}
            conversation={conversation}
            navigation={navigation}
            visible={visible}
            onSelectRelated={(slot) => {
              if (slot.taskId) surfaces.setSelectedTaskId(slot.taskId);
              acknowledge(slot);
            }}
            detailRef={detailRef}
            summaryRef={summaryRef}
          />
        )}
        {expanded && !drawnSurfaces.detail && drawnSurfaces.settingsOpen && (
          <SettingsSurface host={props} surfaceRef={surfaceRef} onOpenAccounts={navigation.openAccountPanel} onClose={closeSettings} />
        )}
        {expanded && !drawnSurfaces.detail && !drawnSurfaces.settingsOpen && drawnSurfaces.accountPanelOpen && (
          <AccountSurface
            host={props}
            surfaceRef={surfaceRef}
            switchRefusal={deckComposer.switchRefusal}
            onSwitchBusyChange={deckComposer.setAccountSwitching}
            onClose={closeAccountPanel}
          />
        )}
        {expanded && <EdgeDragRegions kind="expanded" />}
      </section>
    </div>
  );
}

// Unchanged polls hand over the same objects, so the deck draws nothing for them.
export const ProviderWidget = memo(ProviderWidgetView);
