import { describe, expect, it } from "vitest";
import { AGENT_STATE_LABELS, type AgentKeyDto, type AgentSemanticState } from "../../domain";
import { agent, codexExperience } from "../../domain/testFixtures";
import {
  acknowledgeAttentionEvent,
  acknowledgedDisplayAgents,
  agentTaskId,
  attentionEventKey,
  displayAgents,
  liveTaskCount,
  orderAgentsByRecentActivity,
  pruneAcknowledgedAttentionKeys,
  resolveEnclosureSignal,
  resolveLatestTaskSignal,
  taskIdOf,
} from "./index";

// A task agent in `slot`, known by `taskId`, in `state`, with the backend's time when given.
function task(slot: number, taskId: string, state: AgentSemanticState, updatedAtUnixMs?: number): AgentKeyDto {
  const time = updatedAtUnixMs === undefined ? {} : { updatedAtUnixMs };
  return agent(slot, { taskId, state, stateLabel: AGENT_STATE_LABELS[state], ...time });
}

const ids = (agents: readonly AgentKeyDto[]) => agents.map((entry) => agentTaskId(entry));

describe("task identity", () => {
  it.each<[string, Partial<AgentKeyDto>, string | undefined, string]>([
    ["task id", { taskId: "t1", threadId: "th1" }, "t1", "t1"],
    ["thread id alone", { threadId: "th1" }, "th1", "codex:preview:3"],
    ["neither", {}, undefined, "codex:preview:3"],
    ["empty task id", { taskId: "", threadId: "th1" }, "th1", "codex:preview:3"],
  ])("%s", (_name, fields, taskId, deckId) => {
    const entry = agent(3, fields);
    expect(taskIdOf(entry)).toBe(taskId);
    expect(agentTaskId(entry)).toBe(deckId);
  });

  it("shows no agents while the backend is unavailable, and counts live tasks", () => {
    const codex = codexExperience({
      agents: [
        task(1, "a", "thinking"),
        agent(2, { threadId: "b", state: "idle" }),
        agent(3, { state: "idle" }),
        task(4, "d", "off"),
      ],
    });
    expect(displayAgents(codex, "unavailable")).toEqual([]);
    expect(displayAgents(codex, "live")).toBe(codex.agents);
    expect(liveTaskCount(displayAgents(codex, "live"))).toBe(2);
  });
});

describe("recency order", () => {
  it.each<[string, AgentKeyDto[], Record<string, number>, string[]]>([
    [
      "newest first",
      [task(1, "a", "idle", 10), task(2, "b", "idle", 30), task(3, "c", "idle", 20)],
      {},
      ["b", "c", "a"],
    ],
    [
      "equal times keep model order",
      [task(1, "a", "idle", 10), task(2, "b", "idle", 10), task(3, "c", "idle", 5)],
      {},
      ["a", "b", "c"],
    ],
    [
      "observed time orders an undated task",
      [task(1, "a", "idle"), task(2, "b", "idle"), task(3, "c", "idle", 15)],
      { b: 20 },
      ["b", "c", "a"],
    ],
    [
      "observed time never moves a dated task",
      [task(1, "a", "idle", 10), task(2, "b", "idle", 20)],
      { a: 99 },
      ["b", "a"],
    ],
    [
      "undated tasks and empty keys go last in model order",
      [agent(1, { state: "off" }), task(2, "b", "idle"), task(3, "c", "idle", 1), agent(4, { state: "off" })],
      {},
      ["c", "codex:preview:1", "b", "codex:preview:4"],
    ],
    [
      "thread id looks up the observed time",
      [agent(1, { threadId: "th" }), task(2, "b", "idle", 5)],
      { th: 6 },
      ["codex:preview:1", "b"],
    ],
  ])("%s", (_name, agents, observed, expected) => {
    expect(ids(orderAgentsByRecentActivity(agents, new Map(Object.entries(observed))))).toEqual(expected);
  });
});

