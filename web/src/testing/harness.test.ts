import { describe, expect, it, vi } from "vitest";
import type { ProviderIdentityDto } from "../domain";
import { MAX_MANAGED_DRAIN_TASKS, checkManagedCodexDrain, createShellControlPlane } from "../runtime";
import { createHarnessInvoke, servedFixtureCommands, type Bridge, type LoggedCommand } from "./harnessInvoke";
import { FIXTURE_COMMANDS, SCENES, managedTasks, notFoundError, sceneFromSearch } from "./scenes";

const identity: ProviderIdentityDto = {
  providerId: "codex",
  accountId: "codex-managed-0123456789abcdef0123456789abcdef",
  credentialGeneration: 4242,
};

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
      answers: { managed_codex_drain_events: { value: { events: [], tasks: [] } } },
      served: ["managed_codex_drain_events"],
    },
    {
      name: "an owner refuses the empty request",
      answers: { drain_codex_desktop_followups: { failure: "Invalid request" } },
      served: ["drain_codex_desktop_followups"],
    },
    {
      name: "an owner answers with a structured error",
      answers: {
        inspect_codex_desktop_external_approval: { failure: { code: "runtime_unavailable", message: "x" } },
      },
      served: ["inspect_codex_desktop_external_approval"],
    },
    {
      name: "another command's not-found text",
      answers: { managed_codex_list_models: { failure: notFoundError("managed_codex_drain_events") } },
      served: ["managed_codex_list_models"],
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
    await expect(invoke("inspect_codex_desktop_external_approval", { request })).resolves.toBeNull();
    await expect(invoke("managed_codex_drain_events", { request: identity })).resolves.toEqual({ events: [], tasks: [] });
    // A stand-in's "not found" is the backend's exact text.
    const unserved = createHarnessInvoke(SCENES.unserved!, bridge, log);
    await expect(unserved("drain_codex_desktop_followups")).rejects.toBe("Command drain_codex_desktop_followups not found");

    expect(vi.mocked(bridge).mock.calls).toEqual([["provider_contract", undefined], ["codex_lifecycle_latest", undefined]]);
    request.threadId = "changed later";
    expect(log.map(({ command, args, fixture }) => ({ command, args, fixture }))).toEqual([
      { command: "provider_contract", args: {}, fixture: false },
      { command: "codex_lifecycle_latest", args: {}, fixture: false },
      { command: "inspect_codex_desktop_external_approval", args: { request: { threadId: "desktop-thread-1" } }, fixture: true },
      { command: "managed_codex_drain_events", args: { request: identity }, fixture: true },
      { command: "drain_codex_desktop_followups", args: {}, fixture: true },
    ]);
    expect(log[0]!.atMs).toBe(7);
  });

  it("hands the real clients replies their checks accept", async () => {
    const bridge = backend();
    const control = (scene: string) => createShellControlPlane(createHarnessInvoke(SCENES[scene]!, bridge, []));

    const seven = control("seven-managed-tasks");
    const first = await seven.drainEvents(identity);
    expect(first.tasks.map((task) => task.taskId)).toEqual(["task-1", "task-2", "task-3", "task-4", "task-5", "task-6", "task-7"]);
    expect(first.tasks.every((task) => JSON.stringify(task.identity) === JSON.stringify(identity))).toBe(true);
    expect(first.events.map((event) => event.taskId)).toEqual(first.tasks.map((task) => task.taskId));
    expect(await seven.drainEvents(identity)).toEqual({ events: [], tasks: first.tasks });
    await expect(seven.drainEvents({ ...identity, accountId: "" })).rejects.toBe("Invalid managed Codex identity");

    // The details scene: the completed task first, then the one waiting for a command approval.
    const details = await control("managed-details").drainEvents(identity);
    expect(details.tasks.map((task) => [task.taskId, task.state, task.pendingApproval?.kind ?? null])).toEqual([
      ["task-1", "complete", null],
      ["task-2", "requires_input", "command"],
    ]);

    const models = await seven.listModels(identity);
    expect(models.map((model) => model.id)).toEqual(["fixture-model"]);

    const desktop = control("default");
    expect(await desktop.drainCodexDesktopFollowups()).toEqual({
      pendingApprovals: [],
      activeThreadIds: [],
      unknownDeliveryThreadIds: [],
    });
    expect(await desktop.inspectCodexDesktopExternalApproval("desktop-thread-1")).toBeNull();
    expect(await control("default").drainEvents(identity)).toEqual({ events: [], tasks: [] });
    expect(bridge).not.toHaveBeenCalled();
  });

  it("builds no more managed tasks than a drain may carry", () => {
    expect(checkManagedCodexDrain({ events: [], tasks: managedTasks(identity, MAX_MANAGED_DRAIN_TASKS) }).tasks).toHaveLength(32);
    expect(() => checkManagedCodexDrain({ events: [], tasks: managedTasks(identity, MAX_MANAGED_DRAIN_TASKS + 1) })).toThrow(
      "Invalid managed Codex event response",
    );
  });

  it.each([
    ["", "default"],
    ["?scene=seven-managed-tasks", "seven-managed-tasks"],
    ["?scene=unserved&x=1", "unserved"],
    ["?scene=managed-details", "managed-details"],
  ])("takes the scene from the address %s", (search, name) => {
    expect(sceneFromSearch(search)).toEqual({ name, scene: SCENES[name] });
  });

  it.each(["?scene=nothing", "?scene=toString", "?scene="])("knows no scene %s", (search) => {
    expect(sceneFromSearch(search)).toBeNull();
  });
});
