// One step of the reasoning effort for the next managed turn; nothing is sent.
import { changes, type StateAction } from "./types";

export const reasoningStepAction: StateAction = {
  name: "reasoning step",
  gate: "managed",
  appliesTo: (_state, request) => request.actionId === "reasoning-increase" || request.actionId === "reasoning-decrease",
  perform: (_state, request) =>
    changes({ kind: "step-reasoning", step: request.actionId === "reasoning-increase" ? "increase" : "decrease" }),
};
