// Answering the exact managed task's pending approval. An approval Codex Desktop shows for the same
// thread is the Codex Desktop approval's.
import { approvalDecisionOf, managedTaskRequest, pendingDesktopApprovalOf } from "./requests";
import { refuse, sends, type TaskAction } from "./types";

export const managedApprovalAction: TaskAction = {
  name: "managed approval",
  gate: "exact-task",
  appliesTo: (state, request) =>
    approvalDecisionOf(request.actionId) !== null && pendingDesktopApprovalOf(state, request) === null,
  perform(_state, request, { control }, task) {
    const approval = task.pendingApproval;
    if (!approval) {
      refuse("The selected task has no exact pending approval");
    }
    const decision = approvalDecisionOf(request.actionId) ?? refuse("The selected task has no exact pending approval");
    const answer = {
      ...managedTaskRequest(task),
      requestId: approval.requestId,
      turnId: approval.turnId,
      itemId: approval.itemId,
      decision,
    };
    return sends(
      () => control.respondApproval(answer),
      (reply) => ({ changes: [{ kind: "store-task", task: reply }] }),
    );
  },
};
