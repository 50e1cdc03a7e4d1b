import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { demoState } from "./data";
import {
  CAPABILITIES,
  desktopProject,
  followupApproval,
  followupStatus,
  identity,
  liveContract,
  liveSnapshot,
  managedTask,
} from "./domain/testFixtures";
import type {
  CodexDesktopProject,
  CodexLifecycleSnapshot,
  ManagedCodexDrain,
  ManagedCodexLifecycleEvent,
  ManagedCodexTask,
  ProviderIdentityDto,
} from "./domain";
import {
  EMPTY_DESKTOP_FOLLOWUPS,
  createShellControlPlane,
  createShellRuntime,
  previewControlPlane,
  previewRuntime,
} from "./runtime";
import { FakeBackend, fail, liveBackend } from "./runtime/testFixtures";
import { useDesktopRoot, type DesktopRootProps } from "./useDesktopRoot";

const ALICE = identity("alice", 3);
const BOB = identity("bob", 5);

function tasksOf(owner: ProviderIdentityDto, count: number): ManagedCodexTask[] {
  return Array.from({ length: count }, (_, index) =>
    managedTask(`${owner.accountId}-${index + 1}`, { identity: owner }),
  );
}

function event(task: ManagedCodexTask): ManagedCodexLifecycleEvent {
  return {
    taskId: task.taskId,
    method: "turn/started",
    requestId: null,
    threadId: task.threadId,
    turnId: "turn-1",
    itemId: null,
    status: null,
    state: "running",
    approval: null,
  };
}

const LIFECYCLE: CodexLifecycleSnapshot = {
  schemaVersion: 1,
  sessionKey: "session-1",
  turnKey: "turn-1",
  eventType: "Stop",
  state: "complete",
  observedAtUnixMs: 1_000,
};

function mount(backend: FakeBackend, props: DesktopRootProps = {}) {
  const runtime = createShellRuntime(backend.invoke);
  const control = createShellControlPlane(backend.invoke);
  const initialProps: DesktopRootProps = { runtime, control, workspace: () => Promise.resolve("/home/test"), ...props };
  return renderHook((current: DesktopRootProps) => useDesktopRoot(current), { initialProps });
}

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function setVisibility(state: "visible" | "hidden"): void {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((settle) => (resolve = settle));
  return { promise, resolve };
}

function managedAgentTaskIds(result: { current: ReturnType<typeof useDesktopRoot> }): (string | undefined)[] {
  return result.current.state.codex.agents.filter((agent) => agent.source === "managed").map((agent) => agent.taskId);
}

beforeEach(() => {
  vi.useFakeTimers();
  setVisibility("visible");
});

afterEach(() => {
  // Unmounted here, so no loop of a mounted root outlives its test and the file's environment.
  cleanup();
  vi.useRealTimers();
});

describe("outside the shell", () => {
  it("sends nothing and shows the preview model whole", async () => {
    const { result } = renderHook(() => useDesktopRoot({ runtime: previewRuntime, control: previewControlPlane }));
    await advance(5_000);
    expect(result.current.operational).toBe(false);
    expect(result.current.state).toBe(demoState);
    expect(result.current.managedSessionActive).toBe(false);
    expect(result.current.initialExperience).toBe("codex");
  });

  it("resets every polled value when the control plane becomes unavailable, and stops polling", async () => {
    const { backend, drain } = liveBackend();
    drain.value = { events: [], tasks: tasksOf(ALICE, 2) };
    backend
      .on("codex_lifecycle_latest", () => LIFECYCLE)
      .on("codex_desktop_projects", () => [desktopProject("p1")])
      .on("drain_codex_desktop_followups", () => followupStatus({ activeThreadIds: ["p1"] }));
    const { result, rerender } = mount(backend);
    await advance(1_000);
    expect(result.current.managedSessionActive).toBe(true);
    expect(result.current.taskModel.current().desktopProjects).toHaveLength(1);

    rerender({ runtime: createShellRuntime(backend.invoke), control: previewControlPlane });
    await advance(0);
    const sent = backend.calls.length;
    await advance(5_000);
    expect(backend.calls.length).toBe(sent);
    const current = result.current.taskModel.current();
    expect(result.current.state).toBe(demoState);
    expect(result.current.managedSessionActive).toBe(false);
    expect(current).toMatchObject({
      liveIdentity: null,
      providerActiveIdentity: null,
      managedHealthy: false,
      tasks: [],
      activeTaskId: null,
      lifecycle: null,
      desktopProjects: [],
      desktopFollowups: EMPTY_DESKTOP_FOLLOWUPS,
    });
    expect(current.selectionScopes.size).toBe(0);
  });
});

