// The shell's open dialog, as the action routing asks it for attachments and the screenshot folder.
// The files the user picked are added to the page's file scope by the shell itself; a picked
// folder is readable once it is the screenshot folder, and only while it is.
import { COMMANDS, sendCommand, type InvokeCommand } from "./commands";

export interface OpenDialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title: string;
  multiple: boolean;
  directory: boolean;
  filters?: OpenDialogFilter[];
}

export interface ShellDialogs {
  // The picked paths; an empty list when the user cancelled.
  open(options: OpenDialogOptions): Promise<string[]>;
}

export function createShellDialogs(invokeCommand: InvokeCommand): ShellDialogs {
  return {
    open: (options) => sendCommand(invokeCommand, COMMANDS.openDialog, { options }),
  };
}
