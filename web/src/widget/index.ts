// The widget's public face: the deck preferences and the catalogue of key actions.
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
