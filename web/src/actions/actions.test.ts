// The registry and its dispatcher on their own, over a state the test sets and the real control
// plane on a recording backend. The root's own tests (taskActionRouting) drive every action
// through the real root; these hold what the root's gates never let through and the registry's
// own rules.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { WidgetActionRequest } from "../domain";
import { desktopProject, followupApproval, followupStatus, identity, managedTask } from "../domain/testFixtures";
import { EMPTY_DESKTOP_FOLLOWUPS, createShellControlPlane, previewRuntime, type DesktopTaskModel } from "../runtime";
import { fakeInvoke } from "../runtime/testFixtures";
import { createWidgetActionDispatcher } from "./dispatcher";
import { projectlessTaskAction } from "./projectlessTask";
import { WIDGET_ACTIONS } from "./registry";
import { newManagedTaskId } from "./requests";
import type { ActionContext, ActionState, StateAction, WidgetAction } from "./types";
import { voiceInputAction } from "./voiceInput";

const ALICE = identity("alice", 3);

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// The root's values: operational, alice's managed session healthy, nothing listed.
function rootState(fields: Partial<ActionState> = {}): ActionState {
  return {
    operational: true,
    liveIdentity: ALICE,
    providerActiveIdentity: ALICE,
    managedHealthy: true,
    tasks: [],
    activeTaskId: null,
    lifecycle: null,
    desktopProjects: [],
    desktopFollowups: EMPTY_DESKTOP_FOLLOWUPS,
    fastEnabled: false,
    reasoningEffort: null,
    reasoningOptions: [],
    managedModels: [],
    modelsIdentityKey: null,
    selectionScopes: new Map(),
    projectTaskLists: new Map(),
    widgetDetailExpanded: false,
    ...fields,
  };
}

// A task model that holds `state` and records each change asked of it by name.
function fakeModel(state: ActionState) {
  const changes: string[] = [];
  const record = (name: string) => () => void changes.push(name);
  const model: DesktopTaskModel = {
    selectExactTask: record("selectExactTask"),
    updateExactTask: record("updateExactTask"),
    stepReasoning: record("stepReasoning"),
    toggleFast: record("toggleFast"),
    setWidgetDetailExpanded: record("setWidgetDetailExpanded"),
    retainProjectTaskList: record("retainProjectTaskList"),
    commitDesktopProjects: record("commitDesktopProjects"),
    setDesktopFollowups: record("setDesktopFollowups"),
    cacheManagedModels: record("cacheManagedModels"),
    recordAccountSelection: record("recordAccountSelection"),
    triggerIdentityPoll: record("triggerIdentityPoll"),
    triggerDesktopProjectsPoll: record("triggerDesktopProjectsPoll"),
    current: () => state,
    workspace: () => Promise.resolve("/home/test"),
  };
  return { model, changes };
}

const request = (fields: Record<string, unknown>) =>
  ({ provider: "codex", deck: "live", slotId: "key-1", ...fields }) as WidgetActionRequest;

// One entry's plan carried out as the dispatcher would, without the dispatcher's gates.
async function performAlone(action: StateAction, state: ActionState, given: WidgetActionRequest) {
  const { calls, invokeCommand } = fakeInvoke();
  const control = createShellControlPlane(invokeCommand);
  const context: ActionContext = {
    control,
    runtime: previewRuntime,
    latest: () => state,
    workspace: () => Promise.resolve("/home/test"),
    managedRunCapabilities: () => Promise.reject(new Error("no run settings are read here")),
  };
  const run = async () => {
    const plan = await action.perform(state, given, context);
    await plan.command?.();
  };
  return { calls, run };
}

describe("the entries' own refusals", () => {
  it.each([
    ["a projectless task without a live profile", projectlessTaskAction, request({ actionId: "new-projectless-task" })],
    [
      "a spoken new task without a live profile",
      voiceInputAction,
      request({ actionId: "voice-input", intent: "new-task", transcript: "start" }),
    ],
  ])("refuses %s and sends nothing", async (_case, action, given) => {
    const { calls, run } = await performAlone(action, rootState({ liveIdentity: null }), given);
    await expect(run()).rejects.toThrow("An active managed Codex profile is required");
    expect(calls).toEqual([]);
  });
});

