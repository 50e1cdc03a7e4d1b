// Which task is whose, which is the most recent, and which attention events the user has already
// seen. Times come from the backend when it has them; the page's own record of when it saw a task
// change (the observed transition times, keyed by task id) only orders tasks that carry no time.
import type { AgentKeyDto, AgentSemanticState, CodexExperienceDto, ProviderDataMode } from "../../domain";
import { signalStatePriority } from "./deckModel";

// When the page saw each task change state, in milliseconds since the epoch, by task id.
export type ObservedTransitionTimes = ReadonlyMap<string, number>;

type TaskFields = Pick<AgentKeyDto, "taskId" | "threadId">;

function present(text: string | undefined): text is string {
  return text !== undefined && text !== "";
}

// A task is known by its task id, else its thread id; a key with neither is no task.
export function taskIdOf(task: TaskFields): string | undefined {
  if (present(task.taskId)) {
    return task.taskId;
  }
  return present(task.threadId) ? task.threadId : undefined;
}

// The id the deck keys, maps and orders agents by: empty filler agents have no task, so they are
// told apart by their account and slot.
export function agentTaskId(agent: Pick<AgentKeyDto, "taskId" | "accountId" | "slot">): string {
  return present(agent.taskId) ? agent.taskId : `codex:${agent.accountId}:${agent.slot}`;
}

const NO_AGENTS: readonly AgentKeyDto[] = Object.freeze([]);

// The agents the deck shows: none while the backend is unreachable, whatever the model still holds.
// The same list comes back each time, so that nothing follows a change that is none.
export function displayAgents(codex: CodexExperienceDto, dataMode: ProviderDataMode): readonly AgentKeyDto[] {
  return dataMode === "unavailable" ? NO_AGENTS : codex.agents;
}

export function liveTaskCount(agents: readonly AgentKeyDto[]): number {
  return agents.filter((agent) => agent.state !== "off" && taskIdOf(agent) !== undefined).length;
}

