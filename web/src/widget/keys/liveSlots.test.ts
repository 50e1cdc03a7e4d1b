import { describe, expect, it } from "vitest";
import {
  AGENT_STATE_LABELS,
  applyManagedCodexState,
  type AgentKeyDto,
  type AgentSemanticState,
  type CodexExperienceDto,
  type UsageWindowDto,
} from "../../domain";
import {
  account,
  agent,
  codexExperience,
  desktopProject,
  identity,
  managedTask,
  redactedAccount,
  usage,
} from "../../domain/testFixtures";
import {
  buildLiveSlots,
  latestCompletedTask,
  orderAgentsByRecentActivity,
  remainingUsageLevel,
  voiceSlotDetail,
  type WidgetSlot,
} from "./index";

function task(slot: number, taskId: string, state: AgentSemanticState, updatedAtUnixMs?: number): AgentKeyDto {
  const time = updatedAtUnixMs === undefined ? {} : { updatedAtUnixMs };
  return agent(slot, { taskId, state, stateLabel: AGENT_STATE_LABELS[state], title: `Task ${taskId}`, ...time });
}

const UTILITY_IDS = ["account-usage", "settings", "all-tasks", "voice"];
const taskKeys = (slots: WidgetSlot[]) => slots.slice(0, 4);
const face = (slot: WidgetSlot | undefined) => slot && [slot.label, slot.detail, slot.state];

