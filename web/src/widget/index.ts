// The widget's public face: the deck preferences, the catalogue of key actions, and the deck's data:
// its keys built from the page model, their state words, the latest task signal and the readout.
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
export * from "./globalShortcuts";
export * from "./autoDim";
