// A workflow key: "workflow-" and the id of a saved workflow, started with no variables. The app
// shell gives it a first chance before the root's dispatcher, without the dispatcher's gates.
import type { WidgetActionRequest } from "../domain";
import type { DesktopRuntime } from "../runtime";
import { refuse, sends, type ActionPlan, type StateAction } from "./types";

export const NATIVE_WORKFLOWS_UNAVAILABLE = "Native workflow execution is unavailable";

const WORKFLOW_PREFIX = "workflow-";

function workflowIdOf(request: WidgetActionRequest): string | null {
  return request.actionId.startsWith(WORKFLOW_PREFIX) ? request.actionId.slice(WORKFLOW_PREFIX.length) : null;
}

// The start of the saved workflow `workflowId`, once the runtime's list shows it.
async function savedWorkflowStart(runtime: DesktopRuntime, workflowId: string): Promise<ActionPlan> {
  const { listWorkflows, startWorkflow } = runtime;
  if (!listWorkflows || !startWorkflow || workflowId === "") {
    refuse(NATIVE_WORKFLOWS_UNAVAILABLE);
  }
  const saved = await listWorkflows.call(runtime);
  if (!saved.some((workflow) => workflow.id === workflowId)) {
    refuse("The exact saved workflow is unavailable");
  }
  return sends(() => startWorkflow.call(runtime, workflowId, { variables: {} }));
}

export const workflowAction: StateAction = {
  name: "workflow",
  gate: "managed",
  appliesTo: (_state, request) => workflowIdOf(request) !== null,
  perform(state, request, { runtime }) {
    const workflowId = workflowIdOf(request);
    if (!state.operational || workflowId === null) {
      refuse(NATIVE_WORKFLOWS_UNAVAILABLE);
    }
    return savedWorkflowStart(runtime, workflowId);
  },
};

// The shell's first chance: the start of a saved workflow the request names, or null to leave the
// request to the root, which reads the list again and gives the refusal.
export async function shellWorkflowStart(runtime: DesktopRuntime, request: WidgetActionRequest): Promise<ActionPlan | null> {
  const workflowId = workflowIdOf(request);
  if (workflowId === null) {
    return null;
  }
  try {
    return await savedWorkflowStart(runtime, workflowId);
  } catch {
    return null;
  }
}
