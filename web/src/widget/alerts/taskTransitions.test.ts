import { describe, expect, it } from "vitest";
import type { AgentKeyDto, AgentSemanticState, ProviderDataMode, WidgetAttentionSignal, WidgetStatusSoundSignal } from "../../domain";
import { agent } from "../../domain/testFixtures";
import { defaultCodexMicroPreferences } from "../preferences";
import {
  MAX_REMEMBERED_STATUS_SOUND_EVENTS,
  createTaskTransitionMemory,
  deliverTaskTransitionOutcome,
  observeTaskTransitions,
  type TaskTransitionPreferences,
} from "./taskTransitions";

const START = 1_000_000;

function task(slot: number, taskId: string, state: AgentSemanticState, updatedAtUnixMs?: number): AgentKeyDto {
  return agent(slot, { taskId, state, ...(updatedAtUnixMs === undefined ? {} : { updatedAtUnixMs }) });
}

function preferences(overrides: Partial<TaskTransitionPreferences> = {}): TaskTransitionPreferences {
  const base = defaultCodexMicroPreferences();
  return {
    attentionPeekStates: { thinking: false, "requires-input": true, complete: true, error: true },
    attentionDismissMode: base.attentionDismissMode,
    statusSoundsEnabled: true,
    statusSoundStates: { complete: true, error: true },
    statusSoundVolume: 40,
    ...overrides,
  };
}

// Runs passes in order and answers what each produced.
function watch(
  passes: { agents: AgentKeyDto[]; dataMode?: ProviderDataMode; taskSourcesLoaded?: boolean; now?: number }[],
  prefs = preferences(),
) {
  const memory = createTaskTransitionMemory(START);
  const outcomes = passes.map((pass, index) =>
    observeTaskTransitions(memory, {
      agents: pass.agents,
      dataMode: pass.dataMode ?? "live",
      ...(pass.taskSourcesLoaded === undefined ? {} : { taskSourcesLoaded: pass.taskSourcesLoaded }),
      preferences: prefs,
      nowMs: pass.now ?? START + 1000 * (index + 1),
    }),
  );
  return { memory, outcomes, sounds: outcomes.map((o) => o.sound?.taskId ?? null), attention: outcomes.map((o) => o.attention?.taskId ?? null) };
}

