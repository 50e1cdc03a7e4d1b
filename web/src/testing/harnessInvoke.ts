// How the harness sends commands: a scene answers the stand-in commands, the real backend every
// other one, and each command is logged with the argument object the client handed over.
import type { InvokeCommand } from "../runtime";
import { FIXTURE_COMMANDS, isFixtureCommand, notFoundError, type FixtureCommand, type Scene } from "./scenes";

// The backend's side: the shell bridge, or anything with its rejections (the backend's error value
// as it was sent).
export type Bridge = InvokeCommand;

export interface LoggedCommand {
  command: string;
  // What the backend receives as the body: the client's argument object, or {} without one.
  args: Record<string, unknown>;
  // Whether a scene answered it rather than the backend.
  fixture: boolean;
  atMs: number;
}

export function createHarnessInvoke(
  scene: Scene,
  bridge: Bridge,
  log: LoggedCommand[],
  now: () => number = () => Date.now(),
): InvokeCommand {
  const calls = new Map<FixtureCommand, number>();
  return (command, args) => {
    const fixture = isFixtureCommand(command);
    // The body as sent, so a caller that changes its object afterwards does not rewrite the log.
    log.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>, fixture, atMs: now() });
    if (!fixture) {
      return bridge(command, args);
    }
    const call = calls.get(command) ?? 0;
    calls.set(command, call + 1);
    const reply = scene[command](args, call);
    // Answered on a later turn, as a round trip to the backend would be, and failing with the
    // scene's error value itself, as the bridge fails with the backend's.
    return Promise.resolve().then(() => {
      if ("error" in reply) {
        throw reply.error;
      }
      return reply.value;
    });
  };
}

// The stand-in commands that something behind the bridge now answers with anything but its
// "not found" error. Each is asked once, with an empty argument object.
export async function servedFixtureCommands(bridge: Bridge): Promise<FixtureCommand[]> {
  const answers = await Promise.all(
    FIXTURE_COMMANDS.map((command) =>
      bridge(command, {}).then(
        () => true,
        (error: unknown) => error !== notFoundError(command),
      ),
    ),
  );
  return FIXTURE_COMMANDS.filter((_, index) => answers[index]);
}
