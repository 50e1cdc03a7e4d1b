import { describe, expect, it } from "vitest";
import type { AgentSemanticState } from "../../domain";
import {
  buildWidgetDecks,
  deckAccessibleLabel,
  microTaskGlyph,
  remainingUsageLevel,
  resolveWidgetDeck,
  semanticLabels,
  signalStatePriority,
  taskStatusDisplayLabel,
} from "./index";

describe("decks", () => {
  it("are LIVE then ALL TASKS, and an unknown key falls back to the first", () => {
    const decks = buildWidgetDecks();
    expect(decks).toEqual([
      { key: "live", id: "live", label: "LIVE" },
      { key: "agents", id: "agents", label: "ALL TASKS" },
    ]);
    expect(resolveWidgetDeck(decks, "agents").label).toBe("ALL TASKS");
    expect(resolveWidgetDeck(decks, "console").key).toBe("live");
    expect(resolveWidgetDeck(decks, undefined).key).toBe("live");
    expect(deckAccessibleLabel(resolveWidgetDeck(decks, "agents"))).toBe("Wrenfold codex ALL TASKS deck");
  });

  it("hands out a list of its own each time", () => {
    const first = buildWidgetDecks();
    first[0]!.label = "changed";
    expect(buildWidgetDecks()[0]!.label).toBe("LIVE");
  });
});

describe("state words and glyphs", () => {
  it.each<[AgentSemanticState, string, string, string, string]>([
    ["off", "Off", "Off", "task-idle", "task-idle"],
    ["idle", "Idle", "Idle", "task-idle", "task-idle"],
    ["thinking", "Thinking", "Working", "task-working", "task-fast"],
    ["complete", "Complete", "Complete", "task-complete", "task-complete"],
    ["requires-input", "Requires input", "Needs input", "task-input", "task-input"],
    ["error", "Error", "Needs review", "task-error", "task-error"],
  ])("%s reads %s on the key, %s in the header, glyph %s (%s on a Fast turn)", (state, word, status, glyph, fast) => {
    expect(semanticLabels[state]).toBe(word);
    expect(taskStatusDisplayLabel(state)).toBe(status);
    expect(microTaskGlyph(state)).toBe(glyph);
    expect(microTaskGlyph(state, true)).toBe(fast);
  });

  it("an absent state reads as idle", () => {
    expect(taskStatusDisplayLabel(undefined)).toBe("Idle");
    expect(taskStatusDisplayLabel(null)).toBe("Idle");
    expect(microTaskGlyph(undefined, true)).toBe("task-idle");
  });

  it("ranks states error, requires-input, thinking, complete, idle, off", () => {
    const ranked: AgentSemanticState[] = ["off", "idle", "complete", "thinking", "requires-input", "error"];
    expect(ranked.map(signalStatePriority)).toEqual([0, 1, 2, 3, 4, 5]);
  });
});

describe("remaining usage level", () => {
  it.each<[number | null | undefined, string]>([
    [100, "healthy"],
    [50, "healthy"],
    [49, "low"],
    [20, "low"],
    [19, "critical"],
    [0, "critical"],
    [Number.NaN, "unavailable"],
    [Number.POSITIVE_INFINITY, "unavailable"],
    [Number.NEGATIVE_INFINITY, "unavailable"],
    [null, "unavailable"],
    [undefined, "unavailable"],
  ])("%s remaining is %s", (remaining, level) => {
    expect(remainingUsageLevel(remaining)).toBe(level);
  });
});