describe("LIVE task keys", () => {
  it("without agents are four open slots before the four utility keys", () => {
    const slots = buildLiveSlots({ codex: codexExperience(), dataMode: "live" });
    expect(slots.map((slot) => slot.id)).toEqual(["agent-1", "agent-2", "agent-3", "agent-4", ...UTILITY_IDS]);
    for (const slot of taskKeys(slots)) {
      expect(slot).toEqual({ id: slot.id, label: "Open slot", detail: "Off", state: "off", icon: "spark" });
    }
  });

  it("while the backend is unavailable show no task and no account, whatever the model holds", () => {
    const shown = account("alice");
    const codex = codexExperience({
      accounts: [redactedAccount(shown)],
      usageByAccount: { alice: usage(identity("alice"), "provider_account") },
      agents: [task(1, "a", "thinking", 5), task(2, "b", "complete", 4)],
    });
    const slots = buildLiveSlots({ codex, dataMode: "unavailable", activeCodexAccountId: "alice" });
    expect(taskKeys(slots).map(face)).toEqual(Array(4).fill(["Open slot", "Off", "off"]));
    expect(slots[4]).toMatchObject({ label: "Connect account", value: "N/A", detail: "Usage unavailable" });
    expect(slots[4]!.usageRemainingPercent).toBeUndefined();
  });

  it.each<[string, AgentKeyDto[], (string | undefined)[]]>([
    [
      "the newest task, then the waiting ones newest first, then the most recent",
      [
        task(1, "old", "idle", 10),
        task(2, "wait-old", "requires-input", 20),
        task(3, "next", "complete", 40),
        task(4, "wait-new", "requires-input", 30),
        task(5, "newest", "thinking", 50),
      ],
      ["newest", "wait-new", "wait-old", "next"],
    ],
    [
      "a waiting task that is newest is not shown twice",
      [task(1, "a", "idle", 10), task(2, "w", "requires-input", 30), task(3, "b", "idle", 20)],
      ["w", "b", "a", undefined],
    ],
    [
      "more waiting tasks than keys push every other task off",
      [
        task(1, "new", "thinking", 90),
        task(2, "w1", "requires-input", 10),
        task(3, "w2", "requires-input", 20),
        task(4, "w3", "requires-input", 30),
        task(5, "w4", "requires-input", 40),
        task(6, "mid", "complete", 50),
      ],
      ["new", "w4", "w3", "w2"],
    ],
    [
      "equal times keep the model's order",
      [task(1, "a", "idle", 7), task(2, "b", "idle", 7), task(3, "c", "idle", 7)],
      ["a", "b", "c", undefined],
    ],
  ])("%s", (_name, agents, expected) => {
    const slots = buildLiveSlots({ codex: codexExperience({ agents }), dataMode: "live" });
    expect(taskKeys(slots).map((slot) => slot.taskId)).toEqual(expected);
  });

  it("an undated task is placed by the time the page saw it change", () => {
    const agents = [task(1, "a", "idle", 10), task(2, "b", "complete"), task(3, "c", "idle", 30)];
    const slots = buildLiveSlots({
      codex: codexExperience({ agents }),
      dataMode: "live",
      observedTransitionTimes: new Map([["b", 20]]),
    });
    expect(taskKeys(slots).map((slot) => slot.taskId)).toEqual(["c", "b", "a", undefined]);
  });

  it("carry their task's fields, texts and state from the page model", () => {
    const base = codexExperience({ accounts: [redactedAccount(account("alice"))] });
    const codex = applyManagedCodexState(
      base,
      [managedTask("m1", { state: "running", activeTurnId: "turn-m" })],
      null,
      [
        desktopProject("th-1", {
          projectLabel: "wrenfold",
          state: "idle",
          askPrompt: "Run the tests?",
          latestUserRequest: "fix the build",
          model: "gpt-5",
          reasoningEffort: "high",
          activeTurnId: "turn-1",
          activeTurnStartedAt: "2026-12-16T10:00:00Z",
          childAgentCount: 2,
          updatedAtUnixMs: 500,
        }),
      ],
      new Map([
        ["th-1", { requestId: 7, threadId: "th-1", turnId: "turn-1", itemId: "i", kind: "command", reason: null }],
      ]),
    );
    const [project, managed, open] = buildLiveSlots({ codex, dataMode: "live" });
    expect(project).toEqual({
      id: "agent-1",
      label: "wrenfold",
      detail: "Requires input",
      state: "requires-input",
      icon: "spark",
      canFollowUp: true,
      taskId: "th-1",
      threadId: "th-1",
      activeTurnId: "turn-1",
      activeTurnStartedAtUnixMs: Date.parse("2026-12-16T10:00:00Z"),
      model: "gpt-5",
      reasoningEffort: "high",
      source: "codex-desktop",
      projectLabel: "wrenfold",
      askPrompt: "Run the tests?",
      latestUserRequest: "fix the build",
      companionApproval: true,
      externalApproval: false,
      approvalKind: "command",
      childAgentCount: 2,
      updatedAtUnixMs: 500,
      attentionDetail: "Run the tests?",
      approvalAttention: true,
      selectable: true,
    });
    expect(managed).toMatchObject({
      id: "agent-2",
      label: "Task 1",
      detail: "Thinking",
      taskId: "m1",
      threadId: "thread-m1",
      activeTurnId: "turn-m",
      source: "managed",
      attentionDetail: "Managed Codex session",
      selectable: true,
    });
    expect(managed!.approvalAttention).toBeUndefined();
    // The view model fills the deck with open slots: they are keys without a task.
    expect(open).toEqual({
      id: "agent-3",
      label: "Open slot",
      detail: "Off",
      state: "off",
      icon: "spark",
      canFollowUp: true,
      attentionDetail: "Start a managed task",
    });
  });

  it("keep a task's refusal of follow-ups, and a key without a task is never selectable", () => {
    const agents = [
      agent(1, { taskId: "a", state: "complete", canFollowUp: false, updatedAtUnixMs: 9 }),
      agent(2, { threadId: "th", state: "idle", updatedAtUnixMs: 8 }),
      agent(3, { state: "idle", title: "Lifecycle", updatedAtUnixMs: 7 }),
      agent(4, { taskId: "d", state: "off", updatedAtUnixMs: 6 }),
    ];
    const slots = buildLiveSlots({ codex: codexExperience({ agents }), dataMode: "live" });
    expect(taskKeys(slots).map((slot) => [slot.taskId, slot.canFollowUp, slot.selectable])).toEqual([
      ["a", false, true],
      ["th", true, true],
      [undefined, true, undefined],
      ["d", true, undefined],
    ]);
  });
});

