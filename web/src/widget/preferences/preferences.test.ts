import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CODEX_MICRO_ACTIONS,
  CODEX_MICRO_KEY_IDS,
  CODEX_MICRO_LEGACY_PREFERENCES_KEY,
  CODEX_MICRO_PREFERENCES_KEY,
  CODEX_MICRO_WIDGET_SHORTCUTS,
  codexMicroActionLabel,
  defaultCodexMicroPreferences,
  loadCodexMicroPreferences,
  saveCodexMicroPreferences,
  type CodexMicroPreferences,
} from "./index";

type Json = Record<string, unknown>;

// A local storage that keeps its items in memory and records every write.
class MemoryStorage implements Storage {
  readonly items = new Map<string, string>();
  readonly writes: [string, string][] = [];

  constructor(initial: Record<string, string> = {}) {
    for (const [key, value] of Object.entries(initial)) {
      this.items.set(key, value);
    }
  }

  get length(): number {
    return this.items.size;
  }

  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }

  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    this.writes.push([key, value]);
    this.items.set(key, value);
  }

  removeItem(key: string): void {
    this.items.delete(key);
  }

  clear(): void {
    this.items.clear();
  }

  stored(key = CODEX_MICRO_PREFERENCES_KEY): unknown {
    const text = this.items.get(key);
    return text === undefined ? undefined : JSON.parse(text);
  }
}

// Storage the browser refuses to let the page touch: every access throws, as it does when the
// user blocks site data.
class BlockedStorage implements Storage {
  get length(): number {
    throw new DOMException("The operation is insecure.", "SecurityError");
  }
  key(): string | null {
    throw new DOMException("The operation is insecure.", "SecurityError");
  }
  getItem(): string | null {
    throw new DOMException("The operation is insecure.", "SecurityError");
  }
  setItem(): void {
    throw new DOMException("The operation is insecure.", "SecurityError");
  }
  removeItem(): void {
    throw new DOMException("The operation is insecure.", "SecurityError");
  }
  clear(): void {
    throw new DOMException("The operation is insecure.", "SecurityError");
  }
}

// Storage that can be read but refuses writes, as a full quota does.
class FullStorage extends MemoryStorage {
  override setItem(): void {
    throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
  }
}

const DEFAULTS = {
  version: 2,
  agentFollowPolicy: "recent",
  knobMapping: "reasoning",
  theme: "system",
  deckAppearance: "clean",
  alwaysOnTop: true,
  anonymousAnalyticsEnabled: true,
  attentionPeekStates: { thinking: false, "requires-input": true, complete: true, error: true },
  attentionDismissMode: "focus-change",
  statusSoundsEnabled: true,
  statusSoundStates: { complete: true, error: true },
  statusSoundVolume: 55,
  brightness: 82,
  autoDim: true,
  pinnedTaskIds: [],
  manualTaskIds: [null, null, null, null, null, null],
  keyAssignments: {
    "key-1": "new-projectless-task",
    "key-2": "pr-review",
    "key-3": "bug-check",
    "key-4": "diff-check",
    "key-5": "git-status",
    "key-6": "terminal",
    "key-7": "workflow-daily-ship",
    "key-8": "archive",
  },
  globalShortcutsEnabled: true,
  keyShortcuts: {
    "key-1": "CommandOrControl+Shift+1",
    "key-2": "CommandOrControl+Shift+2",
    "key-3": "CommandOrControl+Shift+3",
    "key-4": "CommandOrControl+Shift+4",
    "key-5": "CommandOrControl+Shift+5",
    "key-6": "CommandOrControl+Shift+6",
    "key-7": "CommandOrControl+Shift+7",
    "key-8": "CommandOrControl+Shift+8",
  },
  widgetShortcuts: {
    "show-live": "CommandOrControl+Shift+L",
    "show-all-tasks": "CommandOrControl+Shift+T",
    "open-settings": "CommandOrControl+Shift+Comma",
    "hold-to-talk": "CommandOrControl+Shift+V",
  },
};

const clone = <T>(value: T): T => structuredClone(value);

// A version-2 document: the defaults with some members changed; a member set to undefined is left out.
function current(changes: Json = {}): Json {
  const document: Json = { ...clone(DEFAULTS), ...changes };
  for (const [key, value] of Object.entries(changes)) {
    if (value === undefined) {
      delete document[key];
    }
  }
  return document;
}

