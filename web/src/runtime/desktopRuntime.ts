// The page's client of the account, usage and sign-in commands. Like every client in runtime/ it
// checks each reply before the page sees it, and passes a backend failure on exactly as the shell
// delivered it: a display text, or a {code, message} object from the provider runtime.
import {
  identityOf,
  type AccountSelectionEventPayload,
  type CodexProfileLoginDto,
  type ProviderContractDto,
  type ProviderSnapshotDto,
  type SwitchReceiptDto,
} from "../domain";
import { COMMANDS, sendCommand, type InvokeCommand } from "./commands";
import { invoke } from "./shell";
import { createWorkflowMethods, type WorkflowRuntimeMethods } from "./workflowMethods";
import { isNonEmptyString, isRecord, refuse } from "./predicates";

export const DESKTOP_SHELL_SURFACE = "desktop";
export type DesktopRuntimeSurface = typeof DESKTOP_SHELL_SURFACE | "preview";

// The workflow methods as the page uses them.
export type PageWorkflowMethods = WorkflowRuntimeMethods;

// The workflow methods are there only in the shell, once its backend serves them all.
export interface DesktopRuntime extends Partial<PageWorkflowMethods> {
  surface: DesktopRuntimeSurface;
  getProviderContract(): Promise<ProviderContractDto>;
  // The preview has no snapshot and answers null.
  getProviderSnapshot(): Promise<ProviderSnapshotDto | null>;
  selectCodexAccount(payload: AccountSelectionEventPayload): Promise<SwitchReceiptDto>;
  refreshProviderUsage?(): Promise<ProviderSnapshotDto>;
  relaunchCodexDesktop?(payload: AccountSelectionEventPayload): Promise<void>;
  beginCodexProfileLogin?(label: string): Promise<CodexProfileLoginDto>;
  pollCodexProfileLogin?(accountId: string): Promise<CodexProfileLoginDto>;
  cancelCodexProfileLogin?(accountId: string): Promise<CodexProfileLoginDto>;
  deleteCodexProfile?(accountId: string): Promise<void>;
}

// The workflow methods a runtime must all offer before the page shows workflows.
export const WORKFLOW_RUNTIME_METHODS = [
  "listWorkflows",
  "saveWorkflow",
  "deleteWorkflow",
  "validateWorkflow",
  "startWorkflow",
  "getWorkflowStatus",
  "cancelWorkflow",
  "respondWorkflowApproval",
  "resumeWorkflow",
] as const;

// A runtime that offers workflows.
export type WorkflowDesktopRuntime = DesktopRuntime & PageWorkflowMethods;

export function hasWorkflowRuntime(runtime: DesktopRuntime): runtime is WorkflowDesktopRuntime {
  const methods = runtime as unknown as Record<string, unknown>;
  return (
    runtime.surface === DESKTOP_SHELL_SURFACE &&
    WORKFLOW_RUNTIME_METHODS.every((name) => typeof methods[name] === "function")
  );
}

export function createShellRuntime(invokeCommand: InvokeCommand): DesktopRuntime {
  return {
    ...createWorkflowMethods(invokeCommand),
    surface: DESKTOP_SHELL_SURFACE,
    getProviderContract: () => sendCommand(invokeCommand, COMMANDS.providerContract),
    getProviderSnapshot: () => sendCommand(invokeCommand, COMMANDS.providerSnapshot),
    refreshProviderUsage: () => sendCommand(invokeCommand, COMMANDS.refreshProviderUsage),
    async selectCodexAccount(payload) {
      // The backend switches only from the account the user saw as active.
      if (payload.expectedActiveIdentity === undefined || payload.expectedActiveIdentity === null) {
        refuse("Codex account switch requires the confirmed active identity");
      }
      return sendCommand(invokeCommand, COMMANDS.switchAccount, { request: payload });
    },
    // The switch itself relaunches Codex Desktop inside its one transaction, so there is nothing
    // left to send; the step exists for the confirmation screen.
    async relaunchCodexDesktop() {},
    beginCodexProfileLogin: (label) => sendCommand(invokeCommand, COMMANDS.beginProfileLogin, { request: { label } }),
    pollCodexProfileLogin: (accountId) => sendCommand(invokeCommand, COMMANDS.pollProfileLogin, { accountId }),
    cancelCodexProfileLogin: (accountId) => sendCommand(invokeCommand, COMMANDS.cancelProfileLogin, { accountId }),
    async deleteCodexProfile(accountId) {
      if (!isNonEmptyString(accountId)) {
        refuse("Invalid Codex profile deletion request");
      }
      return sendCommand(invokeCommand, COMMANDS.deleteProfile, { accountId });
    },
  };
}

export const PREVIEW_SIGN_IN_MESSAGE = "Managed Codex sign-in requires the Wrenfold desktop shell";

function previewSignIn(): Promise<CodexProfileLoginDto> {
  return Promise.reject(new Error(PREVIEW_SIGN_IN_MESSAGE));
}

// Outside the shell: no accounts, no snapshot, and no backend behind any answer.
export const previewRuntime: DesktopRuntime = {
  surface: "preview",
  getProviderContract() {
    return Promise.resolve({ schemaVersion: 1, dataMode: "preview", activeIdentity: null, modes: [] });
  },
  getProviderSnapshot() {
    return Promise.resolve(null);
  },
  selectCodexAccount(payload) {
    const identity = identityOf(payload);
    return Promise.resolve({ operationEpoch: 0, previous: identity, current: { ...identity } });
  },
  beginCodexProfileLogin: previewSignIn,
  pollCodexProfileLogin: previewSignIn,
  cancelCodexProfileLogin: previewSignIn,
};

export interface PageLocation {
  protocol: string;
}

// Inside the shell means the shell's own window (its app: scheme, or a development build's dev
// server) or the backend's loopback test endpoint with its token; a plain browser is not.
export function isInsideDesktopShell(location: PageLocation | undefined, injectedEndpoint: unknown, developmentBuild: boolean): boolean {
  if (location?.protocol === "app:" || developmentBuild) {
    return true;
  }
  return (
    location?.protocol === "http:" &&
    isRecord(injectedEndpoint) &&
    typeof injectedEndpoint.token === "string" &&
    typeof injectedEndpoint.window === "string"
  );
}

export function createDesktopRuntime(): DesktopRuntime {
  const inside = isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV);
  return inside ? createShellRuntime((command, args) => invoke<unknown>(command, args)) : previewRuntime;
}
