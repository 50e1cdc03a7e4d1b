// The deck's stored preferences and the catalogue of actions a software key can be given.
export * from "./keyActions";
export * from "./preferences";
