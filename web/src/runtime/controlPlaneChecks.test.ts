import { describe, expect, it } from "vitest";
import {
  checkActiveExperience,
  checkAppExperienceBinding,
  checkAppExperienceBindings,
  checkCodexHookStatus,
  checkCodexLifecycle,
  checkManagedCodexDrain,
  checkManagedCodexModels,
  checkManagedCodexSkills,
  checkManagedCodexTaskReply,
  checkRealtimeSdp,
  checkStatusSoundStarted,
  checkWidgetAllTasksLayout,
} from "./controlPlaneChecks";

const identity = { providerId: "codex", accountId: "alice", credentialGeneration: 1 };

const approval = { requestId: 7, threadId: "thread-1", turnId: "turn-1", itemId: "item-1", kind: "command" };

function task(overrides: Record<string, unknown> = {}) {
  return {
    taskId: "task-1",
    identity,
    threadId: "thread-1",
    activeTurnId: null,
    state: "idle",
    pendingApproval: null,
    ...overrides,
  };
}

const tasks = (count: number) => Array.from({ length: count }, (_, index) => task({ taskId: `task-${index}` }));

const event = {
  taskId: "task-1",
  method: "turn/completed",
  requestId: null,
  threadId: "thread-1",
  turnId: "turn-1",
  itemId: null,
  status: "completed",
  state: "complete",
  approval: null,
};

const hex = "0123456789abcdef".repeat(4);

const lifecycle = {
  schemaVersion: 1,
  sessionKey: hex,
  turnKey: null,
  eventType: "Stop",
  state: "complete",
  observedAtUnixMs: 1_700_000_000_000,
};

const model = {
  id: "gpt-5",
  model: "gpt-5",
  displayName: "GPT-5",
  hidden: false,
  isDefault: true,
  defaultReasoningEffort: "medium",
  supportedReasoningEfforts: ["low", "medium"],
  defaultServiceTier: null,
  serviceTiers: [{ id: "fast", name: "Fast", description: "" }],
};

const activeApp = { schemaVersion: 1, appKey: "com.example.editor", displayName: "Editor", isCodex: false, canBind: true };
const binding = { appKey: "com.example.editor", displayName: "Editor", experienceId: "codex" };
const bindings = (count: number) => Array.from({ length: count }, (_, index) => ({ ...binding, appKey: `app-${index}` }));

type Check = (reply: unknown) => unknown;

