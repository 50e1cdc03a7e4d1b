import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { GlobalShortcutEvent, GlobalShortcutPlugin } from "../../runtime";
import {
  GLOBAL_SHORTCUT_STATUS_EVENT,
  GLOBAL_SHORTCUT_STATUS_KEY,
  WIDGET_SHORTCUT_EVENT,
  normalizeGlobalShortcut,
  parseGlobalShortcutStatus,
  useCodexMicroGlobalShortcuts,
  validateCodexMicroShortcuts,
  type CodexMicroGlobalShortcutsOptions,
  type GlobalShortcutRegistrationStatus,
  type WidgetShortcutEventDetail,
} from "./globalShortcuts";
import { defaultCodexMicroPreferences, type CodexMicroPreferences } from "../preferences";

describe("normalizeGlobalShortcut", () => {
  it.each([
    ["cmd+shift+1", "Command+Shift+1"],
    ["Shift + Command + 1", "Command+Shift+1"],
    ["  commandorcontrol+SHIFT+comma  ", "CommandOrControl+Shift+Comma"],
    ["Alt+Ctrl+Shift+Super+k", "Command+Control+Alt+Shift+K"],
    ["option+f24", "Alt+F24"],
    ["ctrl+F1", "Control+F1"],
    ["meta+numpad0", "Command+Numpad0"],
    ["CmdOrCtrl+Return", "CommandOrControl+Enter"],
    ["commandorctrl+esc", "CommandOrControl+Escape"],
    ["cmdorcontrol+up", "CommandOrControl+ArrowUp"],
    ["ctrl+pagedown", "Control+PageDown"],
    ["alt+backquote", "Alt+Backquote"],
    ["alt+BRACKETLEFT", "Alt+BracketLeft"],
  ])("%j is %j", (text, canonical) => {
    expect(normalizeGlobalShortcut(text)).toBe(canonical);
  });

  it.each([
    ["a modifier with Command or Control beside CommandOrControl", "CommandOrControl+Command+K"],
    ["CommandOrControl beside Control", "ctrl+CmdOrCtrl+K"],
    ["a modifier given twice", "Shift+Shift+A"],
    ["an alias given twice", "Cmd+Meta+A"],
    ["a lone key", "A"],
    ["an unknown modifier", "Hyper+A"],
    ["a modifier as the key", "Ctrl+Shift"],
    ["an unknown key", "Ctrl+Nope"],
    ["two keys", "Ctrl+A+B"],
    ["an empty part", "Ctrl++A"],
    ["a trailing plus", "Ctrl+A+"],
    ["punctuation", "Ctrl+,"],
    ["a function key past 24", "Ctrl+F25"],
    ["a function key with a leading zero", "Ctrl+F01"],
    ["a numpad key past nine", "Ctrl+Numpad10"],
    ["nothing", ""],
    ["only spaces", "   "],
    ["null", null],
    ["more than 64 characters", `Ctrl+${"Shift+".repeat(10)}A`],
  ])("refuses %s", (_case, text) => {
    expect(normalizeGlobalShortcut(text)).toBeNull();
  });

  it("measures the text after trimming: 64 characters pass, 65 do not", () => {
    const spaced = (spaces: number) => `CommandOrControl${" ".repeat(spaces)}+Alt+Shift+BracketRight`;
    expect(spaced(25)).toHaveLength(64);
    expect(normalizeGlobalShortcut(`   ${spaced(25)}   `)).toBe("CommandOrControl+Alt+Shift+BracketRight");
    expect(normalizeGlobalShortcut(spaced(26))).toBeNull();
  });
});

const NO_KEYS = {
  "key-1": null,
  "key-2": null,
  "key-3": null,
  "key-4": null,
  "key-5": null,
  "key-6": null,
  "key-7": null,
  "key-8": null,
} as const;
const NO_COMMANDS = { "show-live": null, "show-all-tasks": null, "open-settings": null, "hold-to-talk": null } as const;