function finite(value: number | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// The backend's time when it gave one, else the time the page saw the task change.
function activityTime(task: TaskFields & { updatedAtUnixMs?: number }, observed: ObservedTransitionTimes) {
  if (finite(task.updatedAtUnixMs)) {
    return task.updatedAtUnixMs;
  }
  const id = taskIdOf(task);
  const seen = id === undefined ? undefined : observed.get(id);
  return finite(seen) ? seen : undefined;
}

// Newest first; agents of equal time (or none) keep the model's order.
export function orderAgentsByRecentActivity(
  agents: readonly AgentKeyDto[],
  observed: ObservedTransitionTimes = new Map(),
): AgentKeyDto[] {
  return agents
    .map((agent, index) => ({ agent, index, time: activityTime(agent, observed) ?? Number.NEGATIVE_INFINITY }))
    .sort((a, b) => {
      if (a.time !== b.time) {
        return a.time > b.time ? -1 : 1;
      }
      return a.index - b.index;
    })
    .map((entry) => entry.agent);
}

const ATTENTION_STATES: ReadonlySet<AgentSemanticState> = new Set(["complete", "requires-input", "error"]);

// The key of one attention event of a task: a new completion (a new time) is a new event, so
// acknowledging one completion does not silence the next.
export function attentionEventKey(
  task: TaskFields & { state?: AgentSemanticState; updatedAtUnixMs?: number },
  observed: ObservedTransitionTimes = new Map(),
): string | undefined {
  const id = taskIdOf(task);
  if (id === undefined || task.state === undefined || !ATTENTION_STATES.has(task.state)) {
    return undefined;
  }
  const revision = activityTime(task, observed);
  return `${id}:${task.state}:${revision === undefined ? "snapshot" : String(revision)}`;
}

export function isAttentionAcknowledged(
  task: TaskFields & { state?: AgentSemanticState; updatedAtUnixMs?: number },
  acknowledged: ReadonlySet<string>,
  observed: ObservedTransitionTimes = new Map(),
): boolean {
  const key = attentionEventKey(task, observed);
  return key !== undefined && acknowledged.has(key);
}

// Adds one event; the same set comes back when it already held it, so that nothing redraws.
export function acknowledgeAttentionEvent(acknowledged: ReadonlySet<string>, key: string | undefined) {
  if (key === undefined || acknowledged.has(key)) {
    return acknowledged;
  }
  return new Set([...acknowledged, key]);
}

// Forgets acknowledgements of events no current agent produces any more. The same set comes back
// when nothing was dropped.
export function pruneAcknowledgedAttentionKeys(
  acknowledged: ReadonlySet<string>,
  agents: readonly AgentKeyDto[],
  observed: ObservedTransitionTimes = new Map(),
): ReadonlySet<string> {
  if (acknowledged.size === 0) {
    return acknowledged;
  }
  const current = new Set<string>();
  for (const agent of agents) {
    const key = attentionEventKey(agent, observed);
    if (key !== undefined) {
      current.add(key);
    }
  }
  const kept = [...acknowledged].filter((key) => current.has(key));
  return kept.length === acknowledged.size ? acknowledged : new Set(kept);
}

// A completion the user has acknowledged reads as idle for the latest signal and the detail views.
// Agents that need no change are kept as they are, and so is the list when none does.
export function acknowledgedDisplayAgents(
  agents: readonly AgentKeyDto[],
  acknowledged: ReadonlySet<string>,
  observed: ObservedTransitionTimes = new Map(),
): readonly AgentKeyDto[] {
  let changed = false;
  const result = agents.map((agent) => {
    if (agent.state !== "complete" || !isAttentionAcknowledged(agent, acknowledged, observed)) {
      return agent;
    }
    changed = true;
    return { ...agent, state: "idle" as const, stateLabel: "Idle" };
  });
  return changed ? result : agents;
}

export interface LatestTaskSignal {
  taskId: string;
  state: AgentSemanticState;
  // The winner's own attention event, when its state has one.
  attentionEventKey?: string;
}

// The task the deck's light follows: the most recently active one, or, while times cannot tell
// (equal, or none known), the most severe one and then the one in the higher slot. A snapshot with no
// timestamps at all is so still ordered by severity until dated events arrive.
export function resolveLatestTaskSignal(
  agents: readonly AgentKeyDto[],
  observed: ObservedTransitionTimes = new Map(),
): LatestTaskSignal | undefined {
  const candidates = agents.flatMap((agent) => {
    const taskId = taskIdOf(agent);
    if (taskId === undefined || agent.state === "off") {
      return [];
    }
    return [{ agent, taskId, time: activityTime(agent, observed) }];
  });
  let winner = candidates[0];
  if (!winner) {
    return undefined;
  }
  for (const candidate of candidates.slice(1)) {
    // Times decide whenever they differ; while nobody has a time they never do.
    if (candidate.time !== winner.time) {
      const time = candidate.time ?? Number.NEGATIVE_INFINITY;
      if (time > (winner.time ?? Number.NEGATIVE_INFINITY)) {
        winner = candidate;
      }
      continue;
    }
    const priority = signalStatePriority(candidate.agent.state);
    const winnerPriority = signalStatePriority(winner.agent.state);
    if (priority > winnerPriority || (priority === winnerPriority && candidate.agent.slot > winner.agent.slot)) {
      winner = candidate;
    }
  }
  const signal: LatestTaskSignal = { taskId: winner.taskId, state: winner.agent.state };
  const eventKey = attentionEventKey(winner.agent, observed);
  if (eventKey !== undefined) {
    signal.attentionEventKey = eventKey;
  }
  return signal;
}

export type EnclosureSignal = "complete" | "error";

// The enclosure lights only for an unseen completion or failure of the latest task.
export function resolveEnclosureSignal(
  signal: LatestTaskSignal | undefined,
  acknowledged: ReadonlySet<string>,
): EnclosureSignal | undefined {
  if (!signal || (signal.state !== "complete" && signal.state !== "error")) {
    return undefined;
  }
  return signal.attentionEventKey !== undefined && acknowledged.has(signal.attentionEventKey)
    ? undefined
    : signal.state;
}