// A user's first-version document, different from the defaults in every member it has.
const LEGACY = {
  version: 1,
  agentFollowPolicy: "manual",
  knobMapping: "brightness",
  brightness: 40,
  autoDim: false,
  pinnedTaskIds: ["thread-a", "thread-b"],
  manualTaskIds: ["thread-b", null, "thread-c", null, null, "thread-a"],
  keyAssignments: { ...DEFAULTS.keyAssignments, "key-1": "fast-toggle", "key-8": "approve" },
};

const MIGRATED = {
  ...clone(DEFAULTS),
  agentFollowPolicy: "manual",
  knobMapping: "brightness",
  brightness: 40,
  autoDim: false,
  pinnedTaskIds: ["thread-a", "thread-b"],
  manualTaskIds: ["thread-b", null, "thread-c", null, null, "thread-a"],
  keyAssignments: { ...DEFAULTS.keyAssignments, "key-1": "fast-toggle", "key-8": "approve" },
};

const storageWith = (v2?: unknown, v1?: unknown): MemoryStorage => {
  const initial: Record<string, string> = {};
  if (v2 !== undefined) initial[CODEX_MICRO_PREFERENCES_KEY] = typeof v2 === "string" ? v2 : JSON.stringify(v2);
  if (v1 !== undefined) initial[CODEX_MICRO_LEGACY_PREFERENCES_KEY] = typeof v1 === "string" ? v1 : JSON.stringify(v1);
  return new MemoryStorage(initial);
};

describe("defaultCodexMicroPreferences", () => {
  it("is the documented default document, written in its member order", () => {
    expect(JSON.stringify(defaultCodexMicroPreferences())).toBe(JSON.stringify(DEFAULTS));
  });

  it("gives new lists and objects on every call", () => {
    const first = defaultCodexMicroPreferences();
    first.pinnedTaskIds.push("thread-a");
    first.manualTaskIds[0] = "thread-a";
    first.keyAssignments["key-1"] = "approve";
    first.keyShortcuts["key-1"] = null;
    first.widgetShortcuts["show-live"] = null;
    first.attentionPeekStates.thinking = true;
    first.statusSoundStates.error = false;
    expect(defaultCodexMicroPreferences()).toEqual(DEFAULTS);
  });
});

