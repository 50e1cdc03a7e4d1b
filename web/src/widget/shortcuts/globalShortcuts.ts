// System-wide shortcuts: one for each of the eight software keys and four for widget commands. The
// widget window registers them through the shell's plugin and turns each press and release into
// the window event "vellumgate:widget-shortcut", which the deck handles. The registration status is
// published in local storage, so the management window can show what the widget window achieved.
import { useEffect, useMemo, useState } from "react";
import { globalShortcutPlugin, type GlobalShortcutEvent, type GlobalShortcutPlugin } from "../../runtime";
import {
  CODEX_MICRO_KEY_IDS,
  CODEX_MICRO_WIDGET_SHORTCUTS,
  type CodexMicroPreferences,
  type CodexMicroShortcut,
  type MicroKeyId,
  type WidgetShortcutId,
} from "../preferences";

export const GLOBAL_SHORTCUT_STATUS_KEY = "vellumgate.codex-micro.global-shortcut-status.v1";
export const GLOBAL_SHORTCUT_STATUS_EVENT = "vellumgate:global-shortcut-status";
export const WIDGET_SHORTCUT_EVENT = "vellumgate:widget-shortcut";

export type GlobalShortcutBindingId = MicroKeyId | WidgetShortcutId;

const WIDGET_SHORTCUT_IDS: readonly WidgetShortcutId[] = CODEX_MICRO_WIDGET_SHORTCUTS.map((shortcut) => shortcut.id);

// The keys first, then the widget commands: the order of validation and registration.
export const GLOBAL_SHORTCUT_BINDING_IDS: readonly GlobalShortcutBindingId[] = [
  ...CODEX_MICRO_KEY_IDS,
  ...WIDGET_SHORTCUT_IDS,
];

const MAX_ACCELERATOR_LENGTH = 64;

const MODIFIER_WORDS: Readonly<Record<string, string>> = {
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
  control: "Control",
  ctrl: "Control",
  command: "Command",
  cmd: "Command",
  meta: "Command",
  super: "Command",
  commandorcontrol: "CommandOrControl",
  commandorctrl: "CommandOrControl",
  cmdorcontrol: "CommandOrControl",
  cmdorctrl: "CommandOrControl",
};

const MODIFIER_ORDER = ["CommandOrControl", "Command", "Control", "Alt", "Shift"];

const NAMED_KEYS: Readonly<Record<string, string>> = {
  space: "Space",
  enter: "Enter",
  return: "Enter",
  tab: "Tab",
  escape: "Escape",
  esc: "Escape",
  backspace: "Backspace",
  delete: "Delete",
  insert: "Insert",
  home: "Home",
  end: "End",
  pageup: "PageUp",
  pagedown: "PageDown",
  arrowup: "ArrowUp",
  up: "ArrowUp",
  arrowdown: "ArrowDown",
  down: "ArrowDown",
  arrowleft: "ArrowLeft",
  left: "ArrowLeft",
  arrowright: "ArrowRight",
  right: "ArrowRight",
  minus: "Minus",
  equal: "Equal",
  bracketleft: "BracketLeft",
  bracketright: "BracketRight",
  backslash: "Backslash",
  semicolon: "Semicolon",
  quote: "Quote",
  comma: "Comma",
  period: "Period",
  slash: "Slash",
  backquote: "Backquote",
};

function keyWord(part: string): string | null {
  const word = part.toLowerCase();
  if (/^[a-z]$/.test(word)) {
    return word.toUpperCase();
  }
  if (/^[0-9]$/.test(word)) {
    return word;
  }
  const functionKey = /^f([1-9]|1[0-9]|2[0-4])$/.exec(word);
  if (functionKey) {
    return `F${functionKey[1]}`;
  }
  const numpad = /^numpad([0-9])$/.exec(word);
  if (numpad) {
    return `Numpad${numpad[1]}`;
  }
  return Object.hasOwn(NAMED_KEYS, word) ? NAMED_KEYS[word]! : null;
}

