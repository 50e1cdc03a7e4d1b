// The global shortcuts: their registration with the shell and the events they raise in the page.
export * from "./globalShortcuts";