describe("validateCodexMicroShortcuts", () => {
  it("counts the defaults and gives their canonical forms in id order", () => {
    const { keyShortcuts, widgetShortcuts } = defaultCodexMicroPreferences();
    const result = validateCodexMicroShortcuts(keyShortcuts, widgetShortcuts);
    expect(result.valid).toBe(true);
    expect(result.count).toBe(12);
    expect(Object.entries(result.normalized)).toEqual([
      ["key-1", "CommandOrControl+Shift+1"],
      ["key-2", "CommandOrControl+Shift+2"],
      ["key-3", "CommandOrControl+Shift+3"],
      ["key-4", "CommandOrControl+Shift+4"],
      ["key-5", "CommandOrControl+Shift+5"],
      ["key-6", "CommandOrControl+Shift+6"],
      ["key-7", "CommandOrControl+Shift+7"],
      ["key-8", "CommandOrControl+Shift+8"],
      ["show-live", "CommandOrControl+Shift+L"],
      ["show-all-tasks", "CommandOrControl+Shift+T"],
      ["open-settings", "CommandOrControl+Shift+Comma"],
      ["hold-to-talk", "CommandOrControl+Shift+V"],
    ]);
  });

  it("marks both the first owner and a later id duplicate, and still counts both", () => {
    const result = validateCodexMicroShortcuts(
      { ...NO_KEYS, "key-1": "CommandOrControl+Shift+1" },
      { ...NO_COMMANDS, "show-live": "commandorcontrol+shift+1" },
    );
    expect(result).toEqual({
      valid: false,
      count: 2,
      normalized: expect.objectContaining({ "key-1": "CommandOrControl+Shift+1", "show-live": "CommandOrControl+Shift+1" }),
      errors: { "key-1": "duplicate", "show-live": "duplicate" },
    });
  });

  it("compares later ids with the first owner, and aliases of one accelerator collide", () => {
    const result = validateCodexMicroShortcuts(
      { ...NO_KEYS, "key-2": "Cmd+K", "key-5": "Meta+K", "key-7": "Super+k" },
      NO_COMMANDS,
    );
    expect(result.errors).toEqual({ "key-2": "duplicate", "key-5": "duplicate", "key-7": "duplicate" });
    expect(result.count).toBe(3);
  });

  it("marks an accelerator that does not normalise invalid, uncounted, and leaves null alone", () => {
    const result = validateCodexMicroShortcuts({ ...NO_KEYS, "key-3": "Hyper+A", "key-4": "Alt+4" }, NO_COMMANDS);
    expect(result.valid).toBe(false);
    expect(result.count).toBe(1);
    expect(result.errors).toEqual({ "key-3": "invalid" });
    expect(result.normalized["key-3"]).toBeNull();
    expect(result.normalized["key-1"]).toBeNull();
  });
});

describe("the stored status", () => {
  it.each([
    ['{"state":"active","count":12}', { state: "active", count: 12, message: "12 global shortcuts active" }],
    ['{"state":"error","count":3}', { state: "error", count: 3, message: "Registration was blocked by the OS or another app" }],
    [
      '{"state":"standby","count":0,"message":"stale"}',
      { state: "standby", count: 0, message: "0 shortcuts configured · active in the widget window" },
    ],
  ])("%s is read with its message rebuilt", (text, status) => {
    expect(parseGlobalShortcutStatus(text)).toEqual(status);
  });

  it.each([
    ["a count of 13", '{"state":"active","count":13}'],
    ["a negative count", '{"state":"active","count":-1}'],
    ["a fractional count", '{"state":"active","count":1.5}'],
    ["an unknown state", '{"state":"on","count":1}'],
    ["a list", '["active",1]'],
    ["text that is not JSON", "active"],
    ["nothing", null],
  ])("ignores %s", (_case, text) => {
    expect(parseGlobalShortcutStatus(text)).toBeNull();
  });
});

interface Held {
  release(): void;
  fail(): void;
}

// The shell's plugin as the page sees it: a list registers whole or not at all, an accelerator is
// held by one list at a time, and presses reach the handler of the list that holds them. Each
// operation can be held until the test lets it settle.
class FakeShortcutPlugin implements GlobalShortcutPlugin {
  available = true;
  readonly log: string[] = [];
  readonly registered = new Map<string, (event: GlobalShortcutEvent) => void>();
  refuse = new Set<string>();
  hold = false;
  readonly held: Held[] = [];

