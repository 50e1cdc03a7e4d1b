// The page's model of accounts, usage and tasks, and what the deck renders of them. Every reply value
// here has already passed a check in runtime/, so the types say exactly what the checks accept.
import type { ApprovalDetail, ManagedCodexApprovalKind } from "./codex";
import type { ProviderIdentityDto } from "./identity";

export type ProviderDataMode = "fixture" | "preview" | "live" | "unavailable";
export const PROVIDER_DATA_MODES: readonly ProviderDataMode[] = ["fixture", "preview", "live", "unavailable"];

export type AccountKind = "codex_managed" | "codex_system_companion" | "codex_desktop_companion";
export const ACCOUNT_KINDS: readonly AccountKind[] = [
  "codex_managed",
  "codex_system_companion",
  "codex_desktop_companion",
];

export type UsageCapability = "unavailable" | "subscription" | "managed_api";
export const USAGE_CAPABILITIES: readonly UsageCapability[] = ["unavailable", "subscription", "managed_api"];

export type SwitchStrategy =
  | "managed_profile_selection"
  | "observed_profile_selection"
  | "official_reauthentication"
  | "unsupported";
export const SWITCH_STRATEGIES: readonly SwitchStrategy[] = [
  "managed_profile_selection",
  "observed_profile_selection",
  "official_reauthentication",
  "unsupported",
];

export interface CapabilitySetDto {
  usage: UsageCapability;
  canMonitor: boolean;
  canRefresh: boolean;
  canLaunchIsolated: boolean;
  canSwitchOfficialApp: boolean;
  switchStrategy: SwitchStrategy;
  tokenActivity: boolean;
  approvals: boolean;
  backgroundAgents: boolean;
  managedSessions: boolean;
}

export const CAPABILITY_FLAGS = [
  "canMonitor",
  "canRefresh",
  "canLaunchIsolated",
  "canSwitchOfficialApp",
  "tokenActivity",
  "approvals",
  "backgroundAgents",
  "managedSessions",
] as const satisfies readonly (keyof CapabilitySetDto)[];

export interface RedactedAccountDto {
  id: string;
  providerId: "codex";
  label: string;
  emailMasked: string | null;
  plan: string | null;
  kind: AccountKind;
  capabilities: CapabilitySetDto;
}

export interface ProviderSnapshotAccountDto extends RedactedAccountDto {
  identity: ProviderIdentityDto;
}

export interface UsageWindowDto {
  limitId: string;
  displayName: string;
  usedRatio: number | null;
  windowSeconds: number | null;
  resetsAt: number | null;
  limitReached: boolean;
}

export type UsageSource = "provider_account" | "provider_status_line" | "local_estimate";
// Also the order in which the merge prefers one account's snapshots.
export const USAGE_SOURCES: readonly UsageSource[] = ["provider_account", "provider_status_line", "local_estimate"];

export type UsageAccuracy = "authoritative" | "provider_reported" | "estimated";
export const USAGE_ACCURACIES: readonly UsageAccuracy[] = ["authoritative", "provider_reported", "estimated"];

export interface UsageSnapshotDto {
  identity: ProviderIdentityDto;
  windows: UsageWindowDto[];
  source: UsageSource;
  accuracy: UsageAccuracy;
  fetchedAt: number;
  staleAt: number;
  isStale: boolean;
  isCached: boolean;
}

export interface FrontendTaskOwnerDto {
  taskId: string;
  identity: ProviderIdentityDto;
}

export type AdapterAvailability = "fixture" | "unavailable" | "connected";
export const ADAPTER_AVAILABILITIES: readonly AdapterAvailability[] = ["fixture", "unavailable", "connected"];

export interface ProviderModeContractDto {
  mode: AccountKind;
  capabilities: CapabilitySetDto;
  adapterAvailability: AdapterAvailability;
}

export interface ProviderContractDto {
  schemaVersion: 1;
  dataMode: ProviderDataMode;
  activeIdentity: ProviderIdentityDto | null;
  modes: ProviderModeContractDto[];
}

export interface ProviderSnapshotDto {
  schemaVersion: 1;
  dataMode: ProviderDataMode;
  activeIdentity: ProviderIdentityDto;
  accounts: ProviderSnapshotAccountDto[];
  usage: UsageSnapshotDto[];
  tasks: FrontendTaskOwnerDto[];
  // Why the system Codex cannot be used, in one line; absent while it can.
  codexProblem?: string;
}

export interface SwitchReceiptDto {
  operationEpoch: number;
  previous: ProviderIdentityDto;
  current: ProviderIdentityDto;
}

export type CodexProfileLoginStatus = "browser_opened" | "pending" | "succeeded" | "failed" | "cancelled";
export const CODEX_PROFILE_LOGIN_STATUSES: readonly CodexProfileLoginStatus[] = [
  "browser_opened",
  "pending",
  "succeeded",
  "failed",
  "cancelled",
];

export interface CodexProfileLoginDto {
  accountId: string;
  status: CodexProfileLoginStatus;
}

export type AccountSelectionScope = "managed-profile" | "observed-profile";

export interface AccountSelectionEventPayload extends ProviderIdentityDto {
  selectionScope: AccountSelectionScope;
  // The active identity the user saw when confirming; a switch is refused without it.
  expectedActiveIdentity?: ProviderIdentityDto;
}

export const VELLUMGATE_ACCOUNT_SELECT_EVENT = "vellumgate:account-select";

export interface ProfileSelectionFeedbackDto {
  state: "idle" | "pending" | "success" | "error";
  message: string;
}

// The page model the deck renders: agent keys, task summaries, commands and the two experiences.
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
  reasoningEffort: string | null;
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
  updatedAtUnixMs: number;
  canFollowUp: boolean;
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
  approvalDetail?: ApprovalDetail;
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
  // The snapshot's `codexProblem`.
  problem?: string;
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