describe("createWidgetActionDispatcher", () => {
  it("refuses another provider and sends nothing", async () => {
    const { calls, invokeCommand } = fakeInvoke();
    const { model, changes } = fakeModel(rootState());
    const dispatch = createWidgetActionDispatcher({
      control: createShellControlPlane(invokeCommand),
      runtime: previewRuntime,
      model: () => model,
    });
    await expect(dispatch(request({ actionId: "fast-toggle", provider: "other", mode: "toggle" }))).rejects.toThrow(
      "Wrenfold is configured for Codex only",
    );
    expect(calls).toEqual([]);
    expect(changes).toEqual([]);
  });

  it("refuses an action two entries claim, naming both, and runs neither", async () => {
    const performed: string[] = [];
    const claiming = (name: string): WidgetAction => ({
      name,
      gate: "operational",
      appliesTo: (_state, given) => given.actionId === "pr-review",
      perform: () => {
        performed.push(name);
        return {};
      },
    });
    const { calls, invokeCommand } = fakeInvoke();
    const { model } = fakeModel(rootState());
    const dispatch = createWidgetActionDispatcher({
      control: createShellControlPlane(invokeCommand),
      runtime: previewRuntime,
      model: () => model,
      actions: [claiming("review"), claiming("second review")],
    });
    await expect(dispatch(request({ actionId: "pr-review" }))).rejects.toThrow(
      "Codex widget action pr-review is claimed by review and second review",
    );
    expect(performed).toEqual([]);
    expect(calls).toEqual([]);
  });
});

describe("the registry", () => {
  // Thread p1 is Codex Desktop's and waits for an approval; m1 is a managed task.
  const state = rootState({
    tasks: [managedTask("m1", { identity: ALICE })],
    activeTaskId: "m1",
    desktopProjects: [desktopProject("p1")],
    desktopFollowups: followupStatus({ pendingApprovals: [followupApproval("p1")] }),
  });

  it.each([
    [request({ actionId: "task-follow-up", taskId: "p1", transcript: "x" }), "Codex Desktop follow-up"],
    [request({ actionId: "task-follow-up", taskId: "m1", transcript: "x" }), "managed follow-up"],
    [request({ actionId: "interrupt", taskId: "p1" }), "Codex Desktop interrupt"],
    [request({ actionId: "stop", taskId: "m1" }), "managed interrupt"],
    [request({ actionId: "approve", taskId: "p1" }), "Codex Desktop approval"],
    [request({ actionId: "reject", taskId: "m1" }), "managed approval"],
    [request({ actionId: "approve" }), "managed approval"],
    [request({ actionId: "fast-toggle", mode: "toggle" }), "fast toggle"],
    [request({ actionId: "voice-input", intent: "steer", transcript: "x" }), "voice input"],
    [request({ actionId: "workflow-daily-ship" }), "workflow"],
    [request({ actionId: "new-projectless-task" }), "projectless task"],
    [request({ actionId: "terminal" }), "management window"],
    [request({ actionId: "reasoning-decrease" }), "reasoning step"],
    [request({ actionId: "fork-new-task" }), "fork"],
    [request({ actionId: "archive" }), "archive"],
    [request({ actionId: "pr-review" }), "review"],
    [request({ actionId: "merge" }), "named skill"],
    [request({ actionId: "plan" }), null],
    [request({ actionId: "constructor" }), null],
  ])("gives %j to %s alone", (given, name) => {
    const claims = WIDGET_ACTIONS.filter((action) => action.appliesTo(state, given)).map((action) => action.name);
    expect(claims).toEqual(name === null ? [] : [name]);
  });
});

describe("newManagedTaskId", () => {
  it("is a fresh UUID after the prefix", () => {
    const first = newManagedTaskId();
    expect(first).toMatch(/^vellumgate-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newManagedTaskId()).not.toBe(first);
  });

  it("stands the time and random digits in where no UUID source exists", () => {
    vi.stubGlobal("crypto", { getRandomValues: (bytes: Uint8Array) => bytes.fill(0xab) });
    vi.spyOn(Date, "now").mockReturnValue(1_750_000_000_000);
    expect(newManagedTaskId()).toBe("vellumgate-1750000000000-abababababababab");
    vi.restoreAllMocks();
  });
});
