// The fast service tier for the next managed turn; nothing is sent.
import { changes, type StateAction } from "./types";

export const fastToggleAction: StateAction = {
  name: "fast toggle",
  gate: "managed",
  appliesTo: (_state, request) => request.actionId === "fast-toggle",
  perform: () => changes({ kind: "toggle-fast" }),
};
