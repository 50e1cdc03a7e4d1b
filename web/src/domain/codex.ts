// What the backend tells the page about Codex work: managed tasks, the hook lifecycle, Codex Desktop
// projects and their follow-ups, the composer's catalogues, run settings and screenshot candidates.
import type { ProviderIdentityDto } from "./identity";

export type ManagedCodexState = "idle" | "running" | "requires_input" | "complete" | "error";
export const MANAGED_CODEX_STATES: readonly ManagedCodexState[] = [
  "idle",
  "running",
  "requires_input",
  "complete",
  "error",
];

// A request id from the Codex app-server, echoed unchanged in the answer to an approval.
export type CodexRequestId = string | number;

export type ManagedCodexApprovalKind = "command" | "file_change" | "permissions";
export const MANAGED_CODEX_APPROVAL_KINDS: readonly ManagedCodexApprovalKind[] = [
  "command",
  "file_change",
  "permissions",
];

// What an approval asks to allow, as Codex sent it (each text bounded, a cut one ending in "…");
// every key is left out when the request did not say.
export interface ApprovalDetail {
  command?: string;
  cwd?: string;
  paths?: string[];
  permissions?: string;
  reason?: string;
}

export interface ManagedCodexPendingApproval extends ApprovalDetail {
  requestId: CodexRequestId;
  threadId: string;
  turnId: string;
  itemId: string;
  kind: ManagedCodexApprovalKind;
}

export interface ManagedCodexTask {
  taskId: string;
  identity: ProviderIdentityDto;
  threadId: string;
  activeTurnId: string | null;
  state: ManagedCodexState;
  pendingApproval: ManagedCodexPendingApproval | null;
}

export interface ManagedCodexServiceTier {
  id: string;
  name: string;
  description: string;
}

export interface ManagedCodexModelCapability {
  id: string;
  model: string;
  displayName: string;
  hidden: boolean;
  isDefault: boolean;
  defaultReasoningEffort: string;
  supportedReasoningEfforts: string[];
  defaultServiceTier: string | null;
  serviceTiers: ManagedCodexServiceTier[];
}

export type CodexLifecycleEventType =
  | "SessionStart"
  | "UserPromptSubmit"
  | "PreToolUse"
  | "PermissionRequest"
  | "PostToolUse"
  | "SubagentStop"
  | "Stop";

export interface CodexLifecycleSnapshot {
  schemaVersion: 1;
  sessionKey: string;
  turnKey: string | null;
  eventType: CodexLifecycleEventType;
  state: "idle" | "running" | "requires_input" | "complete";
  observedAtUnixMs: number;
}

export interface CodexDesktopProject {
  threadId: string;
  model?: string | null;
  reasoningEffort?: string | null;
  activeTurnId?: string;
  activeTurnStartedAt?: string;
  projectLabel: string;
  state: ManagedCodexState;
  askPrompt: string | null;
  latestUserRequest?: string;
  completionMessage?: string;
  liveOutput?: string;
  childAgentCount: number;
  updatedAtUnixMs: number;
}

export type CodexDesktopConversationImageMimeType = "image/png" | "image/jpeg" | "image/gif" | "image/webp";
export const CODEX_DESKTOP_CONVERSATION_IMAGE_MIME_TYPES: readonly CodexDesktopConversationImageMimeType[] = [
  "image/png",
  "image/jpeg",
  "image/gif",
  "image/webp",
];

export interface CodexDesktopConversationImage {
  id: string;
  name: string;
  mimeType: CodexDesktopConversationImageMimeType;
}

export interface CodexDesktopConversationMessage {
  role: "user" | "assistant";
  text: string;
  images?: CodexDesktopConversationImage[];
}

export interface CodexDesktopProjectTask {
  threadId: string;
  parentThreadId: string;
  label: string;
  model?: string | null;
  reasoningEffort?: string | null;
  activeTurnId?: string;
  activeTurnStartedAt?: string;
  state: ManagedCodexState;
  askPrompt: string | null;
  latestUserRequest?: string;
  completionMessage?: string;
  liveOutput?: string;
  conversation?: CodexDesktopConversationMessage[];
  conversationTruncated?: boolean;
  canFollowUp: boolean;
  updatedAtUnixMs: number;
}

