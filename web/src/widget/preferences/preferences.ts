// The user's deck preferences: one JSON document in the page's local storage, shared by the widget
// window and the management window. Every load and save leaves a normalized copy in storage, so the
// other window always reads a complete current document. The first version of the document is
// still read, once, to carry an old key map and task lists over; its key is never removed.
import { type CodexMicroKeyAction, isCodexMicroKeyAction } from "./keyActions";

export const CODEX_MICRO_PREFERENCES_KEY = "vellumgate.codex-micro.preferences.v2";
export const CODEX_MICRO_LEGACY_PREFERENCES_KEY = "vellumgate.codex-micro.preferences.v1";
export const CODEX_MICRO_PREFERENCES_VERSION = 2;

export const CODEX_MICRO_KEY_IDS = ["key-1", "key-2", "key-3", "key-4", "key-5", "key-6", "key-7", "key-8"] as const;
export type MicroKeyId = (typeof CODEX_MICRO_KEY_IDS)[number];

export const CODEX_MICRO_WIDGET_SHORTCUTS = [
  { id: "show-live", label: "Show live keys", detail: "Switch the widget to LIVE" },
  { id: "show-all-tasks", label: "Open all tasks", detail: "Show the sortable project grid" },
  { id: "open-settings", label: "Open settings", detail: "Open Wrenfold settings" },
  { id: "hold-to-talk", label: "Hold to talk", detail: "Press and hold to dictate" },
] as const;
export type WidgetShortcutId = (typeof CODEX_MICRO_WIDGET_SHORTCUTS)[number]["id"];
const WIDGET_SHORTCUT_IDS: readonly WidgetShortcutId[] = CODEX_MICRO_WIDGET_SHORTCUTS.map((shortcut) => shortcut.id);

export type CodexMicroAgentFollowPolicy = "recent" | "pinned" | "priority" | "manual";
export type CodexMicroKnobMapping = "reasoning" | "deck" | "brightness" | "system-volume";
export type CodexMicroTheme = "system" | "light" | "dark";
export type CodexMicroDeckAppearance = "clean" | "console";
export type CodexMicroAttentionDismissMode = "focus-change" | "3s" | "5s";
// The task states that may bring the widget forward; a subset of the deck's task states.
export type CodexMicroAttentionState = "thinking" | "requires-input" | "complete" | "error";
export type CodexMicroSoundState = "complete" | "error";
// An accelerator such as "CommandOrControl+Shift+1", or null for no shortcut.
export type CodexMicroShortcut = string | null;

export interface CodexMicroPreferences {
  version: typeof CODEX_MICRO_PREFERENCES_VERSION;
  agentFollowPolicy: CodexMicroAgentFollowPolicy;
  knobMapping: CodexMicroKnobMapping;
  theme: CodexMicroTheme;
  deckAppearance: CodexMicroDeckAppearance;
  alwaysOnTop: boolean;
  anonymousAnalyticsEnabled: boolean;
  attentionPeekStates: Record<CodexMicroAttentionState, boolean>;
  attentionDismissMode: CodexMicroAttentionDismissMode;
  statusSoundsEnabled: boolean;
  statusSoundStates: Record<CodexMicroSoundState, boolean>;
  statusSoundVolume: number;
  brightness: number;
  autoDim: boolean;
  pinnedTaskIds: string[];
  manualTaskIds: (string | null)[];
  keyAssignments: Record<MicroKeyId, CodexMicroKeyAction>;
  globalShortcutsEnabled: boolean;
  keyShortcuts: Record<MicroKeyId, CodexMicroShortcut>;
  widgetShortcuts: Record<WidgetShortcutId, CodexMicroShortcut>;
}

// The storage the preferences live in: the window's local storage, or a stand-in.
export type CodexMicroPreferencesStorage = Pick<Storage, "getItem" | "setItem">;

type UnknownRecord = Record<string, unknown>;

const MAX_PINNED_TASKS = 6;
const MANUAL_TASK_SLOTS = 6;
const MAX_TASK_ID_LENGTH = 256;
const MAX_SHORTCUT_LENGTH = 64;

function isRecord(value: unknown): value is UnknownRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function hasControlCharacter(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit <= 0x1f || unit === 0x7f) {
      return true;
    }
  }
  return false;
}

function isBoundedText(value: unknown, maximum: number): value is string {
  return typeof value === "string" && value.length >= 1 && value.length <= maximum && !hasControlCharacter(value);
}

const isTaskId = (value: unknown): value is string => isBoundedText(value, MAX_TASK_ID_LENGTH);

const isShortcut = (value: unknown): value is CodexMicroShortcut =>
  value === null || isBoundedText(value, MAX_SHORTCUT_LENGTH);

function oneOf<T extends string>(...choices: readonly T[]): (value: unknown) => value is T {
  return (value): value is T => choices.includes(value as T);
}

const isBoolean = (value: unknown): value is boolean => typeof value === "boolean";

const isPercentage = (value: unknown): value is number =>
  Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 100;

