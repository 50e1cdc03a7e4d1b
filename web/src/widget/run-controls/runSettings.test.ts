import { describe, expect, it } from "vitest";
import type { CodexRunCapabilities, CodexRunConfig, WidgetTaskSelection } from "../../domain";
import {
  MAX_RUN_CONTROLS_CACHE_ENTRIES,
  RUN_CONTROLS_CACHE_TTL_MS,
  VERIFIED_FAST_TURN_PENDING_MS,
  createRunControlsStore,
  loadComposerRunControls,
  reconcileVerifiedFastRecords,
  recordFollowUpFastTurn,
  rememberRunSettingsEdit,
  resetRunControlsScope,
  runControlsCacheKey,
  runControlsErrorText,
  shownRunSettings,
  showsVerifiedFast,
  type RunSettingsTask,
} from "./runSettings";

function config(fields: Partial<CodexRunConfig> = {}): CodexRunConfig {
  return { modelId: "gpt-a", reasoningEffort: "medium", serviceTier: null, accessMode: "inherit", ...fields };
}

function capabilities(current: Partial<CodexRunConfig> = {}): CodexRunCapabilities {
  return { models: [], current: config(current), accessModes: [] };
}

const selection: WidgetTaskSelection = { provider: "codex", taskId: "t", state: "complete" };
const settled: RunSettingsTask = { taskId: "t", source: "codex-desktop", state: "complete", model: "gpt-a", reasoningEffort: "high", updatedAtUnixMs: 9 };

// A host that answers each read when told to, so that tests see what is shared and what is stale.
function host() {
  const pending: { resolve: (value: CodexRunCapabilities) => void; reject: (error: unknown) => void }[] = [];
  let calls = 0;
  return {
    load: (): Promise<CodexRunCapabilities> => {
      calls += 1;
      return new Promise((resolve, reject) => pending.push({ resolve, reject }));
    },
    answer: (value: CodexRunCapabilities) => pending.shift()!.resolve(value),
    get calls() {
      return calls;
    },
  };
}

describe("the run settings cache key", () => {
  it.each<[string, RunSettingsTask, string]>([
    ["a settled task", settled, "alice:1:codex-desktop:t:settled:9:settings:gpt-a:high"],
    ["a task with an active turn", { ...settled, state: "thinking", activeTurnId: "turn-2" }, "alice:1:codex-desktop:t:turn:turn-2:settings:gpt-a:high"],
    ["a running task without a turn id", { ...settled, state: "requires-input" }, "alice:1:codex-desktop:t:active:unbound:settings:gpt-a:high"],
    ["missing parts", { state: "idle" }, "alice:1:unknown:settled:unknown:settings:unknown:unknown"],
  ])("%s", (_name, slot, key) => {
    expect(runControlsCacheKey("alice:1", slot)).toBe(key);
  });
});

describe("loading run settings", () => {
  it("fails without a host callback", async () => {
    await expect(
      loadComposerRunControls({ store: createRunControlsStore(), scope: "s", slot: settled, selection, now: () => 0 }),
    ).rejects.toThrow("Codex run controls are unavailable");
  });

  it("answers from a fresh entry, shares requests for one key, and still reads when forced", async () => {
    const store = createRunControlsStore();
    const reads = host();
    let now = 1000;
    const load = (forced = false) =>
      loadComposerRunControls({ store, scope: "s", slot: settled, selection, load: reads.load, forced, now: () => now });
    const first = load();
    const shared = load();
    expect(reads.calls).toBe(1);
    reads.answer(capabilities());
    expect(await first).toBe(await shared);
    now += 10_000;
    expect(await load()).toBe(await first);
    expect(reads.calls).toBe(1);
    const forced = load(true);
    expect(reads.calls).toBe(2);
    reads.answer(capabilities({ reasoningEffort: "high" }));
    expect((await forced).current.reasoningEffort).toBe("high");
    now += RUN_CONTROLS_CACHE_TTL_MS;
    void load();
    expect(reads.calls).toBe(3);
  });

  it("does not keep an answer that arrives after the account changed", async () => {
    const store = createRunControlsStore();
    const reads = host();
    const pending = loadComposerRunControls({ store, scope: "alice:1", slot: settled, selection, load: reads.load, now: () => 0 });
    resetRunControlsScope(store);
    reads.answer(capabilities());
    await pending;
    expect(store.entries.size).toBe(0);
  });

  it("keeps the 32 most recently used entries", async () => {
    const store = createRunControlsStore();
    for (let index = 0; index <= MAX_RUN_CONTROLS_CACHE_ENTRIES; index += 1) {
      await loadComposerRunControls({
        store,
        scope: "s",
        slot: { ...settled, taskId: `t${index}` },
        selection,
        load: () => Promise.resolve(capabilities()),
        now: () => index,
      });
    }
    expect(store.entries.size).toBe(MAX_RUN_CONTROLS_CACHE_ENTRIES);
    expect([...store.entries.keys()][0]).toContain(":t1:");
  });

  it("records a verified Fast turn when a running task answers fast, and forgets it otherwise", async () => {
    const store = createRunControlsStore();
    const running: RunSettingsTask = { ...settled, state: "thinking", activeTurnId: "turn-1" };
    const load = (slot: RunSettingsTask, tier: "fast" | null) =>
      loadComposerRunControls({ store, scope: "s", slot, selection, load: () => Promise.resolve(capabilities({ serviceTier: tier })), forced: true, now: () => 5 });
    await load(running, "fast");
    expect(showsVerifiedFast(store.verifiedFast, running)).toBe(true);
    expect(showsVerifiedFast(store.verifiedFast, { ...running, activeTurnId: "turn-2" })).toBe(false);
    await load(running, null);
    expect(showsVerifiedFast(store.verifiedFast, running)).toBe(false);
  });
});

