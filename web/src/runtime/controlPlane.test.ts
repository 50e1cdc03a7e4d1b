import { afterEach, describe, expect, it, vi } from "vitest";
import {
  PREVIEW_CONTROL_PLANE_MESSAGE,
  createControlPlane,
  createShellControlPlane,
  previewControlPlane,
  type WrenfoldControlPlane,
} from "./controlPlane";
import { fakeInvoke, type Answer } from "./testFixtures";

// A backend that answers each command with a fixed value or failure and records what it was sent.
function fakeBackend(answers: Record<string, Answer> = {}) {
  const { calls, invokeCommand } = fakeInvoke(answers);
  return { calls, control: createShellControlPlane(invokeCommand) };
}

const identity = { providerId: "codex", accountId: "alice", credentialGeneration: 2 } as const;
const taskIdentity = { ...identity, taskId: "task-1", threadId: "thread-1" };
const task = { ...taskIdentity, identity, activeTurnId: null, state: "idle", pendingApproval: null };
const taskReply = { task: { taskId: "task-1", identity, threadId: "thread-1", activeTurnId: null, state: "idle", pendingApproval: null } };
const checkedTask = taskReply.task;
const sdp = { sdp: "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n" };
const hookStatus = { state: "configured", lifecycleAvailable: true };
const lifecycle = {
  schemaVersion: 1,
  sessionKey: "a".repeat(64),
  turnKey: null,
  eventType: "Stop",
  state: "complete",
  observedAtUnixMs: 1_700_000_000_000,
};
const emptyScan = { enabled: false, status: "unavailable", folderName: null, candidates: [] };
const followupStatus = { pendingApprovals: [], activeThreadIds: ["thread-1"], unknownDeliveryThreadIds: [] };
const approval = {
  requestId: 0,
  threadId: "thread-1",
  turnId: "turn-1",
  itemId: "item-1",
  kind: "file_change",
  reason: "Write outside the project",
  external: true,
} as const;
const rootTask = {
  threadId: "root",
  parentThreadId: "root",
  label: "Fix the build",
  state: "idle",
  askPrompt: null,
  canFollowUp: true,
  updatedAtUnixMs: 5,
};
const runConfig = { modelId: null, reasoningEffort: null, serviceTier: null, accessMode: "inherit" } as const;
const runControls = {
  models: [],
  current: runConfig,
  accessModes: [{ id: "inherit", label: "Inherit", description: "", allowed: true }],
};
const binding = { appKey: "com.example.editor", displayName: "Editor", experienceId: "codex" };
const activeExperience = {
  activeApp: { schemaVersion: 1, appKey: "com.example.editor", displayName: "Editor", isCodex: false, canBind: true },
  experienceId: "codex",
  source: "user_binding",
};
const hex = "0123456789abcdef".repeat(4);

const start = { ...taskIdentity, cwd: "/home/alice", model: null, serviceTier: "fast", initialTurn: { text: "Go", effort: null } } as const;
const startTurn = { ...taskIdentity, text: "Go on", effort: "high", serviceTier: null } as const;
const realtime = { ...taskIdentity, sdp: "v=0 offer" };
const steer = { ...taskIdentity, expectedTurnId: "turn-1", text: "Also the tests" };
const interrupt = { ...taskIdentity, turnId: "turn-1" };
const skills = { ...identity, cwd: "/home/alice", forceReload: true };
const skillTurn = { ...taskIdentity, text: "Run it", skillName: "lint", skillPath: "/skills/lint/SKILL.md", effort: null };
const namedSkillTurn = { ...taskIdentity, text: "Run it", skillName: "lint", effort: null, serviceTier: null };
const respond = { ...taskIdentity, requestId: "req-1", turnId: "turn-1", itemId: "item-1", decision: "accept" } as const;
const fork = { ...taskIdentity, newTaskId: "task-2", lastTurnId: null };

type Call = (control: WrenfoldControlPlane) => Promise<unknown>;

