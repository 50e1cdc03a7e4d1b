// The deck's action handler in the app shell: a saved workflow that the shell's runtime can start
// is started here, without the root; every other request goes to the root's dispatcher.
import { hasWorkflowRuntime, type DesktopRuntime } from "../runtime";
import { refuse, type WidgetActionDispatcher } from "./types";
import { shellWorkflowStart } from "./workflow";

// None when neither the runtime runs workflows nor the root takes requests.
export function createDeckActionHandler(
  runtime: DesktopRuntime,
  root: WidgetActionDispatcher | undefined,
): WidgetActionDispatcher | undefined {
  const workflows = hasWorkflowRuntime(runtime);
  if (!root && !workflows) {
    return undefined;
  }
  return async (request) => {
    const start = workflows ? await shellWorkflowStart(runtime, request) : null;
    if (start?.command) {
      // Its answer, a refusal too, is the action's: the root would only list and start it again.
      await start.command();
      return;
    }
    if (!root) {
      refuse("Desktop action callback not connected");
    }
    return root(request);
  };
}
