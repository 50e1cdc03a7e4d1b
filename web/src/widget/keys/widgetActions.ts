// The task a key stands for, as the navigation and list callbacks take it, and as its draft and run
// settings are filed under.
import type { AgentKeySource, AgentSemanticState, WidgetTaskSelection } from "../../domain";

// A key is about a task only when it names the task and its state.
export function taskSelectionOf(slot: {
  taskId?: string;
  threadId?: string;
  source?: AgentKeySource;
  projectLabel?: string;
  state?: AgentSemanticState;
}): WidgetTaskSelection | undefined {
  if (slot.taskId === undefined || slot.taskId === "" || slot.state === undefined) {
    return undefined;
  }
  const selection: WidgetTaskSelection = { provider: "codex", taskId: slot.taskId, state: slot.state };
  if (slot.threadId !== undefined) selection.threadId = slot.threadId;
  if (slot.source !== undefined) selection.source = slot.source;
  if (slot.projectLabel !== undefined) selection.projectLabel = slot.projectLabel;
  return selection;
}

// A task's drafts and run settings are kept under its source and id.
export function taskDraftKey(task: { source?: string | undefined; taskId?: string | undefined }): string | undefined {
  return task.taskId ? `${task.source ?? "unknown"}:${task.taskId}` : undefined;
}
