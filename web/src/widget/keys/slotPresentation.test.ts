import { describe, expect, it } from "vitest";
import { AGENT_STATE_LABELS, type AgentKeyDto, type AgentSemanticState, type ProviderDataMode } from "../../domain";
import { account, agent, codexExperience, identity, redactedAccount, usage } from "../../domain/testFixtures";
import {
  activePreviewSlotId,
  autoDimActivitySignature,
  buildLiveSlots,
  compactReadout,
  isSlotPreviewed,
  presentSlot,
  resolveLatestTaskSignal,
  resolveWidgetTheme,
  taskCountText,
  usageFace,
  widgetBrightnessFactor,
  type CompactReadout,
  type LatestTaskSignal,
  type SlotPresentation,
  type SlotPresentationContext,
  type WidgetSlot,
} from "./index";

function taskSlot(state: AgentSemanticState, fields: Partial<WidgetSlot> = {}): WidgetSlot {
  return {
    id: "agent-1",
    label: "wrenfold",
    detail: AGENT_STATE_LABELS[state],
    state,
    taskId: "t",
    updatedAtUnixMs: 5,
    selectable: true,
    ...fields,
  };
}

function task(slot: number, taskId: string, state: AgentSemanticState, fields: Partial<AgentKeyDto> = {}) {
  return agent(slot, { taskId, state, stateLabel: AGENT_STATE_LABELS[state], title: `Task ${taskId}`, ...fields });
}

type Expected = Pick<
  SlotPresentation,
  "visualState" | "completeUnread" | "approvalRequest" | "attentionAcknowledged" | "signalKey" | "stateText"
>;

const nothingMarked = { completeUnread: false, approvalRequest: false, attentionAcknowledged: false, signalKey: false };
const signalOf = (taskId: string, state: AgentSemanticState): LatestTaskSignal => ({ taskId, state });

describe("a key's visual state", () => {
  it.each<[string, WidgetSlot, Partial<SlotPresentationContext>, Expected]>([
    [
      "an unread completion lights the key and carries the signal",
      taskSlot("complete"),
      { signal: signalOf("t", "complete") },
      {
        ...nothingMarked,
        visualState: "complete",
        completeUnread: true,
        signalKey: true,
        stateText: "Complete unread",
      },
    ],
    [
      "an acknowledged completion reads as idle",
      taskSlot("complete"),
      { acknowledged: new Set(["t:complete:5"]), signal: signalOf("t", "idle") },
      { ...nothingMarked, visualState: "idle", attentionAcknowledged: true, stateText: "Idle" },
    ],
    [
      "a new completion after an acknowledged one is unread again",
      taskSlot("complete", { updatedAtUnixMs: 6 }),
      { acknowledged: new Set(["t:complete:5"]) },
      { ...nothingMarked, visualState: "complete", completeUnread: true, stateText: "Complete unread" },
    ],
    [
      "an undated completion is acknowledged by the time the page saw it",
      taskSlot("complete", { updatedAtUnixMs: undefined }),
      { acknowledged: new Set(["t:complete:9"]), observedTransitionTimes: new Map([["t", 9]]) },
      { ...nothingMarked, visualState: "idle", attentionAcknowledged: true, stateText: "Idle" },
    ],
    [
      "a completion without a task is never unread",
      taskSlot("complete", { taskId: undefined }),
      {},
      { ...nothingMarked, visualState: "idle", stateText: "Idle" },
    ],
    [
      "a waiting task is an approval request until acknowledged",
      taskSlot("requires-input"),
      { signal: signalOf("t", "requires-input") },
      {
        ...nothingMarked,
        visualState: "requires-input",
        approvalRequest: true,
        signalKey: true,
        stateText: "Requires input",
      },
    ],
    [
      "an acknowledged request keeps its light but is no longer a request",
      taskSlot("requires-input"),
      { acknowledged: new Set(["t:requires-input:5"]), signal: signalOf("t", "requires-input") },
      { ...nothingMarked, visualState: "requires-input", attentionAcknowledged: true, stateText: "Requires input" },
    ],
    [
      "an acknowledged error keeps its light but loses the signal",
      taskSlot("error"),
      { acknowledged: new Set(["t:error:5"]), signal: signalOf("t", "error") },
      { ...nothingMarked, visualState: "error", attentionAcknowledged: true, stateText: "Error" },
    ],
    [
      "a signal for another task or state marks nothing",
      taskSlot("thinking"),
      { signal: signalOf("other", "thinking") },
      { ...nothingMarked, visualState: "thinking", stateText: "Thinking" },
    ],
    [
      "an idle task never carries the signal",
      taskSlot("idle"),
      { signal: signalOf("t", "idle") },
      { ...nothingMarked, visualState: "idle", stateText: "Idle" },
    ],
    [
      "an open slot",
      { id: "agent-4", label: "Open slot", detail: "Off", state: "off" },
      {},
      { ...nothingMarked, visualState: "off", stateText: "Off" },
    ],
    [
      "a key without a state reads its detail",
      { id: "settings", label: "Settings", detail: "Accounts, appearance, and legal" },
      {},
      { ...nothingMarked, stateText: "Accounts, appearance, and legal" },
    ],
  ])("%s", (_name, slot, context, expected) => {
    const shown = presentSlot(slot, { acknowledged: new Set(), ...context });
    expect(shown).toEqual({ ...expected, ariaLabel: shown.ariaLabel, title: shown.title });
    expect(shown.ariaLabel).toBe(`${slot.label} · ${expected.stateText}`);
  });

  it("tells the effective detail and the disabled reason in the tooltip", () => {
    const voice: WidgetSlot = { id: "voice", label: "Voice", detail: "Dictate to the most recent task" };
    expect(presentSlot(voice, { acknowledged: new Set() }).title).toBe("Voice · Dictate to the most recent task");
    const shown = presentSlot(voice, {
      acknowledged: new Set(),
      effectiveDetail: "No completed Codex task is available",
      disabledReason: "Microphone access is off",
    });
    expect(shown.ariaLabel).toBe("Voice · No completed Codex task is available");
    expect(shown.title).toBe("Voice · No completed Codex task is available · Microphone access is off");
    expect(presentSlot(taskSlot("thinking"), { acknowledged: new Set() }).title).toBe("wrenfold · Thinking");
  });

  it("lights exactly the key of the latest task on a built deck", () => {
    const agents = [
      task(1, "a", "complete", { updatedAtUnixMs: 30 }),
      task(2, "b", "error", { updatedAtUnixMs: 20 }),
      task(3, "c", "thinking", { updatedAtUnixMs: 10 }),
    ];
    const slots = buildLiveSlots({ codex: codexExperience({ agents }), dataMode: "live" });
    const marked = (acknowledged: Set<string>, latest = resolveLatestTaskSignal(agents)) =>
      slots.filter((slot) => presentSlot(slot, { acknowledged, signal: latest }).signalKey).map((slot) => slot.taskId);
    expect(marked(new Set())).toEqual(["a"]);
    expect(marked(new Set(["a:complete:30"]))).toEqual([]);
  });
});

