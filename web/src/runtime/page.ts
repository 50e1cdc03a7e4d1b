// What the page learns from where it was opened, and the one shell path it asks for itself.
import { COMMANDS, sendCommand, type InvokeCommand } from "./commands";
import { invoke } from "./shell";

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
export function shellHomeDirectory(): Promise<string> {
  return sendCommand(invokeShellCommand, COMMANDS.resolveDirectory, { directory: "home" });
}

// The addresses that opened the application: a list or null, read by the attribution's own reader.
export function currentDeepLinks(): Promise<unknown> {
  return sendCommand(invokeShellCommand, COMMANDS.currentDeepLinks);
}
