// Backends for the clients' and the root's tests.
import type { ManagedCodexDrain, ProviderIdentityDto } from "../domain";
import {
  MANAGED_MODEL,
  followupStatus,
  identity,
  liveContract,
  liveSnapshot,
} from "../domain/testFixtures";
import type { InvokeCommand } from "./commands";

// Each command answers a fixed value or failure, and every call is recorded as [command] or
// [command, args].

export type Answer = { value: unknown } | { failure: unknown };

export function fakeInvoke(answers: Record<string, Answer> = {}): { calls: unknown[][]; invokeCommand: InvokeCommand } {
  const calls: unknown[][] = [];
  // Answered on a later turn, as a round trip would be.
  const invokeCommand: InvokeCommand = (command, args) => {
    calls.push(args === undefined ? [command] : [command, args]);
    const answer = answers[command];
    // The backend rejects with its own value, a text or an object, never an Error.
    return answer && "failure" in answer
      ? Promise.reject(answer.failure as Error)
      : Promise.resolve(answer?.value ?? null);
  };
  return { calls, invokeCommand };
}

type Args = Record<string, unknown> | undefined;
type Handler = (args: Args) => unknown;

// The backend rejects with its own value, a display text or a {code, message} object.
export function fail(value: unknown): never {
  throw value;
}

// The backend as the page's clients see it: commands by name, answered by handlers a test sets,
// and "Command … not found" for everything else, as the real dispatcher answers.
export class FakeBackend {
  readonly calls: { command: string; args: Args }[] = [];
  private readonly handlers = new Map<string, Handler>();

  // Answered on a later turn, as a round trip would be.
  readonly invoke: InvokeCommand = async (command, args) => {
    this.calls.push({ command, args });
    await Promise.resolve();
    const handler = this.handlers.get(command);
    if (!handler) {
      fail(`Command ${command} not found`);
    }
    return handler(args);
  };

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  count(command: string): number {
    return this.calls.filter((call) => call.command === command).length;
  }

  argsOf(command: string): Args[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}

// A live, signed-in backend: the managed account `owner` (by default alice, generation 3) and a
// drain that answers `drain`.
export function liveBackend(owner: ProviderIdentityDto = identity("alice", 3)): {
  backend: FakeBackend;
  drain: { value: ManagedCodexDrain };
} {
  const drain = { value: { events: [], tasks: [] } as ManagedCodexDrain };
  const backend = new FakeBackend()
    .on("provider_contract", () => liveContract(owner))
    .on("provider_snapshot", () => liveSnapshot(owner))
    .on("managed_codex_list_models", () => ({ models: [MANAGED_MODEL] }))
    .on("managed_codex_drain_events", () => drain.value)
    .on("codex_lifecycle_latest", () => null)
    .on("drain_codex_desktop_followups", () => followupStatus())
    .on("codex_desktop_projects", () => []);
  return { backend, drain };
}