  private settle(): Promise<void> {
    if (!this.hold) {
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => this.held.push({ release: resolve, fail: () => reject(new Error("held")) }));
  }

  async register(shortcuts: readonly string[], handler: (event: GlobalShortcutEvent) => void): Promise<void> {
    this.log.push(`register ${shortcuts.join(" ")}`);
    await this.settle();
    const taken = shortcuts.find((shortcut) => this.refuse.has(shortcut) || this.registered.has(shortcut));
    if (taken) {
      this.log.push(`refused ${taken}`);
      throw new Error(`shortcut ${taken} is already taken by another program`);
    }
    for (const shortcut of shortcuts) {
      this.registered.set(shortcut, handler);
    }
  }

  async unregister(shortcuts: readonly string[]): Promise<void> {
    this.log.push(`unregister ${shortcuts.join(" ")}`);
    await this.settle();
    for (const shortcut of shortcuts) {
      this.registered.delete(shortcut);
    }
  }

  press(shortcut: string, state: GlobalShortcutEvent["state"], sentAs = shortcut): void {
    const handler = this.registered.get(shortcut);
    if (!handler) {
      throw new Error(`${shortcut} is not registered`);
    }
    act(() => handler({ shortcut: sentAs, state }));
  }
}

const DEFAULT_KEYS = Array.from({ length: 8 }, (_, index) => `CommandOrControl+Shift+${index + 1}`);
const DEFAULT_LIST = [
  ...DEFAULT_KEYS,
  "CommandOrControl+Shift+L",
  "CommandOrControl+Shift+T",
  "CommandOrControl+Shift+Comma",
  "CommandOrControl+Shift+V",
].join(" ");

async function settled(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) {
      await Promise.resolve();
    }
  });
}

function preferences(fields: Partial<CodexMicroPreferences> = {}): CodexMicroPreferences {
  return { ...defaultCodexMicroPreferences(), ...fields };
}

function mount(plugin: FakeShortcutPlugin, options: Partial<CodexMicroGlobalShortcutsOptions> = {}) {
  const initialProps: CodexMicroGlobalShortcutsOptions = {
    presentation: "widget",
    preferences: preferences(),
    plugin,
    ...options,
  };
  return renderHook((props: CodexMicroGlobalShortcutsOptions) => useCodexMicroGlobalShortcuts(props), {
    initialProps,
  });
}

function stored(): unknown {
  const text = localStorage.getItem(GLOBAL_SHORTCUT_STATUS_KEY);
  return text === null ? null : JSON.parse(text);
}

function recordEvents<T>(name: string): T[] {
  const seen: T[] = [];
  const listener = (event: Event) => seen.push((event as CustomEvent<T>).detail);
  window.addEventListener(name, listener);
  cleanups.push(() => window.removeEventListener(name, listener));
  return seen;
}

const cleanups: (() => void)[] = [];
const plugins: FakeShortcutPlugin[] = [];

function newPlugin(): FakeShortcutPlugin {
  const plugin = new FakeShortcutPlugin();
  plugins.push(plugin);
  return plugin;
}

beforeEach(() => {
  localStorage.clear();
});

// The queue is the page's, shared by every test: each test's hooks are unmounted and every held
// operation settled, so the next test starts with an idle queue.
afterEach(async () => {
  cleanups.splice(0).forEach((remove) => remove());
  cleanup();
  for (const plugin of plugins.splice(0)) {
    plugin.hold = false;
    while (plugin.held.length > 0) {
      plugin.held.shift()!.release();
      await settled();
    }
  }
  await settled();
});

