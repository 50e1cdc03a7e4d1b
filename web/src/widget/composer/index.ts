// The detail's composer: the prompt editor, its drafts and queued follow-ups, dictation into it and the
// run settings it sends with.
export * from "./CodexPromptComposer";
export * from "./composerText";
export * from "./followUpQueue";
export * from "./runSettings";
export * from "./useComposerDictation";
export * from "./useDetailComposer";
export * from "./useRunControlsWarmUp";