describe("the transition watcher", () => {
  it("is quiet for tasks already complete at start and announces a fourth that completes later", () => {
    const old = [task(1, "a", "complete", START - 5), task(2, "b", "complete", START - 4), task(3, "c", "complete", START - 3)];
    const { sounds, attention } = watch([
      { agents: old },
      { agents: [...old, task(4, "d", "thinking", START - 2)] },
      { agents: [...old, task(4, "d", "complete", START + 50)] },
    ]);
    expect(sounds).toEqual([null, null, "d"]);
    expect(attention).toEqual([null, null, "d"]);
  });

  it("waits for the first real snapshot while the backend is unavailable", () => {
    const { sounds, memory } = watch([
      { agents: [task(1, "a", "complete", START - 5)], dataMode: "unavailable" },
      { agents: [task(1, "a", "complete", START - 5)] },
    ]);
    expect(sounds).toEqual([null, null]);
    expect(memory.initialSnapshotObserved).toBe(true);
  });

  it("takes no baseline from a live model that still lacks the desktop app's tasks", () => {
    const old = [task(1, "done", "complete", START - 5), task(2, "failed", "error", START - 4), task(3, "run", "thinking", START - 3)];
    const { sounds, attention, memory } = watch([
      { agents: [], taskSourcesLoaded: false },
      { agents: old, taskSourcesLoaded: true },
      { agents: [old[0]!, old[1]!, task(3, "run", "complete", START + 20)], taskSourcesLoaded: true },
    ]);
    expect(attention).toEqual([null, null, "run"]);
    expect(sounds).toEqual([null, null, "run"]);
    expect(memory.observedTimes.has("done")).toBe(false);
    // Once a baseline was taken the flag no longer holds anything back.
    const later = watch([
      { agents: [], taskSourcesLoaded: true },
      { agents: [task(1, "late", "complete", START - 5)], taskSourcesLoaded: false },
    ]);
    expect(later.attention).toEqual([null, "late"]);
  });

  it("sounds for a task that completed after the page started even when first listed late, not for an older one", () => {
    const { sounds } = watch([
      { agents: [] },
      { agents: [task(1, "old", "complete", START - 10)] },
      { agents: [task(1, "old", "complete", START - 10), task(2, "new", "complete", START + 10)] },
    ]);
    expect(sounds).toEqual([null, null, "new"]);
  });

  it("brings a complete task forward again when its revision advances, without a sound", () => {
    const { sounds, attention } = watch([
      { agents: [task(1, "a", "thinking", START - 1)] },
      { agents: [task(1, "a", "complete", START + 1)] },
      { agents: [task(1, "a", "complete", START + 2)] },
    ]);
    expect(sounds).toEqual([null, "a", null]);
    expect(attention).toEqual([null, "a", "a"]);
  });

  it("plays one cue per pass and the error wins over completions", () => {
    const running = [task(1, "a", "thinking", START - 1), task(2, "b", "thinking", START - 1), task(3, "c", "thinking", START - 1)];
    const { outcomes } = watch([
      { agents: running },
      { agents: [task(1, "a", "complete", START + 1), task(2, "b", "error", START + 1), task(3, "c", "complete", START + 1)] },
    ]);
    expect(outcomes[1]!.sound).toEqual({ state: "error", taskId: "b", volume: 40 });
    // The last attention candidate in model order is the one presented.
    expect(outcomes[1]!.attention?.taskId).toBe("c");
  });

  it("with thinking enabled, comes forward when a task starts running but not for its streamed updates", () => {
    const prefs = preferences({ attentionPeekStates: { thinking: true, "requires-input": true, complete: true, error: true } });
    const { attention } = watch(
      [
        { agents: [task(1, "a", "complete", START - 1)] },
        { agents: [task(1, "a", "thinking", START + 1)] },
        { agents: [task(1, "a", "thinking", START + 2)] },
        { agents: [task(1, "a", "thinking", START + 3)] },
      ],
      prefs,
    );
    expect(attention).toEqual([null, "a", null, null]);
  });

  it("sounds twice for complete, thinking, complete", () => {
    const { sounds } = watch([
      { agents: [task(1, "a", "thinking", START - 1)] },
      { agents: [task(1, "a", "complete", START + 1)] },
      { agents: [task(1, "a", "thinking", START + 2)] },
      { agents: [task(1, "a", "complete", START + 3)] },
    ]);
    expect(sounds).toEqual([null, "a", null, "a"]);
  });

  it("makes no sound for a completion whose revision went backwards, nor when sounds or the state are off", () => {
    expect(
      watch([
        { agents: [task(1, "a", "thinking", START + 10)] },
        { agents: [task(1, "a", "complete", START + 5)] },
      ]).sounds,
    ).toEqual([null, null]);
    const passes = [{ agents: [task(1, "a", "thinking", START - 1)] }, { agents: [task(1, "a", "complete", START + 1)] }];
    expect(watch(passes, preferences({ statusSoundsEnabled: false })).sounds).toEqual([null, null]);
    expect(watch(passes, preferences({ statusSoundStates: { complete: false, error: true } })).sounds).toEqual([null, null]);
  });

  it("records observed times in model order and forgets tasks that leave", () => {
    const { memory, outcomes } = watch([
      { agents: [task(1, "a", "idle"), task(2, "b", "idle")] },
      { agents: [task(1, "a", "thinking"), task(2, "b", "thinking")], now: START + 5000 },
      { agents: [task(2, "b", "thinking")], now: START + 6000 },
    ]);
    expect(outcomes.map((outcome) => outcome.transitions)).toEqual([0, 2, 0]);
    expect([...memory.observedTimes]).toEqual([["b", START + 5001]]);
    expect(memory.signalRevision).toBe(1);
    expect(memory.states.has("a")).toBe(false);
  });

  it("remembers at most 512 sound events, the oldest written dropped first", () => {
    const memory = createTaskTransitionMemory(START);
    const agents = Array.from({ length: MAX_REMEMBERED_STATUS_SOUND_EVENTS + 3 }, (_, index) => task(index, `t${index}`, "complete", START - 1));
    observeTaskTransitions(memory, { agents, dataMode: "live", preferences: preferences(), nowMs: START });
    expect(memory.soundEvents.size).toBe(MAX_REMEMBERED_STATUS_SOUND_EVENTS);
    expect(memory.soundEvents.has("t0")).toBe(false);
    expect(memory.soundEvents.has(`t${MAX_REMEMBERED_STATUS_SOUND_EVENTS + 2}`)).toBe(true);
  });
});

describe("delivering an outcome to the host", () => {
  const attention: WidgetAttentionSignal = { state: "complete", taskId: "a", dismissMode: "3s" };
  const sound: WidgetStatusSoundSignal = { state: "complete", taskId: "a", volume: 40 };

  it("asks for attention once more after a failure, never a second time, and never repeats the sound", async () => {
    const calls: string[] = [];
    await deliverTaskTransitionOutcome(
      { attention, attentionAgent: null, sound, transitions: 1 },
      {
        onStatusSound: () => {
          calls.push("sound");
          throw new Error("no device");
        },
        onAttention: async () => {
          calls.push("attention");
          throw new Error("panel restoring");
        },
        onAttentionPresented: () => calls.push("event"),
      },
    );
    expect(calls).toEqual(["sound", "event", "attention", "attention"]);
  });

  it("asks once when the first attention succeeds", async () => {
    let attempts = 0;
    await deliverTaskTransitionOutcome(
      { attention, attentionAgent: null, sound: null, transitions: 1 },
      { onAttention: () => void (attempts += 1) },
    );
    expect(attempts).toBe(1);
  });
});
