// The run controls: model, reasoning, speed and access of the next turn, the settings each task's
// composer offers, read ahead as the pointer rests on a key, and the Fast turns seen to run.
export * from "./CodexRunControls";
export * from "./runSettings";
export * from "./useComposerRunSettings";
export * from "./useRunControlsWarmUp";
export * from "./FullAccessConfirmation";
