// Archiving the exact managed task; the first other task the model then holds becomes the selection.
import { managedTaskRequest } from "./requests";
import { sends, type TaskAction } from "./types";

export const archiveTaskAction: TaskAction = {
  name: "archive",
  gate: "exact-task",
  appliesTo: (_state, request) => request.actionId === "archive",
  perform(_state, _request, { control }, task) {
    const request = managedTaskRequest(task);
    return sends(
      () => control.archiveThread(request),
      (_reply, latest) => {
        const next = latest.tasks.find((candidate) => candidate.taskId !== task.taskId);
        return next ? { changes: [{ kind: "select-task", taskId: next.taskId }] } : {};
      },
    );
  },
};