describe("loop timing", () => {
  it("polls at the base intervals while visible and no faster than once a second while hidden", async () => {
    const { backend } = liveBackend();
    mount(backend);
    await advance(3_000);
    // The identity loop ran at 0 and 3,000 ms; the hook loop every 500 ms; the drain every 350 ms
    // from the first run after the identity resolved.
    expect(backend.count("provider_contract")).toBe(2);
    expect(backend.count("codex_lifecycle_latest")).toBe(7);
    expect(backend.count("drain_codex_desktop_followups")).toBe(7);
    expect(backend.count("managed_codex_drain_events")).toBe(8);

    setVisibility("hidden");
    // A timer already set keeps its time: let every loop re-arm once at the new interval.
    await advance(1_000);
    const before = {
      contract: backend.count("provider_contract"),
      hook: backend.count("codex_lifecycle_latest"),
      drain: backend.count("managed_codex_drain_events"),
    };
    await advance(6_000);
    expect(backend.count("provider_contract") - before.contract).toBe(2);
    expect(backend.count("codex_lifecycle_latest") - before.hook).toBe(6);
    expect(backend.count("managed_codex_drain_events") - before.drain).toBe(6);
  });

  it("counts an interval from the end of the run before it", async () => {
    const { backend } = liveBackend();
    backend.on("codex_lifecycle_latest", () => new Promise((resolve) => setTimeout(() => resolve(null), 200)));
    mount(backend);
    // Runs start at 0, 700 and 1,400 ms: each takes 200 ms, then waits 500.
    await advance(1_500);
    expect(backend.count("codex_lifecycle_latest")).toBe(3);
  });

  it("keeps running when every command it sends is not served yet", async () => {
    const backend = new FakeBackend();
    const { result } = mount(backend);
    await advance(3_000);
    expect(backend.count("provider_contract")).toBe(2);
    expect(backend.count("codex_lifecycle_latest")).toBe(7);
    expect(backend.count("drain_codex_desktop_followups")).toBe(7);
    expect(backend.count("managed_codex_drain_events")).toBe(0);
    expect(result.current.liveIdentity).toBeNull();
    expect(result.current.operational).toBe(true);
  });
});

