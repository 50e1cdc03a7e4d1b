// The deck's records: the two decks, the record behind every key, and the fixed words, glyphs and
// levels that a key's state and the usage number are shown with.
import {
  AGENT_STATE_PRIORITY,
  type AgentConversationMessageDto,
  type ApprovalDetail,
  type AgentKeySource,
  type AgentSemanticState,
  type IconName,
  type ManagedCodexApprovalKind,
} from "../../domain";
import type { CodexMicroKeyAction } from "../preferences";

export type DeckId = "live" | "agents";

export interface WidgetDeck {
  key: DeckId;
  id: DeckId;
  label: string;
}

const LIVE_DECK: WidgetDeck = { key: "live", id: "live", label: "LIVE" };
const DECKS: readonly WidgetDeck[] = [LIVE_DECK, { key: "agents", id: "agents", label: "ALL TASKS" }];

// A fresh list each time, so that a caller may keep or change it without touching another's.
export function buildWidgetDecks(): WidgetDeck[] {
  return DECKS.map((deck) => ({ ...deck }));
}

// The current deck is kept by key; a key that names no deck (an old or mistyped value) shows the
// first deck rather than nothing.
export function resolveWidgetDeck(decks: readonly WidgetDeck[], key: string | null | undefined): WidgetDeck {
  return decks.find((deck) => deck.key === key) ?? decks[0] ?? { ...LIVE_DECK };
}

export function deckAccessibleLabel(deck: WidgetDeck): string {
  return `Wrenfold codex ${deck.label} deck`;
}

// What a key does when it is no task and carries no assigned action.
export type WidgetLocalAction = "open-settings" | "show-account-switcher" | "open-task-deck";

// One key of a deck. Task keys copy their task's fields from the page model; utility keys carry a
// local action; the synthetic keys of global shortcuts carry an action id.
export interface WidgetSlot {
  id: string;
  label: string;
  caption?: string;
  detail: string;
  icon?: IconName;
  value?: string;
  // The usage key's remaining percent (0 to 100) behind its value, absent when unknown.
  usageRemainingPercent?: number;
  state?: AgentSemanticState;
  taskId?: string;
  threadId?: string;
  activeTurnId?: string;
  activeTurnStartedAtUnixMs?: number;
  model?: string | null;
  reasoningEffort?: string | null;
  source?: AgentKeySource;
  projectLabel?: string;
  askPrompt?: string;
  completionMessage?: string;
  liveOutput?: string;
  latestUserRequest?: string;
  conversation?: AgentConversationMessageDto[];
  conversationTruncated?: boolean;
  companionApproval?: boolean;
  externalApproval?: boolean;
  approvalKind?: ManagedCodexApprovalKind;
  approvalDetail?: ApprovalDetail;
  childAgentCount?: number;
  updatedAtUnixMs?: number;
  canFollowUp?: boolean;
  parentTaskId?: string;
  trackedTask?: boolean;
  selectable?: boolean;
  wide?: boolean;
  hideCaption?: boolean;
  voiceInput?: boolean;
  approvalAttention?: boolean;
  attentionDetail?: string;
  localAction?: WidgetLocalAction;
  actionId?: CodexMicroKeyAction;
}

// The word a key shows for its state, also its accessible state text.
export const semanticLabels: Readonly<Record<AgentSemanticState, string>> = {
  off: "Off",
  idle: "Idle",
  thinking: "Thinking",
  complete: "Complete",
  "requires-input": "Requires input",
  error: "Error",
};

const STATUS_DISPLAY_LABELS: Readonly<Record<AgentSemanticState, string>> = {
  off: "Off",
  idle: "Idle",
  thinking: "Working",
  complete: "Complete",
  "requires-input": "Needs input",
  error: "Needs review",
};

// The status word of the header readout and the detail views.
export function taskStatusDisplayLabel(state: AgentSemanticState | null | undefined): string {
  return state ? STATUS_DISPLAY_LABELS[state] : STATUS_DISPLAY_LABELS.idle;
}

export type MicroTaskGlyphName =
  | "task-idle"
  | "task-working"
  | "task-fast"
  | "task-complete"
  | "task-input"
  | "task-error";

const TASK_GLYPHS: Readonly<Record<AgentSemanticState, MicroTaskGlyphName>> = {
  off: "task-idle",
  idle: "task-idle",
  thinking: "task-working",
  complete: "task-complete",
  "requires-input": "task-input",
  error: "task-error",
};

// The lightning glyph replaces the spinner only for a turn known to run Fast, never on a guess.
export function microTaskGlyph(
  state: AgentSemanticState | null | undefined,
  fastVerified = false,
): MicroTaskGlyphName {
  if (!state) {
    return TASK_GLYPHS.idle;
  }
  return state === "thinking" && fastVerified ? "task-fast" : TASK_GLYPHS[state];
}

// Which state wins the latest signal when times cannot decide.
export function signalStatePriority(state: AgentSemanticState): number {
  return AGENT_STATE_PRIORITY[state];
}

export type RemainingUsageLevel = "healthy" | "low" | "critical" | "unavailable";

export function remainingUsageLevel(remainingPercent: number | null | undefined): RemainingUsageLevel {
  if (typeof remainingPercent !== "number" || !Number.isFinite(remainingPercent)) {
    return "unavailable";
  }
  if (remainingPercent >= 50) {
    return "healthy";
  }
  return remainingPercent >= 20 ? "low" : "critical";
}
