// Small builders of valid model values, shared by the page's tests.
import type {
  CodexDesktopFollowupApproval,
  CodexDesktopFollowupStatus,
  CodexDesktopProject,
  CodexDesktopProjectTask,
  ManagedCodexModelCapability,
  ManagedCodexTask,
} from "./codex";
import type {
  AgentKeyDto,
  CodexExperienceDto,
  WrenfoldRuntimeDto,
  CapabilitySetDto,
  ProviderContractDto,
  ProviderSnapshotDto,
  ProviderSnapshotAccountDto,
  RedactedAccountDto,
  UsageSnapshotDto,
} from "./provider";
import type { ProviderIdentityDto } from "./identity";

export function identity(accountId: string, credentialGeneration = 1): ProviderIdentityDto {
  return { providerId: "codex", accountId, credentialGeneration };
}

export const CAPABILITIES: CapabilitySetDto = {
  usage: "subscription",
  canMonitor: true,
  canRefresh: true,
  canLaunchIsolated: false,
  canSwitchOfficialApp: true,
  switchStrategy: "managed_profile_selection",
  tokenActivity: false,
  approvals: true,
  backgroundAgents: false,
  managedSessions: true,
};

export function account(accountId: string, label = `Account ${accountId}`, generation = 1): ProviderSnapshotAccountDto {
  return {
    id: accountId,
    providerId: "codex",
    label,
    emailMasked: `${accountId}@example.com`,
    plan: "plus",
    kind: "codex_managed",
    capabilities: CAPABILITIES,
    identity: identity(accountId, generation),
  };
}

export function redactedAccount(shown: ProviderSnapshotAccountDto): RedactedAccountDto {
  const copy: Partial<ProviderSnapshotAccountDto> = { ...shown };
  delete copy.identity;
  return copy as RedactedAccountDto;
}

export function usage(
  owner: ProviderIdentityDto,
  source: UsageSnapshotDto["source"],
  fetchedAt = 1000,
): UsageSnapshotDto {
  return {
    identity: owner,
    windows: [
      {
        limitId: "primary",
        displayName: "5h",
        usedRatio: 0.25,
        windowSeconds: 18000,
        resetsAt: 5000,
        limitReached: false,
      },
    ],
    source,
    accuracy: "provider_reported",
    fetchedAt,
    staleAt: fetchedAt + 60,
    isStale: false,
    isCached: false,
  };
}

export function agent(slot: number, fields: Partial<AgentKeyDto> = {}): AgentKeyDto {
  return {
    ...identity("preview"),
    slot,
    title: `Agent ${slot}`,
    subtitle: "preview",
    ownerLabel: "Preview",
    state: "idle",
    stateLabel: "Idle",
    ...fields,
  };
}

export function codexExperience(fields: Partial<CodexExperienceDto> = {}): CodexExperienceDto {
  return {
    providerId: "codex",
    activeIdentity: identity("preview"),
    accounts: [],
    accountIdentities: {},
    usageByAccount: {},
    agents: [],
    commands: [],
    ...fields,
  };
}

export function presentation(codex: Partial<CodexExperienceDto> = {}): WrenfoldRuntimeDto {
  return { default: { providerId: "vellumgate", actions: [] }, codex: codexExperience(codex) };
}

export function managedTask(taskId: string, fields: Partial<ManagedCodexTask> = {}): ManagedCodexTask {
  return {
    taskId,
    identity: identity("alice"),
    threadId: `thread-${taskId}`,
    activeTurnId: null,
    state: "idle",
    pendingApproval: null,
    ...fields,
  };
}

export function desktopProject(threadId: string, fields: Partial<CodexDesktopProject> = {}): CodexDesktopProject {
  return {
    threadId,
    projectLabel: `Project ${threadId}`,
    state: "idle",
    askPrompt: null,
    childAgentCount: 0,
    updatedAtUnixMs: 10,
    ...fields,
  };
}

// A task of the project whose root thread is "root"; the root task itself names its own thread as
// its parent.
export function desktopProjectTask(
  threadId: string,
  fields: Partial<CodexDesktopProjectTask> = {},
): CodexDesktopProjectTask {
  return {
    threadId,
    parentThreadId: "root",
    label: `Child ${threadId}`,
    state: "idle",
    askPrompt: null,
    canFollowUp: false,
    updatedAtUnixMs: 5,
    ...fields,
  };
}

// A live contract with the connected managed Codex adapter, and its snapshot listing `active`.
export function liveContract(active: ProviderIdentityDto): ProviderContractDto {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: active,
    modes: [{ mode: "codex_managed", capabilities: CAPABILITIES, adapterAvailability: "connected" }],
  };
}

export function liveSnapshot(active: ProviderIdentityDto): ProviderSnapshotDto {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: active,
    accounts: [account(active.accountId, "Work", active.credentialGeneration)],
    usage: [],
    tasks: [],
  };
}

export const MANAGED_MODEL: ManagedCodexModelCapability = {
  id: "model-a",
  model: "model-a",
  displayName: "Model A",
  hidden: false,
  isDefault: true,
  defaultReasoningEffort: "medium",
  supportedReasoningEfforts: ["low", "medium", "high"],
  defaultServiceTier: null,
  serviceTiers: [],
};

export function followupApproval(
  threadId: string,
  fields: Partial<CodexDesktopFollowupApproval> = {},
): CodexDesktopFollowupApproval {
  return { requestId: 7, threadId, turnId: "turn-1", itemId: "item-1", kind: "command", reason: null, ...fields };
}

export function followupStatus(fields: Partial<CodexDesktopFollowupStatus> = {}): CodexDesktopFollowupStatus {
  return { pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [], ...fields };
}
