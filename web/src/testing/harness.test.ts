import { describe, expect, it, vi } from "vitest";
import { createShellControlPlane } from "../runtime";
import { createHarnessInvoke, type Bridge, type LoggedCommand } from "./harnessInvoke";

// What a fake backend does for a command: answer a value, or fail with the backend's error value.
type Answer = { value: unknown } | { failure: unknown };

// A backend that answers the given commands and knows no other, as the real one says it.
function backend(answers: Record<string, Answer> = {}): Bridge {
  return vi.fn(async (command: string) => {
    const answer: Answer = answers[command] ?? { failure: `Command ${command} not found` };
    if ("failure" in answer) {
      throw answer.failure;
    }
    return answer.value;
  });
}

const NO_FOLLOWUPS = { pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [] };

describe("the harness's command line", () => {
  it("sends every command to the backend and logs each with its argument object as sent", async () => {
    const log: LoggedCommand[] = [];
    const bridge = backend({
      provider_contract: { value: { from: "backend" } },
      drain_codex_desktop_followups: { value: NO_FOLLOWUPS },
      codex_lifecycle_latest: { failure: { code: "runtime_unavailable", message: "x" } },
      inspect_codex_desktop_external_approval: { value: { kind: "none" } },
    });
    let clock = 7;
    const invoke = createHarnessInvoke(bridge, log, () => clock++);

    await expect(invoke("provider_contract")).resolves.toEqual({ from: "backend" });
    // The backend's rejection reaches the caller as its own error value.
    await expect(invoke("codex_lifecycle_latest")).rejects.toEqual({ code: "runtime_unavailable", message: "x" });
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
    const request = { threadId: "desktop-thread-1" };
    await expect(invoke("inspect_codex_desktop_external_approval", { request })).resolves.toEqual({ kind: "none" });

    expect(vi.mocked(bridge).mock.calls).toEqual([
      ["provider_contract", undefined],
      ["codex_lifecycle_latest", undefined],
      ["no_such_command", undefined],
      ["inspect_codex_desktop_external_approval", { request: { threadId: "desktop-thread-1" } }],
    ]);
    // Changing the object after the call does not rewrite what the log says was sent.
    request.threadId = "changed later";
    expect(log).toEqual([
      { command: "provider_contract", args: {}, atMs: 7 },
      { command: "codex_lifecycle_latest", args: {}, atMs: 8 },
      { command: "no_such_command", args: {}, atMs: 9 },
      { command: "inspect_codex_desktop_external_approval", args: { request: { threadId: "desktop-thread-1" } }, atMs: 10 },
    ]);
  });

  it("hands the real clients the backend's replies", async () => {
    const log: LoggedCommand[] = [];
    const bridge = backend({ drain_codex_desktop_followups: { value: NO_FOLLOWUPS } });
    const control = createShellControlPlane(createHarnessInvoke(bridge, log));

    expect(await control.drainCodexDesktopFollowups()).toEqual(NO_FOLLOWUPS);
    expect(vi.mocked(bridge).mock.calls).toEqual([["drain_codex_desktop_followups", undefined]]);
    expect(log.map((entry) => entry.command)).toEqual(["drain_codex_desktop_followups"]);
  });
});
