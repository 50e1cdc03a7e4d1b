// The words of the expanded detail views: who answers an approval, what the question is, and the
// messages a task's own texts make.
import type { AgentConversationMessageDto } from "../../domain";
import type { WidgetSlot } from "../keys";

export type DetailMode = "approval" | "completion" | "voice" | "task-list";

export interface ExpandedDetail {
  mode: DetailMode;
  slot: WidgetSlot;
}

export const DETAIL_TITLES: Readonly<Record<DetailMode, string>> = {
  approval: "Codex approval request",
  completion: "Codex completed task detail",
  "task-list": "Codex project task list",
  voice: "Voice prompt composer",
};

// "file_change" reads "FILE CHANGE".
function approvalKindWords(slot: WidgetSlot): string {
  return (slot.approvalKind ?? "permissions").replace("_", " ").toUpperCase();
}

export function approvalOwnerLine(slot: WidgetSlot): string {
  if (slot.companionApproval) {
    return `WRENFOLD-OWNED · ${approvalKindWords(slot)}`;
  }
  if (slot.externalApproval) {
    return `CODEX APP · ${approvalKindWords(slot)}`;
  }
  if (slot.source === "codex-desktop") {
    return "CODEX APP REQUEST · OPEN IN CODEX";
  }
  return `MANAGED CODEX · ${approvalKindWords(slot)}`;
}

export function approvalQuestion(slot: WidgetSlot): string {
  return (
    slot.askPrompt ||
    slot.attentionDetail ||
    "Codex is waiting for your response. Open the exact task to review the request."
  );
}

// A Codex Desktop approval that neither this application nor the Codex app can answer from here
// can only be opened in Codex.
export function canAnswerApproval(slot: WidgetSlot): boolean {
  return slot.source !== "codex-desktop" || slot.companionApproval === true || slot.externalApproval === true;
}

export const COMPLETION_FALLBACK =
  "Codex marked this task complete. Open the exact task for the full result, or send a follow-up below.";

// The conversation of a task that carries none of its own: its request, then what Codex said last.
export function taskConversationMessages(slot: WidgetSlot): AgentConversationMessageDto[] {
  if (slot.conversation && slot.conversation.length > 0) {
    return slot.conversation;
  }
  const messages: AgentConversationMessageDto[] = [];
  if (slot.latestUserRequest) {
    messages.push({ role: "user", text: slot.latestUserRequest });
  }
  const answer =
    slot.state === "complete" && slot.completionMessage
      ? slot.completionMessage
      : slot.liveOutput || slot.askPrompt || slot.completionMessage;
  if (answer) {
    messages.push({ role: "assistant", text: answer });
  }
  return messages;
}
