// The project conversation: a desktop task's thread with its related tasks.
export * from "./ProjectConversation";
export * from "./conversationView";
export * from "./useProjectConversation";
