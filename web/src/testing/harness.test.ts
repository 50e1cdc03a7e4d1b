import { describe, expect, it, vi } from "vitest";
import { createShellControlPlane } from "../runtime";
import { createHarnessInvoke, servedFixtureCommands, type Bridge, type LoggedCommand } from "./harnessInvoke";
import { FIXTURE_COMMANDS, SCENES, notFoundError, sceneFromSearch } from "./scenes";

// What a fake backend does for a command: answer a value, or fail with the backend's error value.
type Answer = { value: unknown } | { failure: unknown };

// The backend as it is today, apart from the answers given: every stand-in command is unknown to it.
function backend(answers: Record<string, Answer> = {}): Bridge {
  return vi.fn(async (command: string) => {
    const answer: Answer = answers[command] ?? { failure: notFoundError(command) };
    if ("failure" in answer) {
      throw answer.failure;
    }
    return answer.value;
  });
}

describe("the guard against a stand-in outliving its owner", () => {
  const cases: { name: string; answers: Record<string, Answer>; served: string[] }[] = [
    { name: "nothing serves a stand-in command", answers: {}, served: [] },
    {
      name: "an owner answers",
      answers: {
        drain_codex_desktop_followups: { value: { pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [] } },
      },
      served: ["drain_codex_desktop_followups"],
    },
    {
      name: "an owner refuses the empty request",
      answers: { drain_codex_desktop_followups: { failure: "Invalid request" } },
      served: ["drain_codex_desktop_followups"],
    },
    {
      name: "an owner answers with a structured error",
      answers: {
        drain_codex_desktop_followups: { failure: { code: "runtime_unavailable", message: "x" } },
      },
      served: ["drain_codex_desktop_followups"],
    },
    {
      name: "another command's not-found text",
      answers: { drain_codex_desktop_followups: { failure: notFoundError("inspect_codex_desktop_external_approval") } },
      served: ["drain_codex_desktop_followups"],
    },
    {
      name: "answers null",
      answers: { drain_codex_desktop_followups: { value: null } },
      served: ["drain_codex_desktop_followups"],
    },
  ];
  it.each(cases)("$name", async ({ answers, served }) => {
    const bridge = backend(answers);
    expect(await servedFixtureCommands(bridge)).toEqual(served);
    // Each stand-in command is asked once, with an empty argument object.
    expect(vi.mocked(bridge).mock.calls).toEqual(FIXTURE_COMMANDS.map((command) => [command, {}]));
  });
});

describe("the harness's command line", () => {
  it("answers the stand-in commands from the scene and sends every other one to the backend", async () => {
    const log: LoggedCommand[] = [];
    const bridge = backend({
      provider_contract: { value: { from: "backend" } },
      codex_lifecycle_latest: { failure: "Command codex_lifecycle_latest not found" },
    });
    const invoke = createHarnessInvoke(SCENES.default!, bridge, log, () => 7);

    await expect(invoke("provider_contract")).resolves.toEqual({ from: "backend" });
    await expect(invoke("codex_lifecycle_latest")).rejects.toBe("Command codex_lifecycle_latest not found");
    const request = { threadId: "desktop-thread-1" };
    await expect(invoke("drain_codex_desktop_followups", { request })).resolves.toEqual({
      pendingApprovals: [],
      activeThreadIds: [],
      unknownDeliveryThreadIds: [],
    });
    // A stand-in's "not found" is the backend's exact text.
    const unserved = createHarnessInvoke(SCENES.unserved!, bridge, log);
    await expect(unserved("drain_codex_desktop_followups")).rejects.toBe("Command drain_codex_desktop_followups not found");

    expect(vi.mocked(bridge).mock.calls).toEqual([["provider_contract", undefined], ["codex_lifecycle_latest", undefined]]);
    request.threadId = "changed later";
    expect(log.map(({ command, args, fixture }) => ({ command, args, fixture }))).toEqual([
      { command: "provider_contract", args: {}, fixture: false },
      { command: "codex_lifecycle_latest", args: {}, fixture: false },
      { command: "drain_codex_desktop_followups", args: { request: { threadId: "desktop-thread-1" } }, fixture: true },
      { command: "drain_codex_desktop_followups", args: {}, fixture: true },
    ]);
    expect(log[0]!.atMs).toBe(7);
  });

  it("hands the real clients replies their checks accept", async () => {
    const bridge = backend();
    const control = (scene: string) => createShellControlPlane(createHarnessInvoke(SCENES[scene]!, bridge, []));

    const desktop = control("default");
    expect(await desktop.drainCodexDesktopFollowups()).toEqual({
      pendingApprovals: [],
      activeThreadIds: [],
      unknownDeliveryThreadIds: [],
    });
    expect(bridge).not.toHaveBeenCalled();
  });

  it.each([
    ["", "default"],
    ["?scene=unserved&x=1", "unserved"],
  ])("takes the scene from the address %s", (search, name) => {
    expect(sceneFromSearch(search)).toEqual({ name, scene: SCENES[name] });
  });

  it.each(["?scene=nothing", "?scene=toString", "?scene="])("knows no scene %s", (search) => {
    expect(sceneFromSearch(search)).toBeNull();
  });
});