// The canonical accelerator of a text such as "cmd+shift+1" ("Command+Shift+1"), or null when it
// is not one: modifiers in a fixed order, then one key.
export function normalizeGlobalShortcut(text: string | null | undefined): string | null {
  const trimmed = (text ?? "").trim();
  if (trimmed === "" || trimmed.length > MAX_ACCELERATOR_LENGTH || !/^[A-Za-z0-9+ ]+$/.test(trimmed)) {
    return null;
  }
  const parts = trimmed.split("+").map((part) => part.trim());
  if (parts.length < 2 || parts.some((part) => part === "")) {
    return null;
  }
  const key = keyWord(parts[parts.length - 1]!);
  if (key === null) {
    return null;
  }
  const modifiers = new Set<string>();
  for (const part of parts.slice(0, -1)) {
    const word = part.toLowerCase();
    const modifier = Object.hasOwn(MODIFIER_WORDS, word) ? MODIFIER_WORDS[word]! : null;
    if (modifier === null || modifiers.has(modifier)) {
      return null;
    }
    modifiers.add(modifier);
  }
  if (modifiers.has("CommandOrControl") && (modifiers.has("Command") || modifiers.has("Control"))) {
    return null;
  }
  return [...MODIFIER_ORDER.filter((modifier) => modifiers.has(modifier)), key].join("+");
}

export type ShortcutValidationError = "invalid" | "duplicate";

export interface CombinedShortcutValidationResult {
  valid: boolean;
  // Ids with a usable accelerator, duplicates included.
  count: number;
  normalized: Record<GlobalShortcutBindingId, string | null>;
  errors: Partial<Record<GlobalShortcutBindingId, ShortcutValidationError>>;
}

// The twelve accelerators checked together: each must normalise, and no two ids may share one.
// The settings screen marks its fields from `errors`.
export function validateCodexMicroShortcuts(
  keyShortcuts: Partial<Record<MicroKeyId, CodexMicroShortcut>>,
  widgetShortcuts: Partial<Record<WidgetShortcutId, CodexMicroShortcut>>,
): CombinedShortcutValidationResult {
  const given: Partial<Record<GlobalShortcutBindingId, CodexMicroShortcut>> = { ...keyShortcuts, ...widgetShortcuts };
  const normalized = {} as Record<GlobalShortcutBindingId, string | null>;
  const errors: Partial<Record<GlobalShortcutBindingId, ShortcutValidationError>> = {};
  const owners = new Map<string, GlobalShortcutBindingId>();
  let count = 0;
  for (const id of GLOBAL_SHORTCUT_BINDING_IDS) {
    const text = given[id] ?? null;
    normalized[id] = null;
    if (text === null) {
      continue;
    }
    const canonical = normalizeGlobalShortcut(text);
    if (canonical === null) {
      errors[id] = "invalid";
      continue;
    }
    normalized[id] = canonical;
    count += 1;
    const owner = owners.get(canonical.toLowerCase());
    if (owner) {
      errors[owner] = "duplicate";
      errors[id] = "duplicate";
    } else {
      owners.set(canonical.toLowerCase(), id);
    }
  }
  return { valid: Object.keys(errors).length === 0, count, normalized, errors };
}

export type GlobalShortcutRegistrationState = "active" | "disabled" | "error" | "invalid" | "standby" | "unavailable";

const REGISTRATION_STATES: readonly GlobalShortcutRegistrationState[] = [
  "active",
  "disabled",
  "error",
  "invalid",
  "standby",
  "unavailable",
];

export interface GlobalShortcutRegistrationStatus {
  state: GlobalShortcutRegistrationState;
  count: number;
  message: string;
}

const STATUS_MESSAGES: Readonly<Record<GlobalShortcutRegistrationState, (count: number) => string>> = {
  active: (count) => `${count} global shortcuts active`,
  disabled: () => "Global shortcuts are off",
  error: () => "Registration was blocked by the OS or another app",
  invalid: () => "Fix invalid or duplicate shortcuts",
  standby: (count) => `${count} shortcuts configured · active in the widget window`,
  unavailable: () => "Global shortcuts require the desktop build",
};

export function globalShortcutRegistrationStatus(
  state: GlobalShortcutRegistrationState,
  count: number,
): GlobalShortcutRegistrationStatus {
  return { state, count, message: STATUS_MESSAGES[state](count) };
}

