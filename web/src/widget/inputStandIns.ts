// Stand-ins for the shortcut registration and the auto-dim timer, with their hooks' shapes: no
// shortcut is registered and the deck is never dimmed.
import type { CodexMicroPreferences } from "./preferences";

export type GlobalShortcutRegistrationState = "active" | "disabled" | "error" | "invalid" | "standby" | "unavailable";

export interface GlobalShortcutRegistrationStatus {
  state: GlobalShortcutRegistrationState;
  count: number;
  message: string;
}

export function useCodexMicroGlobalShortcuts(options: {
  presentation: "widget" | "management";
  preferences: CodexMicroPreferences;
}): GlobalShortcutRegistrationStatus {
  void options;
  return NO_SHORTCUTS;
}

const NO_SHORTCUTS: GlobalShortcutRegistrationStatus = Object.freeze({
  state: "disabled",
  count: 0,
  message: "Global shortcuts are off",
});

export const DEFAULT_AUTO_DIM_DELAY_MS = 180_000;

export function useAutoDim(options: { enabled: boolean; delayMs?: number; activitySignature: string }): {
  dimmed: boolean;
  wake: () => void;
} {
  void options;
  return NEVER_DIMMED;
}

const NEVER_DIMMED = Object.freeze({ dimmed: false, wake: () => {} });
