// The account panel: the signed-in Codex accounts, sign-in, removal and the switch between them.
export * from "./CodexAccountPanel";