function storage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

// A stored status counts only when it is whole: one of the six states and a count of 0 to 12.
export function parseGlobalShortcutStatus(text: string | null): GlobalShortcutRegistrationStatus | null {
  if (text === null) {
    return null;
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return null;
  }
  const { state, count } = value as Record<string, unknown>;
  if (!REGISTRATION_STATES.includes(state as GlobalShortcutRegistrationState)) {
    return null;
  }
  if (!Number.isInteger(count) || (count as number) < 0 || (count as number) > GLOBAL_SHORTCUT_BINDING_IDS.length) {
    return null;
  }
  return globalShortcutRegistrationStatus(state as GlobalShortcutRegistrationState, count as number);
}

function persistedStatus(): GlobalShortcutRegistrationStatus | null {
  try {
    return parseGlobalShortcutStatus(storage()?.getItem(GLOBAL_SHORTCUT_STATUS_KEY) ?? null);
  } catch {
    return null;
  }
}

// Written for the other window, and announced to this one.
function publish(status: GlobalShortcutRegistrationStatus): void {
  try {
    storage()?.setItem(GLOBAL_SHORTCUT_STATUS_KEY, JSON.stringify({ state: status.state, count: status.count }));
  } catch {
    // The widget window's own status still follows the event below.
  }
  window.dispatchEvent(new CustomEvent(GLOBAL_SHORTCUT_STATUS_EVENT, { detail: status }));
}

export type WidgetShortcutPressState = "Pressed" | "Released";

// Either `keyId` or `commandId`. Key events are only ever "Pressed".
export interface WidgetShortcutEventDetail {
  keyId?: MicroKeyId;
  commandId?: WidgetShortcutId;
  shortcut: string;
  source: "global-shortcut";
  state: WidgetShortcutPressState;
}

// Sends a key shortcut's press to the deck (window event "vellumgate:widget-shortcut").
export function dispatchWidgetShortcut(keyId: MicroKeyId, accelerator: string): void {
  const detail: WidgetShortcutEventDetail = { keyId, shortcut: accelerator, source: "global-shortcut", state: "Pressed" };
  window.dispatchEvent(new CustomEvent(WIDGET_SHORTCUT_EVENT, { detail }));
}

// Sends a widget command's press or release to the deck; "hold-to-talk" needs both.
export function dispatchWidgetCommand(
  commandId: WidgetShortcutId,
  accelerator: string,
  state: WidgetShortcutPressState,
): void {
  const detail: WidgetShortcutEventDetail = { commandId, shortcut: accelerator, source: "global-shortcut", state };
  window.dispatchEvent(new CustomEvent(WIDGET_SHORTCUT_EVENT, { detail }));
}

// Registrations and unregistrations of every effect run in this page go through one queue, each
// starting once the previous one has settled, so an old list is gone before a new one is taken.
let queueTail: Promise<void> = Promise.resolve();

function enqueue(operation: () => Promise<void>): void {
  queueTail = queueTail.then(operation).catch(() => {
    // Every operation handles its own failure; the queue goes on.
  });
}

const isKeyId = (id: GlobalShortcutBindingId): id is MicroKeyId => (CODEX_MICRO_KEY_IDS as readonly string[]).includes(id);

export interface CodexMicroGlobalShortcutsOptions {
  presentation: "widget" | "management";
  preferences: CodexMicroPreferences;
  // The shell's plugin; tests hand in their own.
  plugin?: GlobalShortcutPlugin;
}