describe("live identity and models", () => {
  it("sends each loop's commands with the contract's argument objects", async () => {
    const { backend } = liveBackend();
    backend.on("codex_desktop_projects", () => [
      desktopProject("p1", { state: "requires_input", askPrompt: "Approval required in Codex" }),
    ]);
    backend.on("inspect_codex_desktop_external_approval", () => null);
    mount(backend);
    await advance(400);
    const byCommand = new Map(backend.calls.map((call) => [call.command, call.args]));
    expect(Object.fromEntries(byCommand)).toEqual({
      provider_contract: undefined,
      provider_snapshot: undefined,
      managed_codex_list_models: { request: ALICE },
      managed_codex_drain_events: { request: ALICE },
      codex_lifecycle_latest: undefined,
      drain_codex_desktop_followups: undefined,
      codex_desktop_projects: undefined,
      inspect_codex_desktop_external_approval: { request: { threadId: "p1" } },
    });
  });

  it("asks for models once per identity and takes the reasoning choice from them", async () => {
    let owner = ALICE;
    const { backend } = liveBackend();
    backend.on("provider_contract", () => liveContract(owner)).on("provider_snapshot", () => liveSnapshot(owner));
    const { result } = mount(backend);
    await advance(9_000);
    expect(result.current.liveIdentity).toEqual(ALICE);
    expect(backend.argsOf("managed_codex_list_models")).toEqual([{ request: ALICE }]);
    expect(result.current.reasoningEffort).toBe("medium");
    expect(result.current.taskModel.current().reasoningOptions).toEqual(["low", "medium", "high"]);

    owner = { ...ALICE, credentialGeneration: 4 };
    await advance(3_000);
    expect(result.current.liveIdentity).toEqual(owner);
    expect(backend.argsOf("managed_codex_list_models")).toEqual([{ request: ALICE }, { request: owner }]);
  });

  it("does not ask again for models that failed until the identity changes", async () => {
    let owner = ALICE;
    const { backend } = liveBackend();
    backend
      .on("provider_contract", () => liveContract(owner))
      .on("provider_snapshot", () => liveSnapshot(owner))
      .on("managed_codex_list_models", () => {
        fail("Managed Codex is unavailable");
      });
    const { result } = mount(backend);
    await advance(9_000);
    expect(backend.count("managed_codex_list_models")).toBe(1);
    expect(result.current.reasoningEffort).toBeNull();
    expect(result.current.taskModel.current().modelsIdentityKey).toBe("codex:alice:3");

    owner = BOB;
    await advance(3_000);
    expect(backend.count("managed_codex_list_models")).toBe(2);
  });

  it.each([
    ["a preview contract", { ...liveContract(ALICE), dataMode: "preview" as const }, liveSnapshot(ALICE)],
    ["a stale generation", liveContract({ ...ALICE, credentialGeneration: 2 }), liveSnapshot(ALICE)],
    [
      "a disconnected managed adapter",
      { ...liveContract(ALICE), modes: [{ mode: "codex_managed" as const, capabilities: CAPABILITIES, adapterAvailability: "unavailable" as const }] },
      liveSnapshot(ALICE),
    ],
  ])("finds no live identity in %s and drains nothing", async (_name, contract, snapshot) => {
    const { backend } = liveBackend();
    backend.on("provider_contract", () => contract).on("provider_snapshot", () => snapshot);
    const { result } = mount(backend);
    await advance(1_000);
    expect(result.current.liveIdentity).toBeNull();
    expect(backend.count("managed_codex_drain_events")).toBe(0);
    expect(backend.count("managed_codex_list_models")).toBe(0);
  });

  it("loses the live identity when the provider views cannot be read", async () => {
    let failing = false;
    const { backend } = liveBackend();
    backend.on("provider_snapshot", () => {
      if (failing) fail({ code: "registry_unavailable", message: "The profile registry could not be read" });
      return liveSnapshot(ALICE);
    });
    const { result } = mount(backend);
    await advance(1_000);
    expect(result.current.managedSessionActive).toBe(true);
    failing = true;
    await advance(3_000);
    expect(result.current.liveIdentity).toBeNull();
    expect(result.current.managedSessionActive).toBe(false);
    expect(result.current.taskModel.current().selectionScopes.size).toBe(0);
  });

  it("records the scopes a switch may use and the identity both provider views agree on", async () => {
    const { backend } = liveBackend();
    const { result } = mount(backend);
    await advance(100);
    const current = result.current.taskModel.current();
    expect([...current.selectionScopes]).toEqual([["codex:alice:3", "managed-profile"]]);
    expect(current.providerActiveIdentity).toEqual(ALICE);
  });
});

describe("managed drain", () => {
  it.each([1, 7, 32])("applies a drain of %i tasks and stays healthy", async (count) => {
    const { backend, drain } = liveBackend();
    const tasks = tasksOf(ALICE, count);
    drain.value = { events: tasks.map(event), tasks };
    const { result } = mount(backend);
    await advance(400);
    drain.value = { events: [], tasks };
    await advance(1_000);
    expect(result.current.managedSessionActive).toBe(true);
    expect(result.current.taskModel.current().tasks).toEqual(tasks);
    expect(managedAgentTaskIds(result)).toEqual(tasks.map((task) => task.taskId));
    expect(result.current.activeManagedTaskId).toBe(tasks[0]!.taskId);
  });

  it("refuses a drain whose event names another account's task and keeps the tasks", async () => {
    const { backend, drain } = liveBackend();
    const mine = tasksOf(ALICE, 2);
    drain.value = { events: [], tasks: mine };
    const { result } = mount(backend);
    await advance(400);
    const shown = result.current.taskModel.current().tasks;
    const theirs = managedTask("bob-1", { identity: BOB });
    drain.value = { events: [event(theirs)], tasks: [...mine, theirs] };
    await advance(350);
    expect(result.current.managedSessionActive).toBe(false);
    expect(result.current.taskModel.current().tasks).toBe(shown);
  });

  it("counts the task sources loaded only once the first drain of the live identity answered", async () => {
    const { backend } = liveBackend();
    const first = deferred<ManagedCodexDrain>();
    backend.on("managed_codex_drain_events", () => first.promise);
    const { result } = mount(backend);
    await advance(3_000);
    // The projects are read; the tasks there all along are not known yet.
    expect(result.current.taskSourcesLoaded).toBe(false);
    first.resolve({ events: [], tasks: tasksOf(ALICE, 2) });
    await advance(400);
    expect(result.current.taskSourcesLoaded).toBe(true);
    expect(managedAgentTaskIds(result)).toEqual(["alice-1", "alice-2"]);
  });

  it("drops a drain that answers after the live identity changed", async () => {
    let owner = ALICE;
    const { backend } = liveBackend();
    const late = deferred<ManagedCodexDrain>();
    backend
      .on("provider_contract", () => liveContract(owner))
      .on("provider_snapshot", () => liveSnapshot(owner))
      .on("managed_codex_drain_events", (args) =>
        (args?.request as ProviderIdentityDto).accountId === "alice" ? late.promise : { events: [], tasks: [] },
      );
    const { result } = mount(backend);
    await advance(400);
    owner = BOB;
    await advance(3_000);
    expect(result.current.liveIdentity).toEqual(BOB);
    late.resolve({ events: [], tasks: tasksOf(ALICE, 3) });
    await advance(1_000);
    expect(result.current.taskModel.current().tasks).toEqual([]);
    expect(result.current.managedSessionActive).toBe(true);
  });

  it("keeps the model and its inputs the same objects across polls with equal data", async () => {
    const { backend, drain } = liveBackend();
    drain.value = { events: [], tasks: tasksOf(ALICE, 3) };
    backend
      .on("codex_lifecycle_latest", () => ({ ...LIFECYCLE }))
      .on("codex_desktop_projects", () => [desktopProject("p1"), desktopProject("p2")])
      .on("drain_codex_desktop_followups", () => followupStatus({ activeThreadIds: ["p1"] }));
    const { result } = mount(backend);
    await advance(1_000);
    const state = result.current.state;
    const before = result.current.taskModel.current();
    drain.value = { events: [], tasks: tasksOf(ALICE, 3) };
    await advance(2_000);
    const after = result.current.taskModel.current();
    expect(result.current.state).toBe(state);
    expect(after.tasks).toBe(before.tasks);
    expect(after.lifecycle).toBe(before.lifecycle);
    expect(after.desktopProjects).toBe(before.desktopProjects);
    expect(after.desktopFollowups).toBe(before.desktopFollowups);
  });
});

