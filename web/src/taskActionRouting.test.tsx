// The root's routing callbacks, driven through the real root and the real clients against a
// recording backend: which command each request becomes, with which arguments, and the fixed
// refusals that send nothing.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type {
  AccountSelectionEventPayload,
  CodexDesktopFollowupStatus,
  CodexDesktopProject,
  CodexRunConfig,
  ManagedCodexTask,
  ProviderIdentityDto,
  WidgetActionRequest,
  WidgetTaskSelection,
} from "./domain";
import {
  desktopProject,
  desktopProjectTask,
  followupApproval,
  followupStatus,
  identity,
  liveContract,
  liveSnapshot,
  managedTask,
} from "./domain/testFixtures";
import {
  createShellControlPlane,
  createShellDialogs,
  createShellRuntime,
  createTaskActionCallbacks,
  previewControlPlane,
  previewRuntime,
  type TaskActionCallbacks,
} from "./runtime";
import { FakeBackend, fail, liveBackend } from "./runtime/testFixtures";
import { useDesktopRoot, type DesktopRootProps } from "./useDesktopRoot";

const ALICE = identity("alice", 3);
const BOB = identity("bob", 5);
const UUID_TASK_ID = /^vellumgate-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// What the loops send on their own; everything else a test sees was sent by a callback.
const POLLS = new Set([
  "provider_contract",
  "provider_snapshot",
  "managed_codex_list_models",
  "managed_codex_drain_events",
  "codex_lifecycle_latest",
  "drain_codex_desktop_followups",
  "codex_desktop_projects",
  "inspect_codex_desktop_external_approval",
]);

function sent(backend: FakeBackend): unknown[][] {
  return backend.calls
    .filter((call) => !POLLS.has(call.command))
    .map((call) => (call.args === undefined ? [call.command] : [call.command, call.args]));
}

type Request = Record<string, unknown> & ProviderIdentityDto & { taskId: string; threadId: string };

function replyTask(request: Request, fields: Partial<ManagedCodexTask> = {}): { task: ManagedCodexTask } {
  const { providerId, accountId, credentialGeneration, taskId, threadId } = request;
  return {
    task: {
      taskId,
      identity: { providerId, accountId, credentialGeneration },
      threadId,
      activeTurnId: "turn-new",
      state: "running",
      pendingApproval: null,
      ...fields,
    },
  };
}

const requestOf = (args: Record<string, unknown> | undefined) => args!.request as Request;

// The managed task commands as the backend answers them: the task after the command.
function answerManagedCommands(backend: FakeBackend): FakeBackend {
  for (const command of [
    "managed_codex_start_turn",
    "managed_codex_steer_turn",
    "managed_codex_start_review",
    "managed_codex_start_named_skill_turn",
  ]) {
    backend.on(command, (args) => replyTask(requestOf(args)));
  }
  return backend
    .on("managed_codex_respond_approval", (args) => replyTask(requestOf(args), { pendingApproval: null }))
    .on("managed_codex_interrupt_turn", (args) => replyTask(requestOf(args), { activeTurnId: null, state: "idle" }))
    .on("managed_codex_fork_thread", (args) => {
      const request = requestOf(args);
      return replyTask({ ...request, taskId: request.newTaskId as string, threadId: "forked-thread" }, { state: "idle" });
    })
    .on("managed_codex_start_thread", (args) => replyTask({ ...requestOf(args), threadId: "new-thread" }))
    .on("managed_codex_archive_thread", () => null)
    .on("open_control_center_window", () => null);
}

interface LiveOptions {
  tasks?: ManagedCodexTask[];
  projects?: CodexDesktopProject[];
  followups?: CodexDesktopFollowupStatus;
  props?: DesktopRootProps;
}

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function mount(backend: FakeBackend, props: DesktopRootProps = {}) {
  const initialProps: DesktopRootProps = {
    runtime: createShellRuntime(backend.invoke),
    control: createShellControlPlane(backend.invoke),
    dialogs: createShellDialogs(backend.invoke),
    workspace: () => Promise.resolve("/home/test"),
    ...props,
  };
  return renderHook((current: DesktopRootProps) => useDesktopRoot(current), { initialProps });
}

// A live root with alice's managed session healthy and the given tasks, projects and follow-ups.
async function liveRoot({ tasks = [], projects = [], followups = followupStatus(), props }: LiveOptions = {}) {
  const { backend, drain } = liveBackend(ALICE);
  drain.value = { events: [], tasks };
  backend.on("codex_desktop_projects", () => projects).on("drain_codex_desktop_followups", () => followups);
  answerManagedCommands(backend);
  const page = mount(backend, props);
  await advance(1_000);
  const callbacks = () => page.result.current.callbacks;
  const current = () => page.result.current.taskModel.current();
  return { backend, drain, callbacks, current, ...page };
}

// Runs one callback to its end; its refusal or failure is handed back instead of thrown.
async function run<T>(call: () => Promise<T> | undefined): Promise<{ value?: T; error?: unknown }> {
  let outcome: { value?: T; error?: unknown } = {};
  await act(async () => {
    try {
      outcome = { value: await call() };
    } catch (error) {
      outcome = { error };
    }
  });
  return outcome;
}

function messageOf(error: unknown): unknown {
  return error instanceof Error ? error.message : error;
}

function action(actionId: string, fields: Record<string, unknown> = {}): WidgetActionRequest {
  return { actionId, provider: "codex", deck: "live", slotId: "key-1", ...fields };
}

function selection(taskId: string, fields: Partial<WidgetTaskSelection> = {}): WidgetTaskSelection {
  return { provider: "codex", taskId, state: "idle", ...fields };
}

