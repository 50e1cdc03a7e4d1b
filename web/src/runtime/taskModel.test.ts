import { describe, expect, it } from "vitest";
import type {
  CapabilitySetDto,
  CodexDesktopFollowupApproval,
  CodexDesktopFollowupStatus,
  CodexDesktopProject,
  CodexDesktopProjectTask,
  CodexLifecycleSnapshot,
  ManagedCodexDrain,
  ManagedCodexLifecycleEvent,
  ManagedCodexModelCapability,
  ManagedCodexPendingApproval,
  ManagedCodexTask,
  ProviderContractDto,
  ProviderIdentityDto,
  ProviderModeContractDto,
  ProviderSnapshotAccountDto,
  ProviderSnapshotDto,
} from "../domain";
import {
  activeTaskIdAfterCommit,
  awaitsExternalApproval,
  followupApprovalsByThread,
  mergeManagedDrainTasks,
  mergeManagedTasksForIdentity,
  pruneDesktopProjectTaskLists,
  reasoningFromModels,
  resolveLiveManagedCodexIdentity,
  retainDesktopFollowupStatus,
  retainDesktopProjectTaskLists,
  retainLifecycleSnapshot,
  retainManagedTasks,
  selectionScopeForSnapshotAccount,
  shouldPollDesktopProjectSnapshot,
  stabilizeDesktopProjectOrder,
  steppedReasoningEffort,
  withExactTask,
  type ProjectTaskListCache,
} from "./taskModel";
import { CAPABILITIES, identity, managedTask as task } from "../domain/testFixtures";

// Another provider's identity, which the types rule out but a reply could still carry.
const foreignIdentity = {
  providerId: "vellumgate",
  accountId: "alice",
  credentialGeneration: 1,
} as unknown as ProviderIdentityDto;

const OBSERVED_CAPABILITIES: CapabilitySetDto = {
  ...CAPABILITIES,
  canSwitchOfficialApp: false,
  switchStrategy: "observed_profile_selection",
  managedSessions: false,
};

function snapshotAccount(
  owner: ProviderIdentityDto,
  fields: Partial<ProviderSnapshotAccountDto> = {},
): ProviderSnapshotAccountDto {
  return {
    id: owner.accountId,
    providerId: "codex",
    label: `Account ${owner.accountId}`,
    emailMasked: null,
    plan: "plus",
    kind: "codex_managed",
    capabilities: CAPABILITIES,
    identity: owner,
    ...fields,
  };
}

function mode(fields: Partial<ProviderModeContractDto> = {}): ProviderModeContractDto {
  return { mode: "codex_managed", capabilities: CAPABILITIES, adapterAvailability: "connected", ...fields };
}

const companionMode = mode({ mode: "codex_system_companion", capabilities: OBSERVED_CAPABILITIES });

function contract(fields: Partial<ProviderContractDto> = {}): ProviderContractDto {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: identity("alice"),
    modes: [companionMode, mode()],
    ...fields,
  };
}

function snapshot(fields: Partial<ProviderSnapshotDto> = {}): ProviderSnapshotDto {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: identity("alice"),
    accounts: [snapshotAccount(identity("bob")), snapshotAccount(identity("alice"))],
    usage: [],
    tasks: [],
    ...fields,
  };
}

const approval: ManagedCodexPendingApproval = {
  requestId: 7,
  threadId: "thread-1",
  turnId: "turn-1",
  itemId: "item-1",
  kind: "command",
};

const aliceTask = (taskId: string, fields: Partial<ManagedCodexTask> = {}) => task(taskId, fields);
const bobTask = (taskId: string, fields: Partial<ManagedCodexTask> = {}) =>
  task(taskId, { identity: identity("bob"), ...fields });
const carolTask = (taskId: string, fields: Partial<ManagedCodexTask> = {}) =>
  task(taskId, { identity: identity("carol"), ...fields });

function event(taskId: string): ManagedCodexLifecycleEvent {
  return {
    taskId,
    method: "turn/completed",
    requestId: null,
    threadId: `thread-${taskId}`,
    turnId: "turn-1",
    itemId: null,
    status: "completed",
    state: "complete",
    approval: null,
  };
}

const drain = (tasks: ManagedCodexTask[], events: ManagedCodexLifecycleEvent[] = []): ManagedCodexDrain => ({
  events,
  tasks,
});

// A deep copy, so that whatever a retain function keeps it keeps by comparison, not by identity.
const copy = <T>(value: T): T => structuredClone(value);

function model(id: string, fields: Partial<ManagedCodexModelCapability> = {}): ManagedCodexModelCapability {
  return {
    id,
    model: id,
    displayName: id.toUpperCase(),
    hidden: false,
    isDefault: false,
    defaultReasoningEffort: "medium",
    supportedReasoningEfforts: ["low", "medium", "high"],
    defaultServiceTier: null,
    serviceTiers: [],
    ...fields,
  };
}

