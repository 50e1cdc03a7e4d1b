// The managed task view model: the widget's agent keys rebuilt from managed tasks, the hook
// lifecycle, Codex Desktop projects and their follow-up state.
import type {
  CodexDesktopFollowupApproval,
  CodexDesktopProject,
  CodexLifecycleSnapshot,
  ManagedCodexState,
  ManagedCodexTask,
} from "./codex";
import {
  AGENT_STATE_LABELS,
  DECK_PAGE_SIZE,
  MAX_WIDGET_AGENTS,
  identityOf,
  type AgentKeyDto,
  type AgentSemanticState,
  type CodexExperienceDto,
} from "./provider";

const MANAGED_TO_AGENT_STATE: Readonly<Record<ManagedCodexState, AgentSemanticState>> = {
  idle: "idle",
  running: "thinking",
  requires_input: "requires-input",
  complete: "complete",
  error: "error",
};

export function agentStateOf(state: ManagedCodexState): AgentSemanticState {
  return MANAGED_TO_AGENT_STATE[state];
}

// An active turn's start as milliseconds since the epoch, or none when the text is missing, does not
// read as a date, or reads as the epoch or before it.
export function activeTurnStartedAtUnixMs(timestamp: string | null | undefined): number | undefined {
  if (!timestamp) {
    return undefined;
  }
  const millis = Date.parse(timestamp);
  return Number.isFinite(millis) && millis > 0 ? millis : undefined;
}

function childAgentsSubtitle(count: number): string {
  return count === 1 ? "1 child agent" : `${count} child agents`;
}

function projectKey(
  codex: CodexExperienceDto,
  project: CodexDesktopProject,
  slot: number,
  approval: CodexDesktopFollowupApproval | undefined,
  active: boolean,
): AgentKeyDto {
  const state: AgentSemanticState = approval
    ? "requires-input"
    : active
      ? "thinking"
      : agentStateOf(project.state);
  const askPrompt = approval?.reason ?? project.askPrompt;
  const startedAt = activeTurnStartedAtUnixMs(project.activeTurnStartedAt);
  const key: AgentKeyDto = {
    ...identityOf(codex.activeIdentity),
    source: "codex-desktop",
    taskId: project.threadId,
    threadId: project.threadId,
    model: project.model ?? null,
    reasoningEffort: project.reasoningEffort ?? null,
    projectLabel: project.projectLabel,
    childAgentCount: project.childAgentCount,
    updatedAtUnixMs: project.updatedAtUnixMs,
    controllable: false,
    slot,
    title: project.projectLabel,
    subtitle:
      askPrompt !== null
        ? askPrompt
        : project.childAgentCount > 0
          ? childAgentsSubtitle(project.childAgentCount)
          : "Codex Desktop task",
    ownerLabel: "Codex Desktop",
    state,
    stateLabel: AGENT_STATE_LABELS[state],
  };
  if (project.activeTurnId !== undefined) {
    key.activeTurnId = project.activeTurnId;
  }
  if (startedAt !== undefined) {
    key.activeTurnStartedAtUnixMs = startedAt;
  }
  if (askPrompt) {
    key.askPrompt = askPrompt;
  }
  if (project.latestUserRequest) {
    key.latestUserRequest = project.latestUserRequest;
  }
  if (project.completionMessage) {
    key.completionMessage = project.completionMessage;
  }
  if (project.liveOutput) {
    key.liveOutput = project.liveOutput;
  }
  if (approval) {
    key.companionApproval = approval.external !== true;
    key.externalApproval = approval.external === true;
    key.approvalKind = approval.kind;
  }
  return key;
}

function managedKey(codex: CodexExperienceDto, task: ManagedCodexTask, position: number, slot: number): AgentKeyDto {
  const state = agentStateOf(task.state);
  const approval = task.pendingApproval;
  const key: AgentKeyDto = {
    ...identityOf(task.identity),
    source: "managed",
    taskId: task.taskId,
    threadId: task.threadId,
    controllable: true,
    slot,
    title: `Task ${position + 1}`,
    subtitle: approval ? `${approval.kind.replace("_", " ")} approval` : "Managed Codex session",
    ownerLabel: codex.accounts.find((account) => account.id === task.identity.accountId)?.label ?? "Managed Codex",
    state,
    stateLabel: AGENT_STATE_LABELS[state],
  };
  if (task.activeTurnId !== null) {
    key.activeTurnId = task.activeTurnId;
  }
  if (approval) {
    key.approvalKind = approval.kind;
  }
  return key;
}

function lifecycleKey(codex: CodexExperienceDto, lifecycle: CodexLifecycleSnapshot, slot: number): AgentKeyDto {
  const state = agentStateOf(lifecycle.state);
  return {
    ...identityOf(codex.activeIdentity),
    controllable: false,
    slot,
    title: "Codex Desktop",
    subtitle: "Observed through .codex lifecycle hook",
    ownerLabel: "Desktop companion",
    state,
    stateLabel: AGENT_STATE_LABELS[state],
  };
}

function openSlot(codex: CodexExperienceDto, slot: number): AgentKeyDto {
  return {
    ...identityOf(codex.activeIdentity),
    controllable: false,
    slot,
    title: "Open slot",
    subtitle: "Start a managed task",
    ownerLabel: "Managed Codex",
    state: "off",
    stateLabel: AGENT_STATE_LABELS.off,
  };
}

export function applyManagedCodexState(
  codex: CodexExperienceDto,
  tasks: readonly ManagedCodexTask[],
  lifecycle: CodexLifecycleSnapshot | null,
  desktopProjects: readonly CodexDesktopProject[] = [],
  companionApprovals: ReadonlyMap<string, CodexDesktopFollowupApproval> = new Map(),
  companionActiveThreadIds: ReadonlySet<string> = new Set(),
): CodexExperienceDto {
  const agents: AgentKeyDto[] = [];
  const seenThreads = new Set<string>();
  // Projects first: when a managed task and a project share a thread, the project's key wins.
  for (const project of desktopProjects) {
    if (agents.length >= MAX_WIDGET_AGENTS) {
      break;
    }
    if (seenThreads.has(project.threadId)) {
      continue;
    }
    seenThreads.add(project.threadId);
    agents.push(
      projectKey(
        codex,
        project,
        agents.length + 1,
        companionApprovals.get(project.threadId),
        companionActiveThreadIds.has(project.threadId),
      ),
    );
  }
  tasks.forEach((task, position) => {
    if (agents.length >= MAX_WIDGET_AGENTS || seenThreads.has(task.threadId)) {
      return;
    }
    seenThreads.add(task.threadId);
    agents.push(managedKey(codex, task, position, agents.length + 1));
  });
  if (lifecycle && desktopProjects.length === 0 && agents.length < MAX_WIDGET_AGENTS) {
    agents.push(lifecycleKey(codex, lifecycle, agents.length + 1));
  }
  while (agents.length < DECK_PAGE_SIZE) {
    agents.push(openSlot(codex, agents.length + 1));
  }
  return { ...codex, agents };
}
