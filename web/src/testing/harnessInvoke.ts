// How the harness sends commands: every one goes to the real backend, logged with the argument
// object the client handed over.
import type { InvokeCommand } from "../runtime";

// The backend's side: the shell bridge, or anything with its rejections (the backend's error value
// as it was sent).
export type Bridge = InvokeCommand;

export interface LoggedCommand {
  command: string;
  // What the backend receives as the body: the client's argument object, or {} without one.
  args: Record<string, unknown>;
  atMs: number;
}

export function createHarnessInvoke(bridge: Bridge, log: LoggedCommand[], now: () => number = () => Date.now()): InvokeCommand {
  return (command, args) => {
    // The body as sent, so a caller that changes its object afterwards does not rewrite the log.
    log.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>, atMs: now() });
    return bridge(command, args);
  };
}