describe("registration in the widget window", () => {
  it("registers the twelve canonical accelerators in id order with one handler, and publishes the status", async () => {
    const plugin = newPlugin();
    const published = recordEvents<GlobalShortcutRegistrationStatus>(GLOBAL_SHORTCUT_STATUS_EVENT);
    const { result } = mount(plugin);
    await settled();
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`]);
    expect(new Set(plugin.registered.values()).size).toBe(1);
    expect(result.current).toEqual({ state: "active", count: 12, message: "12 global shortcuts active" });
    expect(stored()).toEqual({ state: "active", count: 12 });
    expect(published).toEqual([result.current]);
  });

  it("unregisters the whole list after a refused registration and shows the error", async () => {
    const plugin = newPlugin();
    plugin.refuse.add("CommandOrControl+Shift+T");
    const { result } = mount(plugin);
    await settled();
    expect(plugin.log).toEqual([
      `register ${DEFAULT_LIST}`,
      "refused CommandOrControl+Shift+T",
      `unregister ${DEFAULT_LIST}`,
    ]);
    expect(plugin.registered.size).toBe(0);
    expect(result.current).toEqual({
      state: "error",
      count: 12,
      message: "Registration was blocked by the OS or another app",
    });
    expect(stored()).toEqual({ state: "error", count: 12 });
  });

  it.each([
    [
      "shortcuts are off",
      preferences({ globalShortcutsEnabled: false }),
      { state: "disabled", count: 0, message: "Global shortcuts are off" },
    ],
    [
      "a duplicate",
      preferences({ keyShortcuts: { ...defaultCodexMicroPreferences().keyShortcuts, "key-2": "cmdorctrl+shift+1" } }),
      { state: "invalid", count: 12, message: "Fix invalid or duplicate shortcuts" },
    ],
    [
      "an invalid accelerator",
      preferences({ widgetShortcuts: { ...defaultCodexMicroPreferences().widgetShortcuts, "hold-to-talk": "Hyper+V" } }),
      { state: "invalid", count: 11, message: "Fix invalid or duplicate shortcuts" },
    ],
    [
      "every id set to none",
      preferences({ keyShortcuts: NO_KEYS, widgetShortcuts: NO_COMMANDS }),
      { state: "disabled", count: 0, message: "Global shortcuts are off" },
    ],
  ])("with %s it registers nothing and publishes the status", async (_case, given, status) => {
    const plugin = newPlugin();
    const { result } = mount(plugin, { preferences: given });
    await settled();
    expect(plugin.log).toEqual([]);
    expect(result.current).toEqual(status);
    expect(stored()).toEqual({ state: status.state, count: status.count });
  });

  it("outside the app shell is unavailable and publishes it", async () => {
    const plugin = newPlugin();
    plugin.available = false;
    const { result } = mount(plugin);
    await settled();
    expect(plugin.log).toEqual([]);
    expect(result.current).toEqual({ state: "unavailable", count: 12, message: "Global shortcuts require the desktop build" });
    expect(stored()).toEqual({ state: "unavailable", count: 12 });
  });

  it("registers and counts only the ids that have an accelerator", async () => {
    const plugin = newPlugin();
    const { result } = mount(plugin, {
      preferences: preferences({
        keyShortcuts: { ...NO_KEYS, "key-4": "alt+4" },
        widgetShortcuts: { ...NO_COMMANDS, "hold-to-talk": "Ctrl+Space" },
      }),
    });
    await settled();
    expect(plugin.log).toEqual(["register Alt+4 Control+Space"]);
    expect(result.current.message).toBe("2 global shortcuts active");
  });

  it("starts from the stored status, else standby with the count", async () => {
    localStorage.setItem(GLOBAL_SHORTCUT_STATUS_KEY, JSON.stringify({ state: "error", count: 4 }));
    const plugin = newPlugin();
    plugin.hold = true;
    const first = mount(plugin);
    expect(first.result.current.state).toBe("error");
    localStorage.setItem(GLOBAL_SHORTCUT_STATUS_KEY, JSON.stringify({ state: "active", count: 13 }));
    const second = mount(plugin);
    expect(second.result.current).toEqual({
      state: "standby",
      count: 12,
      message: "12 shortcuts configured · active in the widget window",
    });
  });
});

describe("the page-wide queue", () => {
  it("unregisters the old list before the new one is registered, however slowly the plugin answers", async () => {
    const plugin = newPlugin();
    plugin.hold = true;
    const { rerender } = mount(plugin);
    await settled();
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`]);

    const changed = preferences({ keyShortcuts: { ...NO_KEYS, "key-1": "Alt+1" }, widgetShortcuts: NO_COMMANDS });
    rerender({ presentation: "widget", preferences: changed, plugin });
    await settled();
    // The first registration is still in flight: nothing else has started.
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`]);

    plugin.held.shift()!.release();
    await settled();
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`, `unregister ${DEFAULT_LIST}`]);
    plugin.held.shift()!.release();
    await settled();
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`, `unregister ${DEFAULT_LIST}`, "register Alt+1"]);
    plugin.held.shift()!.release();
    await settled();
    expect([...plugin.registered.keys()]).toEqual(["Alt+1"]);
    expect(stored()).toEqual({ state: "active", count: 1 });
  });

  it("a registration still queued when its effect is disposed does nothing, and publishes nothing", async () => {
    const plugin = newPlugin();
    plugin.hold = true;
    const { rerender } = mount(plugin);
    await settled();
    const published = recordEvents<GlobalShortcutRegistrationStatus>(GLOBAL_SHORTCUT_STATUS_EVENT);
    // Two changes while the first registration is in flight: the middle list never registers.
    const middle = preferences({ keyShortcuts: { ...NO_KEYS, "key-1": "Alt+1" }, widgetShortcuts: NO_COMMANDS });
    const last = preferences({ keyShortcuts: { ...NO_KEYS, "key-2": "Alt+2" }, widgetShortcuts: NO_COMMANDS });
    rerender({ presentation: "widget", preferences: middle, plugin });
    rerender({ presentation: "widget", preferences: last, plugin });
    plugin.hold = false;
    plugin.held.shift()!.release();
    await settled();
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`, `unregister ${DEFAULT_LIST}`, "register Alt+2"]);
    expect(published.map((status) => status.message)).toEqual(["1 global shortcuts active"]);
  });

  it("unregisters on unmount, and an unmount during a registration still leaves nothing registered", async () => {
    const plugin = newPlugin();
    const done = mount(plugin);
    await settled();
    done.unmount();
    await settled();
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`, `unregister ${DEFAULT_LIST}`]);
    expect(plugin.registered.size).toBe(0);

    plugin.log.length = 0;
    plugin.hold = true;
    const pending = mount(plugin);
    await settled();
    pending.unmount();
    plugin.hold = false;
    plugin.held.shift()!.release();
    await settled();
    expect(plugin.log).toEqual([`register ${DEFAULT_LIST}`, `unregister ${DEFAULT_LIST}`]);
    expect(plugin.registered.size).toBe(0);
  });

  it("goes on after a failed unregistration", async () => {
    const plugin = newPlugin();
    const { rerender } = mount(plugin);
    await settled();
    plugin.hold = true;
    rerender({ presentation: "widget", preferences: preferences({ globalShortcutsEnabled: false }), plugin });
    rerender({ presentation: "widget", preferences: preferences(), plugin });
    await settled();
    plugin.hold = false;
    plugin.held.shift()!.fail();
    await settled();
    // The old grabs are still the plugin's; the new registration is refused and cleans up.
    expect(plugin.log.slice(-3)).toEqual([
      `register ${DEFAULT_LIST}`,
      "refused CommandOrControl+Shift+1",
      `unregister ${DEFAULT_LIST}`,
    ]);
    expect(stored()).toEqual({ state: "error", count: 12 });
  });
});

describe("presses", () => {
  function shortcutEvents(): WidgetShortcutEventDetail[] {
    return recordEvents<WidgetShortcutEventDetail>(WIDGET_SHORTCUT_EVENT);
  }

  it("a held key shortcut sends one key event, and its release sends nothing", async () => {
    const plugin = newPlugin();
    mount(plugin);
    await settled();
    const events = shortcutEvents();
    plugin.press("CommandOrControl+Shift+3", "Pressed");
    plugin.press("CommandOrControl+Shift+3", "Pressed");
    plugin.press("CommandOrControl+Shift+3", "Pressed");
    plugin.press("CommandOrControl+Shift+3", "Released");
    expect(events).toEqual([
      { keyId: "key-3", shortcut: "CommandOrControl+Shift+3", source: "global-shortcut", state: "Pressed" },
    ]);
    plugin.press("CommandOrControl+Shift+3", "Pressed");
    expect(events).toHaveLength(2);
  });

  it("holding hold-to-talk sends one press and, on release, one release", async () => {
    const plugin = newPlugin();
    mount(plugin);
    await settled();
    const events = shortcutEvents();
    plugin.press("CommandOrControl+Shift+V", "Pressed");
    plugin.press("CommandOrControl+Shift+V", "Pressed");
    plugin.press("CommandOrControl+Shift+V", "Released");
    expect(events).toEqual([
      { commandId: "hold-to-talk", shortcut: "CommandOrControl+Shift+V", source: "global-shortcut", state: "Pressed" },
      { commandId: "hold-to-talk", shortcut: "CommandOrControl+Shift+V", source: "global-shortcut", state: "Released" },
    ]);
  });

  it("finds the owner of an accelerator however the event spells it, and ignores one without an owner", async () => {
    const plugin = newPlugin();
    mount(plugin, {
      preferences: preferences({ widgetShortcuts: { ...defaultCodexMicroPreferences().widgetShortcuts, "show-live": "shift+cmdorctrl+l" } }),
    });
    await settled();
    const events = shortcutEvents();
    plugin.press("CommandOrControl+Shift+L", "Pressed", "cmdorctrl + SHIFT + l");
    plugin.press("CommandOrControl+Shift+L", "Pressed", "Alt+Q");
    expect(events).toEqual([
      { commandId: "show-live", shortcut: "CommandOrControl+Shift+L", source: "global-shortcut", state: "Pressed" },
    ]);
  });

  it("a handler whose registration was replaced sends nothing", async () => {
    const plugin = newPlugin();
    const { rerender } = mount(plugin);
    await settled();
    const stale = plugin.registered.get("CommandOrControl+Shift+1")!;
    rerender({ presentation: "widget", preferences: preferences({ globalShortcutsEnabled: false }), plugin });
    await settled();
    const events = shortcutEvents();
    act(() => stale({ shortcut: "CommandOrControl+Shift+1", state: "Pressed" }));
    expect(events).toEqual([]);
  });
});

describe("the management window", () => {
  it("registers and publishes nothing, shows standby, and follows the widget window's status", async () => {
    const plugin = newPlugin();
    const { result } = mount(plugin, { presentation: "management" });
    await settled();
    expect(plugin.log).toEqual([]);
    expect(stored()).toBeNull();
    expect(result.current.message).toBe("12 shortcuts configured · active in the widget window");

    act(() => {
      window.dispatchEvent(
        new StorageEvent("storage", { key: GLOBAL_SHORTCUT_STATUS_KEY, newValue: '{"state":"error","count":12}' }),
      );
    });
    expect(result.current.state).toBe("error");
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: GLOBAL_SHORTCUT_STATUS_KEY, newValue: '{"state":"x"}' }));
    });
    expect(result.current.state).toBe("error");
  });

  it("shows a stored error, the only way it learns of one", async () => {
    localStorage.setItem(GLOBAL_SHORTCUT_STATUS_KEY, JSON.stringify({ state: "error", count: 12 }));
    const { result } = mount(newPlugin(), { presentation: "management" });
    await settled();
    expect(result.current.message).toBe("Registration was blocked by the OS or another app");
  });

  it("shows disabled and invalid without publishing them", async () => {
    const { result, rerender } = mount(newPlugin(), {
      presentation: "management",
      preferences: preferences({ globalShortcutsEnabled: false }),
    });
    await settled();
    expect(result.current.state).toBe("disabled");
    rerender({
      presentation: "management",
      preferences: preferences({ keyShortcuts: { ...NO_KEYS, "key-1": "Nope+1" } }),
      plugin: newPlugin(),
    });
    await settled();
    expect(result.current.state).toBe("invalid");
    expect(stored()).toBeNull();
  });
});