const IDLE = managedTask("idle-task", { identity: ALICE, threadId: "idle-thread" });
const RUNNING = managedTask("running-task", {
  identity: ALICE,
  threadId: "running-thread",
  activeTurnId: "turn-9",
  state: "running",
});
const WAITING = managedTask("waiting-task", {
  identity: ALICE,
  threadId: "waiting-thread",
  activeTurnId: "turn-4",
  state: "requires_input",
  pendingApproval: { requestId: 41, threadId: "waiting-thread", turnId: "turn-4", itemId: "item-2", kind: "command" },
});

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("which callbacks are given", () => {
  const AVAILABLE = [
    "onOpenSettings",
    "onRequestInputMonitoring",
    "onWidgetAlwaysOnTopChange",
    "onWidgetAttention",
    "onWidgetStatusSound",
  ];
  const OPERATIONAL = [
    "onAccountSelection",
    "onBindCurrentApp",
    "onClearScreenshotCandidateFolder",
    "onComposerListCatalog",
    "onComposerListScreenshotCandidates",
    "onComposerPickAttachments",
    "onComposerResolveDroppedImages",
    "onComposerRunControls",
    "onComposerSearchFiles",
    "onConfigureScreenshotCandidateFolder",
    "onConversationImageLoad",
    "onProjectTaskList",
    "onReturnToWidget",
    "onWidgetAction",
    "onWidgetAllTasksLayoutChange",
    "onWidgetDetailExpandedChange",
    "onWidgetTaskSelect",
    "onWidgetTaskTerminal",
  ];
  const names = (callbacks: TaskActionCallbacks) => Object.keys(callbacks).sort();

  it.each([
    ["outside the shell", { runtime: previewRuntime, control: previewControlPlane }, []],
    ["with a control plane but a preview runtime", { runtime: previewRuntime }, AVAILABLE],
    ["while operational", {}, [...AVAILABLE, ...OPERATIONAL]],
  ])("%s", (_case, props, expected) => {
    const { result } = mount(new FakeBackend(), props);
    expect(names(result.current.callbacks)).toEqual([...expected].sort());
  });

  it("refuses a deck request that arrives once the page is no longer operational", async () => {
    const { backend } = liveBackend(ALICE);
    const control = createShellControlPlane(backend.invoke);
    const { result, rerender } = mount(backend, { control });
    await advance(1_000);
    const { onWidgetAction } = result.current.callbacks;
    rerender({ runtime: previewRuntime, control, dialogs: createShellDialogs(backend.invoke) });
    const outcome = await run(() => onWidgetAction!(action("pr-review")));
    expect(messageOf(outcome.error)).toBe("Codex control is unavailable");
    expect(sent(backend)).toEqual([]);
  });
});

