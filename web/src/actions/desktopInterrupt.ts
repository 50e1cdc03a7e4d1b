// Interrupting this application's follow-up on an exact Codex Desktop thread; the reply is the new
// follow-up status.
import { desktopThreadOf } from "./requests";
import { refuse, sends, type StateAction } from "./types";

const INTERRUPTS = new Set(["interrupt", "stop"]);

export const desktopInterruptAction: StateAction = {
  name: "Codex Desktop interrupt",
  gate: "operational",
  appliesTo: (state, request) => INTERRUPTS.has(request.actionId) && desktopThreadOf(state, request) !== null,
  perform(state, request, { control }) {
    const threadId = desktopThreadOf(state, request) ?? refuse("The exact Codex thread did not match");
    return sends(
      () => control.interruptCodexDesktopFollowup(threadId),
      (status) => ({ changes: [{ kind: "desktop-followups", status }], result: {} }),
    );
  },
};
