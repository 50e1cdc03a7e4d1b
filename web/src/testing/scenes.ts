// The harness's stand-ins for the commands no backend module serves yet. A scene answers each of
// them as its owner will, in the shapes the page's reply checks accept; every other command goes
// to the real backend. Once an owner serves one of these commands the harness refuses to start
// (see guard.ts), so a stand-in never outlives its owner.
import type {
  CodexDesktopFollowupStatus,
  ManagedCodexDrain,
  ManagedCodexLifecycleEvent,
  ManagedCodexModelCapability,
  ManagedCodexState,
  ManagedCodexTask,
  ProviderIdentityDto,
} from "../domain";

export const FIXTURE_COMMANDS = [
  "managed_codex_list_models",
  "managed_codex_drain_events",
  "drain_codex_desktop_followups",
  "inspect_codex_desktop_external_approval",
] as const;

export type FixtureCommand = (typeof FIXTURE_COMMANDS)[number];

export function isFixtureCommand(command: string): command is FixtureCommand {
  return (FIXTURE_COMMANDS as readonly string[]).includes(command);
}

// What the backend answers for a command it does not serve, exactly.
export function notFoundError(command: string): string {
  return `Command ${command} not found`;
}

// A stand-in's answer: a value, or a rejection with the backend's error value as it would send it.
export type FixtureReply = { value: unknown } | { error: unknown };

// `call` counts this command's calls in the scene, from 0, so a scene can answer a first drain
// differently from the later ones.
export type FixtureAnswer = (args: Record<string, unknown> | undefined, call: number) => FixtureReply;

export type Scene = Record<FixtureCommand, FixtureAnswer>;

export const DEFAULT_SCENE = "default";

const FIXTURE_MODEL: ManagedCodexModelCapability = {
  id: "fixture-model",
  model: "fixture-model",
  displayName: "Fixture model",
  hidden: false,
  isDefault: true,
  defaultReasoningEffort: "medium",
  supportedReasoningEfforts: ["low", "medium", "high"],
  defaultServiceTier: null,
  serviceTiers: [{ id: "fast", name: "Fast", description: "Faster answers" }],
};

const NO_FOLLOWUPS: CodexDesktopFollowupStatus = { pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [] };

// The page sends the identity as `request`; a stand-in answers for whichever identity it was asked
// about, the way the backend keeps tasks per identity.
function requestIdentity(args: Record<string, unknown> | undefined): ProviderIdentityDto | null {
  const request = args?.request;
  if (typeof request !== "object" || request === null) {
    return null;
  }
  const { providerId, accountId, credentialGeneration } = request as Record<string, unknown>;
  const valid =
    providerId === "codex" &&
    typeof accountId === "string" &&
    accountId.length > 0 &&
    Number.isSafeInteger(credentialGeneration) &&
    (credentialGeneration as number) > 0;
  if (!valid) {
    return null;
  }
  return { providerId, accountId, credentialGeneration: credentialGeneration as number };
}

const TASK_STATES: readonly ManagedCodexState[] = ["running", "requires_input", "idle", "complete", "error"];

// `count` managed tasks of one identity in the states given, in turn; by default the second of them
// waits for a command approval.
export function managedTasks(
  identity: ProviderIdentityDto,
  count: number,
  states: readonly ManagedCodexState[] = TASK_STATES,
): ManagedCodexTask[] {
  return Array.from({ length: count }, (_, index) => {
    const number = index + 1;
    const state = states[index % states.length]!;
    const turn = state === "running" || state === "requires_input" ? `turn-${number}` : null;
    return {
      taskId: `task-${number}`,
      identity: { ...identity },
      threadId: `thread-${number}`,
      activeTurnId: turn,
      state,
      pendingApproval:
        state === "requires_input"
          ? { requestId: number, threadId: `thread-${number}`, turnId: `turn-${number}`, itemId: `item-${number}`, kind: "command" }
          : null,
    };
  });
}

function startedEvents(tasks: readonly ManagedCodexTask[]): ManagedCodexLifecycleEvent[] {
  return tasks.map((task) => ({
    taskId: task.taskId,
    method: "turn/started",
    requestId: null,
    threadId: task.threadId,
    turnId: task.activeTurnId,
    itemId: null,
    status: null,
    state: task.state,
    approval: task.pendingApproval ? { kind: task.pendingApproval.kind } : null,
  }));
}

// The first drain hands out the tasks with an event each; later drains the same tasks, no events.
function managedDrain(count: number, states?: readonly ManagedCodexState[]): FixtureAnswer {
  return (args, call) => {
    const identity = requestIdentity(args);
    if (identity === null) {
      return { error: "Invalid managed Codex identity" };
    }
    const tasks = managedTasks(identity, count, states);
    const drain: ManagedCodexDrain = { events: call === 0 ? startedEvents(tasks) : [], tasks };
    return { value: drain };
  };
}

const answer =
  (value: unknown): FixtureAnswer =>
  () => ({ value });

const quiet: Scene = {
  managed_codex_list_models: answer({ models: [FIXTURE_MODEL] }),
  managed_codex_drain_events: managedDrain(0),
  drain_codex_desktop_followups: answer(NO_FOLLOWUPS),
  inspect_codex_desktop_external_approval: answer(null),
};

const notFound =
  (command: FixtureCommand): FixtureAnswer =>
  () => ({ error: notFoundError(command) });

// Every stand-in answers as the backend does today, so the page meets only "not found" errors.
const unserved: Scene = {
  managed_codex_list_models: notFound("managed_codex_list_models"),
  managed_codex_drain_events: notFound("managed_codex_drain_events"),
  drain_codex_desktop_followups: notFound("drain_codex_desktop_followups"),
  inspect_codex_desktop_external_approval: notFound("inspect_codex_desktop_external_approval"),
};

export const SCENES: Readonly<Record<string, Scene>> = {
  [DEFAULT_SCENE]: quiet,
  "seven-managed-tasks": { ...quiet, managed_codex_drain_events: managedDrain(7) },
  // A completed managed task, the most recent, and one waiting for a command approval: the keys
  // that open the completion and approval details.
  "managed-details": { ...quiet, managed_codex_drain_events: managedDrain(2, ["complete", "requires_input"]) },
  unserved,
};

// The scene named in the page's address (`?scene=…`), or the default one; null for an unknown name.
export function sceneFromSearch(search: string): { name: string; scene: Scene } | null {
  const name = new URLSearchParams(search).get("scene") ?? DEFAULT_SCENE;
  const scene = Object.hasOwn(SCENES, name) ? SCENES[name] : undefined;
  return scene ? { name, scene } : null;
}
