// Answering a Codex Desktop approval of the request's thread. An approval Codex Desktop itself asked
// for leaves the screen at once and the projects are read again now; this application's own
// approval is answered with the new follow-up status.
import { approvalDecisionOf, pendingDesktopApprovalOf } from "./requests";
import { refuse, sends, type StateAction } from "./types";

export const desktopApprovalAction: StateAction = {
  name: "Codex Desktop approval",
  gate: "operational",
  appliesTo: (state, request) => approvalDecisionOf(request.actionId) !== null && pendingDesktopApprovalOf(state, request) !== null,
  perform(state, request, { control }) {
    const approval = pendingDesktopApprovalOf(state, request);
    const decision = approvalDecisionOf(request.actionId);
    if (!approval || !decision) {
      return refuse("The selected task has no exact pending approval");
    }
    if (approval.external) {
      return sends(
        () => control.respondCodexDesktopExternalApproval(approval, decision),
        (_reply, latest) => ({
          changes: [
            {
              kind: "desktop-followups",
              status: {
                ...latest.desktopFollowups,
                pendingApprovals: latest.desktopFollowups.pendingApprovals.filter(
                  (pending) => pending.requestId !== approval.requestId,
                ),
              },
            },
            { kind: "poll-desktop-projects" },
          ],
        }),
      );
    }
    return sends(
      () => control.respondCodexDesktopFollowupApproval(approval, decision),
      (status) => ({ changes: [{ kind: "desktop-followups", status }] }),
    );
  },
};