function lifecycle(fields: Partial<CodexLifecycleSnapshot> = {}): CodexLifecycleSnapshot {
  return {
    schemaVersion: 1,
    sessionKey: "session-1",
    turnKey: "turn-1",
    eventType: "PreToolUse",
    state: "running",
    observedAtUnixMs: 1_700_000_000_000,
    ...fields,
  };
}

function followup(threadId: string, fields: Partial<CodexDesktopFollowupApproval> = {}): CodexDesktopFollowupApproval {
  return {
    requestId: `request-${threadId}`,
    threadId,
    turnId: "turn-1",
    itemId: "item-1",
    kind: "command",
    reason: "Run the tests",
    ...fields,
  };
}

function followupStatus(fields: Partial<CodexDesktopFollowupStatus> = {}): CodexDesktopFollowupStatus {
  return {
    pendingApprovals: [followup("t1"), followup("t2", { external: true })],
    activeThreadIds: ["t1", "t3"],
    unknownDeliveryThreadIds: ["t4"],
    ...fields,
  };
}

// A project with every field the deck compares set, so each one can be changed on its own.
function project(threadId: string, fields: Partial<CodexDesktopProject> = {}): CodexDesktopProject {
  return {
    threadId,
    model: "gpt-5",
    reasoningEffort: "medium",
    activeTurnId: "turn-1",
    activeTurnStartedAt: "2026-12-16T10:00:00Z",
    projectLabel: `Project ${threadId}`,
    state: "running",
    askPrompt: null,
    latestUserRequest: "Fix the build",
    completionMessage: "",
    liveOutput: "Compiling",
    childAgentCount: 1,
    updatedAtUnixMs: 10,
    ...fields,
  };
}

function projectTask(threadId: string, fields: Partial<CodexDesktopProjectTask> = {}): CodexDesktopProjectTask {
  return {
    threadId,
    parentThreadId: "root",
    label: `Task ${threadId}`,
    model: "gpt-5",
    reasoningEffort: "medium",
    activeTurnId: "turn-1",
    activeTurnStartedAt: "2026-12-16T10:00:00Z",
    state: "running",
    askPrompt: null,
    latestUserRequest: "Fix the build",
    completionMessage: "",
    liveOutput: "Compiling",
    conversation: [
      { role: "user", text: "Fix the build", images: [{ id: "img-1", name: "error.png", mimeType: "image/png" }] },
      { role: "assistant", text: "On it" },
    ],
    conversationTruncated: false,
    canFollowUp: true,
    updatedAtUnixMs: 10,
    ...fields,
  };
}

describe("resolveLiveManagedCodexIdentity", () => {
  it("gives a copy of the active identity when live contract and snapshot agree on a connected managed account", () => {
    const shown = contract();
    const resolved = resolveLiveManagedCodexIdentity(shown, snapshot());
    expect(resolved).toEqual(identity("alice"));
    expect(resolved).not.toBe(shown.activeIdentity);
  });

  const staleAccounts = [snapshotAccount(identity("alice", 2))];
  it.each<[string, ProviderContractDto, ProviderSnapshotDto | null]>([
    ["a preview contract", contract({ dataMode: "preview" }), snapshot()],
    ["a fixture contract", contract({ dataMode: "fixture" }), snapshot()],
    ["an unavailable contract", contract({ dataMode: "unavailable" }), snapshot()],
    ["a preview snapshot", contract(), snapshot({ dataMode: "preview" })],
    ["a fixture snapshot", contract(), snapshot({ dataMode: "fixture" })],
    ["no snapshot", contract(), null],
    ["no active identity in the contract", contract({ activeIdentity: null }), snapshot()],
    [
      "another provider's active identity",
      contract({ activeIdentity: foreignIdentity }),
      snapshot({ activeIdentity: foreignIdentity, accounts: [snapshotAccount(foreignIdentity)] }),
    ],
    ["another active account in the snapshot", contract(), snapshot({ activeIdentity: identity("bob") })],
    [
      "a stale generation: the snapshot has moved on",
      contract(),
      snapshot({ activeIdentity: identity("alice", 2), accounts: staleAccounts }),
    ],
    ["a stale generation of the account alone", contract(), snapshot({ accounts: staleAccounts })],
    ["only a companion mode", contract({ modes: [companionMode] }), snapshot()],
    [
      "a managed mode that is only a fixture",
      contract({ modes: [mode({ adapterAvailability: "fixture" })] }),
      snapshot(),
    ],
    ["an unavailable managed mode", contract({ modes: [mode({ adapterAvailability: "unavailable" })] }), snapshot()],
    [
      "a managed mode without managed sessions",
      contract({ modes: [mode({ capabilities: { ...CAPABILITIES, managedSessions: false } })] }),
      snapshot(),
    ],
    [
      "only a companion account",
      contract(),
      snapshot({
        accounts: [
          snapshotAccount(identity("alice"), { kind: "codex_system_companion", capabilities: OBSERVED_CAPABILITIES }),
        ],
      }),
    ],
    [
      "a managed account without managed sessions",
      contract(),
      snapshot({
        accounts: [
          snapshotAccount(identity("alice"), { capabilities: { ...CAPABILITIES, managedSessions: false } }),
        ],
      }),
    ],
    [
      "a managed account of another provider",
      contract(),
      snapshot({
        accounts: [snapshotAccount(identity("alice"), { providerId: "vellumgate" as unknown as "codex" })],
      }),
    ],
    ["no account of the active identity", contract(), snapshot({ accounts: [snapshotAccount(identity("bob"))] })],
  ])("gives null for %s", (_name, shownContract, shownSnapshot) => {
    expect(resolveLiveManagedCodexIdentity(shownContract, shownSnapshot)).toBeNull();
  });
});