describe("desktop projects and follow-ups", () => {
  function threadIds(projects: readonly CodexDesktopProject[]): string[] {
    return projects.map((project) => project.threadId);
  }

  it("keeps shown projects in their slots, drops gone ones and appends new ones", async () => {
    const { backend } = liveBackend();
    let listed = [desktopProject("a"), desktopProject("b")];
    backend.on("codex_desktop_projects", () => listed);
    const { result } = mount(backend);
    await advance(100);
    listed = [desktopProject("b", { updatedAtUnixMs: 20 }), desktopProject("a"), desktopProject("c")];
    await advance(500);
    expect(threadIds(result.current.taskModel.current().desktopProjects)).toEqual(["a", "b", "c"]);
    listed = [desktopProject("c"), desktopProject("a")];
    await advance(500);
    expect(threadIds(result.current.taskModel.current().desktopProjects)).toEqual(["a", "c"]);
    expect(result.current.state.codex.agents.slice(0, 2).map((agent) => agent.threadId)).toEqual(["a", "c"]);
  });

  it("keeps the last projects when a read fails and clears approvals when a drain fails", async () => {
    const { backend } = liveBackend();
    let failing = false;
    backend
      .on("codex_desktop_projects", () => {
        if (failing) fail("Codex Desktop state is unavailable");
        return [desktopProject("a")];
      })
      .on("drain_codex_desktop_followups", () => {
        if (failing) fail("The follow-up connection closed");
        return followupStatus({ pendingApprovals: [followupApproval("a")], activeThreadIds: ["a"] });
      });
    const { result } = mount(backend);
    await advance(100);
    const projects = result.current.taskModel.current().desktopProjects;
    expect(result.current.taskModel.current().desktopFollowups.pendingApprovals).toEqual([followupApproval("a")]);
    failing = true;
    await advance(500);
    expect(result.current.taskModel.current().desktopProjects).toBe(projects);
    expect(result.current.taskModel.current().desktopFollowups).toEqual(EMPTY_DESKTOP_FOLLOWUPS);
  });

  it("asks Codex Desktop about each project waiting on its own approval and lets the answer win", async () => {
    const { backend } = liveBackend();
    const waiting = { state: "requires_input" as const, askPrompt: "Approval required in Codex" };
    backend
      .on("codex_desktop_projects", () => [
        desktopProject("a", waiting),
        desktopProject("b", { state: "requires_input", askPrompt: "Approve this?" }),
        desktopProject("c", waiting),
      ])
      .on("drain_codex_desktop_followups", () =>
        followupStatus({ pendingApprovals: [followupApproval("a", { requestId: 1 }), followupApproval("b", { requestId: 2 })] }),
      )
      .on("inspect_codex_desktop_external_approval", (args) => {
        const { threadId } = args?.request as { threadId: string };
        if (threadId === "c") fail("Codex Desktop did not answer");
        return followupApproval(threadId, { requestId: 9, external: true });
      });
    const { result } = mount(backend);
    await advance(100);
    expect(backend.argsOf("inspect_codex_desktop_external_approval")).toEqual([
      { request: { threadId: "a" } },
      { request: { threadId: "c" } },
    ]);
    expect(result.current.taskModel.current().desktopFollowups.pendingApprovals).toEqual([
      followupApproval("a", { requestId: 9, external: true }),
      followupApproval("b", { requestId: 2 }),
    ]);
  });

  it("skips the full scan while the expanded detail is visible, and scans again while hidden", async () => {
    const { backend } = liveBackend();
    const { result } = mount(backend);
    await advance(100);
    act(() => result.current.taskModel.setWidgetDetailExpanded(true));
    const scans = backend.count("codex_desktop_projects");
    const drains = backend.count("drain_codex_desktop_followups");
    await advance(2_000);
    expect(backend.count("codex_desktop_projects")).toBe(scans);
    expect(backend.count("drain_codex_desktop_followups")).toBeGreaterThan(drains);
    setVisibility("hidden");
    await advance(2_000);
    expect(backend.count("codex_desktop_projects")).toBeGreaterThan(scans);
  });

  it("forgets cached child lists of projects no longer shown", async () => {
    const { backend } = liveBackend();
    let listed = [desktopProject("a"), desktopProject("b")];
    backend.on("codex_desktop_projects", () => listed);
    const { result } = mount(backend);
    await advance(100);
    act(() => {
      result.current.taskModel.retainProjectTaskList("a", []);
      result.current.taskModel.retainProjectTaskList("b", []);
    });
    listed = [desktopProject("b")];
    await advance(500);
    expect([...result.current.taskModel.current().projectTaskLists.keys()]).toEqual(["b"]);
  });
});