describe("usage face", () => {
  const alice = { ...redactedAccount(account("alice")), emailMasked: "a***@example.com" };
  it.each<[string, Parameters<typeof codexExperience>[0], Omit<ReturnType<typeof usageFace>, "ariaLabel">, string]>([
    [
      "a known remaining percent",
      { accounts: [alice], usageByAccount: { alice: usage(identity("alice"), "provider_account") } },
      { text: "75%", level: "healthy", percentProperty: "75%" },
      "a***@example.com usage remaining: 75% remaining",
    ],
    [
      "no usage",
      { accounts: [alice] },
      { text: "N/A", level: "unavailable", percentProperty: "0%" },
      "a***@example.com usage remaining: unavailable remaining",
    ],
    [
      "no account at all",
      {},
      { text: "N/A", level: "unavailable", percentProperty: "0%" },
      "Connect account usage remaining: unavailable remaining",
    ],
  ])("%s", (_name, fields, face, ariaLabel) => {
    const codex = codexExperience(fields);
    const slot = buildLiveSlots({ codex, dataMode: "live", activeCodexAccountId: "alice" })[4]!;
    expect(usageFace(slot)).toEqual({ ...face, ariaLabel });
  });

  it("names an empty label and a missing value", () => {
    expect(usageFace({ id: "account-usage", label: "", detail: "Usage unavailable" }).ariaLabel).toBe(
      "Codex account usage remaining: unavailable remaining",
    );
  });
});

describe("hover preview", () => {
  const slots = buildLiveSlots({
    codex: codexExperience({ agents: [task(1, "a", "thinking"), task(2, "b", "idle"), task(3, "c", "off")] }),
    dataMode: "live",
  });

  it.each<[string, Parameters<typeof activePreviewSlotId>[1], string | undefined]>([
    ["outside the shell the pointer leads", { previewedSlotId: "agent-2", focusedSlotId: "agent-1" }, "agent-2"],
    ["outside the shell focus stands in", { focusedSlotId: "agent-1" }, "agent-1"],
    ["no native key: the pointer leads", { nativeHoveredTaskSlotIndex: null, previewedSlotId: "agent-2" }, "agent-2"],
    ["a native key wins", { nativeHoveredTaskSlotIndex: 1, previewedSlotId: "agent-1" }, "agent-2"],
    ["a native key past the deck gives focus", { nativeHoveredTaskSlotIndex: 9, focusedSlotId: "agent-1" }, "agent-1"],
    ["nothing", {}, undefined],
  ])("%s", (_name, input, expected) => {
    expect(activePreviewSlotId(slots, input)).toBe(expected);
  });

  it("draws only selectable live keys as previewed", () => {
    expect(slots.map((slot) => slot.id).filter((id) => slots.some((slot) => isSlotPreviewed(slot, id)))).toEqual([
      "agent-1",
      "agent-2",
    ]);
    expect(isSlotPreviewed(slots[0]!, "agent-2")).toBe(false);
  });
});

