// The page's domain model: types of accounts, usage and tasks, and the pure functions that build the
// model the deck renders.
export * from "./identity";
export * from "./provider";
export * from "./codex";
export * from "./widget";
export { mergeProviderSnapshot, withoutProviderAccounts } from "./merge";
export { ManagedTaskNumbers, activeTurnStartedAtUnixMs, agentStateOf, applyManagedCodexState } from "./view";
export * from "./actions";
