// Checks of the account and usage replies. The snapshot is checked as a whole: its accounts, usage and
// task owners must fit together before the page believes any of it.
import {
  ACCOUNT_KINDS,
  ADAPTER_AVAILABILITIES,
  CAPABILITY_FLAGS,
  CODEX_PROFILE_LOGIN_STATUSES,
  PROVIDER_DATA_MODES,
  SWITCH_STRATEGIES,
  USAGE_ACCURACIES,
  USAGE_CAPABILITIES,
  USAGE_SOURCES,
  providerIdentityKey,
  type CapabilitySetDto,
  type CodexProfileLoginDto,
  type FrontendTaskOwnerDto,
  type ProviderContractDto,
  type ProviderModeContractDto,
  type ProviderSnapshotAccountDto,
  type ProviderSnapshotDto,
  type SwitchReceiptDto,
  type UsageSnapshotDto,
  type UsageWindowDto,
} from "../domain";
import {
  allDifferent,
  isBoolean,
  isIdentity,
  isListOf,
  isNonEmptyString,
  isNonNegativeSafeInteger,
  isOneOf,
  isRecord,
  isSafeInteger,
  refuse,
} from "./predicates";

function isCapabilities(value: unknown): value is CapabilitySetDto {
  return (
    isRecord(value) &&
    isOneOf(value.usage, USAGE_CAPABILITIES) &&
    isOneOf(value.switchStrategy, SWITCH_STRATEGIES) &&
    CAPABILITY_FLAGS.every((flag) => isBoolean(value[flag]))
  );
}

function isModeContract(value: unknown): value is ProviderModeContractDto {
  return (
    isRecord(value) &&
    isOneOf(value.mode, ACCOUNT_KINDS) &&
    isCapabilities(value.capabilities) &&
    isOneOf(value.adapterAvailability, ADAPTER_AVAILABILITIES)
  );
}

export function checkProviderContract(reply: unknown): ProviderContractDto {
  if (!isRecord(reply)) {
    return refuse("Invalid provider contract");
  }
  if (reply.schemaVersion !== 1) {
    refuse(`Unsupported provider contract schema: ${String(reply.schemaVersion)}`);
  }
  if (
    !isOneOf(reply.dataMode, PROVIDER_DATA_MODES) ||
    !(reply.activeIdentity === null || isIdentity(reply.activeIdentity)) ||
    !isListOf(reply.modes, isModeContract)
  ) {
    refuse("Invalid provider contract");
  }
  return reply as unknown as ProviderContractDto;
}

function isAccount(value: unknown): value is ProviderSnapshotAccountDto {
  return (
    isRecord(value) &&
    isIdentity(value.identity) &&
    value.id === value.identity.accountId &&
    value.providerId === value.identity.providerId &&
    isNonEmptyString(value.label) &&
    (value.emailMasked === null || typeof value.emailMasked === "string") &&
    (value.plan === null || typeof value.plan === "string") &&
    isOneOf(value.kind, ACCOUNT_KINDS) &&
    isCapabilities(value.capabilities)
  );
}

function isNullableCount(value: unknown): boolean {
  return value === null || isNonNegativeSafeInteger(value);
}

function isUsageWindow(value: unknown): value is UsageWindowDto {
  return (
    isRecord(value) &&
    isNonEmptyString(value.limitId) &&
    isNonEmptyString(value.displayName) &&
    (value.usedRatio === null ||
      (typeof value.usedRatio === "number" &&
        Number.isFinite(value.usedRatio) &&
        value.usedRatio >= 0 &&
        value.usedRatio <= 1)) &&
    isNullableCount(value.windowSeconds) &&
    isNullableCount(value.resetsAt) &&
    isBoolean(value.limitReached)
  );
}

function isUsageSnapshot(value: unknown): value is UsageSnapshotDto {
  return (
    isRecord(value) &&
    isIdentity(value.identity) &&
    isListOf(value.windows, isUsageWindow) &&
    isOneOf(value.source, USAGE_SOURCES) &&
    isOneOf(value.accuracy, USAGE_ACCURACIES) &&
    isNonNegativeSafeInteger(value.fetchedAt) &&
    isSafeInteger(value.staleAt) &&
    value.staleAt >= value.fetchedAt &&
    isBoolean(value.isStale) &&
    isBoolean(value.isCached)
  );
}

function isTaskOwner(value: unknown): value is FrontendTaskOwnerDto {
  return isRecord(value) && isNonEmptyString(value.taskId) && isIdentity(value.identity);
}

function hasSnapshotRelationships(snapshot: ProviderSnapshotDto): boolean {
  const accountKeys = snapshot.accounts.map((account) => providerIdentityKey(account.identity));
  const known = new Set(accountKeys);
  return (
    snapshot.accounts.length > 0 &&
    allDifferent(accountKeys) &&
    allDifferent(snapshot.accounts.map((account) => `${account.providerId}:${account.id}`)) &&
    allDifferent(snapshot.usage.map((usage) => `${providerIdentityKey(usage.identity)}|${usage.source}`)) &&
    allDifferent(snapshot.tasks.map((task) => task.taskId)) &&
    known.has(providerIdentityKey(snapshot.activeIdentity)) &&
    snapshot.usage.every((usage) => known.has(providerIdentityKey(usage.identity))) &&
    snapshot.tasks.every((task) => known.has(providerIdentityKey(task.identity)))
  );
}

// One line for the user: a long PATH makes it long, but never a second line.
const MAX_CODEX_PROBLEM = 4096;

function isCodexProblem(value: unknown): value is string {
  if (typeof value !== "string" || value.length < 1 || value.length > MAX_CODEX_PROBLEM) {
    return false;
  }
  for (let i = 0; i < value.length; i += 1) {
    const code = value.charCodeAt(i);
    if (code < 0x20 || code === 0x7f) {
      return false;
    }
  }
  return true;
}

export function checkProviderSnapshot(reply: unknown): ProviderSnapshotDto {
  if (
    !isRecord(reply) ||
    reply.schemaVersion !== 1 ||
    !isOneOf(reply.dataMode, PROVIDER_DATA_MODES) ||
    !isIdentity(reply.activeIdentity) ||
    !isListOf(reply.accounts, isAccount) ||
    !isListOf(reply.usage, isUsageSnapshot) ||
    !isListOf(reply.tasks, isTaskOwner) ||
    !(reply.codexProblem === undefined || isCodexProblem(reply.codexProblem))
  ) {
    return refuse("Invalid provider snapshot");
  }
  const snapshot = reply as unknown as ProviderSnapshotDto;
  if (!hasSnapshotRelationships(snapshot)) {
    refuse("Invalid provider snapshot relationships");
  }
  return snapshot;
}

export function checkSwitchReceipt(reply: unknown): SwitchReceiptDto {
  if (
    !isRecord(reply) ||
    !isNonNegativeSafeInteger(reply.operationEpoch) ||
    !isIdentity(reply.previous) ||
    !isIdentity(reply.current)
  ) {
    refuse("Invalid switch receipt");
  }
  return reply as unknown as SwitchReceiptDto;
}

export function checkCodexProfileLogin(reply: unknown): CodexProfileLoginDto {
  if (!isRecord(reply) || !isNonEmptyString(reply.accountId) || !isOneOf(reply.status, CODEX_PROFILE_LOGIN_STATUSES)) {
    refuse("Invalid Codex profile login response");
  }
  return reply as unknown as CodexProfileLoginDto;
}
