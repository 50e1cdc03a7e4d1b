// The run controls: model, reasoning, speed and access of the next turn.
export * from "./CodexRunControls";
