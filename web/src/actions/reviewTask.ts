// A review of the exact managed task's changes.
import { managedTaskRequest } from "./requests";
import { sends, type TaskAction } from "./types";

export const reviewTaskAction: TaskAction = {
  name: "review",
  gate: "exact-task",
  appliesTo: (_state, request) => request.actionId === "pr-review",
  perform(_state, _request, { control }, task) {
    const request = managedTaskRequest(task);
    return sends(
      () => control.startReview(request),
      (reply) => ({ changes: [{ kind: "store-task", task: reply }] }),
    );
  },
};
