// How the deck moves between its surfaces: opening a detail, a project's conversation, the voice
// detail, the settings, the account panel or ALL TASKS, closing them again, and leaving for the
// task in Codex or its terminal. A recording under way stops, and a draft is kept for its task,
// whenever the surface it belongs to goes.
import { useCallback } from "react";
import type { WidgetTaskSelection } from "../../domain";
import type { DetailComposer } from "../composer";
import { conversationTaskOf } from "../conversation";
import type { DetailMode, DetailNavigation, ExpandedDetail } from "../details";
import { settled, taskSelectionOf, type HostCall, type VoiceTarget, type WidgetSlot } from "../keys";
import type { FullAccessRequest } from "../run-controls";
import { isVoiceCaptureActive, type HoldToTalkController } from "../voice-input";
import type { ComposerDictation } from "../composer";
import type { PinnedComposerTarget } from "../conversation";
import { unavailableNotice } from "./deckNotices";
import type { DeckSurfaces } from "./useDeckSurfaces";

export interface DeckNavigationInput {
  surfaces: DeckSurfaces;
  // The detail with its key as the model has it now.
  shownDetail: ExpandedDetail | null;
  busyWithRequest: boolean;
  recorder: HoldToTalkController;
  disarmVoice: () => void;
  clearVoiceDraft: () => void;
  setVoiceTarget: (target: VoiceTarget | null) => void;
  latestCompleted: VoiceTarget | undefined;
  dictation: ComposerDictation;
  composer: DetailComposer;
  putAwayDraft: () => void;
  setFullAccess: (request: FullAccessRequest | null) => void;
  conversationOpen: boolean;
  conversationKeys: readonly WidgetSlot[];
  setPinnedTarget: (target: PinnedComposerTarget | null) => void;
  requestProjectList: (slot: WidgetSlot, first: boolean) => void;
  cancelProjectRequests: () => void;
  onOpenSettings: (() => HostCall) | undefined;
  onTaskSelect: ((selection: WidgetTaskSelection) => HostCall) | undefined;
  onTaskTerminal: ((selection: WidgetTaskSelection) => HostCall) | undefined;
}

export function useDeckNavigation(input: DeckNavigationInput) {
  const {
    shownDetail,
    busyWithRequest,
    recorder,
    disarmVoice,
    clearVoiceDraft,
    setVoiceTarget,
    latestCompleted,
    dictation,
    composer,
    putAwayDraft,
    setFullAccess,
    conversationOpen,
    conversationKeys,
    setPinnedTarget,
    requestProjectList,
    cancelProjectRequests,
    onOpenSettings,
    onTaskSelect,
    onTaskTerminal,
  } = input;
  const {
    setDeckKey,
    selectedTaskId,
    setSelectedTaskId,
    setStrip,
    detail,
    setDetail,
    returnDetail,
    setReturnDetail,
    setSettingsOpen,
    setAccountPanelOpen,
    setFeedback,
    triggerRef,
  } = input.surfaces;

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
  }, [setAccountPanelOpen, setDetail, setFeedback, setReturnDetail, setSettingsOpen, setStrip, setVoiceTarget]);

  const openDetail = useCallback((mode: DetailMode, slot: WidgetSlot, trigger: HTMLElement | null) => {
    triggerRef.current = trigger;
    setStrip(null);
    setDetail({ mode, slot });
  }, [setDetail, setStrip, triggerRef]);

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
    [
      dictation,
      recorder,
      triggerRef,
      setSelectedTaskId,
      setStrip,
      setFeedback,
      setReturnDetail,
      composer.text,
      composer.contextInputs.length,
      setDetail,
      requestProjectList,
      setPinnedTarget,
      putAwayDraft,
    ],
  );

  const openSettings = useCallback(() => {
    if (busyWithRequest) {
      setFeedback("Wait for the current request to finish");
      return;
    }
    settleRecorder("Voice input cancelled by settings");
    closeSurfaces();
    const open = onOpenSettings;
    if (!open) {
      setSettingsOpen(true);
      return;
    }
    void settled(open).then((ok) => {
      if (!ok) {
        setStrip(unavailableNotice({ id: "settings", label: "Settings", detail: "" }, "Settings could not be opened"));
      }
    });
  }, [busyWithRequest, settleRecorder, closeSurfaces, onOpenSettings, setFeedback, setSettingsOpen, setStrip]);

  const openAccountPanel = useCallback(() => {
    if (busyWithRequest) {
      setFeedback("Wait for the current request to finish");
      return;
    }
    settleRecorder("Voice input cancelled by account management");
    closeSurfaces();
    setAccountPanelOpen(true);
  }, [busyWithRequest, settleRecorder, closeSurfaces, setAccountPanelOpen, setFeedback]);

  // ALL TASKS keeps the open task's draft and closes every surface.
  const openAllTasks = useCallback(() => {
    putAwayDraft();
    setFullAccess(null);
    settleRecorder("Voice input cancelled by task list");
    closeSurfaces();
    setDeckKey("agents");
  }, [putAwayDraft, setFullAccess, settleRecorder, closeSurfaces, setDeckKey]);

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
    setFullAccess,
    setPinnedTarget,
    detail?.mode,
    returnDetail,
    putAwayDraft,
    cancelProjectRequests,
    setDetail,
    setReturnDetail,
    setVoiceTarget,
    clearVoiceDraft,
    setFeedback,
  ]);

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
    [latestCompleted, setDetail, setFeedback, setSelectedTaskId, setStrip, setVoiceTarget, triggerRef],
  );

  // A detail's task opened in Codex or its project's terminal.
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
      const callback = navigation === "codex" ? onTaskSelect : onTaskTerminal;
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
    [
      conversationOpen,
      conversationKeys,
      shownDetail?.slot,
      composer.pendingTaskId,
      composer.deliveryUnknownTaskId,
      composer.submitting,
      onTaskSelect,
      onTaskTerminal,
      setFeedback,
      selectedTaskId,
      settleRecorder,
      setDetail,
      setReturnDetail,
    ],
  );

  return {
    settleRecorder,
    closeSurfaces,
    openDetail,
    openProjectTaskList,
    openSettings,
    openAccountPanel,
    openAllTasks,
    showLive,
    closeDetail,
    openVoice,
    navigate,
  };
}

export type DeckNavigation = ReturnType<typeof useDeckNavigation>;
