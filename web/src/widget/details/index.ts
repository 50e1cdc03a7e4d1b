// The expanded detail a key opens: approval, completion, voice and conversation.
export * from "./ExpandedDetailView";
export * from "./deckDetails";
