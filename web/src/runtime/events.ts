// Events the backend pushes to the page, for the screens that follow them.
import { listen } from "./shell";

export const WIDGET_COMPACT_TASK_HOVER_EVENT = "vellumgate://widget-compact-task-hover";
// A command-line session that started without a terminal window to show it.
export const CLI_SESSION_WITHOUT_WINDOW_EVENT = "wrenfold://cli-session-without-window";

export interface SessionWithoutWindow {
  threadId: string;
  // What the user runs in a terminal to attach one to the session.
  attachCommand: string;
}

// The event's payload, or null for anything else.
export function checkSessionWithoutWindow(payload: unknown): SessionWithoutWindow | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { threadId, attachCommand } = payload as Record<string, unknown>;
  if (typeof threadId !== "string" || typeof attachCommand !== "string" || attachCommand.trim() === "") return null;
  return { threadId, attachCommand };
}

// Registers a handler of one event's payloads; the answer removes it.
export type ShellEventListen = <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;

export const listenShellEvent: ShellEventListen = async (event, handler) => {
  const unlisten = await listen<Parameters<typeof handler>[0]>(event, (received) => handler(received.payload));
  return () => void unlisten();
};

// The address the page loads a local file from; the backend serves only files in its asset scope.
export function localAssetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
