// What the page learns from where it was opened, and the one shell path it asks for itself.
import { invoke } from "./shell";
import type { InvokeCommand } from "./commands";

export type WrenfoldPresentation = "widget" | "management";

// The control centre opens the page with "?presentation=management"; everything else is the widget.
export function requestedPresentation(): WrenfoldPresentation {
  if (typeof window === "undefined") {
    return "widget";
  }
  const presentation = new URLSearchParams(window.location.search).get("presentation");
  return presentation === "management" ? "management" : "widget";
}

// The real bridge, for the few callers that build their own clients over it (the test harness).
export const invokeShellCommand: InvokeCommand = (command, args) => invoke<unknown>(command, args);

// Where new projectless tasks work by default.
export async function shellHomeDirectory(): Promise<string> {
  const home = await invoke<unknown>("plugin:path|resolve_directory", { directory: "home" });
  if (typeof home !== "string" || home === "") {
    throw new Error("The home directory is unavailable");
  }
  return home;
}
