// The page's model of accounts, usage and tasks. Every value here has already passed a reply check
// in runtime/, so the types say exactly what the checks accept.

export interface ProviderIdentityDto {
  providerId: "codex";
  accountId: string;
  credentialGeneration: number;
}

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

// The identity's key, and what makes two identities the same: all three fields.
export function providerIdentityKey(identity: ProviderIdentityDto): string {
  return `${identity.providerId}:${identity.accountId}:${identity.credentialGeneration}`;
}

export function sameProviderIdentity(a: ProviderIdentityDto, b: ProviderIdentityDto): boolean {
  return (
    a.providerId === b.providerId && a.accountId === b.accountId && a.credentialGeneration === b.credentialGeneration
  );
}

export function identityOf(value: ProviderIdentityDto): ProviderIdentityDto {
  return {
    providerId: value.providerId,
    accountId: value.accountId,
    credentialGeneration: value.credentialGeneration,
  };
}
