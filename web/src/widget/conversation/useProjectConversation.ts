// The project conversation of an open task-list detail: the project's task lists as the backend
// last answered them, loaded on open and refreshed while shown; the keys built from them; and the
// task its composer writes to, which stays on the task written to whichever task the list puts
// first. Each request carries an epoch, so an answer for a conversation left since is dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AgentTaskSummaryDto, WidgetTaskSelection } from "../../domain";
import { taskSelectionOf, type WidgetSlot } from "../keys";
import {
  PROJECT_TASK_LIST_REFRESH_MS,
  commitProjectTaskSummaries,
  composerTaskOf,
  conversationTaskOf,
  projectConversationKeys,
  type PinnedComposerTarget,
  type ProjectTaskListCache,
} from "./conversationView";

export const TASK_LIST_REFRESH_FAILED = "Task list could not be refreshed; open the project in Codex if needed";

interface ProjectRequest {
  taskId: string | null;
  epoch: number;
  inFlight: boolean;
}

export interface ProjectConversationInput {
  // The detail on screen, its key as the model has it now.
  detail: { mode: string; slot: WidgetSlot } | null;
  visible: boolean;
  onProjectTaskList: ((selection: WidgetTaskSelection) => unknown) | undefined;
  setFeedback: (text: string) => void;
}

export interface ProjectConversationState {
  open: boolean;
  keys: WidgetSlot[];
  // The task the conversation shows, and the one its composer writes to.
  task: WidgetSlot | undefined;
  composerTask: WidgetSlot | undefined;
  loading: boolean;
  pin: (slot: WidgetSlot) => void;
  unpin: (slot: WidgetSlot) => void;
  setPinned: (target: PinnedComposerTarget | null) => void;
  request: (slot: WidgetSlot, first: boolean) => void;
  // Drops every answer still on its way.
  cancel: () => void;
}

export function useProjectConversation(input: ProjectConversationInput): ProjectConversationState {
  const { detail, visible, onProjectTaskList, setFeedback } = input;
  const [projectCache, setProjectCache] = useState<ProjectTaskListCache>(() => new Map());
  const [loadingTaskId, setLoadingTaskId] = useState<string | null>(null);
  const [pinnedTarget, setPinnedTarget] = useState<PinnedComposerTarget | null>(null);
  const pin = useCallback((slot: WidgetSlot) => {
    if (slot.taskId) setPinnedTarget({ taskId: slot.taskId, source: slot.source, slot });
  }, []);
  const unpin = useCallback(
    (slot: WidgetSlot) =>
      setPinnedTarget((pinned) => (pinned && pinned.taskId === slot.taskId && pinned.source === slot.source ? null : pinned)),
    [],
  );
  const projectRequestRef = useRef<ProjectRequest>({ taskId: null, epoch: 0, inFlight: false });
  const open = detail?.mode === "task-list";
  const keys = useMemo(
    () =>
      open && detail
        ? projectConversationKeys(detail.slot, detail.slot.taskId ? projectCache.get(detail.slot.taskId) : undefined)
        : [],
    [open, detail, projectCache],
  );
  const task = open ? conversationTaskOf(keys, detail.slot.taskId) : undefined;
  const composerTask = open ? composerTaskOf(keys, pinnedTarget) : undefined;

  const cancel = useCallback(() => {
    projectRequestRef.current = { taskId: null, epoch: projectRequestRef.current.epoch + 1, inFlight: false };
  }, []);

  const request = useCallback(
    (slot: WidgetSlot, first: boolean) => {
      const list = onProjectTaskList;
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
            setFeedback(TASK_LIST_REFRESH_FAILED);
          },
        )
        .finally(() => {
          if (current()) projectRequestRef.current = { ...projectRequestRef.current, inFlight: false };
        });
    },
    [onProjectTaskList, setFeedback],
  );

  // Refreshed every 750 ms while a desktop project's conversation is shown; the timer reads the
  // root key as drawn last, so a change of the key's state does not restart it.
  const rootKey = open && detail.slot.source === "codex-desktop" ? detail.slot.taskId : undefined;
  const rootRef = useRef<WidgetSlot | null>(null);
  useEffect(() => {
    rootRef.current = open ? detail.slot : null;
  });
  useEffect(() => {
    if (rootKey === undefined || !visible || !onProjectTaskList) return;
    const timer = setInterval(() => {
      if (rootRef.current) request(rootRef.current, false);
    }, PROJECT_TASK_LIST_REFRESH_MS);
    return () => {
      clearInterval(timer);
      cancel();
    };
  }, [rootKey, visible, onProjectTaskList, request, cancel]);

  return {
    open,
    keys,
    task,
    composerTask,
    loading: open && loadingTaskId !== null && loadingTaskId === detail.slot.taskId,
    pin,
    unpin,
    setPinned: setPinnedTarget,
    request,
    cancel,
  };
}
