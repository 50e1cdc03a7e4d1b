import { describe, expect, it } from "vitest";
import type { CodexDesktopFollowupApproval, CodexLifecycleSnapshot } from "./codex";
import { ManagedTaskNumbers, activeTurnStartedAtUnixMs, applyManagedCodexState } from "./view";
import { account, codexExperience, redactedAccount, desktopProject, identity, managedTask } from "./testFixtures";

const codex = codexExperience({
  activeIdentity: identity("alice"),
  accounts: [account("alice", "Alice"), account("bob", "Bob")].map(redactedAccount),
});

const lifecycle: CodexLifecycleSnapshot = {
  schemaVersion: 1,
  sessionKey: "a".repeat(64),
  turnKey: null,
  eventType: "Stop",
  state: "running",
  observedAtUnixMs: 5,
};

function approval(fields: Partial<CodexDesktopFollowupApproval> = {}): CodexDesktopFollowupApproval {
  return { requestId: 7, threadId: "p1", turnId: "turn", itemId: "item", kind: "command", reason: "Run ls?", ...fields };
}

const openSlot = (slot: number) => ({
  ...identity("alice"),
  controllable: false,
  slot,
  title: "Open slot",
  subtitle: "Start a managed task",
  ownerLabel: "Managed Codex",
  state: "off",
  stateLabel: "No assigned task",
});

describe("activeTurnStartedAtUnixMs", () => {
  it.each([
    [undefined, undefined],
    [null, undefined],
    ["", undefined],
    ["not a date", undefined],
    ["1970-01-01T00:00:00Z", undefined],
    ["1969-12-31T23:59:59Z", undefined],
    ["1970-01-01T00:00:00.001Z", 1],
    ["2026-12-16T11:00:00.000Z", Date.UTC(2026, 11, 16, 11)],
  ])("reads %j as %j", (timestamp, expected) => {
    expect(activeTurnStartedAtUnixMs(timestamp)).toBe(expected);
  });
});

