// A fork of the exact managed task into a new task, which becomes the selection.
import { managedTaskRequest, newManagedTaskId } from "./requests";
import { sends, type TaskAction } from "./types";

export const forkTaskAction: TaskAction = {
  name: "fork",
  gate: "exact-task",
  appliesTo: (_state, request) => request.actionId === "fork-new-task",
  perform(_state, _request, { control }, task) {
    const request = { ...managedTaskRequest(task), newTaskId: newManagedTaskId(), lastTurnId: null };
    return sends(
      () => control.forkThread(request),
      (forked) => ({ changes: [{ kind: "store-and-select-task", task: forked }] }),
    );
  },
};