describe("loading a valid version-2 document", () => {
  it.each<[string, Json, Json]>([
    [
      "a complete document as it is",
      current({ theme: "dark", brightness: 0 }),
      current({ theme: "dark", brightness: 0 }),
    ],
    ["no theme as the system theme", current({ theme: undefined }), DEFAULTS],
    ["no always-on-top choice as on", current({ alwaysOnTop: undefined }), DEFAULTS],
    ["no widget shortcuts as the default ones", current({ widgetShortcuts: undefined }), DEFAULTS],
    [
      "every other optional member missing as its default",
      current({
        deckAppearance: undefined,
        anonymousAnalyticsEnabled: undefined,
        attentionPeekStates: undefined,
        attentionDismissMode: undefined,
        statusSoundsEnabled: undefined,
        statusSoundStates: undefined,
        statusSoundVolume: undefined,
        pinnedTaskIds: undefined,
        manualTaskIds: undefined,
      }),
      DEFAULTS,
    ],
    ["the console deck as the clean deck", current({ deckAppearance: "console" }), DEFAULTS],
    [
      "a key without a shortcut",
      current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-3": null } }),
      current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-3": null } }),
    ],
    [
      "a widget shortcut turned off",
      current({ widgetShortcuts: { ...DEFAULTS.widgetShortcuts, "hold-to-talk": null } }),
      current({ widgetShortcuts: { ...DEFAULTS.widgetShortcuts, "hold-to-talk": null } }),
    ],
    [
      "a key holding the legacy fast toggle",
      current({ keyAssignments: { ...DEFAULTS.keyAssignments, "key-2": "fast-toggle" } }),
      current({ keyAssignments: { ...DEFAULTS.keyAssignments, "key-2": "fast-toggle" } }),
    ],
    [
      "members it does not know, unchanged",
      current({ laterSetting: { nested: [1] } }),
      current({ laterSetting: { nested: [1] } }),
    ],
    [
      "full task lists at their limits",
      current({
        pinnedTaskIds: ["a", "b", "c", "d", "e", "x".repeat(256)],
        manualTaskIds: ["a", "b", "c", "d", "e", "f"],
      }),
      current({
        pinnedTaskIds: ["a", "b", "c", "d", "e", "x".repeat(256)],
        manualTaskIds: ["a", "b", "c", "d", "e", "f"],
      }),
    ],
    [
      "the lowest and highest percentages",
      current({ statusSoundVolume: 0, brightness: 100 }),
      current({ statusSoundVolume: 0, brightness: 100 }),
    ],
    [
      "a shortcut of 64 characters",
      current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-1": "K".repeat(64) } }),
      current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-1": "K".repeat(64) } }),
    ],
  ])("takes %s and writes the filled-in document back", (_name, stored, expected) => {
    const storage = storageWith(stored, LEGACY);
    const loaded = loadCodexMicroPreferences(storage);
    expect(loaded).toEqual(expected);
    expect(storage.writes).toHaveLength(1);
    expect(storage.stored()).toEqual(expected);
    expect(storage.stored(CODEX_MICRO_LEGACY_PREFERENCES_KEY)).toEqual(LEGACY);
  });

  it("hands out a copy that does not share lists or objects with what it read", () => {
    const storage = storageWith(current({ pinnedTaskIds: ["a"] }));
    const loaded = loadCodexMicroPreferences(storage);
    loaded.pinnedTaskIds.push("b");
    loaded.keyAssignments["key-1"] = "approve";
    expect(loadCodexMicroPreferences(storage)).toEqual(current({ pinnedTaskIds: ["a"] }));
  });

  it("still uses the document when the write-back fails", () => {
    const storage = new FullStorage({
      [CODEX_MICRO_PREFERENCES_KEY]: JSON.stringify(current({ theme: undefined, brightness: 7 })),
    });
    expect(loadCodexMicroPreferences(storage)).toEqual(current({ brightness: 7 }));
  });
});

