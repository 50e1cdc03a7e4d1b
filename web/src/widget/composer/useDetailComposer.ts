// The deck's side of a detail composer: each task's unsent draft, the sending of a follow-up with
// its guards and uncertain outcomes, the queue of prompts for running tasks and its dispatch, the
// stop control.
import { useCallback, useEffect, useRef, useState } from "react";
import type {
  AgentSemanticState,
  CodexComposerContextInput,
  CodexRunConfig,
  WidgetActionRequest,
  WidgetActionResult,
  WidgetTaskFollowUpRequest,
} from "../../domain";
import { trackProductEvent } from "../../telemetry";
import { buildCodexComposerInputs } from "./composerText";
import type { WidgetSlot } from "../keys";
import type { DetailMode } from "../details";
import {
  EMPTY_FOLLOW_UP_QUEUE,
  FOLLOW_UP_TEXTS,
  QUEUE_TEXTS,
  enqueueFollowUp,
  followUpFailureDeliveryUnknown,
  followUpRefusal,
  followUpShouldQueue,
  forgetTaskDraft,
  moveQueuedFollowUp,
  nextQueueDispatch,
  queuedFollowUpFailed,
  queuedFollowUpId,
  queuedFollowUpStarted,
  queuedForTurnFeedback,
  queuedItemsOf,
  rememberTaskDraft,
  removeQueuedFollowUp,
  retryQueuedFollowUp,
  runtimeErrorMessage,
  type FollowUpQueueState,
  type QueuedTaskFollowUp,
  type TaskDrafts,
} from "./followUpQueue";
import {
  recordFollowUpFastTurn,
  type RunControlsStore,
} from "../run-controls";
import { taskDraftKey } from "../keys";

type HostCall<T> = Promise<T> | T;
type ActionRouter = (request: WidgetActionRequest) => HostCall<WidgetActionResult | void>;

export interface FollowUpTarget {
  mode: DetailMode;
  slot: WidgetSlot;
}

export interface SendOptions {
  text?: string;
  inputs?: CodexComposerContextInput[];
  voice?: boolean;
}

export interface DetailComposerHost {
  onAction?: ActionRouter | undefined;
  activeAccountId: string | null;
  deck: "live" | "agents";
  // The task's state as the conversation or the model shows it now.
  taskState: (taskId: string) => AgentSemanticState | undefined;
  setFeedback: (line: string) => void;
  // A completion detail's follow-up went out: the strip shows it and the detail closes.
  onCompletionSent: (slot: WidgetSlot, label: string, detail: string) => void;
  onCompletionDeliveryUnknown: (slot: WidgetSlot, label: string, detail: string) => void;
  // Conversation: the composer target is pinned while a send is under way.
  pinComposerTarget: (slot: WidgetSlot) => void;
  unpinComposerTarget: (slot: WidgetSlot) => void;
  runConfigFor: (slot: WidgetSlot) => CodexRunConfig | undefined;
  runStore: RunControlsStore;
  now: () => number;
}

function labelOf(slot: WidgetSlot): string {
  return slot.projectLabel || slot.label;
}

function sourceOf(slot: WidgetSlot): "codex-desktop" | "managed" | "unknown" {
  return slot.source ?? "unknown";
}