describe("selectionScopeForSnapshotAccount", () => {
  const managed = (fields: Partial<CapabilitySetDto> = {}, account: Partial<ProviderSnapshotAccountDto> = {}) =>
    snapshotAccount(identity("alice"), { capabilities: { ...CAPABILITIES, ...fields }, ...account });
  const observed = (fields: Partial<CapabilitySetDto> = {}, account: Partial<ProviderSnapshotAccountDto> = {}) =>
    snapshotAccount(identity("alice"), {
      kind: "codex_system_companion",
      capabilities: { ...OBSERVED_CAPABILITIES, ...fields },
      ...account,
    });
  const otherProvider = { providerId: "vellumgate" as unknown as "codex" };

  it.each<[string, ProviderSnapshotAccountDto, string | null]>([
    ["a managed profile", managed(), "managed-profile"],
    ["a managed profile not switching the official app", managed({ canSwitchOfficialApp: false }), "managed-profile"],
    ["a managed account of another provider", managed({}, otherProvider), null],
    ["a managed account without managed sessions", managed({ managedSessions: false }), null],
    ["a managed account switched by observation", managed({ switchStrategy: "observed_profile_selection" }), null],
    ["a managed account switched by signing in again", managed({ switchStrategy: "official_reauthentication" }), null],
    ["a managed profile's capabilities on a desktop companion", managed({}, { kind: "codex_desktop_companion" }), null],
    ["an observed profile", observed(), "observed-profile"],
    ["an observed account of another provider", observed({}, otherProvider), null],
    ["an observed account with managed sessions", observed({ managedSessions: true }), null],
    ["an observed account that can switch the official app", observed({ canSwitchOfficialApp: true }), null],
    ["an observed account switched as managed", observed({ switchStrategy: "managed_profile_selection" }), null],
    ["observed capabilities on a desktop companion", observed({}, { kind: "codex_desktop_companion" }), null],
    ["an observed profile's capabilities on a managed account", observed({}, { kind: "codex_managed" }), null],
  ])("%s", (_name, account, expected) => {
    expect(selectionScopeForSnapshotAccount(account)).toBe(expected);
  });
});

describe("reasoningFromModels", () => {
  it.each<[string, ManagedCodexModelCapability[], { options: string[]; effort: string | null }]>([
    ["no models", [], { options: [], effort: null }],
    ["only hidden models", [model("a", { hidden: true, isDefault: true })], { options: [], effort: null }],
    [
      "the default model, not the first",
      [
        model("a", { supportedReasoningEfforts: ["low"], defaultReasoningEffort: "low" }),
        model("b", { isDefault: true }),
      ],
      { options: ["low", "medium", "high"], effort: "medium" },
    ],
    [
      "the first shown model when the default is hidden",
      [
        model("a", { hidden: true, supportedReasoningEfforts: ["low"] }),
        model("b", { isDefault: true, hidden: true, supportedReasoningEfforts: ["minimal"] }),
        model("c", { supportedReasoningEfforts: ["medium", "high"], defaultReasoningEffort: "high" }),
        model("d", { supportedReasoningEfforts: ["xhigh"] }),
      ],
      { options: ["medium", "high"], effort: "high" },
    ],
    [
      "the first shown model without a default",
      [
        model("a", { hidden: true }),
        model("b", { supportedReasoningEfforts: ["low", "high"], defaultReasoningEffort: "low" }),
      ],
      { options: ["low", "high"], effort: "low" },
    ],
    [
      "a chosen model without efforts, though another has some",
      [model("a", { isDefault: true, supportedReasoningEfforts: [] }), model("b")],
      { options: [], effort: null },
    ],
    [
      "repeated efforts once each, in their order",
      [
        model("a", {
          supportedReasoningEfforts: ["high", "low", "high", "medium", "low"],
          defaultReasoningEffort: "low",
        }),
      ],
      { options: ["high", "low", "medium"], effort: "low" },
    ],
    [
      "the first option when the default effort is not offered",
      [model("a", { supportedReasoningEfforts: ["low", "high"], defaultReasoningEffort: "medium" })],
      { options: ["low", "high"], effort: "low" },
    ],
  ])("%s", (_name, models, expected) => {
    expect(reasoningFromModels(models)).toEqual(expected);
  });
});