describe("compact readout", () => {
  const idle: CompactReadout = {
    title: "Wrenfold",
    status: "Ready",
    context: "Waiting for a Codex task",
    presentationKey: "wrenfold-idle",
    buttonLabel: "Open recent task: Recent task",
    disabled: true,
  };

  it.each<[string, AgentKeyDto[], ProviderDataMode]>([
    ["no agents", [], "live"],
    ["only empty keys", [task(1, "a", "off"), agent(2, { state: "idle" })], "live"],
    ["tasks while the backend is unavailable", [task(1, "a", "thinking")], "unavailable"],
  ])("with %s is the idle header", (_name, agents, dataMode) => {
    const slots = buildLiveSlots({ codex: codexExperience({ agents }), dataMode });
    expect(compactReadout(slots, "agent-1")).toEqual(idle);
  });

  it("counts tasks in words", () => {
    expect([0, 1, 2].map(taskCountText)).toEqual(["0 tasks", "1 task", "2 tasks"]);
  });

  it.each<[string, AgentKeyDto[], string | undefined, Omit<CompactReadout, "slot" | "disabled">]>([
    [
      "the first live task, with its latest request",
      [
        task(1, "a", "thinking", { projectLabel: "wrenfold", latestUserRequest: "fix it", askPrompt: "ok?" }),
        task(2, "b", "complete"),
      ],
      undefined,
      {
        title: "wrenfold",
        status: "Working",
        context: "fix it",
        presentationKey: "a",
        buttonLabel: "Open recent task: wrenfold",
      },
    ],
    [
      "the previewed task, with its question",
      [
        task(1, "a", "thinking", { updatedAtUnixMs: 9 }),
        task(2, "b", "requires-input", { updatedAtUnixMs: 1, askPrompt: "Run the tests?" }),
      ],
      "agent-2",
      {
        title: "Task b",
        status: "Needs input",
        context: "Run the tests?",
        presentationKey: "b",
        buttonLabel: "Open recent task: Task b",
      },
    ],
    [
      "a preview of an open slot falls back to the first live task, read by its subtitle",
      [task(1, "a", "error", { subtitle: "Managed Codex session" })],
      "agent-3",
      {
        title: "Task a",
        status: "Needs review",
        context: "Managed Codex session",
        presentationKey: "a",
        buttonLabel: "Open recent task: Task a",
      },
    ],
    [
      "a task known by its thread, with no texts but its state word",
      [agent(1, { threadId: "th", state: "complete", title: "Desk", subtitle: "" })],
      undefined,
      {
        title: "Desk",
        status: "Complete",
        context: "Complete",
        presentationKey: "th",
        buttonLabel: "Open recent task: Desk",
      },
    ],
  ])("%s", (_name, agents, previewId, expected) => {
    const slots = buildLiveSlots({ codex: codexExperience({ agents }), dataMode: "live" });
    const readout = compactReadout(slots, previewId);
    const { slot, disabled, ...texts } = readout;
    expect(texts).toEqual(expected);
    expect(disabled).toBe(false);
    expect(slot?.taskId).toBe(expected.presentationKey);
  });
});

describe("theme and dimming", () => {
  it.each([
    ["system", true, "dark"],
    ["system", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("%s with a dark system %s is %s", (theme, dark, resolved) => {
    expect(resolveWidgetTheme(theme, dark)).toBe(resolved);
  });

  it.each([
    [0, 0.78],
    [50, 0.915],
    [100, 1.05],
  ])("brightness %s is a factor of %s", (brightness, factor) => {
    expect(widgetBrightnessFactor(brightness)).toBeCloseTo(factor, 10);
  });

  it("the activity signature changes with a task's state or time", () => {
    const agents = [
      task(1, "a", "thinking", { updatedAtUnixMs: 5 }),
      agent(2, { state: "off", stateLabel: "No assigned task" }),
    ];
    expect(autoDimActivitySignature(agents)).toBe(
      "codex|preview:1:thinking:Thinking:5|preview:2:off:No assigned task:",
    );
  });
});
