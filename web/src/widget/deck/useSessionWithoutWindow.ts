// Hears of a command-line session that no terminal window shows, so the deck can tell the user
// how to reach it: without a window the session waits for an answer nobody sees.
import { useEffect } from "react";
import {
  CLI_SESSION_WITHOUT_WINDOW_EVENT,
  checkSessionWithoutWindow,
  type SessionWithoutWindow,
  type ShellEventListen,
} from "../../runtime";
import type { WidgetSlot } from "../keys";

export const SESSION_WITHOUT_WINDOW_NOTICE: WidgetSlot = {
  id: "terminal-session",
  label: "No terminal window could be opened",
  detail: "Attach to the Codex session from a terminal:",
  icon: "permission",
};

// `onSession` is called with each valid payload; it should keep its identity across renders.
export function useSessionWithoutWindow(
  listen: ShellEventListen | undefined,
  onSession: (session: SessionWithoutWindow) => void,
): void {
  useEffect(() => {
    if (!listen) return;
    let unlisten: (() => void) | undefined;
    let ended = false;
    void listen<unknown>(CLI_SESSION_WITHOUT_WINDOW_EVENT, (payload) => {
      const session = checkSessionWithoutWindow(payload);
      if (session) onSession(session);
    })
      .then((stop) => {
        if (ended) stop();
        else unlisten = stop;
      })
      // Without the shell's events there is no such notice to give.
      .catch(() => {});
    return () => {
      ended = true;
      unlisten?.();
    };
  }, [listen, onSession]);
}