// An object whose every named key holds an accepted value; other keys are left alone.
function recordOf<K extends string, V>(
  keys: readonly K[],
  accepts: (value: unknown) => value is V,
): (value: unknown) => value is Record<K, V> {
  return (value): value is Record<K, V> => isRecord(value) && keys.every((key) => accepts(value[key]));
}

function distinct(ids: readonly string[]): boolean {
  return new Set(ids).size === ids.length;
}

function isPinnedTaskIds(value: unknown): value is string[] {
  return Array.isArray(value) && value.length <= MAX_PINNED_TASKS && value.every(isTaskId) && distinct(value);
}

function isManualTaskIds(value: unknown): value is (string | null)[] {
  return (
    Array.isArray(value) &&
    value.length === MANUAL_TASK_SLOTS &&
    value.every((id) => id === null || isTaskId(id)) &&
    distinct(value.filter((id): id is string => id !== null))
  );
}

const keyRecord = <T>(value: (key: MicroKeyId, index: number) => T): Record<MicroKeyId, T> =>
  Object.fromEntries(CODEX_MICRO_KEY_IDS.map((key, index) => [key, value(key, index)])) as Record<MicroKeyId, T>;

const DEFAULT_KEY_ASSIGNMENTS: Readonly<Record<MicroKeyId, CodexMicroKeyAction>> = {
  "key-1": "new-projectless-task",
  "key-2": "pr-review",
  "key-3": "bug-check",
  "key-4": "diff-check",
  "key-5": "git-status",
  "key-6": "terminal",
  "key-7": "workflow-daily-ship",
  "key-8": "archive",
};

const DEFAULT_WIDGET_SHORTCUTS: Readonly<Record<WidgetShortcutId, CodexMicroShortcut>> = {
  "show-live": "CommandOrControl+Shift+L",
  "show-all-tasks": "CommandOrControl+Shift+T",
  "open-settings": "CommandOrControl+Shift+Comma",
  "hold-to-talk": "CommandOrControl+Shift+V",
};

type Member = Exclude<keyof CodexMicroPreferences, "version">;

interface MemberRule<T> {
  // A required member must be present; an optional one that is missing takes its default.
  readonly required: boolean;
  readonly accepts: (value: unknown) => value is T;
  // A fresh default: new lists and objects on every call.
  readonly initial: () => T;
  // What the normalized copy holds when it is not simply the member's own valid value.
  readonly normalized?: () => T;
}

// Every persisted preference with its rule and default, in the order a document is written.
const MEMBERS: { readonly [K in Member]: MemberRule<CodexMicroPreferences[K]> } = {
  agentFollowPolicy: {
    required: true,
    accepts: oneOf("recent", "pinned", "priority", "manual"),
    initial: () => "recent",
  },
  knobMapping: {
    required: true,
    accepts: oneOf("reasoning", "deck", "brightness", "system-volume"),
    initial: () => "reasoning",
  },
  theme: { required: false, accepts: oneOf("system", "light", "dark"), initial: () => "system" },
  // The console treatment is retired: old documents holding it stay readable, but it is not kept.
  deckAppearance: {
    required: false,
    accepts: oneOf("clean", "console"),
    initial: () => "clean",
    normalized: () => "clean",
  },
  alwaysOnTop: { required: false, accepts: isBoolean, initial: () => true },
  anonymousAnalyticsEnabled: { required: false, accepts: isBoolean, initial: () => true },
  attentionPeekStates: {
    required: false,
    accepts: recordOf(["thinking", "requires-input", "complete", "error"], isBoolean),
    initial: () => ({ thinking: false, "requires-input": true, complete: true, error: true }),
  },
  attentionDismissMode: { required: false, accepts: oneOf("focus-change", "3s", "5s"), initial: () => "focus-change" },
  statusSoundsEnabled: { required: false, accepts: isBoolean, initial: () => true },
  statusSoundStates: {
    required: false,
    accepts: recordOf(["complete", "error"], isBoolean),
    initial: () => ({ complete: true, error: true }),
  },
  statusSoundVolume: { required: false, accepts: isPercentage, initial: () => 55 },
  brightness: { required: true, accepts: isPercentage, initial: () => 82 },
  autoDim: { required: true, accepts: isBoolean, initial: () => true },
  pinnedTaskIds: { required: false, accepts: isPinnedTaskIds, initial: () => [] },
  manualTaskIds: {
    required: false,
    accepts: isManualTaskIds,
    initial: () => Array<null>(MANUAL_TASK_SLOTS).fill(null),
  },
  keyAssignments: {
    required: true,
    accepts: recordOf(CODEX_MICRO_KEY_IDS, isCodexMicroKeyAction),
    initial: () => ({ ...DEFAULT_KEY_ASSIGNMENTS }),
  },
  globalShortcutsEnabled: { required: true, accepts: isBoolean, initial: () => true },
  keyShortcuts: {
    required: true,
    accepts: recordOf(CODEX_MICRO_KEY_IDS, isShortcut),
    initial: () => keyRecord((_key, index) => `CommandOrControl+Shift+${index + 1}`),
  },
  widgetShortcuts: {
    required: false,
    accepts: recordOf(WIDGET_SHORTCUT_IDS, isShortcut),
    initial: () => ({ ...DEFAULT_WIDGET_SHORTCUTS }),
  },
};