// Each row: a check, a reply it accepts, and what it hands on.
describe.each<[string, Check, string, [string, unknown, unknown][], [string, unknown][]]>([
  [
    "task reply",
    checkManagedCodexTaskReply,
    "Invalid managed Codex task response",
    [
      ["an idle task", { task: task() }, task()],
      ["a running task with its turn", { task: task({ state: "running", activeTurnId: "turn-1" }) }, task({ state: "running", activeTurnId: "turn-1" })],
      ["a pending approval with request id 0", { task: task({ pendingApproval: { ...approval, requestId: 0 } }) }, task({ pendingApproval: { ...approval, requestId: 0 } })],
      ["a pending approval with request id \"0\"", { task: task({ pendingApproval: { ...approval, requestId: "0" } }) }, task({ pendingApproval: { ...approval, requestId: "0" } })],
      ["a file change approval", { task: task({ pendingApproval: { ...approval, kind: "file_change" } }) }, task({ pendingApproval: { ...approval, kind: "file_change" } })],
    ],
    [
      ["no task", {}],
      ["the task itself instead of a reply", task()],
      ["an empty active turn id", { task: task({ activeTurnId: "" }) }],
      ["a missing active turn id", { task: task({ activeTurnId: undefined }) }],
      ["credential generation 0", { task: task({ identity: { ...identity, credentialGeneration: 0 } }) }],
      ["provider \"Codex\"", { task: task({ identity: { ...identity, providerId: "Codex" } }) }],
      ["an empty task id", { task: task({ taskId: "" }) }],
      ["an empty thread id", { task: task({ threadId: "" }) }],
      ["a page state", { task: task({ state: "thinking" }) }],
      ["request id -1", { task: task({ pendingApproval: { ...approval, requestId: -1 } }) }],
      ["request id 1.5", { task: task({ pendingApproval: { ...approval, requestId: 1.5 } }) }],
      ["request id \"\"", { task: task({ pendingApproval: { ...approval, requestId: "" } }) }],
      ["an unknown approval kind", { task: task({ pendingApproval: { ...approval, kind: "network" } }) }],
      ["an approval without its item", { task: task({ pendingApproval: { ...approval, itemId: "" } }) }],
    ],
  ],
  [
    "drain reply",
    checkManagedCodexDrain,
    "Invalid managed Codex event response",
    [
      ["nothing drained", { events: [], tasks: [] }, { events: [], tasks: [] }],
      ["an event and its task", { events: [event], tasks: [task()] }, { events: [event], tasks: [task()] }],
      [
        "an approval event",
        { events: [{ ...event, requestId: "req-1", state: "requires_input", approval: { kind: "permissions" } }], tasks: [] },
        { events: [{ ...event, requestId: "req-1", state: "requires_input", approval: { kind: "permissions" } }], tasks: [] },
      ],
      ["7 tasks", { events: [], tasks: tasks(7) }, { events: [], tasks: tasks(7) }],
      ["32 tasks, every record the backend keeps", { events: [], tasks: tasks(32) }, { events: [], tasks: tasks(32) }],
    ],
    [
      ["33 tasks", { events: [], tasks: tasks(33) }],
      ["no events list", { tasks: [] }],
      ["no tasks list", { events: [] }],
      ["an event without its method", { events: [{ ...event, method: "" }], tasks: [] }],
      ["an event with an empty status", { events: [{ ...event, status: "" }], tasks: [] }],
      ["an event with request id -1", { events: [{ ...event, requestId: -1 }], tasks: [] }],
      ["an event with an unknown approval kind", { events: [{ ...event, approval: { kind: "network" } }], tasks: [] }],
      ["an event without its state", { events: [{ ...event, state: undefined }], tasks: [] }],
      ["one invalid task among valid ones", { events: [], tasks: [...tasks(2), task({ activeTurnId: "" })] }],
    ],
  ],
  [
    "skills reply",
    checkManagedCodexSkills,
    "Invalid managed Codex skills response",
    [
      ["no skills", { skills: [] }, []],
      [
        "a skill with an empty description",
        { skills: [{ name: "lint", description: "", enabled: false, scope: "repo" }] },
        [{ name: "lint", description: "", enabled: false, scope: "repo" }],
      ],
    ],
    [
      ["a bare list", []],
      ["a skill without a name", { skills: [{ name: "", description: "", enabled: true, scope: "repo" }] }],
      ["a skill without a scope", { skills: [{ name: "lint", description: "", enabled: true, scope: "" }] }],
      ["a skill whose enabled flag is text", { skills: [{ name: "lint", description: "", enabled: "yes", scope: "repo" }] }],
    ],
  ],
  [
    "models reply",
    checkManagedCodexModels,
    "Invalid managed Codex model response",
    [
      ["no models", { models: [] }, []],
      ["a model", { models: [model] }, [model]],
    ],
    [
      ["a bare list", [model]],
      ["a model without a display name", { models: [{ ...model, displayName: "" }] }],
      ["a model with an empty effort", { models: [{ ...model, supportedReasoningEfforts: [""] }] }],
      ["a service tier without a name", { models: [{ ...model, serviceTiers: [{ id: "fast", name: "", description: "" }] }] }],
    ],
  ],
  [
    "SDP reply",
    checkRealtimeSdp,
    "Invalid Codex realtime SDP response",
    [
      ["the shortest answer", { sdp: "v=0" }, { sdp: "v=0" }],
      ["an answer of 262,144 characters", { sdp: `v=0${"a".repeat(262_141)}` }, { sdp: `v=0${"a".repeat(262_141)}` }],
      // Characters are UTF-16 code units: each of these emoji counts as two.
      ["an answer of 262,144 code units", { sdp: `v=0a${"\u{1F600}".repeat(131_070)}` }, { sdp: `v=0a${"\u{1F600}".repeat(131_070)}` }],
    ],
    [
      ["an extra key", { sdp: "v=0\r\n", type: "answer" }],
      ["an answer of 262,145 characters", { sdp: `v=0${"a".repeat(262_142)}` }],
      ["an answer of 262,145 code units", { sdp: `v=0ab${"\u{1F600}".repeat(131_070)}` }],
      ["an empty answer", { sdp: "" }],
      ["an answer not starting with v=0", { sdp: "o=- 0 0 IN IP4 127.0.0.1" }],
      ["no answer", {}],
    ],
  ],
  [
    "hook status",
    checkCodexHookStatus,
    "Invalid Codex hook status",
    [
      ["configured", { state: "configured", lifecycleAvailable: true }, { state: "configured", lifecycleAvailable: true }],
      ["not configured", { state: "not_configured", lifecycleAvailable: false }, { state: "not_configured", lifecycleAvailable: false }],
    ],
    [
      ["an unknown state", { state: "broken", lifecycleAvailable: false }],
      ["no lifecycle flag", { state: "drifted" }],
      ["null", null],
    ],
  ],
  [
    "lifecycle reply",
    checkCodexLifecycle,
    "Invalid Codex lifecycle response",
    [
      ["nothing observed yet", null, null],
      ["a snapshot", lifecycle, lifecycle],
      ["a snapshot with a turn", { ...lifecycle, turnKey: hex, state: "running", eventType: "PreToolUse" }, { ...lifecycle, turnKey: hex, state: "running", eventType: "PreToolUse" }],
    ],
    [
      ["state error", { ...lifecycle, state: "error" }],
      ["an upper-case session key", { ...lifecycle, sessionKey: hex.toUpperCase() }],
      ["a short session key", { ...lifecycle, sessionKey: hex.slice(1) }],
      ["an upper-case turn key", { ...lifecycle, turnKey: hex.toUpperCase() }],
      ["observed at 0", { ...lifecycle, observedAtUnixMs: 0 }],
      ["observed at a fraction", { ...lifecycle, observedAtUnixMs: 1.5 }],
      ["schema version 2", { ...lifecycle, schemaVersion: 2 }],
      ["an unknown event type", { ...lifecycle, eventType: "Notification" }],
    ],
  ],
  [
    "grid layout",
    checkWidgetAllTasksLayout,
    "Invalid ALL TASKS widget layout response",
    [
      ["8 rows at 264", { visibleRows: 8, height: 264 }, { visibleRows: 8, height: 264 }],
      ["2 rows at 300.25", { visibleRows: 2, height: 300.25, width: 344 }, { visibleRows: 2, height: 300.25 }],
    ],
    [
      ["9 rows", { visibleRows: 9, height: 400 }],
      ["1 row", { visibleRows: 1, height: 400 }],
      ["2.5 rows", { visibleRows: 2.5, height: 400 }],
      ["a height of 263.5", { visibleRows: 4, height: 263.5 }],
      ["an endless height", { visibleRows: 4, height: Infinity }],
    ],
  ],
  [
    "a boolean",
    checkStatusSoundStarted,
    "Invalid status sound response",
    [
      ["true", true, true],
      ["false", false, false],
    ],
    [
      ["1", 1],
      ["null", null],
    ],
  ],
  [
    "active experience",
    checkActiveExperience,
    "Invalid active application experience",
    [
      [
        "a bound application",
        { activeApp, experienceId: "codex", source: "user_binding" },
        { activeApp, experienceId: "codex", source: "user_binding" },
      ],
    ],
    [
      ["an unknown source", { activeApp, experienceId: "codex", source: "guess" }],
      ["an unknown experience", { activeApp, experienceId: "music", source: "fallback" }],
      ["an application of schema 2", { activeApp: { ...activeApp, schemaVersion: 2 }, experienceId: "default", source: "fallback" }],
      ["an application without a name", { activeApp: { ...activeApp, displayName: "" }, experienceId: "default", source: "fallback" }],
    ],
  ],
  [
    "binding",
    checkAppExperienceBinding,
    "Invalid application experience binding",
    [["a binding", binding, binding]],
    [
      ["an empty app key", { ...binding, appKey: "" }],
      ["an unknown experience", { ...binding, experienceId: "music" }],
    ],
  ],
  [
    "bindings",
    checkAppExperienceBindings,
    "Invalid application experience bindings",
    [
      ["none", [], []],
      ["five", bindings(5), bindings(5)],
    ],
    [
      ["six", bindings(6)],
      ["one invalid binding", [binding, { ...binding, displayName: "" }]],
      ["a record", { bindings: [] }],
    ],
  ],
])("the %s check", (_name, check, message, accepted, refused) => {
  it.each(accepted)("accepts %s", (_case, reply, expected) => {
    expect(check(reply)).toEqual(expected);
  });

  it.each(refused)("refuses %s", (_case, reply) => {
    expect(() => check(reply)).toThrow(new Error(message));
  });
});

describe("the drain relationships", () => {
  it("refuses two tasks with the same task id, once the shape passes", () => {
    const reply = { events: [], tasks: [task(), task({ threadId: "thread-2" })] };
    expect(() => checkManagedCodexDrain(reply)).toThrow(new Error("Invalid managed Codex task relationships"));
  });

  it("refuses the shape first when a list is too long as well", () => {
    const reply = { events: [], tasks: Array.from({ length: 33 }, () => task()) };
    expect(() => checkManagedCodexDrain(reply)).toThrow(new Error("Invalid managed Codex event response"));
  });
});
