// The root's one way from a deck request to the backend. It finds the one entry that answers the
// request, runs the gates that entry sits behind, and carries out the entry's plan: the command,
// then the state change on the task model. A request no entry answers is refused behind every
// gate, so that the deck learns first what it can mend (the session, the task) and only then that
// the key does nothing.
import type { WidgetActionRequest } from "../domain";
import {
  CODEX_CONTROL_UNAVAILABLE,
  CODEX_ONLY,
  managedRunCapabilitiesFor,
  type DesktopRuntime,
  type DesktopTaskModel,
  type WrenfoldControlPlane,
} from "../runtime";
import { WIDGET_ACTIONS } from "./registry";
import { exactTask } from "./requests";
import {
  refuse,
  type ActionContext,
  type ActionPlan,
  type ActionState,
  type StateChange,
  type WidgetAction,
  type WidgetActionDispatcher,
} from "./types";

export const MANAGED_CONTROL_UNAVAILABLE = "Managed Codex control is unavailable";

export interface WidgetActionDispatcherOptions {
  control: WrenfoldControlPlane;
  runtime: DesktopRuntime;
  // The root's task model, read only when an action runs.
  model: () => DesktopTaskModel;
  // The entries; every deck action by default.
  actions?: readonly WidgetAction[];
}

// The one entry that answers the request, or none; two are a fault of the registry, refused
// rather than settled by the list's order.
function claimOf(actions: readonly WidgetAction[], state: ActionState, request: WidgetActionRequest): WidgetAction | null {
  const claims = actions.filter((action) => action.appliesTo(state, request));
  if (claims.length > 1) {
    refuse(`Codex widget action ${request.actionId} is claimed by ${claims.map((action) => action.name).join(" and ")}`);
  }
  return claims[0] ?? null;
}

function apply(model: DesktopTaskModel, change: StateChange): void {
  switch (change.kind) {
    case "store-task":
      model.updateExactTask(change.task);
      return;
    case "store-and-select-task":
      model.updateExactTask(change.task);
      if (model.current().tasks.some((candidate) => candidate.taskId === change.task.taskId)) {
        model.selectExactTask(change.task.taskId);
      }
      return;
    case "select-task":
      model.selectExactTask(change.taskId);
      return;
    case "toggle-fast":
      model.toggleFast();
      return;
    case "step-reasoning":
      model.stepReasoning(change.step);
      return;
    case "desktop-followups":
      model.setDesktopFollowups(change.status);
      return;
    case "poll-desktop-projects":
      model.triggerDesktopProjectsPoll();
      return;
  }
}

export function createWidgetActionDispatcher(options: WidgetActionDispatcherOptions): WidgetActionDispatcher {
  const { control, runtime } = options;
  const actions = options.actions ?? WIDGET_ACTIONS;
  const context: ActionContext = {
    control,
    runtime,
    latest: () => options.model().current(),
    workspace: () => options.model().workspace(),
    managedRunCapabilities: (identity) => managedRunCapabilitiesFor(control, options.model(), identity),
  };

  const planOf = (state: ActionState, request: WidgetActionRequest): ActionPlan | Promise<ActionPlan> => {
    const action = claimOf(actions, state, request);
    if (action?.gate === "operational") {
      return action.perform(state, request, context);
    }
    if (!state.liveIdentity || !state.managedHealthy) {
      refuse(MANAGED_CONTROL_UNAVAILABLE);
    }
    if (request.provider !== "codex") {
      refuse(CODEX_ONLY);
    }
    if (action?.gate === "managed") {
      return action.perform(state, request, context);
    }
    const task = exactTask(state, request);
    if (!action) {
      refuse(`Unsupported Codex widget action: ${request.actionId}`);
    }
    return action.perform(state, request, context, task);
  };

  return async (request) => {
    const state = options.model().current();
    if (!state.operational) {
      refuse(CODEX_CONTROL_UNAVAILABLE);
    }
    const plan = await planOf(state, request);
    const reply = plan.command ? await plan.command() : undefined;
    const next = plan.next?.(reply, options.model().current()) ?? {};
    for (const change of next.changes ?? []) {
      apply(options.model(), change);
    }
    return next.result;
  };
}
