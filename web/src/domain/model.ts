// The page model the deck renders: agent keys, task summaries, commands and the two experiences.
import type { ManagedCodexApprovalKind } from "./codex";
import type { ProviderIdentityDto, RedactedAccountDto, UsageSnapshotDto } from "./provider";

export type AgentSemanticState = "off" | "idle" | "thinking" | "complete" | "requires-input" | "error";

export interface AgentConversationImageDto {
  id: string;
  name: string;
  mimeType: "image/png" | "image/jpeg" | "image/gif" | "image/webp";
}

export interface AgentConversationMessageDto {
  role: "user" | "assistant";
  text: string;
  images?: AgentConversationImageDto[];
}

export interface AgentTaskSummaryDto {
  taskId: string;
  threadId: string;
  model?: string | null;
  reasoningEffort?: string | null;
  activeTurnId?: string;
  activeTurnStartedAtUnixMs?: number;
  title: string;
  state: AgentSemanticState;
  stateLabel: string;
  askPrompt?: string;
  latestUserRequest?: string;
  completionMessage?: string;
  liveOutput?: string;
  conversation?: AgentConversationMessageDto[];
  conversationTruncated?: boolean;
  updatedAtUnixMs?: number;
  canFollowUp?: boolean;
}

export type AgentKeySource = "managed" | "codex-desktop";

export interface AgentKeyDto extends ProviderIdentityDto {
  source?: AgentKeySource;
  taskId?: string;
  threadId?: string;
  model?: string | null;
  reasoningEffort?: string | null;
  activeTurnId?: string;
  activeTurnStartedAtUnixMs?: number;
  projectLabel?: string;
  askPrompt?: string;
  latestUserRequest?: string;
  completionMessage?: string;
  liveOutput?: string;
  companionApproval?: boolean;
  externalApproval?: boolean;
  approvalKind?: ManagedCodexApprovalKind;
  childAgentCount?: number;
  // Only for ordering keys on this page.
  updatedAtUnixMs?: number;
  childTasks?: AgentTaskSummaryDto[];
  canFollowUp?: boolean;
  controllable?: boolean;
  slot: number;
  title: string;
  subtitle: string;
  ownerLabel: string;
  state: AgentSemanticState;
  stateLabel: string;
}

export type IconName =
  | "spark"
  | "approve"
  | "decline"
  | "continue"
  | "voice"
  | "send"
  | "search"
  | "window"
  | "note"
  | "music"
  | "calendar"
  | "folder"
  | "layers"
  | "plan"
  | "settings"
  | "review"
  | "permission"
  | "attach"
  | "trash"
  | "stop"
  | "terminal"
  | "agent";

export interface CommandKeyDto {
  id: "fast" | "approve" | "decline" | "continue" | "voice" | "send";
  label: string;
  hint: string;
  icon: IconName;
  tone: "neutral" | "positive" | "warning";
}

export interface CodexExperienceDto {
  providerId: "codex";
  activeIdentity: ProviderIdentityDto;
  accounts: RedactedAccountDto[];
  accountIdentities: Record<string, ProviderIdentityDto>;
  usageByAccount: Partial<Record<string, UsageSnapshotDto>>;
  agents: AgentKeyDto[];
  commands: CommandKeyDto[];
}

export interface DefaultActionDto {
  id: string;
  label: string;
  hint: string;
  icon: IconName;
}

export interface DefaultExperienceDto {
  providerId: "vellumgate";
  actions: DefaultActionDto[];
}

export interface WrenfoldRuntimeDto {
  default: DefaultExperienceDto;
  codex: CodexExperienceDto;
}

export type ExperienceId = "default" | "codex";

// The snapshot merge adds no saved task once this many agents exist.
export const MAX_SNAPSHOT_TASK_AGENTS = 32;
// The managed task view model never builds more agents than this.
export const MAX_WIDGET_AGENTS = 32;
// The deck's first page; the view model fills up to it with open slots.
export const DECK_PAGE_SIZE = 8;

export const AGENT_STATE_LABELS: Readonly<Record<AgentSemanticState, string>> = {
  off: "No assigned task",
  idle: "Idle",
  thinking: "Thinking",
  complete: "Complete unread",
  "requires-input": "Requires input",
  error: "Error",
};

// Which task counts as the most recent when their times are missing.
export const AGENT_STATE_PRIORITY: Readonly<Record<AgentSemanticState, number>> = {
  error: 5,
  "requires-input": 4,
  thinking: 3,
  complete: 2,
  idle: 1,
  off: 0,
};