describe("attention events", () => {
  it.each<[string, AgentKeyDto, Record<string, number>, string | undefined]>([
    ["completion with a time", task(1, "a", "complete", 42), {}, "a:complete:42"],
    ["request with an observed time", task(1, "a", "requires-input"), { a: 7 }, "a:requires-input:7"],
    ["backend time wins over the observed one", task(1, "a", "error", 42), { a: 7 }, "a:error:42"],
    ["no time at all", task(1, "a", "error"), {}, "a:error:snapshot"],
    ["thread id when there is no task id", agent(1, { threadId: "th", state: "complete" }), {}, "th:complete:snapshot"],
    ["non-finite time", task(1, "a", "complete", Number.NaN), {}, "a:complete:snapshot"],
    ["thinking has none", task(1, "a", "thinking", 42), {}, undefined],
    ["idle has none", task(1, "a", "idle", 42), {}, undefined],
    ["no task has none", agent(1, { state: "complete" }), {}, undefined],
  ])("%s", (_name, entry, observed, key) => {
    expect(attentionEventKey(entry, new Map(Object.entries(observed)))).toBe(key);
  });

  it("acknowledging keeps the same set when nothing is new", () => {
    const acknowledged = new Set(["a:complete:1"]);
    expect(acknowledgeAttentionEvent(acknowledged, "a:complete:1")).toBe(acknowledged);
    expect(acknowledgeAttentionEvent(acknowledged, undefined)).toBe(acknowledged);
    expect([...acknowledgeAttentionEvent(acknowledged, "b:error:2")]).toEqual(["a:complete:1", "b:error:2"]);
    expect([...acknowledged]).toEqual(["a:complete:1"]);
  });

  it("pruning drops only events no agent produces, and replaces the set only then", () => {
    const agents = [task(1, "a", "complete", 2), task(2, "b", "error"), task(3, "c", "thinking", 5)];
    const observed = new Map([["b", 9]]);
    const current = new Set(["a:complete:2", "b:error:9"]);
    expect(pruneAcknowledgedAttentionKeys(current, agents, observed)).toBe(current);

    // "a" completed again, "b" lost its observed time, "c" went on working.
    const stale = new Set(["a:complete:1", "b:error:9", "c:complete:5"]);
    const pruned = pruneAcknowledgedAttentionKeys(stale, agents, new Map());
    expect([...pruned]).toEqual([]);
    expect([...pruneAcknowledgedAttentionKeys(stale, agents, observed)]).toEqual(["b:error:9"]);
  });

  it("an acknowledged completion reads as idle until a new completion arrives", () => {
    const agents = [task(1, "a", "complete", 2), task(2, "b", "complete", 3), task(3, "c", "error", 4)];
    const acknowledged = new Set(["a:complete:2", "c:error:4"]);
    const shown = acknowledgedDisplayAgents(agents, acknowledged);
    expect(shown.map((entry) => [entry.state, entry.stateLabel])).toEqual([
      ["idle", "Idle"],
      ["complete", "Complete unread"],
      ["error", "Error"],
    ]);
    expect(shown[1]).toBe(agents[1]);
    expect(agents[0]!.state).toBe("complete");
    expect(acknowledgedDisplayAgents(agents, new Set(["a:complete:1"]))).toBe(agents);
  });
});

describe("latest task signal", () => {
  it.each<[string, AgentKeyDto[], Record<string, number>, [string, AgentSemanticState] | undefined]>([
    ["no candidate", [agent(1, { state: "off" }), agent(2, { state: "idle" }), task(3, "c", "off", 9)], {}, undefined],
    [
      "the latest time wins",
      [task(1, "a", "error", 10), task(2, "b", "thinking", 20), task(3, "c", "complete", 15)],
      {},
      ["b", "thinking"],
    ],
    ["without times an error beats thinking", [task(1, "a", "thinking"), task(2, "b", "error")], {}, ["b", "error"]],
    [
      "between two errors the higher slot wins",
      [task(4, "a", "error"), task(2, "b", "error"), task(3, "c", "requires-input")],
      {},
      ["a", "error"],
    ],
    [
      "equal times fall back to severity",
      [task(1, "a", "requires-input", 10), task(2, "b", "complete", 10)],
      {},
      ["a", "requires-input"],
    ],
    ["an undated task loses to a dated one", [task(1, "a", "error"), task(2, "b", "idle", 1)], {}, ["b", "idle"]],
    [
      "an observed time dates a task",
      [task(1, "a", "error", 10), task(2, "b", "complete")],
      { b: 11 },
      ["b", "complete"],
    ],
    ["a thread id is a task", [agent(1, { threadId: "th", state: "thinking" })], {}, ["th", "thinking"]],
  ])("%s", (_name, agents, observed, expected) => {
    const signal = resolveLatestTaskSignal(agents, new Map(Object.entries(observed)));
    expect(signal && [signal.taskId, signal.state]).toEqual(expected);
  });

  it("lights the enclosure only for an unseen completion or error", () => {
    const cases: [AgentSemanticState, string[], string | undefined][] = [
      ["complete", [], "complete"],
      ["error", [], "error"],
      ["error", ["a:error:5"], undefined],
      ["error", ["a:error:4"], "error"],
      ["requires-input", [], undefined],
      ["thinking", [], undefined],
    ];
    for (const [state, acknowledged, enclosure] of cases) {
      const signal = resolveLatestTaskSignal([task(1, "a", state, 5)]);
      expect(resolveEnclosureSignal(signal, new Set(acknowledged)), `${state} ${acknowledged.join()}`).toBe(enclosure);
    }
    expect(resolveEnclosureSignal(undefined, new Set())).toBeUndefined();
  });

  it("an acknowledged completion stops being the enclosure signal and a new one restarts it", () => {
    const acknowledged = new Set(["a:complete:5"]);
    const seen = resolveLatestTaskSignal(acknowledgedDisplayAgents([task(1, "a", "complete", 5)], acknowledged));
    expect(seen?.state).toBe("idle");
    expect(resolveEnclosureSignal(seen, acknowledged)).toBeUndefined();

    const again = [task(1, "a", "complete", 8)];
    const fresh = resolveLatestTaskSignal(acknowledgedDisplayAgents(again, acknowledged));
    expect(resolveEnclosureSignal(fresh, pruneAcknowledgedAttentionKeys(acknowledged, again))).toBe("complete");
  });
});
