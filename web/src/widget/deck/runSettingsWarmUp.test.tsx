import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentKeyDto, AgentSemanticState, CodexRunCapabilities, WidgetTaskSelection } from "../../domain";
import { renderDeck, task, type DeckTestProps } from "./testFixtures";
import { RUN_CONTROLS_CACHE_TTL_MS, RUN_CONTROLS_PREFETCH_DELAY_MS } from "../run-controls";

const desktop = (slot: number, taskId: string, state: AgentSemanticState, fields: Partial<AgentKeyDto> = {}) =>
  task(slot, taskId, state, { source: "codex-desktop", projectLabel: taskId, ...fields });

function capabilities(effort: string): CodexRunCapabilities {
  return {
    models: [
      {
        id: "gpt-a",
        model: "gpt-a",
        displayName: "GPT A",
        hidden: false,
        isDefault: true,
        defaultReasoningEffort: "medium",
        supportedReasoningEfforts: ["low", "medium", "high"],
        defaultServiceTier: null,
        serviceTiers: [],
      },
    ],
    current: { modelId: "gpt-a", reasoningEffort: effort, serviceTier: null, accessMode: "inherit" },
    accessModes: [],
  };
}

// A host whose reads end only when the test answers them, in the order they were asked.
function host() {
  const pending: { taskId: string; resolve: (value: CodexRunCapabilities) => void; reject: (error: unknown) => void }[] = [];
  const asked: string[] = [];
  const load = vi.fn(
    (selection: WidgetTaskSelection) =>
      new Promise<CodexRunCapabilities>((resolve, reject) => {
        asked.push(selection.taskId);
        pending.push({ taskId: selection.taskId, resolve, reject });
      }),
  );
  return {
    load,
    asked,
    pending: () => pending.map((entry) => entry.taskId),
    answer: async (value: CodexRunCapabilities) => {
      await act(async () => pending.shift()!.resolve(value));
    },
    fail: async () => {
      await act(async () => pending.shift()!.reject(new Error("app-server gone")));
    },
  };
}

const keycap = (id: string) => document.querySelector<HTMLButtonElement>(`.widget-slot--${id} .widget-keycap`)!;
const advance = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

// Three Codex Desktop tasks in the LIVE keys, one that cannot take a follow-up, and a managed task.
const agents = [
  desktop(1, "d1", "complete"),
  desktop(2, "d2", "thinking", { activeTurnId: "turn-2" }),
  desktop(3, "d3", "idle", { canFollowUp: false }),
  task(4, "m1", "complete"),
];

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("warming the LIVE keys' run settings", () => {
  it("reads the Codex Desktop keys one after another, 60 ms after they were shown", async () => {
    const reads = host();
    renderDeck({ agents, onComposerRunControls: reads.load });
    await advance(RUN_CONTROLS_PREFETCH_DELAY_MS - 1);
    expect(reads.asked).toEqual([]);
    await advance(1);
    // One at a time: the second waits for the first, and a failure does not stop the rest.
    expect(reads.pending()).toEqual(["d1"]);
    await reads.fail();
    expect(reads.pending()).toEqual(["d2"]);
    await reads.answer(capabilities("high"));
    await advance(1000);
    expect(reads.asked).toEqual(["d1", "d2"]);
    expect(document.querySelector(".widget-detail-footer__feedback")).toBeNull();
  });

  it("shows a warmed task's settings at once when its detail opens, and still reads them again", async () => {
    const reads = host();
    renderDeck({ agents: [desktop(1, "d1", "complete")], onComposerRunControls: reads.load });
    await advance(RUN_CONTROLS_PREFETCH_DELAY_MS);
    await reads.answer(capabilities("high"));
    await advance(10_000);
    fireEvent.click(keycap("agent-1"));
    await act(async () => {});
    const control = document.querySelector(".codex-run-controls");
    expect(control?.textContent).toMatch(/High/);
    expect(control?.className ?? "").not.toMatch(/is-loading/);
    // The open detail reconciles with the host all the same: the forced read.
    expect(reads.pending()).toEqual(["d1"]);
  });

  it("warms a key again once its cached answer is older than 5 minutes and its settings changed", async () => {
    const reads = host();
    const view = renderDeck({ agents: [desktop(1, "d1", "complete")], onComposerRunControls: reads.load });
    await advance(RUN_CONTROLS_PREFETCH_DELAY_MS);
    await reads.answer(capabilities("high"));
    await advance(RUN_CONTROLS_CACHE_TTL_MS);
    view.update({ agents: [desktop(1, "d1", "complete", { updatedAtUnixMs: 5000 })] });
    await advance(RUN_CONTROLS_PREFETCH_DELAY_MS);
    expect(reads.asked).toEqual(["d1", "d1"]);
  });

  it.each<[string, DeckTestProps]>([
    ["the data are not live", { dataMode: "fixture" }],
    ["an account switch is running", { selectionFeedback: { state: "pending", message: "Verifying managed profile…" } }],
    ["there is no host callback", { onComposerRunControls: undefined }],
  ])("reads nothing while %s", async (_, props) => {
    const reads = host();
    renderDeck({ agents, onComposerRunControls: reads.load, ...props });
    await advance(1000);
    fireEvent.pointerEnter(keycap("agent-1"));
    await advance(1000);
    expect(reads.asked).toEqual([]);
  });

  it("reads nothing while the page is hidden or a detail is open", async () => {
    const reads = host();
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    renderDeck({ agents, onComposerRunControls: reads.load });
    await advance(1000);
    expect(reads.asked).toEqual([]);
    hidden.mockRestore();
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    // A press before the delay opens the managed task's detail; with it open nothing is warmed.
    fireEvent.click(keycap("agent-4"));
    await advance(1000);
    expect(reads.asked).toEqual([]);
  });

  it("stops a running warm-up when an account switch starts", async () => {
    const reads = host();
    const view = renderDeck({ agents, onComposerRunControls: reads.load });
    await advance(RUN_CONTROLS_PREFETCH_DELAY_MS);
    expect(reads.pending()).toEqual(["d1"]);
    view.update({ selectionFeedback: { state: "pending", message: "Verifying managed profile…" } });
    await reads.answer(capabilities("high"));
    await advance(1000);
    expect(reads.asked).toEqual(["d1"]);
  });

  it("reads a key on pointer entry or focus, once per entry", async () => {
    const reads = host();
    renderDeck({ agents: [desktop(1, "d1", "complete"), desktop(2, "d2", "complete")], onComposerRunControls: reads.load });
    // Before the warm-up's delay: the pointer's entry reads the key at once, its moves add nothing.
    fireEvent.pointerEnter(keycap("agent-2"));
    fireEvent.pointerMove(keycap("agent-2"));
    fireEvent.pointerMove(keycap("agent-2"));
    expect(reads.asked).toEqual(["d2"]);
    await reads.fail();
    // A failed read is silent, and the next entry tries again; focus reads too.
    fireEvent.pointerLeave(keycap("agent-2"));
    fireEvent.pointerEnter(keycap("agent-2"));
    fireEvent.focus(keycap("agent-1"));
    expect(reads.asked).toEqual(["d2", "d2", "d1"]);
    expect(document.querySelector(".widget-detail-footer__feedback")).toBeNull();
  });
});
