import { describe, expect, it } from "vitest";
import {
  PREVIEW_SIGN_IN_MESSAGE,
  createShellRuntime,
  hasWorkflowRuntime,
  isInsideDesktopShell,
  previewRuntime,
  type DesktopRuntime,
} from "./desktopRuntime";
import { fakeInvoke, type Answer } from "./testFixtures";

// A backend that answers each command with a fixed value or failure and records what it was sent.
function fakeBackend(answers: Record<string, Answer> = {}) {
  const { calls, invokeCommand } = fakeInvoke(answers);
  return { calls, runtime: createShellRuntime(invokeCommand) };
}

const identity = (accountId: string, credentialGeneration = 1) =>
  ({ providerId: "codex", accountId, credentialGeneration }) as const;

const capabilities = {
  usage: "managed_api",
  canMonitor: true,
  canRefresh: true,
  canLaunchIsolated: true,
  canSwitchOfficialApp: false,
  switchStrategy: "unsupported",
  tokenActivity: true,
  approvals: true,
  backgroundAgents: true,
  managedSessions: true,
};

const snapshot = {
  schemaVersion: 1,
  dataMode: "live",
  activeIdentity: identity("alice"),
  accounts: [
    {
      id: "alice",
      providerId: "codex",
      label: "Alice",
      emailMasked: null,
      plan: "pro",
      kind: "codex_managed",
      capabilities,
      identity: identity("alice"),
    },
  ],
  usage: [],
  tasks: [],
};

const contract = { schemaVersion: 1, dataMode: "live", activeIdentity: null, modes: [] };
const receipt = { operationEpoch: 3, previous: identity("alice"), current: identity("bob") };
const login = { accountId: "acct_2", status: "pending" };
const switchPayload = {
  ...identity("bob"),
  selectionScope: "managed-profile",
  expectedActiveIdentity: identity("alice"),
} as const;

type Call = (runtime: DesktopRuntime) => Promise<unknown> | undefined;

describe("the shell runtime", () => {
  it.each<[string, Call, string, unknown[], unknown]>([
    ["getProviderContract", (r) => r.getProviderContract(), "provider_contract", ["provider_contract"], contract],
    ["getProviderSnapshot", (r) => r.getProviderSnapshot(), "provider_snapshot", ["provider_snapshot"], snapshot],
    ["refreshProviderUsage", (r) => r.refreshProviderUsage?.(), "refresh_provider_usage", ["refresh_provider_usage"], snapshot],
    [
      "selectCodexAccount",
      (r) => r.selectCodexAccount(switchPayload),
      "switch_codex_account",
      ["switch_codex_account", { request: switchPayload }],
      receipt,
    ],
    [
      "beginCodexProfileLogin",
      (r) => r.beginCodexProfileLogin?.("Work"),
      "begin_codex_profile_login",
      ["begin_codex_profile_login", { request: { label: "Work" } }],
      login,
    ],
    [
      "pollCodexProfileLogin",
      (r) => r.pollCodexProfileLogin?.("acct_2"),
      "poll_codex_profile_login",
      ["poll_codex_profile_login", { accountId: "acct_2" }],
      login,
    ],
    [
      "cancelCodexProfileLogin",
      (r) => r.cancelCodexProfileLogin?.("acct_2"),
      "cancel_codex_profile_login",
      ["cancel_codex_profile_login", { accountId: "acct_2" }],
      { ...login, status: "cancelled" },
    ],
    [
      "deleteCodexProfile",
      (r) => r.deleteCodexProfile?.("acct_2"),
      "delete_codex_profile",
      ["delete_codex_profile", { accountId: "acct_2" }],
      undefined,
    ],
  ])("%s sends its command with its arguments and returns the checked reply", async (_name, call, command, sent, reply) => {
    const { calls, runtime } = fakeBackend({ [command]: { value: reply ?? null } });
    await expect(call(runtime)).resolves.toEqual(reply);
    expect(calls).toEqual([sent]);
  });

  it.each<[string, Call, string, string]>([
    ["getProviderContract", (r) => r.getProviderContract(), "provider_contract", "Unsupported provider contract schema: undefined"],
    ["getProviderSnapshot", (r) => r.getProviderSnapshot(), "provider_snapshot", "Invalid provider snapshot"],
    ["refreshProviderUsage", (r) => r.refreshProviderUsage?.(), "refresh_provider_usage", "Invalid provider snapshot"],
    ["selectCodexAccount", (r) => r.selectCodexAccount(switchPayload), "switch_codex_account", "Invalid switch receipt"],
    ["beginCodexProfileLogin", (r) => r.beginCodexProfileLogin?.("Work"), "begin_codex_profile_login", "Invalid Codex profile login response"],
    ["pollCodexProfileLogin", (r) => r.pollCodexProfileLogin?.("a"), "poll_codex_profile_login", "Invalid Codex profile login response"],
    ["cancelCodexProfileLogin", (r) => r.cancelCodexProfileLogin?.("a"), "cancel_codex_profile_login", "Invalid Codex profile login response"],
    ["deleteCodexProfile", (r) => r.deleteCodexProfile?.("a"), "delete_codex_profile", "Invalid workflow command response"],
  ])("%s refuses a reply that fails its check", async (_name, call, command, message) => {
    const { runtime } = fakeBackend({ [command]: { value: { unexpected: true } } });
    await expect(call(runtime)).rejects.toThrow(new Error(message));
  });

  it.each([
    ["a command error", { code: "stale_identity", message: "The selected Codex account changed." }],
    ["a display text", "Command switch_codex_account not found"],
  ])("passes %s from the backend on unchanged", async (_name, failure) => {
    const { runtime } = fakeBackend({ switch_codex_account: { failure } });
    const rejection: unknown = await runtime.selectCodexAccount(switchPayload).catch((error: unknown) => error);
    expect(rejection).toBe(failure);
  });

  it.each<[string, Call, string]>([
    [
      "a switch without the confirmed active identity",
      (r) => r.selectCodexAccount({ ...identity("bob"), selectionScope: "observed-profile" }),
      "Codex account switch requires the confirmed active identity",
    ],
    ["a deletion of an empty id", (r) => r.deleteCodexProfile?.(""), "Invalid Codex profile deletion request"],
    [
      "a deletion of an id that is no text",
      (r) => r.deleteCodexProfile?.(7 as unknown as string),
      "Invalid Codex profile deletion request",
    ],
  ])("refuses %s before sending anything", async (_name, call, message) => {
    const { calls, runtime } = fakeBackend();
    await expect(call(runtime)).rejects.toThrow(new Error(message));
    expect(calls).toEqual([]);
  });

  it("relaunches Codex Desktop without sending anything, since the switch already did", async () => {
    const { calls, runtime } = fakeBackend();
    await expect(runtime.relaunchCodexDesktop?.(switchPayload)).resolves.toBeUndefined();
    expect(calls).toEqual([]);
  });

  it("is the shell surface and offers the workflows, checked by the page's workflow checks", async () => {
    const { calls, runtime } = fakeBackend({
      workflow_list: { value: [{ id: "not a whole workflow" }] },
      workflow_status: { failure: "Command workflow_status not found" },
    });
    expect(runtime.surface).toBe("desktop");
    expect(hasWorkflowRuntime(runtime)).toBe(true);
    await expect(runtime.listWorkflows?.()).rejects.toThrow("Invalid workflow list response");
    await expect(runtime.getWorkflowStatus?.("run-1")).rejects.toBe("Command workflow_status not found");
    await expect(runtime.getWorkflowStatus?.("")).rejects.toThrow("Invalid workflow status request");
    expect(calls).toEqual([["workflow_list"], ["workflow_status", { runId: "run-1" }]]);
  });
});

