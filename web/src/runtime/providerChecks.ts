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
import { allDifferent, isBoolean, isIdentity, isRecord } from "./predicates";
import {
  absentOr,
  boolean,
  count,
  distinct,
  fields,
  listOf,
  nullable,
  oneOf,
  replyCheck,
  safeInteger,
  text,
  textUpTo,
  where,
} from "./replyShapes";

const capabilities = where(
  fields<CapabilitySetDto>({ usage: oneOf(USAGE_CAPABILITIES), switchStrategy: oneOf(SWITCH_STRATEGIES) }),
  (value) => CAPABILITY_FLAGS.every((flag) => isBoolean(value[flag])),
);

const modeContract = fields<ProviderModeContractDto>({
  mode: oneOf(ACCOUNT_KINDS),
  capabilities,
  adapterAvailability: oneOf(ADAPTER_AVAILABILITIES),
});

const CONTRACT_MESSAGE = "Invalid provider contract";

export const checkProviderContract = replyCheck(isRecord, CONTRACT_MESSAGE, {
  relations: [
    [(reply) => reply.schemaVersion === 1, (reply) => `Unsupported provider contract schema: ${String(reply.schemaVersion)}`],
    [
      fields({ dataMode: oneOf(PROVIDER_DATA_MODES), activeIdentity: nullable(isIdentity), modes: listOf(modeContract) }),
      CONTRACT_MESSAGE,
    ],
  ],
  answer: (reply) => reply as unknown as ProviderContractDto,
});

const account = fields<ProviderSnapshotAccountDto>(
  {
    identity: isIdentity,
    label: text(),
    emailMasked: nullable(textUpTo()),
    plan: nullable(textUpTo()),
    kind: oneOf(ACCOUNT_KINDS),
    capabilities,
  },
  { where: (value) => value.id === value.identity.accountId && value.providerId === value.identity.providerId },
);

const nullableCount = nullable(count);

const usageWindow = fields<UsageWindowDto>({
  limitId: text(),
  displayName: text(),
  usedRatio: nullable((value): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 1),
  windowSeconds: nullableCount,
  resetsAt: nullableCount,
  limitReached: boolean,
});

const usageSnapshot = fields<UsageSnapshotDto>(
  {
    identity: isIdentity,
    windows: listOf(usageWindow),
    source: oneOf(USAGE_SOURCES),
    accuracy: oneOf(USAGE_ACCURACIES),
    fetchedAt: count,
    staleAt: safeInteger,
    isStale: boolean,
    isCached: boolean,
  },
  { where: (value) => value.staleAt >= value.fetchedAt },
);

const taskOwner = fields<FrontendTaskOwnerDto>({ taskId: text(), identity: isIdentity });

function hasSnapshotRelationships(snapshot: ProviderSnapshotDto): boolean {
  const accountKeys = snapshot.accounts.map((account) => providerIdentityKey(account.identity));
  const known = new Set(accountKeys);
  return (
    snapshot.accounts.length > 0 &&
    allDifferent(accountKeys) &&
    distinct(snapshot.accounts, (account) => `${account.providerId}:${account.id}`) &&
    distinct(snapshot.usage, (usage) => `${providerIdentityKey(usage.identity)}|${usage.source}`) &&
    distinct(snapshot.tasks, (task) => task.taskId) &&
    known.has(providerIdentityKey(snapshot.activeIdentity)) &&
    snapshot.usage.every((usage) => known.has(providerIdentityKey(usage.identity))) &&
    snapshot.tasks.every((task) => known.has(providerIdentityKey(task.identity)))
  );
}

// One line for the user: a long PATH makes it long, but never a second line.
const MAX_CODEX_PROBLEM = 4096;

const codexProblem = where(text(MAX_CODEX_PROBLEM), (problem) => {
  for (let i = 0; i < problem.length; i += 1) {
    const code = problem.charCodeAt(i);
    if (code < 0x20 || code === 0x7f) {
      return false;
    }
  }
  return true;
});

export const checkProviderSnapshot = replyCheck(
  fields<ProviderSnapshotDto>({
    schemaVersion: (value) => value === 1,
    dataMode: oneOf(PROVIDER_DATA_MODES),
    activeIdentity: isIdentity,
    accounts: listOf(account),
    usage: listOf(usageSnapshot),
    tasks: listOf(taskOwner),
    codexProblem: absentOr(codexProblem),
  }),
  "Invalid provider snapshot",
  { relations: [[hasSnapshotRelationships, "Invalid provider snapshot relationships"]] },
);

export const checkSwitchReceipt = replyCheck(
  fields<SwitchReceiptDto>({ operationEpoch: count, previous: isIdentity, current: isIdentity }),
  "Invalid switch receipt",
);

export const checkCodexProfileLogin = replyCheck(
  fields<CodexProfileLoginDto>({ accountId: text(), status: oneOf(CODEX_PROFILE_LOGIN_STATUSES) }),
  "Invalid Codex profile login response",
);