describe("steppedReasoningEffort", () => {
  const options = ["low", "medium", "high"];
  it.each<[string | null, "increase" | "decrease", string]>([
    ["medium", "increase", "high"],
    ["medium", "decrease", "low"],
    ["high", "increase", "high"],
    ["low", "decrease", "low"],
    ["low", "increase", "medium"],
    [null, "increase", "medium"],
    [null, "decrease", "low"],
    ["xhigh", "increase", "medium"],
    ["xhigh", "decrease", "low"],
  ])("from %s, %s gives %s", (current, step, expected) => {
    expect(steppedReasoningEffort(options, current, step)).toBe(expected);
  });

  it.each(["increase", "decrease"] as const)("a single option stays itself on %s", (step) => {
    expect(steppedReasoningEffort(["medium"], "medium", step)).toBe("medium");
  });
});

describe("retainManagedTasks", () => {
  const waiting = (pendingApproval: ManagedCodexPendingApproval) =>
    aliceTask("t1", { state: "requires_input", activeTurnId: "turn-1", pendingApproval });
  const previous = [waiting(approval), bobTask("t2")];

  it.each<[string, ManagedCodexTask[]]>([
    ["deep copies", copy(previous)],
    ["the same values built anew", [waiting({ ...approval }), bobTask("t2")]],
  ])("keeps the previous array for %s", (_name, incoming) => {
    expect(retainManagedTasks(previous, incoming)).toBe(previous);
  });

  const changed = (fields: Partial<ManagedCodexTask>) => [{ ...previous[0]!, ...fields }, previous[1]!];
  const changedApproval = (fields: Partial<ManagedCodexPendingApproval>) =>
    changed({ pendingApproval: { ...approval, ...fields } });
  it.each<[string, ManagedCodexTask[]]>([
    ["a task more", [...previous, aliceTask("t3")]],
    ["a task less", previous.slice(0, 1)],
    ["another order", [previous[1]!, previous[0]!]],
    ["another task id", changed({ taskId: "t9" })],
    ["another account", changed({ identity: identity("carol") })],
    ["another credential generation", changed({ identity: identity("alice", 2) })],
    ["another thread", changed({ threadId: "thread-9" })],
    ["another active turn", changed({ activeTurnId: "turn-2" })],
    ["the active turn ending", changed({ activeTurnId: null })],
    ["another state", changed({ state: "running" })],
    ["the approval going", changed({ pendingApproval: null })],
    ["an approval arriving", [previous[0]!, { ...previous[1]!, pendingApproval: approval }]],
    ["another approval request id", changedApproval({ requestId: 8 })],
    ["the approval request id as text", changedApproval({ requestId: "7" })],
    ["another approval thread", changedApproval({ threadId: "thread-9" })],
    ["another approval turn", changedApproval({ turnId: "turn-9" })],
    ["another approval item", changedApproval({ itemId: "item-9" })],
    ["another approval kind", changedApproval({ kind: "file_change" })],
  ])("takes the incoming array for %s", (_name, incoming) => {
    expect(retainManagedTasks(previous, incoming)).toBe(incoming);
  });
});

describe("mergeManagedTasksForIdentity", () => {
  it("keeps other accounts' places, refreshes or drops this account's and appends its new tasks in order", () => {
    const previous = [aliceTask("a1"), bobTask("b1"), aliceTask("a2"), bobTask("b2"), aliceTask("a3")];
    const incoming = [
      aliceTask("a4"),
      aliceTask("a3", { state: "running" }),
      aliceTask("a1", { state: "complete" }),
      aliceTask("a5"),
    ];
    const merged = mergeManagedTasksForIdentity(previous, identity("alice"), incoming);
    expect(merged).toEqual([incoming[2], previous[1], previous[3], incoming[1], incoming[0], incoming[3]]);
    expect(merged[1]).toBe(previous[1]);
    expect(merged[0]).toBe(incoming[2]);
  });

  it("treats another generation of the account as another account", () => {
    const previous = [aliceTask("a1"), aliceTask("a2", { identity: identity("alice", 2) })];
    const merged = mergeManagedTasksForIdentity(previous, identity("alice", 2), []);
    expect(merged).toEqual([previous[0]]);
  });

  it("keeps the previous array when the incoming tasks change nothing", () => {
    const previous = [aliceTask("a1"), bobTask("b1"), aliceTask("a2")];
    const incoming = copy([previous[0]!, previous[2]!]);
    expect(mergeManagedTasksForIdentity(previous, identity("alice"), incoming)).toBe(previous);
  });
});