describe("hasWorkflowRuntime", () => {
  const workflowMethods = {
    listWorkflows: () => {},
    saveWorkflow: () => {},
    deleteWorkflow: () => {},
    validateWorkflow: () => {},
    startWorkflow: () => {},
    getWorkflowStatus: () => {},
    cancelWorkflow: () => {},
    respondWorkflowApproval: () => {},
    resumeWorkflow: () => {},
  };

  it.each([
    ["the shell with all nine methods", "desktop", workflowMethods, true],
    ["the preview with all nine methods", "preview", workflowMethods, false],
    ["the shell without resumeWorkflow", "desktop", { ...workflowMethods, resumeWorkflow: undefined }, false],
    ["the shell with a method that is no function", "desktop", { ...workflowMethods, cancelWorkflow: true }, false],
  ])("%s: %s", (_name, surface, methods, expected) => {
    const runtime = { ...previewRuntime, surface, ...methods } as unknown as DesktopRuntime;
    expect(hasWorkflowRuntime(runtime)).toBe(expected);
  });
});

describe("the preview runtime", () => {
  it("reads as an empty preview contract and no snapshot", async () => {
    expect(previewRuntime.surface).toBe("preview");
    await expect(previewRuntime.getProviderContract()).resolves.toEqual({
      schemaVersion: 1,
      dataMode: "preview",
      activeIdentity: null,
      modes: [],
    });
    await expect(previewRuntime.getProviderSnapshot()).resolves.toBeNull();
  });

  it("answers a switch with a receipt of the payload's identity", async () => {
    await expect(previewRuntime.selectCodexAccount(switchPayload)).resolves.toEqual({
      operationEpoch: 0,
      previous: identity("bob"),
      current: identity("bob"),
    });
  });

  it.each<[string, Call]>([
    ["beginCodexProfileLogin", (r) => r.beginCodexProfileLogin?.("Work")],
    ["pollCodexProfileLogin", (r) => r.pollCodexProfileLogin?.("a")],
    ["cancelCodexProfileLogin", (r) => r.cancelCodexProfileLogin?.("a")],
  ])("refuses %s because sign-in needs the desktop shell", async (_name, call) => {
    await expect(call(previewRuntime)).rejects.toThrow(new Error(PREVIEW_SIGN_IN_MESSAGE));
  });

  it("offers none of the other optional methods", () => {
    const offered = Object.keys(previewRuntime).sort();
    expect(offered).toEqual([
      "beginCodexProfileLogin",
      "cancelCodexProfileLogin",
      "getProviderContract",
      "getProviderSnapshot",
      "pollCodexProfileLogin",
      "selectCodexAccount",
      "surface",
    ]);
    expect(hasWorkflowRuntime(previewRuntime)).toBe(false);
  });
});

describe("isInsideDesktopShell", () => {
  const endpoint = { token: "t", window: "main" };
  it.each([
    ["the shell's app: scheme", { protocol: "app:" }, undefined, false, true],
    ["a development build's dev server", { protocol: "http:" }, undefined, true, true],
    ["the test endpoint with its token", { protocol: "http:" }, endpoint, false, true],
    ["an injected endpoint on another scheme", { protocol: "https:" }, endpoint, false, false],
    ["an endpoint without a token", { protocol: "http:" }, { window: "main" }, false, false],
    ["a plain browser", { protocol: "https:" }, undefined, false, false],
    ["a page without a location", undefined, endpoint, false, false],
  ])("%s: %s", (_name, location, injected, development, expected) => {
    expect(isInsideDesktopShell(location, injected, development)).toBe(expected);
  });
});
