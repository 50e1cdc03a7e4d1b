// A follow-up on a managed task: the next turn, or a steer of the running one, with the managed run
// settings of the live account. A thread Codex Desktop shows is the Codex Desktop follow-up's.
import { isTaskFollowUpRequest } from "../domain";
import { MANAGED_FOLLOWUP_NOT_READY, navigationOf, sendManagedTaskFollowup } from "../runtime";
import { desktopThreadOf } from "./requests";
import { refuse, sends, type StateAction } from "./types";

export const managedFollowUpAction: StateAction = {
  name: "managed follow-up",
  gate: "operational",
  appliesTo: (state, request) => isTaskFollowUpRequest(request) && desktopThreadOf(state, request) === null,
  async perform(state, request, context) {
    if (!isTaskFollowUpRequest(request)) {
      return refuse("The completed Codex task is unavailable");
    }
    const navigation = navigationOf({ taskId: request.taskId }, state);
    if (!navigation) {
      refuse("The completed Codex task is unavailable");
    }
    if (!state.managedHealthy) {
      refuse(MANAGED_FOLLOWUP_NOT_READY);
    }
    const live = state.liveIdentity;
    if (!live) {
      refuse("The managed Codex account is unavailable");
    }
    const capabilities = await context.managedRunCapabilities(live);
    const after = context.latest();
    const task = after.tasks.find((candidate) => candidate.taskId === navigation.taskId);
    const { transcript, inputs, runConfig } = request;
    return sends(
      () => sendManagedTaskFollowup(context.control, after.liveIdentity, task, transcript, inputs, runConfig, capabilities),
      (reply) => ({ changes: [{ kind: "store-task", task: reply }] }),
    );
  },
};