describe("mergeManagedDrainTasks", () => {
  it.each<[string, ManagedCodexDrain]>([
    ["an event naming no drained task", drain([aliceTask("a1")], [event("gone")])],
    ["an event naming another account's task", drain([aliceTask("a1"), bobTask("b1")], [event("a1"), event("b1")])],
    [
      "an event naming a task of another generation",
      drain([aliceTask("a1", { identity: identity("alice", 2) })], [event("a1")]),
    ],
  ])("refuses %s and changes nothing", (_name, refused) => {
    const previous = [aliceTask("a1"), bobTask("b1")];
    const before = copy(previous);
    expect(() => mergeManagedDrainTasks(previous, identity("alice"), refused)).toThrow(
      new Error("Managed lifecycle event identity mismatch"),
    );
    expect(previous).toEqual(before);
  });

  it("is authoritative for the requested account and keeps accounts the drain does not name", () => {
    const previous = [aliceTask("a1"), bobTask("b1"), aliceTask("a2"), carolTask("c1")];
    const drained = drain([aliceTask("a2", { state: "running" }), aliceTask("a3")], [event("a2"), event("a3")]);
    const merged = mergeManagedDrainTasks(previous, identity("alice"), drained);
    expect(merged).toEqual([previous[1], drained.tasks[0], previous[3], drained.tasks[1]]);
    expect(merged[0]).toBe(previous[1]);
    expect(merged[2]).toBe(previous[3]);
  });

  it("drops the requested account's tasks when the drain has none of them", () => {
    const previous = [aliceTask("a1"), bobTask("b1"), aliceTask("a2")];
    expect(mergeManagedDrainTasks(previous, identity("alice"), drain([bobTask("b1")]))).toEqual([previous[1]]);
    expect(mergeManagedDrainTasks(previous, identity("alice"), drain([]))).toEqual([previous[1]]);
  });

  it("merges each account the drain names, in the order the accounts first appear", () => {
    const previous = [bobTask("b1"), bobTask("b2"), aliceTask("a1")];
    const drained = drain(
      [carolTask("c1"), bobTask("b2", { state: "complete" }), aliceTask("a2"), carolTask("c2")],
      [event("a2")],
    );
    const merged = mergeManagedDrainTasks(previous, identity("alice"), drained);
    // Carol's lane comes first, so both her tasks go in before the requested account's new one.
    expect(merged).toEqual([drained.tasks[1], drained.tasks[0], drained.tasks[3], drained.tasks[2]]);
  });

  it.each([7, 32])("accepts a drain of %i tasks", (count) => {
    const tasks = Array.from({ length: count }, (_, index) => aliceTask(`t${index}`));
    const drained = drain(tasks, tasks.map((drainedTask) => event(drainedTask.taskId)));
    expect(mergeManagedDrainTasks([], identity("alice"), drained)).toEqual(tasks);
  });

  it("keeps the first result's array when the same drain comes again", () => {
    const drained = drain(
      [aliceTask("a1"), bobTask("b1"), aliceTask("a2", { pendingApproval: approval })],
      [event("a1")],
    );
    const first = mergeManagedDrainTasks([carolTask("c1")], identity("alice"), drained);
    expect(mergeManagedDrainTasks(first, identity("alice"), copy(drained))).toBe(first);
  });
});

describe("activeTaskIdAfterCommit", () => {
  const tasks = [aliceTask("t1"), aliceTask("t2")];
  it.each<[string, ManagedCodexTask[], string | null, string | null]>([
    ["keeps a selection whose task is still there", tasks, "t2", "t2"],
    ["selects the first task when the selected one is gone", tasks, "gone", "t1"],
    ["selects the first task when nothing was selected", tasks, null, "t1"],
    ["selects nothing without tasks", [], "t1", null],
    ["selects nothing without tasks or a selection", [], null, null],
  ])("%s", (_name, committed, active, expected) => {
    expect(activeTaskIdAfterCommit(committed, active)).toBe(expected);
  });
});

