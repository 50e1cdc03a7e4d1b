// What the deck asks of its host: the task a key stands for, the requests its presses and composers
// make, and what the host answers. The host's routing (runtime/) turns each request into commands.
import type { CodexRunConfig } from "./codex";
import type { AgentKeySource, AgentSemanticState } from "./provider";

// The task a deck key stands for, handed to the navigation, list and composer callbacks. A key
// yields one only when it has a task id and a state.
export interface WidgetTaskSelection {
  provider: "codex";
  taskId: string;
  threadId?: string;
  source?: AgentKeySource;
  projectLabel?: string;
  state: AgentSemanticState;
}

// Where a selection leads: an exact Codex Desktop thread (both ids are the thread id) or an exact
// managed task.
export interface CodexTaskNavigation {
  source: AgentKeySource;
  taskId: string;
  threadId: string;
}

// The composer's inputs travel unchanged to the backend with the follow-up. The composer always
// sends a text input with an empty list of text elements.
export interface CodexComposerTextElement {
  byteRange: { start: number; end: number };
  placeholder?: string;
}

export interface CodexComposerTextInput {
  type: "text";
  text: string;
  textElements: CodexComposerTextElement[];
}

export interface CodexComposerSkillInput {
  type: "skill";
  name: string;
}

export interface CodexComposerAgentInput {
  type: "agent";
  name: string;
  scope: "repo" | "user";
}

export interface CodexComposerFileInput {
  type: "file";
  name: string;
  path: string;
}

export interface CodexComposerLocalImageInput {
  type: "localImage";
  path: string;
  detail?: "auto" | "low" | "high";
}

export type CodexComposerContextInput =
  | CodexComposerSkillInput
  | CodexComposerAgentInput
  | CodexComposerFileInput
  | CodexComposerLocalImageInput;

export type CodexComposerInput = CodexComposerTextInput | CodexComposerContextInput;

export type WidgetDeckId = "live" | "agents";

// A key action other than "fast-toggle"; `taskId` is set for task-bound actions only.
export interface WidgetDiscreteActionRequest {
  actionId: string;
  provider: "codex";
  deck: WidgetDeckId;
  slotId: string;
  taskId?: string;
}

export interface WidgetFastToggleRequest {
  actionId: "fast-toggle";
  provider: "codex";
  deck: WidgetDeckId;
  slotId: string;
  mode: "toggle";
}

// The inputs and run settings are snapshotted when a prompt is queued, so the next turn runs
// exactly as it was composed.
export interface WidgetTaskFollowUpRequest {
  actionId: "task-follow-up";
  provider: "codex";
  deck: WidgetDeckId;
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

// The deck issues the first four shapes; the last three belong to the same union for the router.
export type WidgetActionRequest =
  | WidgetDiscreteActionRequest
  | WidgetFastToggleRequest
  | WidgetTaskFollowUpRequest
  | WidgetVoiceActionRequest
  | WidgetDirectionControlRequest
  | WidgetDialControlRequest
  | WidgetTaskAttentionRequest;

// `startedTurnId` is the exact turn the request started, when the host owns the start.
export interface WidgetActionResult {
  startedTurnId?: string;
}

export type WidgetAttentionState = "thinking" | "requires-input" | "complete" | "error";

// A task that entered a state the user chose brings the widget forward, ended by `dismissMode`.
export interface WidgetAttentionSignal {
  state: WidgetAttentionState;
  taskId: string;
  dismissMode: "focus-change" | "3s" | "5s";
}

// A task that completed or failed plays a short cue at `volume` (0 to 100).
export interface WidgetStatusSoundSignal {
  state: "complete" | "error";
  taskId: string;
  volume: number;
}

// A discrete request carries any other action id, so the shapes are told apart by their ids.
export function isTaskFollowUpRequest(request: WidgetActionRequest): request is WidgetTaskFollowUpRequest {
  return request.actionId === "task-follow-up";
}

export function isVoiceActionRequest(request: WidgetActionRequest): request is WidgetVoiceActionRequest {
  return request.actionId === "voice-input";
}
