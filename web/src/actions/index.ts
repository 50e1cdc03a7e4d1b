// The deck's actions: one registered entry each, the root's dispatcher over them, and the app
// shell's handler in front of it.
export { createDeckActionHandler } from "./deckActionHandler";
export { MANAGED_CONTROL_UNAVAILABLE, createWidgetActionDispatcher, type WidgetActionDispatcherOptions } from "./dispatcher";
export { WIDGET_ACTIONS } from "./registry";
export { newManagedTaskId } from "./requests";
export type {
  ActionContext,
  ActionGate,
  ActionNext,
  ActionPlan,
  ActionState,
  StateAction,
  StateChange,
  TaskAction,
  WidgetAction,
  WidgetActionDispatcher,
} from "./types";
export { NATIVE_WORKFLOWS_UNAVAILABLE } from "./workflow";