describe("withExactTask", () => {
  it("replaces the task's own entry in place", () => {
    const tasks = [aliceTask("t1"), aliceTask("t2"), aliceTask("t3")];
    const reply = aliceTask("t2", { state: "running", activeTurnId: "turn-1" });
    const next = withExactTask(tasks, reply);
    expect(next).toEqual([tasks[0], reply, tasks[2]]);
    expect(next[1]).toBe(reply);
    expect(tasks[1]).toEqual(aliceTask("t2"));
  });

  it("puts a new task first", () => {
    const tasks = [aliceTask("t1"), aliceTask("t2")];
    const reply = bobTask("t9");
    expect(withExactTask(tasks, reply)).toEqual([reply, ...tasks]);
  });

  it("keeps the first 32 when a new task arrives at a full deck, and replaces in place without dropping", () => {
    const full = Array.from({ length: 32 }, (_, index) => aliceTask(`t${index}`));
    const reply = aliceTask("new");
    expect(withExactTask(full, reply)).toEqual([reply, ...full.slice(0, 31)]);
    const replaced = aliceTask("t31", { state: "complete" });
    expect(withExactTask(full, replaced)).toEqual([...full.slice(0, 31), replaced]);
  });
});

describe("retainLifecycleSnapshot", () => {
  const previous = lifecycle();

  it("keeps the previous snapshot for an equal one", () => {
    expect(retainLifecycleSnapshot(previous, lifecycle())).toBe(previous);
  });

  it.each<[string, CodexLifecycleSnapshot | null, CodexLifecycleSnapshot | null]>([
    ["another session", previous, lifecycle({ sessionKey: "session-2" })],
    ["another turn", previous, lifecycle({ turnKey: "turn-2" })],
    ["the turn ending", previous, lifecycle({ turnKey: null })],
    ["another event", previous, lifecycle({ eventType: "PostToolUse" })],
    ["another state", previous, lifecycle({ state: "complete" })],
    ["a later observation", previous, lifecycle({ observedAtUnixMs: 1_700_000_000_001 })],
    ["another schema version", previous, { ...lifecycle(), schemaVersion: 2 } as unknown as CodexLifecycleSnapshot],
    ["a first snapshot", null, lifecycle()],
    ["the snapshot going", previous, null],
    ["no snapshot either time", null, null],
  ])("takes the incoming snapshot for %s", (_name, before, incoming) => {
    expect(retainLifecycleSnapshot(before, incoming)).toBe(incoming);
  });
});

describe("retainDesktopFollowupStatus", () => {
  const previous = followupStatus();

  it.each<[string, CodexDesktopFollowupStatus]>([
    ["an equal status", followupStatus()],
    [
      "external given as false where it was absent",
      followupStatus({ pendingApprovals: [followup("t1", { external: false }), followup("t2", { external: true })] }),
    ],
  ])("keeps the previous status for %s", (_name, incoming) => {
    expect(retainDesktopFollowupStatus(previous, incoming)).toBe(previous);
  });

  const changedFirst = (fields: Partial<CodexDesktopFollowupApproval>) =>
    followupStatus({ pendingApprovals: [followup("t1", fields), followup("t2", { external: true })] });
  it.each<[string, CodexDesktopFollowupStatus]>([
    ["another request id", changedFirst({ requestId: "request-9" })],
    ["another thread", changedFirst({ threadId: "t9" })],
    ["another turn", changedFirst({ turnId: "turn-9" })],
    ["another item", changedFirst({ itemId: "item-9" })],
    ["another kind", changedFirst({ kind: "permissions" })],
    ["no reason", changedFirst({ reason: null })],
    ["an approval turning external", changedFirst({ external: true })],
    ["an approval no longer external", followupStatus({ pendingApprovals: [followup("t1"), followup("t2")] })],
    ["fewer approvals", followupStatus({ pendingApprovals: [followup("t1")] })],
    [
      "approvals in another order",
      followupStatus({ pendingApprovals: [followup("t2", { external: true }), followup("t1")] }),
    ],
    ["another active thread", followupStatus({ activeThreadIds: ["t1", "t5"] })],
    ["active threads in another order", followupStatus({ activeThreadIds: ["t3", "t1"] })],
    ["fewer active threads", followupStatus({ activeThreadIds: ["t1"] })],
    ["another undelivered thread", followupStatus({ unknownDeliveryThreadIds: ["t5"] })],
    ["no undelivered threads", followupStatus({ unknownDeliveryThreadIds: [] })],
  ])("takes the incoming status for %s", (_name, incoming) => {
    expect(retainDesktopFollowupStatus(previous, incoming)).toBe(incoming);
  });
});

describe("followupApprovalsByThread", () => {
  it("keys drained approvals by thread, a later one replacing an earlier, then lets found ones replace theirs", () => {
    const first = followup("t1", { requestId: 1 });
    const other = followup("t2");
    const later = followup("t1", { requestId: 3 });
    const untouched = followup("t3");
    const found = followup("t2", { requestId: "desktop", external: true });
    const approvals = followupApprovalsByThread([first, other, later, untouched], [null, found, null]);
    expect(Object.fromEntries(approvals)).toEqual({ t1: later, t2: found, t3: untouched });
    expect(approvals.get("t1")).toBe(later);
    expect(approvals.get("t2")).toBe(found);
  });

  it("adds a found approval for a thread with none drained and ignores nulls", () => {
    const found = followup("t4", { external: true });
    expect(Object.fromEntries(followupApprovalsByThread([], [null, found]))).toEqual({ t4: found });
    expect(followupApprovalsByThread([], [null]).size).toBe(0);
  });
});