describe("the managed action dispatcher", () => {
  it.each([
    [
      "approve",
      "waiting-task",
      "managed_codex_respond_approval",
      { requestId: 41, turnId: "turn-4", itemId: "item-2", decision: "accept" },
    ],
    [
      "reject",
      "waiting-task",
      "managed_codex_respond_approval",
      { requestId: 41, turnId: "turn-4", itemId: "item-2", decision: "decline" },
    ],
    ["interrupt", "running-task", "managed_codex_interrupt_turn", { turnId: "turn-9" }],
    ["stop", "running-task", "managed_codex_interrupt_turn", { turnId: "turn-9" }],
    ["pr-review", "idle-task", "managed_codex_start_review", {}],
    ...["bug-check", "diff-check", "git-status", "branch-create", "merge"].map((skill) => [
      skill,
      "idle-task",
      "managed_codex_start_named_skill_turn",
      {
        skillName: skill,
        text: `Run the ${skill} skill for this task and report the result.`,
        effort: "medium",
        serviceTier: null,
      },
    ]),
  ] as [string, string, string, Record<string, unknown>][])(
    "%s on %s sends %s with the task's own identity",
    async (actionId, taskId, command, fields) => {
      const task = [IDLE, RUNNING, WAITING].find((candidate) => candidate.taskId === taskId)!;
      const { backend, callbacks, current } = await liveRoot({ tasks: [IDLE, RUNNING, WAITING] });
      const outcome = await run(() => callbacks().onWidgetAction!(action(actionId, { taskId })));
      expect(outcome.error).toBeUndefined();
      expect(sent(backend)).toEqual([
        [command, { request: { ...ALICE, taskId, threadId: task.threadId, ...fields } }],
      ]);
      // The task the backend answered is the model's at once.
      const stored = current().tasks.find((candidate) => candidate.taskId === taskId)!;
      expect(stored).not.toEqual(task);
    },
  );

  it("acts on the active task when the request names none", async () => {
    const { backend, callbacks, current } = await liveRoot({ tasks: [IDLE, RUNNING] });
    expect(current().activeTaskId).toBe("idle-task");
    await run(() => callbacks().onWidgetAction!(action("pr-review")));
    expect(sent(backend)).toEqual([["managed_codex_start_review", { request: { ...ALICE, taskId: "idle-task", threadId: "idle-thread" } }]]);
  });

  it.each([
    ["approve", "idle-task", "The selected task has no exact pending approval"],
    ["interrupt", "idle-task", "The selected task has no active turn"],
    ["pr-review", "gone-task", "The selected managed Codex task is no longer available"],
    ["plan", "idle-task", "Unsupported Codex widget action: plan"],
    ["workflow-", undefined, "Native workflow execution is unavailable"],
  ])("refuses %s on %s with %j and sends nothing", async (actionId, taskId, message) => {
    const { backend, callbacks } = await liveRoot({ tasks: [IDLE] });
    const outcome = await run(() => callbacks().onWidgetAction!(action(actionId, taskId ? { taskId } : {})));
    expect(messageOf(outcome.error)).toBe(message);
    expect(sent(backend)).toEqual([]);
  });

  it("asks for an exact task first when none is selected", async () => {
    const { backend, callbacks } = await liveRoot({ tasks: [] });
    const outcome = await run(() => callbacks().onWidgetAction!(action("plan")));
    expect(messageOf(outcome.error)).toBe("Select an exact managed Codex task first");
    expect(sent(backend)).toEqual([]);
  });

  it("refuses every managed action without a healthy managed session", async () => {
    const backend = new FakeBackend().on("codex_desktop_projects", () => []);
    const { result } = mount(backend);
    await advance(1_000);
    const outcome = await run(() => result.current.callbacks.onWidgetAction!(action("new-projectless-task")));
    expect(messageOf(outcome.error)).toBe("Managed Codex control is unavailable");
    expect(sent(backend)).toEqual([]);
  });

  it("forks into a new task, which is stored and selected", async () => {
    const { backend, callbacks, current } = await liveRoot({ tasks: [IDLE, RUNNING] });
    await run(() => callbacks().onWidgetAction!(action("fork-new-task", { taskId: "running-task" })));
    const [command, args] = sent(backend)[0] as [string, { request: Request }];
    expect(command).toBe("managed_codex_fork_thread");
    expect(args.request).toEqual({
      ...ALICE,
      taskId: "running-task",
      threadId: "running-thread",
      newTaskId: expect.stringMatching(UUID_TASK_ID),
      lastTurnId: null,
    });
    expect(current().activeTaskId).toBe(args.request.newTaskId);
    expect(current().tasks[0]!.threadId).toBe("forked-thread");
  });

  it("archives the exact task and selects the first other one", async () => {
    const { backend, callbacks, current } = await liveRoot({ tasks: [IDLE, RUNNING] });
    await run(() => callbacks().onWidgetAction!(action("archive", { taskId: "idle-task" })));
    expect(sent(backend)).toEqual([
      ["managed_codex_archive_thread", { request: { ...ALICE, taskId: "idle-task", threadId: "idle-thread" } }],
    ]);
    expect(current().activeTaskId).toBe("running-task");
  });

  it("starts a projectless task in the workspace with the current settings, and selects it", async () => {
    const { backend, callbacks, current } = await liveRoot({ tasks: [IDLE] });
    await run(() => callbacks().onWidgetAction!(action("new-projectless-task")));
    const [command, args] = sent(backend)[0] as [string, { request: Request }];
    expect(command).toBe("managed_codex_start_thread");
    expect(args.request).toEqual({
      ...ALICE,
      taskId: expect.stringMatching(UUID_TASK_ID),
      cwd: "/home/test",
      model: null,
      serviceTier: null,
      initialTurn: null,
    });
    expect(current().activeTaskId).toBe(args.request.taskId);
  });

  it("turns a fast toggle and reasoning steps into the next turn's settings, sending nothing for them", async () => {
    const { backend, callbacks, current } = await liveRoot({ tasks: [IDLE] });
    await run(() => callbacks().onWidgetAction!({ actionId: "fast-toggle", provider: "codex", deck: "live", slotId: "k", mode: "toggle" }));
    await run(() => callbacks().onWidgetAction!(action("reasoning-increase")));
    expect(sent(backend)).toEqual([]);
    expect(current()).toMatchObject({ fastEnabled: true, reasoningEffort: "high" });
    await run(() => callbacks().onWidgetAction!(action("reasoning-decrease")));
    await run(() => callbacks().onWidgetAction!(action("git-status", { taskId: "idle-task" })));
    expect(sent(backend)).toEqual([
      [
        "managed_codex_start_named_skill_turn",
        {
          request: {
            ...ALICE,
            taskId: "idle-task",
            threadId: "idle-thread",
            skillName: "git-status",
            text: "Run the git-status skill for this task and report the result.",
            effort: "medium",
            serviceTier: "fast",
          },
        },
      ],
    ]);
  });

  it.each(["terminal", "send"])("%s opens the management window", async (actionId) => {
    const { backend, callbacks } = await liveRoot({ tasks: [IDLE] });
    await run(() => callbacks().onWidgetAction!(action(actionId)));
    expect(sent(backend)).toEqual([["open_control_center_window", { panel: "settings" }]]);
  });

  describe("voice input", () => {
    const voice = (fields: Record<string, unknown>) =>
      action("voice-input", { intent: "steer", transcript: "  tighten the tests  ", ...fields });

    it.each([
      [
        "steers the exact task's active turn",
        voice({ taskId: "running-task" }),
        "managed_codex_steer_turn",
        { taskId: "running-task", threadId: "running-thread", expectedTurnId: "turn-9", text: "tighten the tests" },
      ],
      [
        "starts a turn on an idle task",
        voice({ taskId: "idle-task" }),
        "managed_codex_start_turn",
        { taskId: "idle-task", threadId: "idle-thread", text: "tighten the tests", effort: "medium", serviceTier: null },
      ],
    ])("%s", async (_case, request, command, fields) => {
      const { backend, callbacks } = await liveRoot({ tasks: [IDLE, RUNNING] });
      await run(() => callbacks().onWidgetAction!(request));
      expect(sent(backend)).toEqual([[command, { request: { ...ALICE, ...fields } }]]);
    });

    it("starts a new projectless task with the text as its first turn", async () => {
      const { backend, callbacks } = await liveRoot({ tasks: [IDLE] });
      await run(() => callbacks().onWidgetAction!(voice({ intent: "new-task" })));
      const [command, args] = sent(backend)[0] as [string, { request: Request }];
      expect(command).toBe("managed_codex_start_thread");
      expect(args.request.initialTurn).toEqual({ text: "tighten the tests", effort: "medium" });
    });

    it("does nothing with a blank transcript", async () => {
      const { backend, callbacks } = await liveRoot({ tasks: [IDLE] });
      const outcome = await run(() => callbacks().onWidgetAction!(voice({ transcript: " \n " })));
      expect(outcome.error).toBeUndefined();
      expect(sent(backend)).toEqual([]);
    });
  });

  describe("saved workflows", () => {
    const policy = { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" };
    const workflow = (id: string) => ({
      schema_version: 1,
      id,
      name: "Daily ship",
      root_step_id: "wait",
      steps: [{ type: "delay", id: "wait", policy, milliseconds: 10 }],
    });

    it("starts the saved workflow the key names, with no variables", async () => {
      const { backend, callbacks } = await liveRoot({ tasks: [IDLE] });
      backend.on("workflow_list", () => [workflow("daily-ship")]).on("workflow_start", () => fail("not started in this test"));
      const outcome = await run(() => callbacks().onWidgetAction!(action("workflow-daily-ship")));
      const commands = sent(backend);
      expect(commands[0]).toEqual(["workflow_list"]);
      expect(commands[1]).toEqual(["workflow_start", { request: { workflowId: "daily-ship", variables: {} } }]);
      // The backend's own failure reaches the caller unchanged.
      expect(outcome.error).toBe("not started in this test");
    });

    it("refuses an id no saved workflow has", async () => {
      const { backend, callbacks } = await liveRoot({ tasks: [IDLE] });
      backend.on("workflow_list", () => []);
      const outcome = await run(() => callbacks().onWidgetAction!(action("workflow-release")));
      expect(messageOf(outcome.error)).toBe("The exact saved workflow is unavailable");
      expect(sent(backend)).toEqual([["workflow_list"]]);
    });
  });
});

describe("follow-ups", () => {
  const followUp = (taskId: string, fields: Record<string, unknown> = {}) =>
    action("task-follow-up", { taskId, transcript: "Also update the README", ...fields });

  it("goes to an exact Codex Desktop thread with its inputs and settings, and marks the thread active", async () => {
    const inputs = [{ type: "text", text: "Also update the README", textElements: [] }];
    const runConfig: CodexRunConfig = { modelId: "gpt", reasoningEffort: "high", serviceTier: null, accessMode: "ask" };
    const { backend, callbacks, current } = await liveRoot({ projects: [desktopProject("p1")] });
    backend.on("send_codex_desktop_followup", () => ({ threadId: "p1", turnId: "turn-77" }));
    const outcome = await run(() => callbacks().onWidgetAction!(followUp("p1", { inputs, runConfig })));
    expect(outcome.value).toEqual({ startedTurnId: "turn-77" });
    expect(sent(backend)).toEqual([
      ["send_codex_desktop_followup", { request: { threadId: "p1", text: "Also update the README", inputs, runConfig } }],
    ]);
    expect(current().desktopFollowups.activeThreadIds).toEqual(["p1"]);
  });

  it("routes a thread that is also a managed task's as the Codex Desktop task", async () => {
    const shared = managedTask("m1", { identity: ALICE, threadId: "p1" });
    const { backend, callbacks } = await liveRoot({ tasks: [shared], projects: [desktopProject("p1")] });
    backend.on("send_codex_desktop_followup", () => ({ threadId: "p1", turnId: "turn-1" }));
    await run(() => callbacks().onWidgetAction!(followUp("p1")));
    expect(sent(backend).map(([command]) => command)).toEqual(["send_codex_desktop_followup"]);
  });

  it("refuses a reply for another thread", async () => {
    const { backend, callbacks, current } = await liveRoot({ projects: [desktopProject("p1")] });
    backend.on("send_codex_desktop_followup", () => ({ threadId: "p2", turnId: "turn-1" }));
    const outcome = await run(() => callbacks().onWidgetAction!(followUp("p1")));
    expect(messageOf(outcome.error)).toBe("The exact Codex thread did not match");
    expect(current().desktopFollowups.activeThreadIds).toEqual([]);
  });

  it("interrupts a Codex Desktop thread, and the reply becomes the follow-up status", async () => {
    const { backend, callbacks, current } = await liveRoot({
      projects: [desktopProject("p1")],
      followups: followupStatus({ activeThreadIds: ["p1"] }),
    });
    backend.on("interrupt_codex_desktop_followup", () => followupStatus({ unknownDeliveryThreadIds: ["p1"] }));
    const outcome = await run(() => callbacks().onWidgetAction!(action("interrupt", { taskId: "p1" })));
    expect(outcome.value).toEqual({});
    expect(sent(backend)).toEqual([["interrupt_codex_desktop_followup", { request: { threadId: "p1" } }]]);
    expect(current().desktopFollowups).toEqual(followupStatus({ unknownDeliveryThreadIds: ["p1"] }));
  });

  it.each([
    ["steers a managed turn when the settings are unchanged", RUNNING, undefined, "managed_codex_steer_turn"],
    ["starts the next turn of an idle task", IDLE, undefined, "managed_codex_start_turn"],
  ])("%s", async (_case, task, runConfig, command) => {
    const { backend, callbacks } = await liveRoot({ tasks: [IDLE, RUNNING] });
    await run(() => callbacks().onWidgetAction!(followUp(task.taskId, runConfig ? { runConfig } : {})));
    expect(sent(backend).map(([name]) => name)).toEqual([command]);
  });

  it("starts an idle task of another account under the active account", async () => {
    const bobs = managedTask("bob-task", { identity: BOB, threadId: "bob-thread", state: "complete" });
    const { backend, callbacks } = await liveRoot({ tasks: [IDLE, bobs] });
    await run(() => callbacks().onWidgetAction!(followUp("bob-task")));
    expect(sent(backend)).toEqual([
      [
        "managed_codex_start_turn",
        {
          request: {
            ...ALICE,
            taskId: "bob-task",
            threadId: "bob-thread",
            text: "Also update the README",
            effort: "medium",
            serviceTier: null,
          },
        },
      ],
    ]);
  });

  it.each([
    [
      "a file input",
      IDLE,
      { inputs: [{ type: "file", name: "a.ts", path: "/w/a.ts" }] },
      "Skills, files, and images require an exact Codex Desktop task",
    ],
    [
      "a text input with text elements",
      IDLE,
      { inputs: [{ type: "text", text: "x", textElements: [{ byteRange: { start: 0, end: 1 } }] }] },
      "Skills, files, and images require an exact Codex Desktop task",
    ],
    [
      "a changed effort during an active turn",
      RUNNING,
      { runConfig: { modelId: null, reasoningEffort: "high", serviceTier: null, accessMode: "inherit" } },
      "Run controls apply when the next managed Codex turn starts",
    ],
    ["a pending approval", WAITING, {}, "Resolve the managed Codex approval before sending a follow-up"],
    [
      "an access change",
      IDLE,
      { runConfig: { modelId: null, reasoningEffort: null, serviceTier: null, accessMode: "full-access" } },
      "Access changes require an exact Codex Desktop task",
    ],
    ["a failed task", managedTask("broken", { identity: ALICE, state: "error" }), {}, "The managed Codex task is not ready for a follow-up"],
  ])("refuses %s", async (_case, task, fields, message) => {
    const tasks = [IDLE, RUNNING, WAITING, task].filter((one, index, all) => all.indexOf(one) === index);
    const { backend, callbacks } = await liveRoot({ tasks });
    const outcome = await run(() => callbacks().onWidgetAction!(followUp(task.taskId, fields)));
    expect(messageOf(outcome.error)).toBe(message);
    expect(sent(backend)).toEqual([]);
  });

  it("refuses to steer another account's running turn", async () => {
    const bobs = managedTask("bob-task", { identity: BOB, activeTurnId: "turn-b", state: "running" });
    const { backend, callbacks } = await liveRoot({ tasks: [IDLE, bobs] });
    const outcome = await run(() => callbacks().onWidgetAction!(followUp("bob-task")));
    expect(messageOf(outcome.error)).toBe(
      "Switch back to the task's account before controlling its active turn or approval",
    );
    expect(sent(backend)).toEqual([]);
  });

  it("refuses a task nothing knows of", async () => {
    const { callbacks } = await liveRoot({ tasks: [IDLE] });
    const outcome = await run(() => callbacks().onWidgetAction!(followUp("gone")));
    expect(messageOf(outcome.error)).toBe("The completed Codex task is unavailable");
  });
});

describe("Codex Desktop approvals", () => {
  it("answers an external approval, removes it at once and reads the projects again now", async () => {
    // Codex Desktop itself asks; the page learns of it by inspecting the waiting project.
    const waiting = desktopProject("p1", { state: "requires_input", askPrompt: "Approval required in Codex" });
    const external = followupApproval("p1", { requestId: "req-1", external: true });
    const own = followupApproval("p2", { requestId: "req-2" });
    const { backend, callbacks, current } = await liveRoot({
      projects: [waiting, desktopProject("p2")],
      followups: followupStatus({ pendingApprovals: [own] }),
    });
    backend.on("inspect_codex_desktop_external_approval", () => external);
    await advance(600);
    expect(current().desktopFollowups.pendingApprovals).toEqual([own, external]);

    // The next drain is held, so what the answer itself changed can be seen before any poll lands.
    let releaseDrain!: () => void;
    backend
      .on("respond_codex_desktop_external_approval", () => null)
      .on("drain_codex_desktop_followups", () => new Promise((resolve) => (releaseDrain = () => resolve(followupStatus({ pendingApprovals: [own] })))))
      .on("inspect_codex_desktop_external_approval", () => null);
    const drains = backend.count("drain_codex_desktop_followups");
    await run(() => callbacks().onWidgetAction!(action("approve", { taskId: "p1" })));
    expect(sent(backend)).toEqual([
      [
        "respond_codex_desktop_external_approval",
        { request: { requestId: "req-1", threadId: "p1", turnId: "turn-1", itemId: "item-1", kind: "command", decision: "accept" } },
      ],
    ]);
    expect(current().desktopFollowups.pendingApprovals).toEqual([own]);
    expect(backend.count("drain_codex_desktop_followups")).toBe(drains + 1);
    await act(async () => releaseDrain());
    await advance(0);
    expect(current().desktopFollowups.pendingApprovals).toEqual([own]);
  });

  it("answers this application's own approval, and the reply becomes the status", async () => {
    const own = followupApproval("p1", { requestId: 5 });
    const { backend, callbacks, current } = await liveRoot({
      projects: [desktopProject("p1")],
      followups: followupStatus({ pendingApprovals: [own] }),
    });
    backend.on("respond_codex_desktop_followup_approval", () => followupStatus({ activeThreadIds: ["p1"] }));
    await run(() => callbacks().onWidgetAction!(action("reject", { taskId: "p1" })));
    expect(sent(backend)).toEqual([
      [
        "respond_codex_desktop_followup_approval",
        { request: { requestId: 5, threadId: "p1", turnId: "turn-1", itemId: "item-1", decision: "decline" } },
      ],
    ]);
    expect(current().desktopFollowups).toEqual(followupStatus({ activeThreadIds: ["p1"] }));
  });
});

describe("opening a task or its terminal", () => {
  it.each([
    ["onWidgetTaskSelect", "open_codex_thread"],
    ["onWidgetTaskTerminal", "open_codex_project_terminal"],
  ] as const)("%s sends %s for the exact thread", async (callback, command) => {
    const { backend, callbacks } = await liveRoot({ projects: [desktopProject("p1")] });
    backend.on(command, () => null);
    await run(() => callbacks()[callback]!(selection("p1", { source: "codex-desktop" })));
    expect(sent(backend)).toEqual([[command, { threadId: "p1" }]]);
  });

  it("selects a managed task before opening its thread", async () => {
    const { backend, callbacks, current } = await liveRoot({ tasks: [IDLE, RUNNING] });
    backend.on("open_codex_thread", () => null);
    await run(() => callbacks().onWidgetTaskSelect!(selection("running-task", { source: "managed" })));
    expect(current().activeTaskId).toBe("running-task");
    expect(sent(backend)).toEqual([["open_codex_thread", { threadId: "running-thread" }]]);
  });

  it.each([
    ["onWidgetTaskSelect", "gone", "The selected Codex task is unavailable"],
    ["onWidgetTaskTerminal", "gone", "The selected Codex project terminal is unavailable"],
    ["onWidgetTaskSelect", "busy", "This Wrenfold turn must finish before it can be opened elsewhere"],
    ["onWidgetTaskTerminal", "busy", "This Wrenfold turn must finish before it can be opened elsewhere"],
  ] as const)("%s refuses %s with %j", async (callback, taskId, message) => {
    const { backend, callbacks } = await liveRoot({
      projects: [desktopProject("busy")],
      followups: followupStatus({ activeThreadIds: ["busy"] }),
    });
    const outcome = await run(() => callbacks()[callback]!(selection(taskId)));
    expect(messageOf(outcome.error)).toBe(message);
    expect(sent(backend)).toEqual([]);
  });

  it("passes a command the backend does not serve on unchanged", async () => {
    const { callbacks } = await liveRoot({ projects: [desktopProject("p1")] });
    const outcome = await run(() => callbacks().onWidgetTaskSelect!(selection("p1")));
    expect(outcome.error).toBe("Command open_codex_thread not found");
  });
});

describe("a project's task list", () => {
  const root = desktopProjectTask("p1", {
    parentThreadId: "p1",
    label: "Root",
    state: "running",
    activeTurnId: "turn-3",
    liveOutput: "Working",
    canFollowUp: true,
    updatedAtUnixMs: 900,
  });
  const childTask = desktopProjectTask("c1", { parentThreadId: "p1", state: "complete", updatedAtUnixMs: 800 });

  it("reads one project, refreshes its entry, caches its children and gives every task to the deck", async () => {
    const { backend, callbacks, current } = await liveRoot({ projects: [desktopProject("p1"), desktopProject("p2")] });
    backend.on("list_codex_desktop_project_tasks", () => [root, childTask]).on("open_codex_thread", () => null);
    const outcome = await run(() => callbacks().onProjectTaskList!(selection("p1", { source: "codex-desktop" })));
    expect(sent(backend)).toEqual([["list_codex_desktop_project_tasks", { rootThreadId: "p1" }]]);
    expect(outcome.value?.map((task) => [task.taskId, task.state, task.stateLabel])).toEqual([
      ["p1", "thinking", "running"],
      ["c1", "complete", "complete"],
    ]);
    expect(current().desktopProjects.map((project) => [project.threadId, project.state, project.updatedAtUnixMs])).toEqual([
      ["p1", "running", 900],
      ["p2", "idle", 10],
    ]);
    expect(current().projectTaskLists.get("p1")).toEqual([childTask]);
    // A cached child is an exact Codex Desktop task from now on.
    await run(() => callbacks().onWidgetTaskSelect!(selection("c1")));
    expect(sent(backend).at(-1)).toEqual(["open_codex_thread", { threadId: "c1" }]);
  });

  it("gives nothing for a managed selection, and refuses a project that is not shown", async () => {
    const { backend, callbacks } = await liveRoot({ tasks: [IDLE], projects: [desktopProject("p1")] });
    expect((await run(() => callbacks().onProjectTaskList!(selection("idle-task", { source: "managed" })))).value).toEqual([]);
    const outcome = await run(() => callbacks().onProjectTaskList!(selection("p9", { source: "codex-desktop" })));
    expect(messageOf(outcome.error)).toBe("The selected Codex project is unavailable");
    expect(sent(backend)).toEqual([]);
  });
});

describe("the detail's native size", () => {
  it("restores the flag when the native window does not follow", async () => {
    const { backend, callbacks, current } = await liveRoot();
    backend.on("set_widget_detail_expanded", () => fail("The widget window is unavailable"));
    const outcome = await run(() => callbacks().onWidgetDetailExpandedChange!(true));
    expect(outcome.error).toBe("The widget window is unavailable");
    expect(current().widgetDetailExpanded).toBe(false);
  });

  it("skips the full scan while expanded and reads the projects at once after collapsing", async () => {
    const { backend, callbacks, current } = await liveRoot();
    backend.on("set_widget_detail_expanded", () => null);
    await run(() => callbacks().onWidgetDetailExpandedChange!(true));
    expect(current().widgetDetailExpanded).toBe(true);
    const reads = backend.count("codex_desktop_projects");
    await advance(2_000);
    expect(backend.count("codex_desktop_projects")).toBe(reads);
    await run(() => callbacks().onWidgetDetailExpandedChange!(false));
    await advance(0);
    expect(backend.count("codex_desktop_projects")).toBe(reads + 1);
    expect(sent(backend)).toEqual([
      ["set_widget_detail_expanded", { expanded: true }],
      ["set_widget_detail_expanded", { expanded: false }],
    ]);
  });
});

describe("the composer's context", () => {
  const desktop = selection("p1", { source: "codex-desktop" });

  it("picks images with the image filter and files without one; a cancelled dialog gives nothing", async () => {
    const { backend, callbacks } = await liveRoot({ projects: [desktopProject("p1")] });
    const picks: unknown[] = [["/shots/a.png", "/shots/b.JPG"], ["/w/src/main.ts"], null];
    backend.on("plugin:dialog|open", () => picks.shift());
    const images = await run(() => callbacks().onComposerPickAttachments!(desktop, "image"));
    const files = await run(() => callbacks().onComposerPickAttachments!(desktop, "file"));
    const none = await run(() => callbacks().onComposerPickAttachments!(desktop, "image"));
    expect(images.value).toEqual([
      { type: "localImage", path: "/shots/a.png", detail: "auto" },
      { type: "localImage", path: "/shots/b.JPG", detail: "auto" },
    ]);
    expect(files.value).toEqual([{ type: "file", name: "main.ts", path: "/w/src/main.ts" }]);
    expect(none.value).toEqual([]);
    const imageDialog = {
      title: "Attach an image to Codex",
      multiple: true,
      directory: false,
      filters: [{ name: "Codex images", extensions: ["png", "jpg", "jpeg", "gif", "webp"] }],
    };
    expect(sent(backend)).toEqual([
      ["plugin:dialog|open", { options: imageDialog }],
      ["plugin:dialog|open", { options: { title: "Reference a file in Codex", multiple: true, directory: false } }],
      ["plugin:dialog|open", { options: imageDialog }],
    ]);
  });

  it("fails a whole drop when one path is not an accepted image", async () => {
    const { callbacks } = await liveRoot({ projects: [desktopProject("p1")] });
    const outcome = await run(() => callbacks().onComposerResolveDroppedImages!(desktop, ["/a.png", "/notes.txt"]));
    expect(messageOf(outcome.error)).toBe("Codex supports PNG, JPEG, GIF, and WebP images here");
    const dropped = await run(() => callbacks().onComposerResolveDroppedImages!(desktop, ["/a.png", "/b.gif"]));
    expect(dropped.value).toHaveLength(2);
  });

  it("searches files and lists the catalogue of the exact thread", async () => {
    const { backend, callbacks } = await liveRoot({ projects: [desktopProject("p1")] });
    backend
      .on("search_codex_desktop_files", () => ({ files: [{ name: "main.ts", path: "src/main.ts" }] }))
      .on("list_codex_desktop_skills", () => ({ skills: [], agents: [] }));
    const hits = await run(() => callbacks().onComposerSearchFiles!(desktop, "main"));
    await run(() => callbacks().onComposerListCatalog!(desktop));
    expect(hits.value).toEqual([{ type: "file", name: "main.ts", path: "src/main.ts" }]);
    expect(sent(backend)).toEqual([
      ["search_codex_desktop_files", { request: { threadId: "p1", query: "main" } }],
      ["list_codex_desktop_skills", { request: { threadId: "p1", forceReload: false } }],
    ]);
  });

  it.each([
    ["a managed task", selection("idle-task", { source: "managed" }), "Rich prompt context is available for exact Codex Desktop tasks"],
    ["a thread whose delivery is unknown", selection("p2"), "This Codex task is not ready for prompt context"],
  ])("refuses context for %s before anything is sent", async (_case, chosen, message) => {
    const { backend, callbacks } = await liveRoot({
      tasks: [IDLE],
      projects: [desktopProject("p1"), desktopProject("p2")],
      followups: followupStatus({ unknownDeliveryThreadIds: ["p2"] }),
    });
    const calls: (() => Promise<unknown>)[] = [
      () => callbacks().onComposerPickAttachments!(chosen, "file"),
      () => callbacks().onComposerSearchFiles!(chosen, "x"),
      () => callbacks().onComposerListCatalog!(chosen),
      () => callbacks().onComposerListScreenshotCandidates!(chosen),
      () => callbacks().onComposerResolveDroppedImages!(chosen, ["/a.png"]),
    ];
    for (const call of calls) {
      expect(messageOf((await run(call)).error)).toBe(message);
    }
    expect(sent(backend)).toEqual([]);
  });

  it("asks for the screenshot folder, and a cancelled dialog configures nothing", async () => {
    const { backend, callbacks } = await liveRoot();
    const scan = { enabled: true, status: "ready", folderName: "Shots", candidates: [] };
    const picks: unknown[] = [null, "/home/test/Shots"];
    backend.on("plugin:dialog|open", () => picks.shift()).on("configure_screenshot_candidate_folder", () => scan);
    expect((await run(() => callbacks().onConfigureScreenshotCandidateFolder!())).value).toBe(false);
    expect((await run(() => callbacks().onConfigureScreenshotCandidateFolder!())).value).toBe(true);
    const folderDialog = {
      options: { title: "Choose the screenshot folder Wrenfold may observe", multiple: false, directory: true },
    };
    expect(sent(backend)).toEqual([
      ["plugin:dialog|open", folderDialog],
      ["plugin:dialog|open", folderDialog],
      ["configure_screenshot_candidate_folder", { directory: "/home/test/Shots" }],
    ]);
  });

  it("gives a Codex Desktop task its own run settings and a managed task the managed ones", async () => {
    const capabilities = {
      models: [],
      current: { modelId: null, reasoningEffort: null, serviceTier: null, accessMode: "full-access" },
      accessModes: [{ id: "full-access", label: "Full access", description: "Run without asking", allowed: true }],
    };
    const { backend, callbacks } = await liveRoot({ tasks: [IDLE], projects: [desktopProject("p1")] });
    backend.on("codex_desktop_run_controls", () => capabilities);
    expect((await run(() => callbacks().onComposerRunControls!(desktop))).value).toEqual(capabilities);
    const managed = await run(() => callbacks().onComposerRunControls!(selection("idle-task")));
    expect(managed.value?.current).toEqual({
      modelId: "model-a",
      reasoningEffort: "medium",
      serviceTier: null,
      accessMode: "inherit",
    });
    // The models the identity loop read serve; nothing more is asked.
    expect(sent(backend)).toEqual([["codex_desktop_run_controls", { request: { threadId: "p1" } }]]);
    expect(backend.count("managed_codex_list_models")).toBe(1);
  });

  it("refuses managed run settings for another account's task", async () => {
    const bobs = managedTask("bob-task", { identity: BOB });
    const { callbacks } = await liveRoot({ tasks: [IDLE, bobs] });
    const outcome = await run(() => callbacks().onComposerRunControls!(selection("bob-task")));
    expect(messageOf(outcome.error)).toBe("The managed Codex task is unavailable");
  });
});

describe("account selection", () => {
  const payload = (fields: Partial<AccountSelectionEventPayload> = {}): AccountSelectionEventPayload => ({
    ...BOB,
    selectionScope: "managed-profile",
    ...fields,
  });

  // Alice is active; Bob is a second managed profile the user may switch to.
  async function twoAccounts() {
    const root = await liveRoot({ tasks: [IDLE] });
    const snapshot = liveSnapshot(ALICE);
    snapshot.accounts.push({ ...snapshot.accounts[0]!, id: "bob", label: "Side", identity: BOB });
    root.backend.on("provider_snapshot", () => snapshot);
    await advance(3_000);
    return root;
  }

  it("switches from the identity on screen and takes the new identity as live at once", async () => {
    const { backend, callbacks, current } = await twoAccounts();
    // The identity poll the switch triggers is held, so what the switch itself recorded shows.
    let releaseContract!: () => void;
    backend
      .on("switch_codex_account", () => ({ operationEpoch: 4, previous: ALICE, current: BOB }))
      .on("provider_contract", () => new Promise((resolve) => (releaseContract = () => resolve(liveContract(BOB)))));
    const contracts = backend.count("provider_contract");
    const outcome = await run(() => callbacks().onAccountSelection!(payload()));
    expect(outcome.value).toEqual({ operationEpoch: 4, previous: ALICE, current: BOB });
    expect(sent(backend)).toEqual([
      ["switch_codex_account", { request: { ...payload(), expectedActiveIdentity: ALICE } }],
    ]);
    expect(current()).toMatchObject({ providerActiveIdentity: BOB, liveIdentity: BOB, managedHealthy: false });
    expect(backend.count("provider_contract")).toBe(contracts + 1);
    await act(async () => releaseContract());
  });

  it("an observed profile is active but not live", async () => {
    const { backend, callbacks, current } = await twoAccounts();
    const observed = liveSnapshot(ALICE);
    observed.accounts.push({
      ...observed.accounts[0]!,
      id: "bob",
      kind: "codex_system_companion",
      capabilities: {
        ...observed.accounts[0]!.capabilities,
        managedSessions: false,
        canSwitchOfficialApp: false,
        switchStrategy: "observed_profile_selection",
      },
      identity: BOB,
    });
    let releaseContract!: () => void;
    backend
      .on("provider_snapshot", () => observed)
      .on("switch_codex_account", () => ({ operationEpoch: 4, previous: ALICE, current: BOB }));
    await advance(3_000);
    backend.on("provider_contract", () => new Promise((resolve) => (releaseContract = () => resolve(liveContract(BOB)))));
    await run(() => callbacks().onAccountSelection!(payload({ selectionScope: "observed-profile" })));
    expect(current()).toMatchObject({ providerActiveIdentity: BOB, liveIdentity: null });
    await act(async () => releaseContract());
  });

  it("leaves the identities to the next poll when the backend moved on meanwhile, and still gives the receipt", async () => {
    const carol = identity("carol", 1);
    const { backend, callbacks, current } = await twoAccounts();
    let releaseContract!: () => void;
    backend
      .on("switch_codex_account", () => ({ operationEpoch: 5, previous: carol, current: BOB }))
      .on("provider_contract", () => new Promise((resolve) => (releaseContract = () => resolve(liveContract(BOB)))));
    const contracts = backend.count("provider_contract");
    const outcome = await run(() => callbacks().onAccountSelection!(payload()));
    expect(outcome.value).toEqual({ operationEpoch: 5, previous: carol, current: BOB });
    expect(current()).toMatchObject({ providerActiveIdentity: ALICE, liveIdentity: ALICE });
    expect(backend.count("provider_contract")).toBe(contracts + 1);
    await act(async () => releaseContract());
  });

  it.each([
    ["a scope the snapshot does not give that account", payload({ selectionScope: "observed-profile" }), "Codex account selection is unavailable"],
    ["an account the snapshot does not list", payload({ accountId: "mallory" }), "Codex account selection is unavailable"],
  ])("refuses %s", async (_case, given, message) => {
    const { backend, callbacks } = await twoAccounts();
    const outcome = await run(() => callbacks().onAccountSelection!(given));
    expect(messageOf(outcome.error)).toBe(message);
    expect(sent(backend)).toEqual([]);
  });

  it("refuses a receipt for another identity", async () => {
    const { backend, callbacks, current } = await twoAccounts();
    backend.on("switch_codex_account", () => ({ operationEpoch: 6, previous: ALICE, current: identity("bob", 6) }));
    const outcome = await run(() => callbacks().onAccountSelection!(payload()));
    expect(messageOf(outcome.error)).toBe("Codex account selection did not return the exact identity");
    expect(current().liveIdentity).toEqual(ALICE);
  });

  it("needs a reconciled active identity, and asks for one", async () => {
    const backend = new FakeBackend()
      .on("provider_contract", () => ({ ...liveContract(ALICE), activeIdentity: null }))
      .on("provider_snapshot", () => liveSnapshot(BOB))
      .on("codex_desktop_projects", () => []);
    const { result } = mount(backend);
    await advance(1_000);
    const contracts = backend.count("provider_contract");
    const outcome = await run(() => result.current.callbacks.onAccountSelection!(payload()));
    expect(messageOf(outcome.error)).toBe("Codex account selection needs a reconciled active identity");
    await advance(0);
    expect(backend.count("provider_contract")).toBe(contracts + 1);
    expect(sent(backend)).toEqual([]);
  });
});

describe("the shell's own callbacks", () => {
  it.each([
    ["onOpenSettings", [], "open_control_center_window", { panel: "settings" }],
    ["onReturnToWidget", [], "close_control_center_window", undefined],
    ["onWidgetAlwaysOnTopChange", [false], "set_widget_always_on_top", { alwaysOnTop: false }],
    ["onRequestInputMonitoring", [], "open_input_monitoring_settings", undefined],
    ["onWidgetAttention", [{ state: "complete", taskId: "p1", dismissMode: "5s" }], "present_widget_attention", { dismissMode: "5s" }],
    ["onWidgetAllTasksLayoutChange", [3], "set_widget_all_tasks_rows", { requestedRows: 3 }],
    ["onBindCurrentApp", [], "capture_app_experience", { experienceId: "codex" }],
    ["onClearScreenshotCandidateFolder", [], "clear_screenshot_candidate_folder", undefined],
  ] as const)("%s sends %s", async (callback, args, command, commandArgs) => {
    const { backend, callbacks } = await liveRoot();
    const replies: Record<string, unknown> = {
      set_widget_all_tasks_rows: { visibleRows: 3, height: 400 },
      capture_app_experience: { appKey: "term", displayName: "Terminal", experienceId: "codex" },
      clear_screenshot_candidate_folder: { enabled: false, status: "unavailable", folderName: null, candidates: [] },
    };
    backend.on(command, () => replies[command] ?? null);
    const call = callbacks()[callback] as (...given: unknown[]) => Promise<unknown>;
    const outcome = await run(() => call(...args));
    expect(outcome.error).toBeUndefined();
    expect(sent(backend)).toEqual([commandArgs === undefined ? [command] : [command, commandArgs]]);
  });

  it.each([
    ["the native chime started", () => true, false],
    ["the native side has no output", () => false, true],
    ["the command failed", () => fail("Command play_widget_status_sound not found"), true],
  ])("plays the page's own tone only when %s does not hold", async (_case, answer, pageTone) => {
    const { backend } = liveBackend(ALICE);
    backend.on("play_widget_status_sound", answer);
    const played: unknown[] = [];
    const control = createShellControlPlane(backend.invoke);
    const callbacks = createTaskActionCallbacks(
      {
        control,
        runtime: createShellRuntime(backend.invoke),
        dialogs: createShellDialogs(backend.invoke),
        model: () => {
          throw new Error("the sound reads no task model");
        },
        widgetActions: () => Promise.reject(new Error("the sound sends no deck request")),
        playPageStatusSound: (signal) => played.push(signal),
      },
      false,
    );
    const signal = { state: "error" as const, taskId: "p1", volume: 40 };
    const outcome = await run(() => callbacks.onWidgetStatusSound!(signal));
    expect(outcome.error).toBeUndefined();
    expect(backend.argsOf("play_widget_status_sound")).toEqual([{ kind: "error", volume: 40 }]);
    expect(played).toEqual(pageTone ? [signal] : []);
  });
});