describe("applyManagedCodexState", () => {
  it("gives 8 open slots numbered 1 to 8 from nothing, and changes nothing else", () => {
    const applied = applyManagedCodexState(codex, [], null);
    expect(applied.agents).toEqual(Array.from({ length: 8 }, (_, index) => openSlot(index + 1)));
    expect({ ...applied, agents: codex.agents }).toEqual(codex);
    expect(applied.accounts).toBe(codex.accounts);
  });

  it("gives 40 projects 32 project keys and no managed or lifecycle key", () => {
    const projects = Array.from({ length: 40 }, (_, index) => desktopProject(`p${index}`));
    const applied = applyManagedCodexState(codex, [managedTask("m1")], lifecycle, projects);
    expect(applied.agents).toHaveLength(32);
    expect(applied.agents.every((key) => key.source === "codex-desktop")).toBe(true);
    expect(applied.agents.map((key) => key.slot)).toEqual(Array.from({ length: 32 }, (_, index) => index + 1));
  });

  it("orders projects, then managed tasks, skipping threads already seen, then fills open slots", () => {
    const applied = applyManagedCodexState(
      codex,
      [managedTask("m1", { threadId: "p1" }), managedTask("m2"), managedTask("m3", { threadId: "thread-m2" })],
      lifecycle,
      [desktopProject("p1"), desktopProject("p1", { projectLabel: "again" }), desktopProject("p2")],
    );
    expect(applied.agents.map((key) => [key.slot, key.source, key.taskId, key.title])).toEqual([
      [1, "codex-desktop", "p1", "Project p1"],
      [2, "codex-desktop", "p2", "Project p2"],
      [3, "managed", "m2", "Task 2"],
      ...[4, 5, 6, 7, 8].map((slot) => [slot, undefined, undefined, "Open slot"]),
    ]);
  });

  it.each([
    ["running", "thinking", "Thinking"],
    ["requires_input", "requires-input", "Requires input"],
    ["idle", "idle", "Idle"],
    ["complete", "complete", "Complete unread"],
  ] as const)("adds a lifecycle key in state %s when no project is given", (state, shown, label) => {
    const applied = applyManagedCodexState(codex, [managedTask("m1")], { ...lifecycle, state });
    expect(applied.agents[1]).toEqual({
      ...identity("alice"),
      controllable: false,
      slot: 2,
      title: "Codex Desktop",
      subtitle: "Observed through .codex lifecycle hook",
      ownerLabel: "Desktop companion",
      state: shown,
      stateLabel: label,
    });
  });

  it("shows no lifecycle key when any project is given", () => {
    const applied = applyManagedCodexState(codex, [], lifecycle, [desktopProject("p1")]);
    expect(applied.agents.filter((key) => key.title === "Codex Desktop")).toEqual([]);
  });

  it("builds a managed key from its task's identity, owner and approval", () => {
    const task = managedTask("m1", {
      identity: identity("bob", 3),
      activeTurnId: "turn-1",
      state: "requires_input",
      pendingApproval: { requestId: 0, threadId: "thread-m1", turnId: "turn-1", itemId: "i", kind: "file_change" },
    });
    expect(applyManagedCodexState(codex, [task], null).agents[0]).toEqual({
      ...identity("bob", 3),
      source: "managed",
      taskId: "m1",
      threadId: "thread-m1",
      activeTurnId: "turn-1",
      controllable: true,
      slot: 1,
      title: "Task 1",
      subtitle: "file change approval",
      approvalKind: "file_change",
      ownerLabel: "Bob",
      state: "requires-input",
      stateLabel: "Requires input",
    });
  });

  it("keeps each managed task's number for its life on the page as newer tasks come before it", () => {
    const numbers = new ManagedTaskNumbers();
    const titles = (tasks: ReturnType<typeof managedTask>[]) =>
      applyManagedCodexState(codex, tasks, null, [], new Map(), new Set(), numbers.update(tasks))
        .agents.filter((key) => key.source === "managed")
        .map((key) => `${key.taskId} ${key.title}`);
    // Listed by their latest activity, newest first.
    expect(titles([managedTask("b"), managedTask("a")])).toEqual(["b Task 2", "a Task 1"]);
    expect(titles([managedTask("c"), managedTask("a"), managedTask("b")])).toEqual(["c Task 3", "a Task 1", "b Task 2"]);
    // A task that left is not numbered again, and its number goes to nobody else.
    expect(titles([managedTask("d"), managedTask("c")])).toEqual(["d Task 4", "c Task 3"]);
  });

  it("carries what a managed approval allows onto its key, and a desktop approval's reason", () => {
    const pendingApproval = {
      requestId: 3,
      threadId: "thread-m1",
      turnId: "turn-1",
      itemId: "i",
      kind: "command" as const,
      command: "/bin/bash -lc 'touch approved-proof.txt'",
      cwd: "/work/project",
      reason: "",
    };
    const managed = applyManagedCodexState(codex, [managedTask("m1", { state: "requires_input", pendingApproval })], null);
    expect(managed.agents[0]!.approvalDetail).toEqual({ command: pendingApproval.command, cwd: "/work/project" });
    const bare = { ...pendingApproval, command: undefined, cwd: undefined };
    const plain = applyManagedCodexState(codex, [managedTask("m1", { state: "requires_input", pendingApproval: bare })], null);
    expect("approvalDetail" in plain.agents[0]!).toBe(false);
    const desktop = applyManagedCodexState(codex, [], null, [desktopProject("p1")], new Map([["p1", approval()]]));
    expect(desktop.agents[0]!.approvalDetail).toEqual({ reason: "Run ls?" });
  });

  it.each([
    ["idle", "alice", null, "Idle", "Managed Codex session", "Alice"],
    ["running", "zed", null, "Thinking", "Managed Codex session", "Managed Codex"],
    ["error", "alice", "command", "Error", "command approval", "Alice"],
    ["complete", "alice", "permissions", "Complete unread", "permissions approval", "Alice"],
  ] as const)("a managed task in state %s owned by %s", (state, owner, kind, label, subtitle, ownerLabel) => {
    const pendingApproval = kind && { requestId: "r", threadId: "t", turnId: "u", itemId: "i", kind };
    const key = applyManagedCodexState(codex, [managedTask("m1", { state, identity: identity(owner), pendingApproval })], null)
      .agents[0]!;
    expect([key.stateLabel, key.subtitle, key.ownerLabel, key.approvalKind, "activeTurnId" in key]).toEqual([
      label,
      subtitle,
      ownerLabel,
      kind ?? undefined,
      false,
    ]);
  });

  it("builds a project key with every field the project has", () => {
    const project = desktopProject("p1", {
      model: "gpt-5",
      reasoningEffort: "ultra",
      activeTurnId: "turn-9",
      activeTurnStartedAt: "2026-12-16T11:00:00Z",
      state: "running",
      askPrompt: "Which file?",
      latestUserRequest: "Fix it",
      completionMessage: "",
      liveOutput: "Working",
      childAgentCount: 2,
      updatedAtUnixMs: 99,
    });
    expect(applyManagedCodexState(codex, [], null, [project]).agents[0]).toEqual({
      ...identity("alice"),
      source: "codex-desktop",
      taskId: "p1",
      threadId: "p1",
      model: "gpt-5",
      reasoningEffort: "ultra",
      activeTurnId: "turn-9",
      activeTurnStartedAtUnixMs: Date.UTC(2026, 11, 16, 11),
      projectLabel: "Project p1",
      askPrompt: "Which file?",
      latestUserRequest: "Fix it",
      liveOutput: "Working",
      childAgentCount: 2,
      updatedAtUnixMs: 99,
      controllable: false,
      slot: 1,
      title: "Project p1",
      subtitle: "Which file?",
      ownerLabel: "Codex Desktop",
      state: "thinking",
      stateLabel: "Thinking",
    });
  });

  it.each([
    ["no prompt and no child agents", { askPrompt: null }, "Codex Desktop task", undefined],
    ["1 child agent", { askPrompt: null, childAgentCount: 1 }, "1 child agent", undefined],
    ["2 child agents", { askPrompt: null, childAgentCount: 2 }, "2 child agents", undefined],
    ["an empty prompt", { askPrompt: "", childAgentCount: 2 }, "", undefined],
    ["a prompt", { askPrompt: "Go on?", childAgentCount: 2 }, "Go on?", "Go on?"],
  ])("a project with %s has its subtitle and ask prompt", (_name, fields, subtitle, askPrompt) => {
    const key = applyManagedCodexState(codex, [], null, [desktopProject("p1", fields)]).agents[0]!;
    expect([key.subtitle, key.askPrompt, "askPrompt" in key]).toEqual([subtitle, askPrompt, askPrompt !== undefined]);
  });

  it.each([
    ["no approval, not active", undefined, false, "complete", "Complete unread", "Asked", undefined],
    ["no approval, active", undefined, true, "complete", "Thinking", "Asked", undefined],
    ["a companion approval", approval(), true, "idle", "Requires input", "Run ls?", [true, false, "command"]],
    ["an approval without reason", approval({ reason: null }), false, "idle", "Requires input", "Asked", [true, false, "command"]],
    [
      "an external approval",
      approval({ external: true, kind: "permissions" }),
      false,
      "error",
      "Requires input",
      "Run ls?",
      [false, true, "permissions"],
    ],
  ] as const)("a project with %s", (_name, found, active, state, label, prompt, flags) => {
    const approvals = new Map(found ? [["p1", found]] : []);
    const activeThreads = new Set(active ? ["p1"] : []);
    const key = applyManagedCodexState(
      codex,
      [],
      null,
      [desktopProject("p1", { state, askPrompt: "Asked" })],
      approvals,
      activeThreads,
    ).agents[0]!;
    expect([key.stateLabel, key.askPrompt]).toEqual([label, prompt]);
    expect(flags ? [key.companionApproval, key.externalApproval, key.approvalKind] : undefined).toEqual(flags);
    if (!flags) {
      expect(key).not.toHaveProperty("companionApproval");
    }
  });

  it("leaves out a non-positive turn start, empty texts and absent models", () => {
    const key = applyManagedCodexState(codex, [], null, [
      desktopProject("p1", { state: "running", activeTurnStartedAt: "1970-01-01T00:00:00Z", liveOutput: "" }),
    ]).agents[0]!;
    expect(key).toMatchObject({ model: null, reasoningEffort: null });
    for (const field of ["activeTurnStartedAtUnixMs", "activeTurnId", "liveOutput", "latestUserRequest"]) {
      expect(key).not.toHaveProperty(field);
    }
  });
});
