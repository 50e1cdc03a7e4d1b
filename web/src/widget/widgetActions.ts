// What the deck asks of its host: action requests for the router, and the task a navigation or
// list request is about.
import type { AgentKeySource, AgentSemanticState, CodexRunConfig } from "../domain";
import type { DeckId } from "./deckModel";
import type { CodexMicroKeyAction } from "./keyActions";

// Prompt context of a follow-up: text, or an item the composer attached.
export interface CodexComposerTextInput {
  type: "text";
  text: string;
  textElements: { byteRange: { start: number; end: number }; placeholder: string }[];
}

export type CodexComposerContextInput =
  | { type: "skill"; name: string }
  | { type: "agent"; name: string; scope: "repo" | "user" }
  | { type: "file"; name: string; path: string }
  | { type: "localImage"; path: string; detail?: "auto" | "low" | "high" };

export type CodexComposerInput = CodexComposerTextInput | CodexComposerContextInput;

export interface WidgetDiscreteActionRequest {
  actionId: Exclude<CodexMicroKeyAction, "fast-toggle">;
  provider: "codex";
  deck: DeckId;
  slotId: string;
  taskId?: string;
}

export interface WidgetFastToggleRequest {
  actionId: "fast-toggle";
  provider: "codex";
  deck: DeckId;
  slotId: string;
  mode: "toggle";
}

export interface WidgetTaskFollowUpRequest {
  actionId: "task-follow-up";
  provider: "codex";
  deck: DeckId;
  slotId: string;
  taskId: string;
  transcript: string;
  inputs?: CodexComposerInput[];
  runConfig?: CodexRunConfig;
}

export interface WidgetVoiceActionRequest {
  actionId: "voice-input";
  provider: "codex";
  deck: "live";
  slotId: string;
  transcript: string;
  intent: "steer" | "new-task";
  taskId?: string;
}

export interface WidgetDirectionControlRequest {
  actionId: "direction-control";
  provider: "codex";
  direction: string;
  command: "plan" | "history-next" | "task-sidebar" | "history-previous";
}

export interface WidgetDialControlRequest {
  actionId: "dial-control";
  provider: "codex";
  mapping: "reasoning";
  direction: string;
}

export interface WidgetTaskAttentionRequest {
  actionId: "task-attention";
  provider: "codex";
  taskId: string;
}

export type WidgetActionRequest =
  | WidgetDiscreteActionRequest
  | WidgetFastToggleRequest
  | WidgetTaskFollowUpRequest
  | WidgetVoiceActionRequest
  | WidgetDirectionControlRequest
  | WidgetDialControlRequest
  | WidgetTaskAttentionRequest;

export interface WidgetActionResult {
  // The exact turn the action started, when the host owns the start.
  startedTurnId?: string;
}

// The router: it may answer with a result, or nothing.
export type WidgetActionHandler = (request: WidgetActionRequest) => Promise<WidgetActionResult | void> | void;

export interface WidgetTaskSelection {
  provider: "codex";
  taskId: string;
  threadId?: string;
  source?: AgentKeySource;
  projectLabel?: string;
  state: AgentSemanticState;
}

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
