// How the page's clients send a command: the command's name and its argument object, answered by
// the backend's reply or refused with its error value as the shell delivered it.
export type InvokeCommand = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
