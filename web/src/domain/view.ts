// The managed task view model: the widget's agent keys rebuilt from managed tasks, the hook
// lifecycle, Codex Desktop projects and their follow-up state.
import type {
  ApprovalDetail,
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
  type AgentKeyDto,
  type AgentSemanticState,
  type CodexExperienceDto,
} from "./provider";
import { identityOf } from "./identity";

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
    if (approval.reason) {
      key.approvalDetail = { reason: approval.reason };
    }
  }
  return key;
}

// The texts of an approval that say what it allows; none when it carries none.
function approvalDetailOf(approval: ApprovalDetail): ApprovalDetail | undefined {
  const detail: ApprovalDetail = {};
  for (const field of ["command", "cwd", "permissions", "reason"] as const) {
    const text = approval[field];
    if (text) {
      detail[field] = text;
    }
  }
  if (approval.paths && approval.paths.length > 0) {
    detail.paths = [...approval.paths];
  }
  return Object.keys(detail).length > 0 ? detail : undefined;
}

function managedKey(codex: CodexExperienceDto, task: ManagedCodexTask, number: number, slot: number): AgentKeyDto {
  const state = agentStateOf(task.state);
  const approval = task.pendingApproval;
  const key: AgentKeyDto = {
    ...identityOf(task.identity),
    source: "managed",
    taskId: task.taskId,
    threadId: task.threadId,
    controllable: true,
    slot,
    title: `Task ${number}`,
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
    const detail = approvalDetailOf(approval);
    if (detail) {
      key.approvalDetail = detail;
    }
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

// Each managed task's number for its life on the page, in the order the page first saw the tasks:
// the drain lists them by their latest activity, and a key must never change its name under the
// user. Tasks seen at once are numbered oldest activity first.
export class ManagedTaskNumbers {
  private readonly numbers = new Map<string, number>();
  private next = 1;

  update(tasks: readonly ManagedCodexTask[]): ReadonlyMap<string, number> {
    for (let index = tasks.length - 1; index >= 0; index -= 1) {
      const id = tasks[index]!.taskId;
      if (!this.numbers.has(id)) {
        this.numbers.set(id, this.next);
        this.next += 1;
      }
    }
    // A task that left the drain never comes back under its id; its number is not given again.
    const present = new Set(tasks.map((task) => task.taskId));
    for (const id of this.numbers.keys()) {
      if (!present.has(id)) {
        this.numbers.delete(id);
      }
    }
    return this.numbers;
  }
}

export function applyManagedCodexState(
  codex: CodexExperienceDto,
  tasks: readonly ManagedCodexTask[],
  lifecycle: CodexLifecycleSnapshot | null,
  desktopProjects: readonly CodexDesktopProject[] = [],
  companionApprovals: ReadonlyMap<string, CodexDesktopFollowupApproval> = new Map(),
  companionActiveThreadIds: ReadonlySet<string> = new Set(),
  taskNumbers: ReadonlyMap<string, number> = new Map(),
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
    agents.push(managedKey(codex, task, taskNumbers.get(task.taskId) ?? position + 1, agents.length + 1));
  });
  if (lifecycle && desktopProjects.length === 0 && agents.length < MAX_WIDGET_AGENTS) {
    agents.push(lifecycleKey(codex, lifecycle, agents.length + 1));
  }
  while (agents.length < DECK_PAGE_SIZE) {
    agents.push(openSlot(codex, agents.length + 1));
  }
  return { ...codex, agents };
}