// Each row: the method, the call, the command and argument object sent, the reply, what it returns.
const methods: [string, Call, unknown[], unknown, unknown][] = [
  ["startThread", (c) => c.startThread(start), ["managed_codex_start_thread", { request: start }], taskReply, checkedTask],
  ["startTurn", (c) => c.startTurn(startTurn), ["managed_codex_start_turn", { request: startTurn }], taskReply, checkedTask],
  ["startRealtimeVoice", (c) => c.startRealtimeVoice(realtime), ["managed_codex_start_realtime_voice", { request: realtime }], sdp, sdp],
  ["stopRealtimeVoice", (c) => c.stopRealtimeVoice(taskIdentity), ["managed_codex_stop_realtime_voice", { request: taskIdentity }], null, undefined],
  [
    "startCodexDesktopRealtimeVoice",
    (c) => c.startCodexDesktopRealtimeVoice("thread-1", "v=0 offer"),
    ["start_codex_desktop_realtime_voice", { request: { threadId: "thread-1", sdp: "v=0 offer" } }],
    sdp,
    sdp,
  ],
  [
    "stopCodexDesktopRealtimeVoice",
    (c) => c.stopCodexDesktopRealtimeVoice("thread-1"),
    ["stop_codex_desktop_realtime_voice", { request: { threadId: "thread-1" } }],
    null,
    undefined,
  ],
  ["steerTurn", (c) => c.steerTurn(steer), ["managed_codex_steer_turn", { request: steer }], taskReply, checkedTask],
  ["interruptTurn", (c) => c.interruptTurn(interrupt), ["managed_codex_interrupt_turn", { request: interrupt }], taskReply, checkedTask],
  ["listSkills", (c) => c.listSkills(skills), ["managed_codex_list_skills", { request: skills }], { skills: [] }, []],
  ["startSkillTurn", (c) => c.startSkillTurn(skillTurn), ["managed_codex_start_skill_turn", { request: skillTurn }], taskReply, checkedTask],
  [
    "startNamedSkillTurn",
    (c) => c.startNamedSkillTurn(namedSkillTurn),
    ["managed_codex_start_named_skill_turn", { request: namedSkillTurn }],
    taskReply,
    checkedTask,
  ],
  ["startReview", (c) => c.startReview(taskIdentity), ["managed_codex_start_review", { request: taskIdentity }], taskReply, checkedTask],
  [
    "drainEvents",
    (c) => c.drainEvents(identity),
    ["managed_codex_drain_events", { request: identity }],
    { events: [], tasks: [checkedTask] },
    { events: [], tasks: [checkedTask] },
  ],
  ["respondApproval", (c) => c.respondApproval(respond), ["managed_codex_respond_approval", { request: respond }], taskReply, checkedTask],
  ["forkThread", (c) => c.forkThread(fork), ["managed_codex_fork_thread", { request: fork }], taskReply, checkedTask],
  ["archiveThread", (c) => c.archiveThread(taskIdentity), ["managed_codex_archive_thread", { request: taskIdentity }], null, undefined],
  ["listModels", (c) => c.listModels(identity), ["managed_codex_list_models", { request: identity }], { models: [] }, []],
  ["getCodexHookStatus", (c) => c.getCodexHookStatus(), ["codex_hook_status"], hookStatus, hookStatus],
  ["configureCodexHooks", (c) => c.configureCodexHooks(), ["configure_codex_hooks"], hookStatus, hookStatus],
  ["removeCodexHooks", (c) => c.removeCodexHooks(), ["remove_codex_hooks"], hookStatus, hookStatus],
  ["latestCodexLifecycle", (c) => c.latestCodexLifecycle(), ["codex_lifecycle_latest"], lifecycle, lifecycle],
  ["codexDesktopProjects", (c) => c.codexDesktopProjects(), ["codex_desktop_projects"], [], []],
  [
    "listCodexDesktopProjectTasks",
    (c) => c.listCodexDesktopProjectTasks("root"),
    ["list_codex_desktop_project_tasks", { rootThreadId: "root" }],
    [rootTask],
    [rootTask],
  ],
  [
    "loadCodexDesktopConversationImage",
    (c) => c.loadCodexDesktopConversationImage("root", hex),
    ["load_codex_desktop_conversation_image", { rootThreadId: "root", imageId: hex }],
    [137, 80, 78, 71],
    Uint8Array.from([137, 80, 78, 71]).buffer,
  ],
  [
    "configureScreenshotCandidateFolder",
    (c) => c.configureScreenshotCandidateFolder("/home/alice/Pictures"),
    ["configure_screenshot_candidate_folder", { directory: "/home/alice/Pictures" }],
    emptyScan,
    emptyScan,
  ],
  ["clearScreenshotCandidateFolder", (c) => c.clearScreenshotCandidateFolder(), ["clear_screenshot_candidate_folder"], emptyScan, emptyScan],
  ["listScreenshotCandidates", (c) => c.listScreenshotCandidates(), ["list_screenshot_candidates"], emptyScan, emptyScan],
  [
    "listCodexDesktopComposerCatalog without forceReload",
    (c) => c.listCodexDesktopComposerCatalog("thread-1"),
    ["list_codex_desktop_skills", { request: { threadId: "thread-1", forceReload: false } }],
    { skills: [], agents: [] },
    { skills: [], agents: [] },
  ],
  [
    "listCodexDesktopComposerCatalog with forceReload",
    (c) => c.listCodexDesktopComposerCatalog("thread-1", true),
    ["list_codex_desktop_skills", { request: { threadId: "thread-1", forceReload: true } }],
    { skills: [], agents: [] },
    { skills: [], agents: [] },
  ],
  [
    "searchCodexDesktopFiles",
    (c) => c.searchCodexDesktopFiles("thread-1", "main"),
    ["search_codex_desktop_files", { request: { threadId: "thread-1", query: "main" } }],
    { files: [{ name: "main.ts", path: "src/main.ts" }] },
    [{ name: "main.ts", path: "src/main.ts" }],
  ],
  [
    "codexDesktopRunControls",
    (c) => c.codexDesktopRunControls("thread-1"),
    ["codex_desktop_run_controls", { request: { threadId: "thread-1" } }],
    runControls,
    runControls,
  ],
  [
    "sendCodexDesktopFollowup with text alone",
    (c) => c.sendCodexDesktopFollowup("thread-1", "Go on"),
    ["send_codex_desktop_followup", { request: { threadId: "thread-1", text: "Go on" } }],
    { threadId: "thread-1", turnId: "turn-2" },
    { threadId: "thread-1", turnId: "turn-2" },
  ],
  [
    "sendCodexDesktopFollowup with inputs and run settings",
    (c) =>
      c.sendCodexDesktopFollowup("thread-1", "Go on", [{ type: "text", text: "Go on", textElements: [] }], {
        ...runConfig,
        label: "kept out",
      } as typeof runConfig),
    [
      "send_codex_desktop_followup",
      {
        request: {
          threadId: "thread-1",
          text: "Go on",
          inputs: [{ type: "text", text: "Go on", textElements: [] }],
          runConfig,
        },
      },
    ],
    { threadId: "thread-1", turnId: "turn-2" },
    { threadId: "thread-1", turnId: "turn-2" },
  ],
  [
    "interruptCodexDesktopFollowup",
    (c) => c.interruptCodexDesktopFollowup("thread-1"),
    ["interrupt_codex_desktop_followup", { request: { threadId: "thread-1" } }],
    followupStatus,
    followupStatus,
  ],
  ["drainCodexDesktopFollowups", (c) => c.drainCodexDesktopFollowups(), ["drain_codex_desktop_followups"], followupStatus, followupStatus],
  [
    "respondCodexDesktopFollowupApproval",
    (c) => c.respondCodexDesktopFollowupApproval(approval, "decline"),
    [
      "respond_codex_desktop_followup_approval",
      { request: { requestId: 0, threadId: "thread-1", turnId: "turn-1", itemId: "item-1", decision: "decline" } },
    ],
    followupStatus,
    followupStatus,
  ],
  [
    "inspectCodexDesktopExternalApproval",
    (c) => c.inspectCodexDesktopExternalApproval("thread-1"),
    ["inspect_codex_desktop_external_approval", { request: { threadId: "thread-1" } }],
    approval,
    approval,
  ],
  [
    "respondCodexDesktopExternalApproval",
    (c) => c.respondCodexDesktopExternalApproval(approval, "accept"),
    [
      "respond_codex_desktop_external_approval",
      {
        request: { requestId: 0, threadId: "thread-1", turnId: "turn-1", itemId: "item-1", kind: "file_change", decision: "accept" },
      },
    ],
    null,
    undefined,
  ],
  ["openCodexThread", (c) => c.openCodexThread("thread-1"), ["open_codex_thread", { threadId: "thread-1" }], null, undefined],
  [
    "openCodexProjectTerminal",
    (c) => c.openCodexProjectTerminal("thread-1"),
    ["open_codex_project_terminal", { threadId: "thread-1" }],
    null,
    undefined,
  ],
  ["openInputMonitoringSettings", (c) => c.openInputMonitoringSettings(), ["open_input_monitoring_settings"], null, undefined],
  ["setWidgetDetailExpanded", (c) => c.setWidgetDetailExpanded(true), ["set_widget_detail_expanded", { expanded: true }], null, undefined],
  [
    "setWidgetAllTasksRows",
    (c) => c.setWidgetAllTasksRows(5),
    ["set_widget_all_tasks_rows", { requestedRows: 5 }],
    { visibleRows: 5, height: 412.5 },
    { visibleRows: 5, height: 412.5 },
  ],
  ["setWidgetAlwaysOnTop", (c) => c.setWidgetAlwaysOnTop(false), ["set_widget_always_on_top", { alwaysOnTop: false }], null, undefined],
  ["presentWidgetAttention", (c) => c.presentWidgetAttention("3s"), ["present_widget_attention", { dismissMode: "3s" }], null, undefined],
  [
    "playWidgetStatusSound",
    (c) => c.playWidgetStatusSound("complete", 180),
    ["play_widget_status_sound", { kind: "complete", volume: 180 }],
    false,
    false,
  ],
  ["activeExperience", (c) => c.activeExperience(), ["active_experience"], activeExperience, activeExperience],
  ["listAppBindings", (c) => c.listAppBindings(), ["app_experience_bindings"], [binding], [binding]],
  ["captureAppExperience", (c) => c.captureAppExperience("codex"), ["capture_app_experience", { experienceId: "codex" }], binding, binding],
  ["removeAppExperience", (c) => c.removeAppExperience("com.example.editor"), ["remove_app_experience", { appKey: "com.example.editor" }], null, undefined],
  ["openControlCenter without a panel", (c) => c.openControlCenter(), ["open_control_center_window", { panel: "settings" }], null, undefined],
  ["openControlCenter with a panel", (c) => c.openControlCenter("settings"), ["open_control_center_window", { panel: "settings" }], null, undefined],
  ["closeControlCenter", (c) => c.closeControlCenter(), ["close_control_center_window"], null, undefined],
  ["showWidget", (c) => c.showWidget(), ["show_widget_window"], null, undefined],
  ["hideWidget", (c) => c.hideWidget(), ["hide_widget_window"], null, undefined],
];