// Each of these makes a version-2 document invalid as a whole.
const INVALID_DOCUMENTS: [string, unknown][] = [
  ["a version of 1", current({ version: 1 })],
  ["a version of 3", current({ version: 3 })],
  ["a version given as text", current({ version: "2" })],
  ["a list", [current()]],
  ["null", null],
  ["a number", 2],
  ...[
    "agentFollowPolicy",
    "knobMapping",
    "brightness",
    "autoDim",
    "keyAssignments",
    "globalShortcutsEnabled",
    "keyShortcuts",
  ].map((member): [string, unknown] => [`no ${member}`, current({ [member]: undefined })]),
  ["an unknown follow policy", current({ agentFollowPolicy: "oldest" })],
  ["an unknown knob mapping", current({ knobMapping: "volume" })],
  ["a theme other than the three", current({ theme: "sepia" })],
  ["an unknown deck appearance", current({ deckAppearance: "retro" })],
  ["an always-on-top choice that is not a boolean", current({ alwaysOnTop: "yes" })],
  ["an analytics choice that is not a boolean", current({ anonymousAnalyticsEnabled: 1 })],
  [
    "attention states missing one",
    current({ attentionPeekStates: { thinking: false, "requires-input": true, complete: true } }),
  ],
  [
    "an attention state that is not a boolean",
    current({ attentionPeekStates: { ...DEFAULTS.attentionPeekStates, error: "yes" } }),
  ],
  ["an unknown dismiss mode", current({ attentionDismissMode: "10s" })],
  ["a sounds choice that is not a boolean", current({ statusSoundsEnabled: null })],
  ["sound states missing one", current({ statusSoundStates: { complete: true } })],
  ["a volume of 55.5", current({ statusSoundVolume: 55.5 })],
  ["a volume of 101", current({ statusSoundVolume: 101 })],
  ["a volume of -1", current({ statusSoundVolume: -1 })],
  ["a brightness of 101", current({ brightness: 101 })],
  ["a brightness given as text", current({ brightness: "82" })],
  ["an auto-dim choice that is not a boolean", current({ autoDim: "on" })],
  ["seven pinned tasks", current({ pinnedTaskIds: ["a", "b", "c", "d", "e", "f", "g"] })],
  ["duplicate pinned ids", current({ pinnedTaskIds: ["a", "a"] })],
  ["an empty pinned id", current({ pinnedTaskIds: [""] })],
  ["a pinned id of 257 characters", current({ pinnedTaskIds: ["x".repeat(257)] })],
  ["a pinned id with a control character", current({ pinnedTaskIds: ["a\nb"] })],
  ["a pinned id with a delete character", current({ pinnedTaskIds: ["a\u007fb"] })],
  ["a manual list of 5 entries", current({ manualTaskIds: [null, null, null, null, null] })],
  ["a manual list of 7 entries", current({ manualTaskIds: [null, null, null, null, null, null, null] })],
  ["duplicate manual ids", current({ manualTaskIds: ["a", null, "a", null, null, null] })],
  ["a manual entry that is a number", current({ manualTaskIds: [1, null, null, null, null, null] })],
  ["a key map missing a key", current({ keyAssignments: { ...DEFAULTS.keyAssignments, "key-8": undefined } })],
  ["a key holding an unknown action", current({ keyAssignments: { ...DEFAULTS.keyAssignments, "key-4": "launch" } })],
  ["a key map that is a list", current({ keyAssignments: Object.values(DEFAULTS.keyAssignments) })],
  ["a key shortcut of 65 characters", current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-5": "K".repeat(65) } })],
  ["an empty key shortcut", current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-5": "" } })],
  ["a key shortcut with a tab", current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-5": "Shift+\t" } })],
  ["a key shortcut missing a key", current({ keyShortcuts: { ...DEFAULTS.keyShortcuts, "key-5": undefined } })],
  [
    "widget shortcuts missing one",
    current({ widgetShortcuts: { "show-live": null, "show-all-tasks": null, "open-settings": null } }),
  ],
  [
    "a widget shortcut of 65 characters",
    current({ widgetShortcuts: { ...DEFAULTS.widgetShortcuts, "open-settings": "K".repeat(65) } }),
  ],
  ["a shortcuts switch that is not a boolean", current({ globalShortcutsEnabled: 0 })],
];

describe("an invalid version-2 document", () => {
  it.each(INVALID_DOCUMENTS)(
    "with %s gives the defaults and stays in storage when there is no first version",
    (_name, stored) => {
      const storage = storageWith(stored);
      expect(loadCodexMicroPreferences(storage)).toEqual(DEFAULTS);
      expect(storage.writes).toEqual([]);
    },
  );

  it.each(INVALID_DOCUMENTS)("with %s is replaced by the migrated first version", (_name, stored) => {
    const storage = storageWith(stored, LEGACY);
    expect(loadCodexMicroPreferences(storage)).toEqual(MIGRATED);
    expect(storage.stored()).toEqual(MIGRATED);
  });

  it.each(INVALID_DOCUMENTS)("with %s is not saved", (_name, document) => {
    const storage = new MemoryStorage();
    expect(saveCodexMicroPreferences(document as CodexMicroPreferences, storage)).toBe(false);
    expect(storage.writes).toEqual([]);
  });
});

describe("migrating the first version", () => {
  it("keeps its shared members, takes the defaults for the rest and writes the result under the current key", () => {
    const storage = storageWith(undefined, LEGACY);
    expect(loadCodexMicroPreferences(storage)).toEqual(MIGRATED);
    expect(storage.writes.map(([key]) => key)).toEqual([CODEX_MICRO_PREFERENCES_KEY]);
    expect(JSON.stringify(storage.stored())).toBe(JSON.stringify(MIGRATED));
    expect(storage.stored(CODEX_MICRO_LEGACY_PREFERENCES_KEY)).toEqual(LEGACY);
  });

  it("reads only the shared members of the first version", () => {
    const legacy = { ...LEGACY, theme: "dark", alwaysOnTop: false, keyShortcuts: {}, statusSoundVolume: 500 };
    expect(loadCodexMicroPreferences(storageWith(undefined, legacy))).toEqual(MIGRATED);
  });

  it("gives empty task lists when the first version has none", () => {
    const legacy: Json = { ...LEGACY };
    delete legacy.pinnedTaskIds;
    delete legacy.manualTaskIds;
    const storage = storageWith(undefined, legacy);
    const expected = { ...MIGRATED, pinnedTaskIds: [], manualTaskIds: DEFAULTS.manualTaskIds };
    expect(loadCodexMicroPreferences(storage)).toEqual(expected);
    expect(storage.stored()).toEqual(expected);
  });

  it("is used once: the next load reads the written current document", () => {
    const storage = storageWith(undefined, LEGACY);
    loadCodexMicroPreferences(storage);
    storage.items.set(CODEX_MICRO_LEGACY_PREFERENCES_KEY, JSON.stringify({ ...LEGACY, brightness: 1 }));
    expect(loadCodexMicroPreferences(storage)).toEqual(MIGRATED);
  });

  it("still uses the migrated document when its write fails", () => {
    const storage = new FullStorage({ [CODEX_MICRO_LEGACY_PREFERENCES_KEY]: JSON.stringify(LEGACY) });
    expect(loadCodexMicroPreferences(storage)).toEqual(MIGRATED);
  });

  it.each<[string, unknown]>([
    ["a version of 2", { ...LEGACY, version: 2 }],
    ["no version", { ...LEGACY, version: undefined }],
    ["no knob mapping", { ...LEGACY, knobMapping: undefined }],
    ["no key map", { ...LEGACY, keyAssignments: undefined }],
    ["a brightness of 101", { ...LEGACY, brightness: 101 }],
    ["an unknown follow policy", { ...LEGACY, agentFollowPolicy: "oldest" }],
    ["a manual list of 5 entries", { ...LEGACY, manualTaskIds: [null, null, null, null, null] }],
    ["duplicate pinned ids", { ...LEGACY, pinnedTaskIds: ["a", "a"] }],
    ["a key holding an unknown action", { ...LEGACY, keyAssignments: { ...LEGACY.keyAssignments, "key-1": "launch" } }],
    ["a list", [LEGACY]],
    ["text that is not JSON", "{version: 1"],
  ])("does not take a first version with %s: the defaults, nothing written", (_name, legacy) => {
    const storage = storageWith(undefined, legacy);
    expect(loadCodexMicroPreferences(storage)).toEqual(DEFAULTS);
    expect(storage.writes).toEqual([]);
  });
});

describe("loading from storage that fails", () => {
  it("gives the defaults and writes nothing when storage is empty", () => {
    const storage = new MemoryStorage();
    expect(loadCodexMicroPreferences(storage)).toEqual(DEFAULTS);
    expect(storage.writes).toEqual([]);
  });

  it.each<[string, string]>([
    ["text that is not JSON", '{"version": 2,'],
    ["empty text", ""],
  ])("gives the defaults for a current document of %s without consulting the first version", (_name, text) => {
    const storage = storageWith(text, LEGACY);
    expect(loadCodexMicroPreferences(storage)).toEqual(DEFAULTS);
    expect(storage.writes).toEqual([]);
  });

  it("gives the defaults when there is no storage", () => {
    expect(loadCodexMicroPreferences(null)).toEqual(DEFAULTS);
  });

  it("gives the defaults when storage is blocked", () => {
    expect(loadCodexMicroPreferences(new BlockedStorage())).toEqual(DEFAULTS);
  });
});

describe("saveCodexMicroPreferences", () => {
  it("writes the normalized copy and leaves the caller's document alone", () => {
    const storage = new MemoryStorage();
    const preferences = current({
      deckAppearance: "console",
      theme: "light",
      laterSetting: 3,
    }) as unknown as CodexMicroPreferences;
    const before = clone(preferences);
    expect(saveCodexMicroPreferences(preferences, storage)).toBe(true);
    expect(storage.stored()).toEqual(current({ theme: "light", laterSetting: 3 }));
    expect(preferences).toEqual(before);
  });

  it("fills in missing optional members", () => {
    const storage = new MemoryStorage();
    const preferences = current({ theme: undefined, widgetShortcuts: undefined, statusSoundStates: undefined });
    expect(saveCodexMicroPreferences(preferences as unknown as CodexMicroPreferences, storage)).toBe(true);
    expect(storage.stored()).toEqual(DEFAULTS);
  });

  it("is read back as it was saved", () => {
    const storage = new MemoryStorage();
    const preferences = defaultCodexMicroPreferences();
    preferences.attentionDismissMode = "5s";
    preferences.manualTaskIds[2] = "thread-z";
    expect(saveCodexMicroPreferences(preferences, storage)).toBe(true);
    expect(loadCodexMicroPreferences(storage)).toEqual(preferences);
  });

  it.each<[string, Storage | null]>([
    ["there is no storage", null],
    ["storage is blocked", new BlockedStorage()],
    ["the write fails", new FullStorage()],
  ])("reports false when %s", (_name, storage) => {
    expect(saveCodexMicroPreferences(defaultCodexMicroPreferences(), storage)).toBe(false);
  });

  it("reports false for a document whose extra members cannot be written as JSON", () => {
    const storage = new MemoryStorage();
    const preferences = { ...defaultCodexMicroPreferences(), laterSetting: 1n };
    expect(saveCodexMicroPreferences(preferences, storage)).toBe(false);
    expect(storage.writes).toEqual([]);
  });
});

describe("the window's local storage", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    window.localStorage.clear();
  });

  it("is the storage used when none is given", () => {
    const preferences = { ...defaultCodexMicroPreferences(), brightness: 12 };
    expect(saveCodexMicroPreferences(preferences)).toBe(true);
    expect(JSON.parse(window.localStorage.getItem(CODEX_MICRO_PREFERENCES_KEY) ?? "null")).toEqual(preferences);
    expect(loadCodexMicroPreferences()).toEqual(preferences);
  });

  it("when reaching it throws, loads give the defaults and saves report false", () => {
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("The operation is insecure.", "SecurityError");
    });
    expect(loadCodexMicroPreferences()).toEqual(DEFAULTS);
    expect(saveCodexMicroPreferences(defaultCodexMicroPreferences())).toBe(false);
  });
});