export function useDetailComposer(host: DetailComposerHost) {
  const hostRef = useRef(host);
  useEffect(() => {
    hostRef.current = host;
  });
  const [drafts, setDrafts] = useState<TaskDrafts>(new Map());
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [contextInputs, setContextInputs] = useState<CodexComposerContextInput[]>([]);
  const [resetKey, setResetKey] = useState(0);
  const snapshotRef = useRef("");
  const [submitting, setSubmitting] = useState(false);
  const [pendingTaskId, setPendingTaskId] = useState<string | null>(null);
  const [deliveryUnknownTaskId, setDeliveryUnknownTaskId] = useState<string | null>(null);
  const observedActiveRef = useRef(false);
  const [queue, setQueue] = useState<FollowUpQueueState>(EMPTY_FOLLOW_UP_QUEUE);
  const queueRef = useRef(queue);
  useEffect(() => {
    queueRef.current = queue;
  });
  const submittingRef = useRef(false);

  const resetComposer = useCallback(() => {
    snapshotRef.current = "";
    setText("");
    setContextInputs([]);
    setResetKey((key) => key + 1);
  }, []);

  // Another task's composer is on screen: the active draft is kept and the new task's loaded.
  const activateDraft = useCallback(
    (slot: WidgetSlot) => {
      const key = taskDraftKey(slot);
      if (key === undefined || key === activeKey) return;
      const kept = activeKey ? rememberTaskDraft(drafts, activeKey, { text: snapshotRef.current, contextInputs }) : drafts;
      const loaded = kept.get(key);
      setDrafts(kept);
      snapshotRef.current = loaded?.text ?? "";
      setText(loaded?.text ?? "");
      setContextInputs(loaded?.contextInputs ?? []);
      setActiveKey(key);
      setResetKey((value) => value + 1);
    },
    [activeKey, drafts, contextInputs],
  );

  const keepActiveDraft = useCallback(() => {
    if (activeKey) {
      setDrafts(rememberTaskDraft(drafts, activeKey, { text: snapshotRef.current, contextInputs }));
    }
    setActiveKey(null);
    resetComposer();
  }, [activeKey, drafts, contextInputs, resetComposer]);

  const clearActiveDraft = useCallback(() => {
    if (activeKey) {
      const key = activeKey;
      setDrafts((current) => forgetTaskDraft(current, key));
    }
    resetComposer();
  }, [activeKey, resetComposer]);

  const snapshot = useCallback(
    (next: string) => {
      snapshotRef.current = next;
      if (activeKey) {
        const key = activeKey;
        setDrafts((current) => rememberTaskDraft(current, key, { text: next, contextInputs }));
      }
    },
    [activeKey, contextInputs],
  );

  const changeInputs = useCallback(
    (inputs: CodexComposerContextInput[]) => {
      setContextInputs(inputs);
      if (activeKey) {
        const key = activeKey;
        setDrafts((current) => rememberTaskDraft(current, key, { text: snapshotRef.current, contextInputs: inputs }));
      }
    },
    [activeKey],
  );

  const send = useCallback(
    async (target: FollowUpTarget | null, options: SendOptions = {}) => {
      const h = hostRef.current;
      const slot = target?.slot;
      const body = (options.text ?? snapshotRef.current).trim();
      const inputs = options.inputs ?? contextInputs;
      const refusal = followUpRefusal({
        mode: target?.mode,
        taskId: slot?.taskId,
        canFollowUp: slot?.canFollowUp !== false,
        text: body,
        inputCount: inputs.length,
        hasRouter: h.onAction !== undefined,
      });
      if (refusal !== null || !slot || !slot.taskId || !target || !h.onAction) {
        h.setFeedback(refusal ?? FOLLOW_UP_TEXTS.noTask);
        return;
      }
      const taskId = slot.taskId;
      const runConfig = h.runConfigFor(slot);
      const request: WidgetTaskFollowUpRequest = {
        actionId: "task-follow-up",
        provider: "codex",
        deck: h.deck,
        slotId: slot.id,
        taskId,
        transcript: body,
        inputs: buildCodexComposerInputs(body, inputs),
        ...(runConfig ? { runConfig: { ...runConfig } } : {}),
      };
      const conversation = target.mode === "task-list";
      if (conversation) h.pinComposerTarget(slot);
      if (followUpShouldQueue(h.taskState(taskId) ?? slot.state)) {
        const item: QueuedTaskFollowUp = {
          id: queuedFollowUpId(h.now()),
          taskId,
          originAccountId: h.activeAccountId,
          source: slot.source === "managed" ? "managed" : "codex-desktop",
          projectLabel: labelOf(slot),
          request,
          contextInputs: [...inputs],
          status: "queued",
        };
        const result = enqueueFollowUp(queueRef.current, item);
        if (!result.ok) {
          h.setFeedback(result.message);
          return;
        }
        queueRef.current = result.state;
        setQueue(result.state);
        clearActiveDraft();
        h.setFeedback(queuedForTurnFeedback(result.waiting));
        return;
      }
      if (submittingRef.current || pendingTaskId === taskId) return;
      submittingRef.current = true;
      setSubmitting(true);
      setPendingTaskId(taskId);
      setDeliveryUnknownTaskId(null);
      observedActiveRef.current = false;
      h.setFeedback(FOLLOW_UP_TEXTS.sending);
      try {
        const result = await h.onAction(request);
        trackProductEvent("follow_up_sent", {
          taskSource: sourceOf(slot),
          entryPoint: "detail",
          inputMode: options.voice ? "voice" : body !== "" ? "text" : "attachments-only",
        });
        const draftKey = taskDraftKey(slot);
        if (draftKey) recordFollowUpFastTurn(h.runStore, draftKey, runConfig, result?.startedTurnId, h.now());
        submittingRef.current = false;
        setSubmitting(false);
        setPendingTaskId(conversation ? null : taskId);
        setDeliveryUnknownTaskId(null);
        observedActiveRef.current = false;
        clearActiveDraft();
        if (conversation) {
          h.unpinComposerTarget(slot);
          h.setFeedback(FOLLOW_UP_TEXTS.sentInConversation);
        } else {
          h.setFeedback("");
          h.onCompletionSent(slot, `${labelOf(slot)} running`, FOLLOW_UP_TEXTS.sentDetail);
        }
      } catch (error) {
        submittingRef.current = false;
        setSubmitting(false);
        observedActiveRef.current = false;
        if (conversation) {
          const message = runtimeErrorMessage(error, FOLLOW_UP_TEXTS.conversationFallback);
          const unknown = followUpFailureDeliveryUnknown(message);
          setPendingTaskId(unknown ? taskId : null);
          setDeliveryUnknownTaskId(unknown ? taskId : null);
          h.setFeedback(message);
        } else if (slot.source === "codex-desktop") {
          setDeliveryUnknownTaskId(taskId);
          h.onCompletionDeliveryUnknown(slot, `${labelOf(slot)} delivery check`, FOLLOW_UP_TEXTS.deliveryUnknown);
          h.setFeedback(FOLLOW_UP_TEXTS.deliveryUnknown);
        } else {
          setPendingTaskId(null);
          setDeliveryUnknownTaskId(null);
          h.setFeedback(FOLLOW_UP_TEXTS.managedFailure);
        }
      }
    },
    [contextInputs, pendingTaskId, clearActiveDraft],
  );

  // The pending follow-up's turn, watched on every change of the tasks.
  const watchPending = useCallback(
    (present: boolean, state: AgentSemanticState | undefined, clearStrip: () => void) => {
      if (pendingTaskId === null) return;
      const finished = !present || (state === "complete" && observedActiveRef.current);
      if (finished) {
        setPendingTaskId(null);
        setDeliveryUnknownTaskId(null);
        observedActiveRef.current = false;
        clearStrip();
      } else if (state !== "complete") {
        observedActiveRef.current = true;
      }
    },
    [pendingTaskId],
  );

  // Dispatch, evaluated after every change the caller reports.
  const dispatch = useCallback((paused: boolean) => {
    const h = hostRef.current;
    const step = nextQueueDispatch(queueRef.current, {
      activeAccountId: h.activeAccountId,
      canDispatch: h.onAction !== undefined && !paused && !submittingRef.current,
      taskState: h.taskState,
    });
    if (step.state !== queueRef.current) {
      queueRef.current = step.state;
      setQueue(step.state);
    }
    if (step.kind === "paused") {
      h.setFeedback(step.feedback);
      return;
    }
    if (step.kind !== "start" || !h.onAction) return;
    h.setFeedback(step.feedback);
    const item = step.item;
    void Promise.resolve()
      .then(() => h.onAction!(item.request))
      .then(
        (result) => {
          const key = taskDraftKey({ source: item.source, taskId: item.taskId });
          if (key) recordFollowUpFastTurn(h.runStore, key, item.request.runConfig, result?.startedTurnId ?? undefined, h.now());
          const next = queuedFollowUpStarted(queueRef.current, item.id);
          queueRef.current = next;
          setQueue(next);
          hostRef.current.setFeedback(QUEUE_TEXTS.started);
        },
        (error: unknown) => {
          const failed = queuedFollowUpFailed(queueRef.current, item.id, error);
          queueRef.current = failed.state;
          setQueue(failed.state);
          hostRef.current.setFeedback(failed.feedback);
        },
      );
  }, []);

  const deleteQueued = useCallback((id: string) => {
    const next = removeQueuedFollowUp(queueRef.current, id);
    if (next === queueRef.current) return;
    queueRef.current = next;
    setQueue(next);
    hostRef.current.setFeedback(QUEUE_TEXTS.removed);
  }, []);

  const moveQueued = useCallback((id: string, direction: "up" | "down") => {
    const next = moveQueuedFollowUp(queueRef.current, id, direction);
    queueRef.current = next;
    setQueue(next);
  }, []);

  const retryQueued = useCallback((id: string) => {
    const next = retryQueuedFollowUp(queueRef.current, id, hostRef.current.activeAccountId);
    if (next === queueRef.current) return;
    queueRef.current = next;
    setQueue(next);
    hostRef.current.setFeedback(QUEUE_TEXTS.willRetry);
  }, []);

  // Loads a queued prompt back into the composer, unless something is being written there.
  // Either way the composer takes the focus next (after the next frame when loaded).
  const editQueued = useCallback(
    (id: string): QueuedTaskFollowUp | "blocked" | null => {
      const item = queueRef.current.items.find((entry) => entry.id === id);
      if (!item || id === queueRef.current.startingId) return null;
      const stored = activeKey ? drafts.get(activeKey) : undefined;
      if (snapshotRef.current.trim() !== "" || text.trim() !== "" || contextInputs.length > 0 || stored !== undefined) {
        hostRef.current.setFeedback(QUEUE_TEXTS.editBlocked);
        return "blocked";
      }
      const next = removeQueuedFollowUp(queueRef.current, id);
      queueRef.current = next;
      setQueue(next);
      snapshotRef.current = item.request.transcript;
      setText(item.request.transcript);
      setContextInputs([...item.contextInputs]);
      const key = taskDraftKey({ source: item.source, taskId: item.taskId });
      if (key) setDrafts((current) => rememberTaskDraft(current, key, { text: item.request.transcript, contextInputs: item.contextInputs }));
      setResetKey((value) => value + 1);
      hostRef.current.setFeedback(QUEUE_TEXTS.loadedForEdit);
      return item;
    },
    [activeKey, drafts, text, contextInputs],
  );

  const interrupt = useCallback(async (slot: WidgetSlot | undefined) => {
    const h = hostRef.current;
    if (!slot?.taskId || slot.state !== "thinking") {
      h.setFeedback("The current task has no active turn to stop");
      return;
    }
    if (!h.onAction) {
      h.setFeedback("Turn control is unavailable");
      return;
    }
    h.setFeedback("Stopping the current turn…");
    try {
      await h.onAction({ actionId: "interrupt", provider: "codex", deck: h.deck, slotId: slot.id, taskId: slot.taskId });
      hostRef.current.setFeedback("Stop requested for the current turn");
    } catch (error) {
      hostRef.current.setFeedback(runtimeErrorMessage(error, "This turn could not be stopped here; open the exact task in Codex"));
    }
  }, []);

  // A follow-up on its way or a queued prompt being started; read at once, not at the next render.
  const deliveryBusy = useCallback(() => submittingRef.current || queueRef.current.startingId !== null, []);

  return {
    drafts,
    activeKey,
    text,
    setText,
    contextInputs,
    changeInputs,
    resetKey,
    snapshot,
    activateDraft,
    keepActiveDraft,
    clearActiveDraft,
    submitting,
    pendingTaskId,
    deliveryUnknownTaskId,
    queue,
    queuedFor: (taskId: string | undefined) => queuedItemsOf(queue, taskId),
    send,
    watchPending,
    dispatch,
    deliveryBusy,
    deleteQueued,
    moveQueued,
    retryQueued,
    editQueued,
    interrupt,
  };
}