describe("task model operations", () => {
  it("selects only an existing task of a healthy session", async () => {
    const { backend, drain } = liveBackend();
    const { result } = mount(backend);
    expect(() => result.current.taskModel.selectExactTask("alice-2")).toThrow(
      "The selected managed Codex task is unavailable",
    );
    drain.value = { events: [], tasks: tasksOf(ALICE, 2) };
    await advance(400);
    act(() => result.current.taskModel.selectExactTask("alice-2"));
    expect(result.current.activeManagedTaskId).toBe("alice-2");
    expect(() => result.current.taskModel.selectExactTask("alice-9")).toThrow(
      "The selected managed Codex task is unavailable",
    );
  });

  it("puts an action's task reply in place, or first when it is new, and ignores other accounts'", async () => {
    const { backend, drain } = liveBackend();
    drain.value = { events: [], tasks: tasksOf(ALICE, 2) };
    const { result } = mount(backend);
    await advance(400);
    const model = result.current.taskModel;
    act(() => model.updateExactTask(managedTask("bob-1", { identity: BOB })));
    act(() => model.updateExactTask(managedTask("alice-2", { identity: ALICE, state: "running" })));
    act(() => model.updateExactTask(managedTask("alice-3", { identity: ALICE })));
    expect(model.current().tasks.map((task) => [task.taskId, task.state])).toEqual([
      ["alice-3", "idle"],
      ["alice-1", "idle"],
      ["alice-2", "running"],
    ]);
    expect(result.current.taskModel).toBe(model);
  });

  it("steps the reasoning effort within the model's options and toggles the fast tier", async () => {
    const { backend } = liveBackend();
    const { result } = mount(backend);
    await advance(100);
    const steps: [("increase" | "decrease")[], string][] = [
      [["increase"], "high"],
      [["increase"], "high"],
      [["decrease", "decrease", "decrease"], "low"],
    ];
    for (const [moves, expected] of steps) {
      act(() => moves.forEach((move) => result.current.taskModel.stepReasoning(move)));
      expect(result.current.reasoningEffort).toBe(expected);
    }
    expect(result.current.fastEnabled).toBe(false);
    act(() => result.current.taskModel.toggleFast());
    expect(result.current.fastEnabled).toBe(true);
  });

  it("leaves the reasoning effort alone when there are no options", () => {
    const { result } = mount(new FakeBackend());
    act(() => result.current.taskModel.stepReasoning("increase"));
    expect(result.current.reasoningEffort).toBeNull();
  });
});
