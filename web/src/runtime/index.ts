// The runtime's public face: what the rest of the page may use. Loading it installs the shell
// bridge, the page's only line to the backend, whose files stay inside runtime/.
import "./shell";

export {
  DESKTOP_SHELL_SURFACE,
  WORKFLOW_RUNTIME_METHODS,
  createDesktopRuntime,
  createShellRuntime,
  hasWorkflowRuntime,
  previewRuntime,
  type DesktopRuntime,
  type DesktopRuntimeSurface,
  type InvokeCommand,
  type WorkflowDesktopRuntime,
} from "./desktopRuntime";
export {
  createWorkflowMethods,
  type WorkflowReplyChecks,
  type WorkflowRuntimeMethods,
  type WorkflowStartOptions,
} from "./workflowMethods";