describe("stabilizeDesktopProjectOrder", () => {
  it("keeps shown projects in place with fresh data, closes up after gone ones and appends new ones", () => {
    const previous = [project("p1"), project("p2"), project("p3")];
    const incoming = [
      project("p5"),
      project("p3", { state: "complete" }),
      project("p4"),
      project("p1", { updatedAtUnixMs: 20 }),
    ];
    const ordered = stabilizeDesktopProjectOrder(previous, incoming);
    expect(ordered).toEqual([incoming[3], incoming[1], incoming[0], incoming[2]]);
    expect(ordered[0]).toBe(incoming[3]);
  });

  it.each<[string, CodexDesktopProject[], CodexDesktopProject[]]>([
    ["the same projects in another order", [project("p1"), project("p2")], [project("p2"), project("p1")]],
    ["deep copies", [project("p1"), project("p2")], copy([project("p1"), project("p2")])],
    ["no projects", [], []],
  ])("keeps the previous array for %s", (_name, previous, incoming) => {
    expect(stabilizeDesktopProjectOrder(previous, incoming)).toBe(previous);
  });

  it.each<[string, Partial<CodexDesktopProject>]>([
    ["threadId", { threadId: "p9" }],
    ["model", { model: "gpt-5-mini" }],
    ["model to null", { model: null }],
    ["reasoningEffort", { reasoningEffort: "high" }],
    ["activeTurnId", { activeTurnId: "turn-2" }],
    ["activeTurnId to none", { activeTurnId: undefined }],
    ["activeTurnStartedAt", { activeTurnStartedAt: "2026-12-16T10:05:00Z" }],
    ["projectLabel", { projectLabel: "Renamed" }],
    ["state", { state: "requires_input" }],
    ["askPrompt", { askPrompt: "Approval required in Codex" }],
    ["latestUserRequest", { latestUserRequest: "Now the tests" }],
    ["completionMessage", { completionMessage: "Done" }],
    ["liveOutput", { liveOutput: "Linking" }],
    ["childAgentCount", { childAgentCount: 2 }],
    ["updatedAtUnixMs", { updatedAtUnixMs: 11 }],
  ])("gives a new array on a change of %s", (_name, fields) => {
    const previous = [project("p1"), project("p2")];
    const changed = { ...project("p2"), ...fields };
    const ordered = stabilizeDesktopProjectOrder(previous, [project("p1"), changed]);
    expect(ordered).not.toBe(previous);
    expect(ordered).toEqual([project("p1"), changed]);
  });
});