describe("utility keys", () => {
  it("are the settings, all-tasks and voice keys with their local actions", () => {
    const [, settings, allTasks, voice] = buildLiveSlots({ codex: codexExperience(), dataMode: "live" }).slice(4);
    expect(settings).toEqual({
      id: "settings",
      label: "Settings",
      detail: "Accounts, appearance, and legal",
      icon: "settings",
      localAction: "open-settings",
    });
    expect(allTasks).toEqual({
      id: "all-tasks",
      label: "All tasks",
      caption: "All tasks",
      detail: "Open every Codex task",
      icon: "plan",
      localAction: "open-task-deck",
    });
    expect(voice).toMatchObject({ id: "voice", label: "Voice", detail: "Dictate to the most recent task" });
    expect(voice).toMatchObject({ hideCaption: true, voiceInput: true });
    expect(voice!.caption).toBeUndefined();
  });

  const alice = { ...redactedAccount(account("alice", "Alice")), emailMasked: "  a***@example.com " };
  const bob = { ...redactedAccount(account("bob", "Bob")), emailMasked: "   " };
  const carol = { ...redactedAccount(account("carol", "")), emailMasked: null };

  function windowOf(usedRatio: number | null): UsageWindowDto {
    return { limitId: "w", displayName: "5h", usedRatio, windowSeconds: 1, resetsAt: null, limitReached: false };
  }

  function withUsage(accountId: string, ...ratios: (number | null)[]): CodexExperienceDto["usageByAccount"] {
    return { [accountId]: { ...usage(identity(accountId), "provider_account"), windows: ratios.map(windowOf) } };
  }

  it.each<[string, Partial<CodexExperienceDto>, string | null | undefined, [string, string, string, number?]]>([
    ["no account", {}, "alice", ["Connect account", "N/A", "Usage unavailable"]],
    [
      "the active account's trimmed address and its first known window",
      { accounts: [bob, alice], usageByAccount: withUsage("alice", null, 0.505, 0.1) },
      "alice",
      ["a***@example.com", "49%", "49% remaining", 49],
    ],
    [
      "a blank address gives the account's label",
      { accounts: [bob], usageByAccount: withUsage("bob", 0) },
      "bob",
      ["Bob", "100%", "100% remaining", 100],
    ],
    ["no address and no label", { accounts: [carol] }, "carol", ["Connect account", "N/A", "Usage unavailable"]],
    [
      "an unknown id shows the first account but no usage of another account",
      { accounts: [alice, bob], usageByAccount: withUsage("alice", 0.2) },
      "dave",
      ["a***@example.com", "N/A", "Usage unavailable"],
    ],
    [
      "no active id shows the first account without usage",
      { accounts: [bob], usageByAccount: withUsage("bob", 0.2) },
      null,
      ["Bob", "N/A", "Usage unavailable"],
    ],
    [
      "a used ratio beyond the window is clamped",
      { accounts: [bob], usageByAccount: withUsage("bob", 1.7) },
      "bob",
      ["Bob", "0%", "0% remaining", 0],
    ],
    [
      "no window with a ratio",
      { accounts: [bob], usageByAccount: withUsage("bob", null, null) },
      "bob",
      ["Bob", "N/A", "Usage unavailable"],
    ],
  ])("usage key: %s", (_name, fields, activeCodexAccountId, [label, value, detail, remaining]) => {
    const slot = buildLiveSlots({ codex: codexExperience(fields), dataMode: "live", activeCodexAccountId })[4]!;
    expect(slot).toMatchObject({
      id: "account-usage",
      caption: "Usage",
      localAction: "show-account-switcher",
      label,
      value,
      detail,
    });
    expect(slot.usageRemainingPercent).toBe(remaining);
  });

  it("49% remaining after 0.505 used reads as low", () => {
    const codex = codexExperience({ accounts: [alice], usageByAccount: withUsage("alice", 0.505) });
    const slot = buildLiveSlots({ codex, dataMode: "live", activeCodexAccountId: "alice" })[4]!;
    expect(remainingUsageLevel(slot.usageRemainingPercent)).toBe("low");
  });
});

describe("voice target", () => {
  it.each<[string, AgentKeyDto[], ReturnType<typeof latestCompletedTask>]>([
    ["none without a completed task", [task(1, "a", "thinking", 5), task(2, "b", "error", 6)], undefined],
    [
      "the most recent completed task that takes a follow-up",
      [
        agent(1, { taskId: "old", state: "complete", updatedAtUnixMs: 1, title: "Old" }),
        agent(2, { taskId: "closed", state: "complete", updatedAtUnixMs: 9, canFollowUp: false }),
        agent(3, {
          taskId: "new",
          state: "complete",
          updatedAtUnixMs: 5,
          projectLabel: "wrenfold",
          source: "codex-desktop",
        }),
      ],
      { taskId: "new", source: "codex-desktop", label: "wrenfold" },
    ],
    [
      "a task without a source is a managed one, named by its title",
      [agent(1, { taskId: "m", state: "complete", title: "Task 1" })],
      { taskId: "m", source: "managed", label: "Task 1" },
    ],
    ["a completed key without a task is none", [agent(1, { state: "complete" })], undefined],
  ])("%s", (_name, agents, target) => {
    expect(latestCompletedTask(orderAgentsByRecentActivity(agents))).toEqual(target);
  });

  it("names the target in the voice key's detail", () => {
    expect(voiceSlotDetail({ taskId: "m", source: "managed", label: "Task 1" })).toBe(
      "Send to latest completed task: Task 1",
    );
    expect(voiceSlotDetail(undefined)).toBe("No completed Codex task is available");
  });
});
