// Folding the backend's provider snapshot into the page model. The snapshot alone decides who owns
// what; the presentation it is merged into only supplies how things look.
import {
  MAX_SNAPSHOT_TASK_AGENTS,
  USAGE_SOURCES,
  type AgentKeyDto,
  type CodexExperienceDto,
  type ProviderSnapshotDto,
  type RedactedAccountDto,
  type UsageSnapshotDto,
  type WrenfoldRuntimeDto,
} from "./provider";
import { identityOf, sameProviderIdentity, type ProviderIdentityDto } from "./identity";

const UNKNOWN_OWNER_LABEL = "Codex account";

function bestUsage(identity: ProviderIdentityDto, usage: readonly UsageSnapshotDto[]): UsageSnapshotDto | undefined {
  let best: UsageSnapshotDto | undefined;
  for (const snapshot of usage) {
    if (!sameProviderIdentity(snapshot.identity, identity)) {
      continue;
    }
    // Strictly better only, so equal ranks keep the snapshot's order.
    if (best === undefined || USAGE_SOURCES.indexOf(snapshot.source) < USAGE_SOURCES.indexOf(best.source)) {
      best = snapshot;
    }
  }
  return best;
}

export function mergeProviderSnapshot(
  presentation: WrenfoldRuntimeDto,
  snapshot: ProviderSnapshotDto | null | undefined,
): WrenfoldRuntimeDto {
  if (!snapshot) {
    return presentation;
  }
  const codexAccounts = snapshot.accounts.filter((account) => account.providerId === "codex");
  const accountIdentities: Record<string, ProviderIdentityDto> = {};
  const usageByAccount: Partial<Record<string, UsageSnapshotDto>> = {};
  const labels = new Map<string, string>();
  const accounts: RedactedAccountDto[] = [];
  for (const account of codexAccounts) {
    const { identity, ...redacted } = account;
    accountIdentities[account.id] = identity;
    const usage = bestUsage(identity, snapshot.usage);
    if (usage) {
      usageByAccount[account.id] = usage;
    }
    labels.set(account.id, account.label);
    accounts.push(redacted);
  }
  const owners = new Map<string, ProviderIdentityDto>();
  for (const task of snapshot.tasks) {
    owners.set(task.taskId, task.identity);
  }
  const ownerLabel = (owner: ProviderIdentityDto) => labels.get(owner.accountId) ?? UNKNOWN_OWNER_LABEL;

  const shown = new Set<string>();
  const agents: AgentKeyDto[] = presentation.codex.agents.map((agent) => {
    const owner =
      (agent.taskId !== undefined ? owners.get(agent.taskId) : undefined) ?? owners.get(`agent-${agent.slot}`);
    if (!owner || owner.providerId !== "codex") {
      return agent;
    }
    if (agent.taskId !== undefined) {
      shown.add(agent.taskId);
    }
    return {
      ...agent,
      ...identityOf(owner),
      ownerLabel: ownerLabel(owner),
      controllable: agent.controllable !== false && sameProviderIdentity(owner, snapshot.activeIdentity),
    };
  });

  const activeIdentity =
    codexAccounts.find((account) => sameProviderIdentity(account.identity, snapshot.activeIdentity))?.identity ??
    codexAccounts[0]?.identity ??
    presentation.codex.activeIdentity;

  for (const task of snapshot.tasks) {
    if (agents.length >= MAX_SNAPSHOT_TASK_AGENTS) {
      break;
    }
    if (shown.has(task.taskId) || task.identity.providerId !== "codex") {
      continue;
    }
    shown.add(task.taskId);
    const openIndex = agents.findIndex((agent) => agent.state === "off" && agent.taskId === undefined);
    const slot = openIndex >= 0 ? agents[openIndex]!.slot : agents.length + 1;
    const saved: AgentKeyDto = {
      ...identityOf(task.identity),
      source: "managed",
      taskId: task.taskId,
      controllable: false,
      slot,
      title: "Saved task",
      subtitle: "Shared Codex task history",
      ownerLabel: ownerLabel(task.identity),
      state: "idle",
      stateLabel: "Saved task",
    };
    if (openIndex >= 0) {
      agents[openIndex] = saved;
    } else {
      agents.push(saved);
    }
  }

  const codex: CodexExperienceDto = {
    ...presentation.codex,
    activeIdentity,
    accounts,
    accountIdentities,
    usageByAccount,
    agents,
  };
  // Each snapshot says afresh whether Codex can be used.
  delete codex.problem;
  if (snapshot.codexProblem !== undefined) {
    codex.problem = snapshot.codexProblem;
  }
  return { ...presentation, codex };
}

// The presentation while the shell has no accepted snapshot yet: no account is shown at all.
export function withoutProviderAccounts(presentation: WrenfoldRuntimeDto): WrenfoldRuntimeDto {
  return { ...presentation, codex: { ...presentation.codex, accounts: [], accountIdentities: {}, usageByAccount: {} } };
}
