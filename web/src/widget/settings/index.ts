// The settings surface, in the deck and in the management window.
export * from "./CodexMicroSettings";
