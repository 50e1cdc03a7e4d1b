// What a press of a key does: a task key opens its detail or its project's conversation, the voice
// key the voice detail, a local key its surface, and an action key sends its action, whose refusal
// becomes the key's notice. A right click opens the task's terminal; pointing at or focusing a key
// previews it and reads its run settings ahead.
import { useCallback, useMemo, useRef, type MouseEvent as ReactMouseEvent } from "react";
import type { AgentKeyDto, WidgetActionRequest, WidgetTaskSelection } from "../../domain";
import { trackProductEvent } from "../../telemetry";
import { runtimeErrorMessage, type DetailComposer } from "../composer";
import { isPreviewableSlot, settled, taskSelectionOf, type DeckId, type HostCall, type WidgetSlot } from "../keys";
import type { CodexMicroKeyAction } from "../preferences";
import { unavailableNotice } from "./deckNotices";
import type { DeckNavigation } from "./useDeckNavigation";
import type { DeckSurfaces } from "./useDeckSurfaces";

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

function taskSource(slot: WidgetSlot): "codex-desktop" | "managed" | "unknown" {
  return slot.source ?? "unknown";
}

export interface KeyPressInput {
  surfaces: DeckSurfaces;
  navigation: DeckNavigation;
  agents: readonly AgentKeyDto[];
  composer: DetailComposer;
  voiceReason: string | null;
  acknowledge: (slot: WidgetSlot) => void;
  managedSessionActive: boolean;
  activeManagedTaskId: string | null;
  onAction: ((request: WidgetActionRequest) => unknown) | undefined;
  onProjectTaskList: ((selection: WidgetTaskSelection) => HostCall) | undefined;
  onTaskTerminal: ((selection: WidgetTaskSelection) => HostCall) | undefined;
  warmRunControls: (slot: WidgetSlot) => void;
  setPreviewedSlotId: (update: (current: string | null) => string | null) => void;
  setFocusedSlotId: (update: (current: string | null) => string | null) => void;
}

export function useKeyPress(input: KeyPressInput) {
  const {
    agents,
    composer,
    voiceReason,
    acknowledge,
    managedSessionActive,
    activeManagedTaskId,
    onAction,
    onProjectTaskList,
    onTaskTerminal,
    warmRunControls,
    setPreviewedSlotId,
    setFocusedSlotId,
  } = input;
  const { selectedTaskId, setSelectedTaskId, setStrip, setFeedback } = input.surfaces;
  const deckId: DeckId = input.surfaces.deck.id;
  const { openVoice, openProjectTaskList, openDetail, openSettings, openAccountPanel, openAllTasks } = input.navigation;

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
          ? { actionId, provider: "codex" as const, deck: deckId, slotId: slot.id, mode: "toggle" as const }
          : {
              actionId,
              provider: "codex" as const,
              deck: deckId,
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
    [managedSessionActive, onAction, selectedIsDesktop, activeManagedTaskId, selectedTaskId, deckId, setStrip],
  );

  const press = useCallback(
    (slot: WidgetSlot, trigger: HTMLElement | null) => {
      acknowledge(slot);
      if (slot.state === "complete" && slot.taskId) {
        trackProductEvent("completion_detail_opened", {
          taskState: "complete",
          taskSource: taskSource(slot),
          entryPoint: deckId === "agents" ? "all-tasks" : "live-key",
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
        if (desktopRoot && onProjectTaskList && !ownApproval) {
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
      setStrip,
      deckId,
      openDetail,
      setFeedback,
      voiceReason,
      openVoice,
      onProjectTaskList,
      openProjectTaskList,
      setSelectedTaskId,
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
      const terminal = onTaskTerminal;
      void (terminal ? settled(() => terminal(selection)) : Promise.resolve(false)).then((ok) => {
        if (!ok) {
          setStrip(unavailableNotice(slot, "Project terminal could not be opened"));
        }
      });
    },
    [onTaskTerminal, setSelectedTaskId, setStrip],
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
  }, [setPreviewedSlotId, warmRunControls]);

  const focusKey = useCallback((slot: WidgetSlot, focused: boolean) => {
    if (focused) warmRunControls(slot);
    setFocusedSlotId((current) => (focused ? slot.id : current === slot.id ? null : current));
  }, [setFocusedSlotId, warmRunControls]);

  return { press, secondaryPress, previewKey, focusKey };
}
