// The shell's open dialog, as the action routing asks it for attachments and the screenshot folder.
// The files the user picked are added to the page's file scope by the shell itself; a picked
// folder is readable once it is the screenshot folder, and only while it is.
import type { InvokeCommand } from "./commands";
import { refuse } from "./predicates";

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
    async open(options) {
      const picked = await invokeCommand("plugin:dialog|open", { options });
      if (picked === null) {
        return [];
      }
      if (typeof picked === "string") {
        return [picked];
      }
      if (Array.isArray(picked) && picked.every((path) => typeof path === "string")) {
        return picked;
      }
      return refuse("Invalid file dialog response");
    },
  };
}
