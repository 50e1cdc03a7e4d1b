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
} from "./keyActions";
export * from "./preferences";
export * from "./deckModel";
export * from "./taskSignal";
export * from "./liveSlots";
export * from "./slotPresentation";
export { ProviderWidget, type ProviderWidgetProps, type WidgetActionHandler } from "./ProviderWidget";
export { taskSelectionOf } from "./widgetActions";
export {
  CodexMicroSettings,
  SETTINGS_PRIVACY_TEXT,
  SETTINGS_TERMS_TEXT,
  type CodexMicroSettingsProps,
  type CodexMicroSettingsVariant,
  type InputMonitoringStatus,
} from "./CodexMicroSettings";
export {
  CodexAccountPanel,
  PROFILE_LOGIN_POLL_MS,
  accountDisplayName,
  accountErrorText,
  type CodexAccountPanelProps,
} from "./CodexAccountPanel";
export * from "./voiceRecorder";
export { PTT_LATCH_WINDOW_MS, useHoldToTalk } from "./useHoldToTalk";
export { useSystemPrefersDark } from "./useSystemPrefersDark";
export {
  COMPACT_WIDGET_HEIGHT,
  COMPACT_WIDGET_WIDTH,
  SURFACE_RESIZE_WAIT_MS,
  WIDGET_SURFACE_ATTRIBUTE,
  type DeckSurface,
} from "./useDeckSurfaceLayout";
export * from "./globalShortcuts";
export * from "./autoDim";
export { STATUS_SOUND_NOTES, playWidgetStatusSound, type StatusSoundState } from "./statusSound";
export * from "./widgetTaskOrder";