export interface CodexDesktopFollowupApproval {
  requestId: CodexRequestId;
  threadId: string;
  turnId: string;
  itemId: string;
  kind: ManagedCodexApprovalKind;
  reason: string | null;
  // True when the responder is the Codex Desktop window that already owns the task.
  external?: boolean;
}

export interface CodexDesktopFollowupStatus {
  pendingApprovals: CodexDesktopFollowupApproval[];
  activeThreadIds: string[];
  unknownDeliveryThreadIds: string[];
}

export interface CodexDesktopFollowupResponse {
  threadId: string;
  turnId: string;
}

export type CodexDesktopSkillScope = "repo" | "user" | "system" | "admin";
export const CODEX_DESKTOP_SKILL_SCOPES: readonly CodexDesktopSkillScope[] = ["repo", "user", "system", "admin"];

export interface CodexDesktopComposerSkill {
  name: string;
  description: string;
  scope: CodexDesktopSkillScope;
}

export interface CodexDesktopComposerAgent {
  name: string;
  description: string;
  scope: "repo" | "user";
}

export interface CodexDesktopComposerCatalog {
  skills: CodexDesktopComposerSkill[];
  agents: CodexDesktopComposerAgent[];
}

export interface CodexDesktopComposerFile {
  name: string;
  path: string;
}

export type CodexAccessMode = "inherit" | "ask" | "full-access";
export const CODEX_ACCESS_MODES: readonly CodexAccessMode[] = ["inherit", "ask", "full-access"];

export interface CodexRunConfig {
  modelId: string | null;
  reasoningEffort: string | null;
  serviceTier: "fast" | null;
  accessMode: CodexAccessMode;
}

export interface CodexAccessModeOption {
  id: CodexAccessMode;
  label: string;
  description: string;
  allowed: boolean;
}

export interface CodexRunCapabilities {
  models: ManagedCodexModelCapability[];
  current: CodexRunConfig;
  accessModes: CodexAccessModeOption[];
}

export type ScreenshotCandidateStatus = "ready" | "permission_required" | "unavailable";
export const SCREENSHOT_CANDIDATE_STATUSES: readonly ScreenshotCandidateStatus[] = [
  "ready",
  "permission_required",
  "unavailable",
];

export interface ScreenshotCandidate {
  id: string;
  name: string;
  path: string;
  createdAtUnixMs: number;
}

export interface ScreenshotCandidateScan {
  enabled: boolean;
  status: ScreenshotCandidateStatus;
  folderName: string | null;
  candidates: ScreenshotCandidate[];
}

// One event of a managed task, as the backend drained it.
export interface ManagedCodexLifecycleEvent {
  taskId: string;
  method: string;
  requestId: CodexRequestId | null;
  threadId: string | null;
  turnId: string | null;
  itemId: string | null;
  status: string | null;
  state: ManagedCodexState;
  approval: { kind: ManagedCodexApprovalKind } | null;
}

// What one drain handed out: the events are gone from the backend once drained.
export interface ManagedCodexDrain {
  events: ManagedCodexLifecycleEvent[];
  tasks: ManagedCodexTask[];
}

export interface ManagedCodexSkill {
  name: string;
  description: string;
  enabled: boolean;
  scope: string;
}

export interface ManagedCodexRealtimeStartResponse {
  sdp: string;
}

export type CodexHookState = "not_configured" | "configured" | "recoverable" | "drifted" | "unavailable";
export const CODEX_HOOK_STATES: readonly CodexHookState[] = [
  "not_configured",
  "configured",
  "recoverable",
  "drifted",
  "unavailable",
];

export interface CodexHookStatus {
  state: CodexHookState;
  lifecycleAvailable: boolean;
}

export const CODEX_LIFECYCLE_EVENT_TYPES: readonly CodexLifecycleEventType[] = [
  "SessionStart",
  "UserPromptSubmit",
  "PreToolUse",
  "PermissionRequest",
  "PostToolUse",
  "SubagentStop",
  "Stop",
];

export const CODEX_LIFECYCLE_STATES: readonly CodexLifecycleSnapshot["state"][] = [
  "idle",
  "running",
  "requires_input",
  "complete",
];