const MEMBER_NAMES = Object.keys(MEMBERS) as Member[];

// The members the first version shares with the current one, under the same rules.
const LEGACY_MEMBERS = [
  "agentFollowPolicy",
  "knobMapping",
  "brightness",
  "autoDim",
  "pinnedTaskIds",
  "manualTaskIds",
  "keyAssignments",
] as const satisfies readonly Member[];

function rule(member: Member): MemberRule<unknown> {
  return MEMBERS[member];
}

function passes(document: UnknownRecord, members: readonly Member[]): boolean {
  return members.every((member) => {
    const value = document[member];
    return value === undefined ? !rule(member).required : rule(member).accepts(value);
  });
}

function isCurrentDocument(value: unknown): value is CodexMicroPreferences {
  return isRecord(value) && value.version === CODEX_MICRO_PREFERENCES_VERSION && passes(value, MEMBER_NAMES);
}

function isLegacyDocument(value: unknown): value is UnknownRecord {
  return isRecord(value) && value.version === 1 && passes(value, LEGACY_MEMBERS);
}

function copyOf(value: unknown): unknown {
  if (Array.isArray(value)) {
    return [...(value as unknown[])];
  }
  return isRecord(value) ? { ...value } : value;
}

export function defaultCodexMicroPreferences(): CodexMicroPreferences {
  const document: UnknownRecord = { version: CODEX_MICRO_PREFERENCES_VERSION };
  for (const member of MEMBER_NAMES) {
    document[member] = rule(member).initial();
  }
  return document as unknown as CodexMicroPreferences;
}

// A complete copy of a valid document: members it does not know are carried along unchanged.
function normalizedCopy(document: CodexMicroPreferences): CodexMicroPreferences {
  const source = document as unknown as UnknownRecord;
  const copy: UnknownRecord = { ...source };
  for (const member of MEMBER_NAMES) {
    const { accepts, initial, normalized } = rule(member);
    const value = source[member];
    copy[member] = normalized ? normalized() : accepts(value) ? copyOf(value) : initial();
  }
  return copy as unknown as CodexMicroPreferences;
}

function migrated(legacy: UnknownRecord): CodexMicroPreferences {
  const document = defaultCodexMicroPreferences() as unknown as UnknownRecord;
  for (const member of LEGACY_MEMBERS) {
    if (legacy[member] !== undefined) {
      document[member] = copyOf(legacy[member]);
    }
  }
  return document as unknown as CodexMicroPreferences;
}

function windowStorage(): CodexMicroPreferencesStorage | null {
  try {
    return typeof window === "undefined" ? null : (window.localStorage ?? null);
  } catch {
    // Storage blocked by the browser's privacy settings throws on access.
    return null;
  }
}

// A refused write and a document whose extra members cannot be written as JSON both answer false.
function write(storage: CodexMicroPreferencesStorage, document: CodexMicroPreferences): boolean {
  try {
    storage.setItem(CODEX_MICRO_PREFERENCES_KEY, JSON.stringify(document));
    return true;
  } catch {
    return false;
  }
}

export function loadCodexMicroPreferences(
  storage: CodexMicroPreferencesStorage | null = windowStorage(),
): CodexMicroPreferences {
  if (!storage) {
    return defaultCodexMicroPreferences();
  }
  try {
    const text = storage.getItem(CODEX_MICRO_PREFERENCES_KEY);
    if (text !== null) {
      const current: unknown = JSON.parse(text);
      if (isCurrentDocument(current)) {
        const normalized = normalizedCopy(current);
        // A failed write-back still leaves a valid document to use.
        write(storage, normalized);
        return normalized;
      }
    }
    // An invalid current document stays in storage until a migration or a save replaces it.
    const legacyText = storage.getItem(CODEX_MICRO_LEGACY_PREFERENCES_KEY);
    if (legacyText === null) {
      return defaultCodexMicroPreferences();
    }
    const legacy: unknown = JSON.parse(legacyText);
    if (!isLegacyDocument(legacy)) {
      return defaultCodexMicroPreferences();
    }
    const document = migrated(legacy);
    write(storage, document);
    return normalizedCopy(document);
  } catch {
    // Unreadable storage or text that is not JSON: use the defaults and leave storage as it is.
    return defaultCodexMicroPreferences();
  }
}

export function saveCodexMicroPreferences(
  preferences: CodexMicroPreferences,
  storage: CodexMicroPreferencesStorage | null = windowStorage(),
): boolean {
  if (!storage || !isCurrentDocument(preferences)) {
    return false;
  }
  return write(storage, normalizedCopy(preferences));
}
