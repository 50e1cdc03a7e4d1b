// Interrupting the exact managed task's active turn. A thread Codex Desktop shows is the Codex
// Desktop interrupt's.
import { desktopThreadOf, managedTaskRequest } from "./requests";
import { refuse, sends, type TaskAction } from "./types";

const INTERRUPTS = new Set(["interrupt", "stop"]);

export const managedInterruptAction: TaskAction = {
  name: "managed interrupt",
  gate: "exact-task",
  appliesTo: (state, request) => INTERRUPTS.has(request.actionId) && desktopThreadOf(state, request) === null,
  perform(_state, _request, { control }, task) {
    const turnId = task.activeTurnId;
    if (turnId === null) {
      refuse("The selected task has no active turn");
    }
    const request = { ...managedTaskRequest(task), turnId };
    return sends(
      () => control.interruptTurn(request),
      (reply) => ({ changes: [{ kind: "store-task", task: reply }] }),
    );
  },
};
