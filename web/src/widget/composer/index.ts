// The detail's composer: the prompt editor, its drafts and queued follow-ups, and dictation into it.
export * from "./CodexPromptComposer";
export * from "./composerText";
export * from "./followUpQueue";
export * from "./useComposerDictation";
export * from "./useDetailComposer";
export * from "./DetailComposerArea";
export * from "./QueuedPrompts";