describe("unsent edits", () => {
  it("survive while the task's current settings stay, and give way when Codex changes them", () => {
    const store = createRunControlsStore();
    const answer = capabilities({ reasoningEffort: "high" });
    rememberRunSettingsEdit(store, "codex-desktop:t", config({ reasoningEffort: "low" }), answer);
    expect(shownRunSettings(store, "codex-desktop:t", capabilities({ reasoningEffort: "high" })).reasoningEffort).toBe("low");
    const changed = capabilities({ reasoningEffort: "xhigh" });
    expect(shownRunSettings(store, "codex-desktop:t", changed)).toBe(changed.current);
    expect(store.edits.size).toBe(0);
  });

  it("are cleared with the scope", () => {
    const store = createRunControlsStore();
    rememberRunSettingsEdit(store, "k", config(), capabilities());
    resetRunControlsScope(store);
    expect(store.edits.size).toBe(0);
    expect(store.epoch).toBe(1);
  });
});

describe("verified Fast records", () => {
  const key = "codex-desktop:t";
  it.each<[string, "awaiting-observation" | "active", { state: "thinking" | "complete"; activeTurnId?: string } | undefined, number, string | null]>([
    ["an awaited turn seen running", "awaiting-observation", { state: "thinking", activeTurnId: "turn-1" }, 10, "active"],
    ["an awaited turn beaten by another", "awaiting-observation", { state: "thinking", activeTurnId: "turn-9" }, 10, null],
    ["an awaited turn not seen yet", "awaiting-observation", { state: "complete" }, 10, "awaiting-observation"],
    ["an awaited turn never seen for 120 s", "awaiting-observation", { state: "complete" }, VERIFIED_FAST_TURN_PENDING_MS + 1, null],
    ["an active turn that ended", "active", { state: "complete" }, 10, null],
    ["an active turn still running", "active", { state: "thinking", activeTurnId: "turn-1" }, 10, "active"],
    ["an active turn of a task out of view", "active", undefined, 10, "active"],
    ["an active turn out of view too long", "active", undefined, VERIFIED_FAST_TURN_PENDING_MS + 1, null],
  ])("%s", (_name, phase, observed, age, expected) => {
    const records = new Map([[key, { phase, turnId: "turn-1", verifiedAtMs: 0 }]]);
    reconcileVerifiedFastRecords(records, new Map(observed ? [[key, observed]] : []), age);
    expect(records.get(key)?.phase ?? null).toBe(expected);
  });

  it("are set by a Fast follow-up that started a turn and removed by one that did not", () => {
    const store = createRunControlsStore();
    recordFollowUpFastTurn(store, key, config({ serviceTier: "fast" }), "turn-3", 7);
    expect(store.verifiedFast.get(key)).toEqual({ phase: "awaiting-observation", turnId: "turn-3", verifiedAtMs: 7 });
    recordFollowUpFastTurn(store, key, config(), "turn-4", 8);
    expect(store.verifiedFast.has(key)).toBe(false);
  });
});

it("shows a read's error trimmed and cut to 240 characters, else the fallback", () => {
  expect(runControlsErrorText("  thread not loaded  ")).toBe("thread not loaded");
  expect(runControlsErrorText("x".repeat(300))).toHaveLength(240);
  expect(runControlsErrorText({})).toBe("Codex app-server did not return this task's run settings");
});
