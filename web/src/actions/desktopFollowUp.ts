// A follow-up on an exact Codex Desktop thread, with its inputs and run settings. The thread counts
// as this application's active follow-up from the accepted reply on.
import { isTaskFollowUpRequest } from "../domain";
import { desktopThreadOf } from "./requests";
import { refuse, sends, type StateAction } from "./types";

export const desktopFollowUpAction: StateAction = {
  name: "Codex Desktop follow-up",
  gate: "operational",
  appliesTo: (state, request) => isTaskFollowUpRequest(request) && desktopThreadOf(state, request) !== null,
  perform(state, request, { control }) {
    const threadId = desktopThreadOf(state, request);
    if (!isTaskFollowUpRequest(request) || threadId === null) {
      return refuse("The exact Codex thread did not match");
    }
    const { transcript, inputs, runConfig } = request;
    return sends(
      () => control.sendCodexDesktopFollowup(threadId, transcript, inputs, runConfig),
      (reply, latest) => {
        if (reply.threadId !== threadId) {
          refuse("The exact Codex thread did not match");
        }
        const status = latest.desktopFollowups;
        if (status.activeThreadIds.includes(threadId)) {
          return { result: { startedTurnId: reply.turnId } };
        }
        return {
          changes: [{ kind: "desktop-followups", status: { ...status, activeThreadIds: [...status.activeThreadIds, threadId] } }],
          result: { startedTurnId: reply.turnId },
        };
      },
    );
  },
};
