// The widget's public face: the deck and its data (keys built from the page model, their state words,
// the latest task signal and the readout), the deck preferences and the catalogue of key actions.
export {
  CODEX_MICRO_ACTIONS,
  CODEX_MICRO_LEGACY_FAST_TOGGLE,
  codexMicroActionLabel,
  isCodexMicroKeyAction,
  type CodexMicroActionEntry,
  type CodexMicroActionGroup,
  type CodexMicroActionId,
  type CodexMicroKeyAction,
} from "./preferences";
export * from "./preferences";
export * from "./keys";
export { ProviderWidget, type ProviderWidgetProps, type WidgetActionHandler } from "./deck";
export { taskSelectionOf } from "./keys";
export {
  CodexMicroSettings,
  SETTINGS_PRIVACY_TEXT,
  SETTINGS_TERMS_TEXT,
  type CodexMicroSettingsProps,
  type CodexMicroSettingsVariant,
  type InputMonitoringStatus,
} from "./settings";
export {
  CodexAccountPanel,
  PROFILE_LOGIN_POLL_MS,
  accountDisplayName,
  accountErrorText,
  type CodexAccountPanelProps,
} from "./accounts";
export * from "./voice-input";
export { PTT_LATCH_WINDOW_MS, useHoldToTalk } from "./voice-input";
export { useSystemPrefersDark } from "./deck";
export {
  COMPACT_WIDGET_HEIGHT,
  COMPACT_WIDGET_WIDTH,
  SURFACE_RESIZE_WAIT_MS,
  WIDGET_SURFACE_ATTRIBUTE,
  type DeckSurface,
} from "./deck";
export * from "./shortcuts";
export * from "./deck";
export { STATUS_SOUND_NOTES, playWidgetStatusSound, type StatusSoundState } from "./alerts";
export * from "./all-tasks";