describe("the shell control plane", () => {
  it("is available", () => {
    expect(fakeBackend().control.available).toBe(true);
  });

  it.each(methods)("%s sends its command with its arguments and returns the checked reply", async (_name, call, sent, reply, returned) => {
    const { calls, control } = fakeBackend({ [sent[0] as string]: { value: reply } });
    await expect(call(control)).resolves.toEqual(returned);
    expect(calls).toEqual([sent]);
  });

  it("sends a managed request as the very object it was given", async () => {
    const { calls, control } = fakeBackend({ managed_codex_start_turn: { value: taskReply } });
    await control.startTurn(startTurn);
    expect((calls[0]![1] as { request: unknown }).request).toBe(startTurn);
  });

  it.each<[string, Call, string, unknown, string]>([
    ["startThread", (c) => c.startThread(start), "managed_codex_start_thread", { task: { ...task, activeTurnId: "" } }, "Invalid managed Codex task response"],
    ["startRealtimeVoice", (c) => c.startRealtimeVoice(realtime), "managed_codex_start_realtime_voice", { ...sdp, type: "answer" }, "Invalid Codex realtime SDP response"],
    ["listSkills", (c) => c.listSkills(skills), "managed_codex_list_skills", [], "Invalid managed Codex skills response"],
    ["drainEvents", (c) => c.drainEvents(identity), "managed_codex_drain_events", { events: [] }, "Invalid managed Codex event response"],
    ["listModels", (c) => c.listModels(identity), "managed_codex_list_models", null, "Invalid managed Codex model response"],
    ["getCodexHookStatus", (c) => c.getCodexHookStatus(), "codex_hook_status", {}, "Invalid Codex hook status"],
    ["latestCodexLifecycle", (c) => c.latestCodexLifecycle(), "codex_lifecycle_latest", { ...lifecycle, state: "error" }, "Invalid Codex lifecycle response"],
    ["codexDesktopProjects", (c) => c.codexDesktopProjects(), "codex_desktop_projects", null, "Invalid Codex Desktop project response"],
    ["setWidgetAllTasksRows", (c) => c.setWidgetAllTasksRows(9), "set_widget_all_tasks_rows", { visibleRows: 9, height: 600 }, "Invalid ALL TASKS widget layout response"],
    ["playWidgetStatusSound", (c) => c.playWidgetStatusSound("error", 0), "play_widget_status_sound", 1, "Invalid status sound response"],
    ["activeExperience", (c) => c.activeExperience(), "active_experience", null, "Invalid active application experience"],
    ["listAppBindings", (c) => c.listAppBindings(), "app_experience_bindings", Array(6).fill(binding), "Invalid application experience bindings"],
    ["captureAppExperience", (c) => c.captureAppExperience("default"), "capture_app_experience", null, "Invalid application experience binding"],
  ])("%s refuses a reply that fails its check", async (_name, call, command, reply, message) => {
    const { control } = fakeBackend({ [command]: { value: reply } });
    await expect(call(control)).rejects.toThrow(new Error(message));
  });

  it.each([
    ["an empty root", "", hex],
    ["an image id that is not 64 hexadecimal digits", "root", hex.toUpperCase()],
  ])("refuses a conversation image request with %s before sending anything", async (_name, root, imageId) => {
    const { calls, control } = fakeBackend();
    await expect(control.loadCodexDesktopConversationImage(root, imageId)).rejects.toThrow(
      new Error("Invalid Codex Desktop conversation image request"),
    );
    expect(calls).toEqual([]);
  });

  it.each<[string, unknown, Call, string]>([
    [
      "a command error",
      { code: "route_rejected", message: "The managed Codex task binding is unavailable or does not match." },
      (c) => c.startThread(start),
      "managed_codex_start_thread",
    ],
    ["a command error of a drain", { code: "stale_identity", message: "The account changed." }, (c) => c.drainEvents(identity), "managed_codex_drain_events"],
    ["a display text", "Command codex_desktop_projects not found", (c) => c.codexDesktopProjects(), "codex_desktop_projects"],
    ["a display text of an unchecked reply", "The widget window is unavailable", (c) => c.showWidget(), "show_widget_window"],
  ])("passes %s from the backend on as the same value", async (_name, failure, call, command) => {
    const { control } = fakeBackend({ [command]: { failure } });
    const rejection: unknown = await call(control).catch((error: unknown) => error);
    expect(rejection).toBe(failure);
  });
});