// The registration status of this window. The widget window registers the shortcuts and publishes
// the status; the management window only shows it. Called once per window by the app shell.
export function useCodexMicroGlobalShortcuts({
  presentation,
  preferences,
  plugin,
}: CodexMicroGlobalShortcutsOptions): GlobalShortcutRegistrationStatus {
  const { keyShortcuts, widgetShortcuts, globalShortcutsEnabled: enabled } = preferences;
  const validation = useMemo(
    () => validateCodexMicroShortcuts(keyShortcuts, widgetShortcuts),
    [keyShortcuts, widgetShortcuts],
  );
  // Preferences are reloaded as new objects; the effect below runs again only for a new outcome.
  const validationKey = JSON.stringify(validation);
  const [status, setStatus] = useState<GlobalShortcutRegistrationStatus>(
    () => persistedStatus() ?? globalShortcutRegistrationStatus("standby", validation.count),
  );

  useEffect(() => {
    const fromStorage = (event: StorageEvent) => {
      if (event.key === GLOBAL_SHORTCUT_STATUS_KEY) {
        const stored = parseGlobalShortcutStatus(event.newValue);
        if (stored) {
          setStatus(stored);
        }
      }
    };
    const fromThisWindow = (event: Event) => {
      setStatus((event as CustomEvent<GlobalShortcutRegistrationStatus>).detail);
    };
    window.addEventListener("storage", fromStorage);
    window.addEventListener(GLOBAL_SHORTCUT_STATUS_EVENT, fromThisWindow);
    return () => {
      window.removeEventListener("storage", fromStorage);
      window.removeEventListener(GLOBAL_SHORTCUT_STATUS_EVENT, fromThisWindow);
    };
  }, []);

  const shell = plugin ?? globalShortcutPlugin();
  useEffect(() => {
    const { valid, count, normalized } = JSON.parse(validationKey) as CombinedShortcutValidationResult;
    const widget = presentation === "widget";
    const settle = (next: GlobalShortcutRegistrationStatus, published: boolean) => {
      if (published) {
        publish(next);
      } else {
        setStatus(next);
      }
    };
    if (!enabled) {
      settle(globalShortcutRegistrationStatus("disabled", 0), widget);
      return undefined;
    }
    if (!valid) {
      settle(globalShortcutRegistrationStatus("invalid", count), widget);
      return undefined;
    }
    if (!widget) {
      const stored = persistedStatus();
      settle(stored?.state === "error" ? stored : globalShortcutRegistrationStatus("standby", count), false);
      return undefined;
    }
    if (!shell.available) {
      settle(globalShortcutRegistrationStatus("unavailable", count), true);
      return undefined;
    }
    if (count === 0) {
      settle(globalShortcutRegistrationStatus("disabled", 0), true);
      return undefined;
    }

    const owners = new Map<string, GlobalShortcutBindingId>();
    const accelerators: string[] = [];
    for (const id of GLOBAL_SHORTCUT_BINDING_IDS) {
      const canonical = normalized[id];
      if (canonical !== null) {
        owners.set(canonical.toLowerCase(), id);
        accelerators.push(canonical);
      }
    }
    const pressed = new Set<GlobalShortcutBindingId>();
    let disposed = false;
    let registered = false;

    const handle = (event: GlobalShortcutEvent) => {
      if (disposed) {
        return;
      }
      const owner = owners.get(normalizeGlobalShortcut(event.shortcut)?.toLowerCase() ?? "");
      if (!owner) {
        return;
      }
      const shortcut = normalized[owner]!;
      if (event.state === "Released") {
        pressed.delete(owner);
        if (!isKeyId(owner)) {
          dispatchWidgetCommand(owner, shortcut, "Released");
        }
        return;
      }
      // A held key repeats its press; it counts once until released.
      if (pressed.has(owner)) {
        return;
      }
      pressed.add(owner);
      if (isKeyId(owner)) {
        dispatchWidgetShortcut(owner, shortcut);
      } else {
        dispatchWidgetCommand(owner, shortcut, "Pressed");
      }
    };

    enqueue(async () => {
      if (disposed) {
        return;
      }
      try {
        await shell.register(accelerators, handle);
      } catch {
        // No partial set may stay registered, whatever the plugin left behind.
        await shell.unregister(accelerators).catch(() => undefined);
        if (!disposed) {
          publish(globalShortcutRegistrationStatus("error", count));
        }
        return;
      }
      registered = true;
      if (!disposed) {
        publish(globalShortcutRegistrationStatus("active", count));
      }
    });

    return () => {
      disposed = true;
      pressed.clear();
      // Decided when it runs: a registration still in the queue at clean-up has done nothing.
      enqueue(async () => {
        if (registered) {
          registered = false;
          await shell.unregister(accelerators).catch(() => undefined);
        }
      });
    };
  }, [enabled, presentation, validationKey, shell]);

  return status;
}
