// A backend for the clients' tests: each command answers a fixed value or failure, and every call
// is recorded as [command] or [command, args].
import type { InvokeCommand } from "./desktopRuntime";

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
