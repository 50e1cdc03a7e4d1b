// What the deck tells the user without a press: the transition watcher's attention peeks and status chimes.
export * from "./statusSound";
export * from "./taskTransitions";
export * from "./useTaskTransitionWatcher";
export * from "./useAttentionSignal";
