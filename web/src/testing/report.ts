// What the harness publishes for the end-to-end tests: on window.__wrenfoldHarness, and as the
// page's text. Only the JSON-able parts of what the root hands on are taken.
import type { AgentKeyDto, ProviderIdentityDto } from "../domain";
import type { DesktopRootView } from "../useDesktopRoot";
import type { LoggedCommand } from "./harnessInvoke";

export interface PublishedView {
  agents: AgentKeyDto[];
  managedSessionActive: boolean;
  activeManagedTaskId: string | null;
  liveIdentity: ProviderIdentityDto | null;
  operational: boolean;
  fastEnabled: boolean;
  reasoningEffort: string | null;
}

export interface HarnessReport {
  // "running" once the root is mounted.
  status: "starting" | "running";
  log: LoggedCommand[];
  // Uncaught errors and unhandled rejections, as text.
  errors: string[];
  view: PublishedView | null;
  // How many times the root handed on a different view.
  views: number;
}

declare global {
  interface Window {
    __wrenfoldHarness: HarnessReport;
  }
}

export function publishedView(view: DesktopRootView): PublishedView {
  return JSON.parse(
    JSON.stringify({
      agents: view.state.codex.agents,
      managedSessionActive: view.managedSessionActive,
      activeManagedTaskId: view.activeManagedTaskId,
      liveIdentity: view.liveIdentity,
      operational: view.operational,
      fastEnabled: view.fastEnabled,
      reasoningEffort: view.reasoningEffort,
    }),
  ) as PublishedView;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) {
    return `${error.name}: ${error.message}`;
  }
  return typeof error === "string" ? error : JSON.stringify(error) ?? String(error);
}