describe("the preview control plane", () => {
  it("is not available", () => {
    expect(previewControlPlane.available).toBe(false);
  });

  it.each<[string, Call, unknown]>([
    ["drainEvents", (c) => c.drainEvents(identity), { events: [], tasks: [] }],
    ["listModels", (c) => c.listModels(identity), []],
    ["codexDesktopProjects", (c) => c.codexDesktopProjects(), []],
    ["listCodexDesktopProjectTasks", (c) => c.listCodexDesktopProjectTasks("root"), []],
    ["listAppBindings", (c) => c.listAppBindings(), []],
    ["getCodexHookStatus", (c) => c.getCodexHookStatus(), { state: "unavailable", lifecycleAvailable: false }],
    ["latestCodexLifecycle", (c) => c.latestCodexLifecycle(), null],
    ["clearScreenshotCandidateFolder", (c) => c.clearScreenshotCandidateFolder(), emptyScan],
    ["listScreenshotCandidates", (c) => c.listScreenshotCandidates(), emptyScan],
    [
      "drainCodexDesktopFollowups",
      (c) => c.drainCodexDesktopFollowups(),
      { pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [] },
    ],
  ])("%s reads as empty", async (_name, call, answer) => {
    await expect(call(previewControlPlane)).resolves.toEqual(answer);
  });

  const answering = new Set([
    "drainEvents",
    "listModels",
    "codexDesktopProjects",
    "listCodexDesktopProjectTasks",
    "listAppBindings",
    "getCodexHookStatus",
    "latestCodexLifecycle",
    "clearScreenshotCandidateFolder",
    "listScreenshotCandidates",
    "drainCodexDesktopFollowups",
  ]);
  const refusing = methods.filter(([name]) => !answering.has(name.split(" ")[0]!));

  it("refuses every other method of the shell client", () => {
    const names = new Set(refusing.map(([name]) => name.split(" ")[0]));
    const all = Object.keys(previewControlPlane).filter((key) => key !== "available");
    expect([...names, ...answering].sort()).toEqual(all.sort());
  });

  it.each(refusing)("%s fails without a backend", async (_name, call) => {
    await expect(call(previewControlPlane)).rejects.toThrow(new Error(PREVIEW_CONTROL_PLANE_MESSAGE));
  });
});

describe("createControlPlane", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.unstubAllEnvs();
  });

  it("gives a plain browser the preview", () => {
    vi.stubEnv("DEV", false);
    vi.stubGlobal("location", { protocol: "http:" });
    vi.stubGlobal("__WRENFOLD_TEST_ENDPOINT__", undefined);
    expect(createControlPlane()).toBe(previewControlPlane);
  });

  it("gives the shell's window the shell client", () => {
    vi.stubEnv("DEV", false);
    vi.stubGlobal("location", { protocol: "app:" });
    expect(createControlPlane().available).toBe(true);
  });
});