describe("the key action catalogue", () => {
  it("lists the assignable actions in the settings screen's order, without the legacy fast toggle", () => {
    expect(CODEX_MICRO_ACTIONS.map((action) => action.id)).toEqual([
      "approve",
      "reject",
      "fork-new-task",
      "plan",
      "reasoning-increase",
      "reasoning-decrease",
      "archive",
      "send",
      "interrupt",
      "stop",
      "new-projectless-task",
      "pr-review",
      "bug-check",
      "diff-check",
      "git-status",
      "branch-create",
      "merge",
      "terminal",
      "workflow-daily-ship",
      "workflow-review-pr",
      "workflow-fix-tests",
      "workflow-release",
      "workflow-research",
      "workflow-cleanup",
      "workflow-deploy",
    ]);
  });

  it.each<[string, string, string]>([
    ["approve", "Approve request", "Session"],
    ["fork-new-task", "Fork / new task", "Session"],
    ["reasoning-increase", "Reasoning +", "Session"],
    ["reasoning-decrease", "Reasoning \u2212", "Session"],
    ["new-projectless-task", "New projectless task", "Task"],
    ["bug-check", "Bug check", "Skill"],
    ["branch-create", "Create branch", "Git"],
    ["terminal", "Terminal", "Tool"],
    ["workflow-daily-ship", "Workflow \u00b7 Daily ship", "Workflow"],
    ["workflow-review-pr", "Workflow \u00b7 Review PR", "Workflow"],
  ])("labels %s %j in the group %s", (id, label, group) => {
    expect(CODEX_MICRO_ACTIONS.find((action) => action.id === id)).toEqual({ id, label, group });
    expect(codexMicroActionLabel(id)).toBe(label);
  });

  it.each<[string, string]>([
    ["fast-toggle", "Fast toggle (legacy)"],
    ["stop", "Stop turn"],
    ["launch-rocket", "launch-rocket"],
    ["", ""],
  ])("codexMicroActionLabel(%j) is %j", (id, label) => {
    expect(codexMicroActionLabel(id)).toBe(label);
  });

  it("names every key and widget shortcut", () => {
    expect(CODEX_MICRO_KEY_IDS).toEqual(Object.keys(DEFAULTS.keyAssignments));
    expect(CODEX_MICRO_WIDGET_SHORTCUTS).toEqual([
      { id: "show-live", label: "Show live keys", detail: "Switch the widget to LIVE" },
      { id: "show-all-tasks", label: "Open all tasks", detail: "Show the sortable project grid" },
      { id: "open-settings", label: "Open settings", detail: "Open Wrenfold settings" },
      { id: "hold-to-talk", label: "Hold to talk", detail: "Press and hold to dictate" },
    ]);
  });
});
