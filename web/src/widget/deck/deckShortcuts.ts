// What a global shortcut does on the deck. Hold to talk records for the latest completed task while
// no other detail or the settings are open; the deck shortcuts switch decks or open the settings;
// a software key's shortcut presses its assigned action as a key would. A shortcut without a state
// stands for a press.
import type { DetailMode } from "../details";
import type { WidgetSlot } from "../keys";
import { codexMicroActionLabel, type CodexMicroPreferences } from "../preferences";
import type { WidgetShortcutEventDetail } from "../shortcuts";
import type { HoldToTalkController } from "../voice-input";

export const VOICE_SHORTCUT_SLOT: WidgetSlot = {
  id: "voice-shortcut",
  label: "Hold to talk",
  detail: "Hold to dictate",
  icon: "voice",
  voiceInput: true,
};

export interface DeckShortcutContext {
  settingsOpen: boolean;
  detailMode: DetailMode | undefined;
  surfaceOpen: boolean;
  voiceReason: string | null;
  preferences: CodexMicroPreferences;
  recorder: HoldToTalkController;
  // Hold to talk pressed: the voice detail opens on the live deck and records.
  startVoiceShortcut: () => void;
  refuseVoice: (reason: string) => void;
  showLive: () => void;
  openAllTasks: () => void;
  openSettings: () => void;
  press: (slot: WidgetSlot, trigger: HTMLElement | null) => void;
}

export function handleDeckShortcut(shortcut: Partial<WidgetShortcutEventDetail>, deck: DeckShortcutContext): void {
  const state = shortcut.state ?? "Pressed";
  if (shortcut.commandId === "hold-to-talk") {
    if (deck.settingsOpen) {
      return;
    }
    if (state === "Released") {
      if (deck.detailMode === "voice") {
        deck.recorder.finish("hold");
      }
      return;
    }
    if (deck.detailMode !== undefined && deck.detailMode !== "voice") {
      return;
    }
    if (deck.voiceReason) {
      deck.refuseVoice(deck.voiceReason);
      return;
    }
    deck.startVoiceShortcut();
    return;
  }
  if (state === "Released") {
    return;
  }
  switch (shortcut.commandId) {
    case "show-live":
      deck.showLive();
      return;
    case "show-all-tasks":
      deck.openAllTasks();
      return;
    case "open-settings":
      deck.openSettings();
      return;
  }
  if (shortcut.keyId && !deck.surfaceOpen) {
    const actionId = deck.preferences.keyAssignments[shortcut.keyId];
    if (!actionId) {
      return;
    }
    deck.press(
      {
        id: `global-${shortcut.keyId}`,
        label: codexMicroActionLabel(actionId),
        detail: "Global software-key shortcut",
        icon: "spark",
        actionId,
      },
      null,
    );
  }
}
