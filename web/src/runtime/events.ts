// Events the backend pushes to the page, for the screens that follow them.
import { listen } from "./shell";

export const WIDGET_COMPACT_TASK_HOVER_EVENT = "vellumgate://widget-compact-task-hover";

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
