// A new managed task without a project, in the workspace, under the live profile and with the
// current settings; it becomes the selection once the model holds it.
import { newManagedTaskId, serviceTierOf } from "./requests";
import { refuse, sends, type ActionContext, type ActionPlan, type ActionState, type StateAction } from "./types";

// `text`, when given, is the first turn.
export async function projectlessStart(state: ActionState, context: ActionContext, text: string | null): Promise<ActionPlan> {
  const live = state.liveIdentity;
  if (!live) {
    refuse("An active managed Codex profile is required");
  }
  const taskId = newManagedTaskId();
  const cwd = await context.workspace();
  // The settings as they are once the workspace is known.
  const latest = context.latest();
  return sends(
    () =>
      context.control.startThread({
        providerId: live.providerId,
        accountId: live.accountId,
        credentialGeneration: live.credentialGeneration,
        taskId,
        cwd,
        model: null,
        serviceTier: serviceTierOf(latest),
        initialTurn: text === null ? null : { text, effort: latest.reasoningEffort },
      }),
    (task) => ({ changes: [{ kind: "store-and-select-task", task }] }),
  );
}

export const projectlessTaskAction: StateAction = {
  name: "projectless task",
  gate: "managed",
  appliesTo: (_state, request) => request.actionId === "new-projectless-task",
  perform: (state, _request, context) => projectlessStart(state, context, null),
};