describe("retainDesktopProjectTaskLists", () => {
  const list = (...threads: string[]) => threads.map((thread) => projectTask(thread));
  const cacheOf = (...roots: string[]): ProjectTaskListCache =>
    new Map(roots.map((root) => [root, list(`${root}-child`)]));

  it("keeps the cache object for an equal list", () => {
    const cache = new Map([["root", list("c1", "c2")]]);
    expect(retainDesktopProjectTaskLists(cache, "root", copy(list("c1", "c2")))).toBe(cache);
  });

  const first = projectTask("c1");
  const firstMessage = first.conversation![0]!;
  const firstImage = firstMessage.images![0]!;
  const withMessage = (message: Partial<typeof firstMessage>) => ({
    conversation: [{ ...firstMessage, ...message }, first.conversation![1]!],
  });
  const withImage = (image: Partial<typeof firstImage>) => withMessage({ images: [{ ...firstImage, ...image }] });
  it.each<[string, Partial<CodexDesktopProjectTask>]>([
    ["threadId", { threadId: "c9" }],
    ["model", { model: "gpt-5-mini" }],
    ["reasoningEffort", { reasoningEffort: "low" }],
    ["activeTurnId", { activeTurnId: "turn-2" }],
    ["activeTurnStartedAt", { activeTurnStartedAt: "2026-12-16T10:05:00Z" }],
    ["parentThreadId", { parentThreadId: "other-root" }],
    ["label", { label: "Renamed" }],
    ["state", { state: "complete" }],
    ["askPrompt", { askPrompt: "Continue?" }],
    ["latestUserRequest", { latestUserRequest: "Now the tests" }],
    ["completionMessage", { completionMessage: "Done" }],
    ["liveOutput", { liveOutput: "Linking" }],
    ["conversationTruncated", { conversationTruncated: true }],
    ["updatedAtUnixMs", { updatedAtUnixMs: 11 }],
    ["canFollowUp", { canFollowUp: false }],
    ["the conversation's length", { conversation: first.conversation!.slice(0, 1) }],
    ["a message's role", withMessage({ role: "assistant" })],
    ["a message's text", withMessage({ text: "Fix the tests" })],
    ["a message's image list", withMessage({ images: [] })],
    ["an image's id", withImage({ id: "img-2" })],
    ["an image's name", withImage({ name: "other.png" })],
    ["an image's type", withImage({ mimeType: "image/webp" })],
  ])("stores a new map on a change of %s", (_name, fields) => {
    const cache = new Map([["root", [first, projectTask("c2")]]]);
    const incoming = [{ ...first, ...fields }, projectTask("c2")];
    const next = retainDesktopProjectTaskLists(cache, "root", incoming);
    expect(next).not.toBe(cache);
    expect(next.get("root")).toBe(incoming);
    expect(cache.get("root")![0]).toBe(first);
  });

  it("stores a new map when the list's length changes", () => {
    const cache = new Map([["root", list("c1", "c2")]]);
    const incoming = list("c1");
    expect(retainDesktopProjectTaskLists(cache, "root", incoming).get("root")).toBe(incoming);
  });

  it("stores a changed list as the newest and keeps the four most recently stored", () => {
    let cache = cacheOf("r1", "r2", "r3", "r4");
    cache = retainDesktopProjectTaskLists(cache, "r1", list("r1-changed"));
    expect([...cache.keys()]).toEqual(["r2", "r3", "r4", "r1"]);
    const stored = cache;
    cache = retainDesktopProjectTaskLists(cache, "r5", list("r5-child"));
    expect([...cache.keys()]).toEqual(["r3", "r4", "r1", "r5"]);
    expect(cache.get("r1")).toBe(stored.get("r1"));
    expect([...stored.keys()]).toEqual(["r2", "r3", "r4", "r1"]);
  });

  it("does not make an unchanged list the newest", () => {
    const cache = cacheOf("r1", "r2", "r3", "r4");
    expect(retainDesktopProjectTaskLists(cache, "r1", list("r1-child"))).toBe(cache);
    expect([...retainDesktopProjectTaskLists(cache, "r5", [])].map(([root]) => root)).toEqual(["r2", "r3", "r4", "r5"]);
  });
});

describe("pruneDesktopProjectTaskLists", () => {
  const lists = new Map([
    ["r1", [projectTask("c1")]],
    ["r2", [projectTask("c2")]],
    ["r3", [projectTask("c3")]],
  ]);

  it.each<[string, ProjectTaskListCache, CodexDesktopProject[]]>([
    ["every root is still shown", lists, [project("r3"), project("r0"), project("r1"), project("r2")]],
    ["the cache is empty", new Map(), [project("r1")]],
    ["the cache and the projects are empty", new Map(), []],
  ])("keeps the cache object when %s", (_name, cache, projects) => {
    expect(pruneDesktopProjectTaskLists(cache, projects)).toBe(cache);
  });

  it("drops the lists of roots no longer shown and keeps the rest as they were", () => {
    const pruned = pruneDesktopProjectTaskLists(lists, [project("r3"), project("r1")]);
    expect([...pruned.keys()]).toEqual(["r1", "r3"]);
    expect(pruned.get("r1")).toBe(lists.get("r1"));
    expect(lists.size).toBe(3);
    expect(pruneDesktopProjectTaskLists(lists, []).size).toBe(0);
  });
});

describe("shouldPollDesktopProjectSnapshot", () => {
  it.each([
    [false, true, true],
    [false, false, true],
    [true, false, true],
    [true, true, false],
  ])("detail expanded %s, page visible %s: polls %s", (detailExpanded, visible, expected) => {
    expect(shouldPollDesktopProjectSnapshot(detailExpanded, visible)).toBe(expected);
  });
});

describe("awaitsExternalApproval", () => {
  it.each<[string, Partial<CodexDesktopProject>, boolean]>([
    ["waiting on the Codex window", { state: "requires_input", askPrompt: "Approval required in Codex" }, true],
    ["waiting on another question", { state: "requires_input", askPrompt: "Continue?" }, false],
    ["waiting without a prompt", { state: "requires_input", askPrompt: null }, false],
    ["with the prompt in other letters", { state: "requires_input", askPrompt: "approval required in Codex" }, false],
    ["with the prompt and more", { state: "requires_input", askPrompt: "Approval required in Codex." }, false],
    ["running with the prompt", { state: "running", askPrompt: "Approval required in Codex" }, false],
  ])("%s", (_name, fields, expected) => {
    expect(awaitsExternalApproval(project("p1", fields))).toBe(expected);
  });
});
