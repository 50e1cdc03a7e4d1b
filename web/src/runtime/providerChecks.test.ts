import { describe, expect, it } from "vitest";
import {
  checkCodexProfileLogin,
  checkProviderContract,
  checkProviderSnapshot,
  checkSwitchReceipt,
} from "./providerChecks";
import { assertEmptyCommandResponse } from "./workflowChecks";

type Fields = Record<string, unknown>;

const identity = (accountId: string, credentialGeneration = 1) => ({ providerId: "codex", accountId, credentialGeneration });

const capabilities = {
  usage: "subscription",
  canMonitor: true,
  canRefresh: true,
  canLaunchIsolated: false,
  canSwitchOfficialApp: true,
  switchStrategy: "managed_profile_selection",
  tokenActivity: false,
  approvals: true,
  backgroundAgents: false,
  managedSessions: true,
};

function account(accountId: string, fields: Fields = {}): Fields {
  return {
    id: accountId,
    providerId: "codex",
    label: `Account ${accountId}`,
    emailMasked: "a•••@example.com",
    plan: null,
    kind: "codex_managed",
    capabilities,
    identity: identity(accountId),
    ...fields,
  };
}

function usage(owner: Fields, fields: Fields = {}): Fields {
  return {
    identity: owner,
    windows: [{ limitId: "primary", displayName: "5h", usedRatio: 0.5, windowSeconds: 18000, resetsAt: null, limitReached: false }],
    source: "provider_account",
    accuracy: "authoritative",
    fetchedAt: 10,
    staleAt: 10,
    isStale: false,
    isCached: true,
    ...fields,
  };
}

const usageWindow = (fields: Fields) => usage(identity("alice"), { windows: [{ limitId: "w", displayName: "W", usedRatio: null, windowSeconds: null, resetsAt: 0, limitReached: true, ...fields }] });

function snapshot(fields: Fields = {}): Fields {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: identity("alice"),
    accounts: [account("alice"), account("bob", { kind: "codex_desktop_companion" })],
    usage: [usage(identity("alice")), usage(identity("bob"), { source: "local_estimate", accuracy: "estimated" })],
    tasks: [{ taskId: "t1", identity: identity("bob") }],
    ...fields,
  };
}

const mode = (fields: Fields = {}) => ({ mode: "codex_managed", capabilities, adapterAvailability: "connected", ...fields });

function contract(fields: Fields = {}): Fields {
  return { schemaVersion: 1, dataMode: "fixture", activeIdentity: identity("alice"), modes: [mode()], ...fields };
}

describe("provider contract", () => {
  it.each([
    ["a contract", contract()],
    ["no active identity and no modes", contract({ activeIdentity: null, modes: [] })],
    ["every availability", contract({ modes: ["fixture", "unavailable", "connected"].map((adapterAvailability) => mode({ adapterAvailability })) })],
  ])("accepts %s", (_name, reply) => {
    expect(checkProviderContract(reply)).toBe(reply);
  });

  it.each([
    ["a list", [], "Invalid provider contract"],
    ["null", null, "Invalid provider contract"],
    ["schema 2", contract({ schemaVersion: 2 }), "Unsupported provider contract schema: 2"],
    ["schema \"1\"", contract({ schemaVersion: "1" }), "Unsupported provider contract schema: 1"],
    ["no schema", contract({ schemaVersion: undefined }), "Unsupported provider contract schema: undefined"],
    ["an unknown data mode", contract({ dataMode: "demo" }), "Invalid provider contract"],
    ["an active identity of generation 0", contract({ activeIdentity: identity("alice", 0) }), "Invalid provider contract"],
    ["a mode of unknown kind", contract({ modes: [mode({ mode: "claude" })] }), "Invalid provider contract"],
    ["a mode of unknown availability", contract({ modes: [mode({ adapterAvailability: "maybe" })] }), "Invalid provider contract"],
    ["capabilities missing a flag", contract({ modes: [mode({ capabilities: { ...capabilities, approvals: undefined } })] }), "Invalid provider contract"],
    ["an unknown switch strategy", contract({ modes: [mode({ capabilities: { ...capabilities, switchStrategy: "swap" } })] }), "Invalid provider contract"],
    ["an unknown usage capability", contract({ modes: [mode({ capabilities: { ...capabilities, usage: "metered" } })] }), "Invalid provider contract"],
  ])("refuses %s", (_name, reply, message) => {
    expect(() => checkProviderContract(reply)).toThrow(new Error(message));
  });
});

const SHAPE = "Invalid provider snapshot";
const RELATIONS = "Invalid provider snapshot relationships";

describe("provider snapshot", () => {
  it.each([
    ["a snapshot", snapshot()],
    ["one identity with two sources", snapshot({ usage: [usage(identity("alice")), usage(identity("alice"), { source: "provider_status_line" })] })],
    ["no usage and no tasks", snapshot({ usage: [], tasks: [] })],
    ["a window at full use", snapshot({ usage: [usageWindow({ usedRatio: 1 })] })],
    ["a window at no use", snapshot({ usage: [usageWindow({ usedRatio: 0 })] })],
    ["why Codex cannot be used", snapshot({ codexProblem: "Codex was not found: looked in /home/u/.local/bin and /usr/bin" })],
  ])("accepts %s", (_name, reply) => {
    expect(checkProviderSnapshot(reply)).toBe(reply);
  });

  it.each([
    ["a list", [], SHAPE],
    ["schema 2", snapshot({ schemaVersion: 2 }), SHAPE],
    ["no active identity", snapshot({ activeIdentity: null }), SHAPE],
    ["an active identity of another provider", snapshot({ activeIdentity: { ...identity("alice"), providerId: "Codex" } }), SHAPE],
    ["an account whose id differs from its identity", snapshot({ accounts: [account("alice", { id: "alicia" })] }), SHAPE],
    ["an account of another provider id", snapshot({ accounts: [account("alice", { providerId: "openai" })] }), SHAPE],
    ["an account without label", snapshot({ accounts: [account("alice", { label: "" })] }), SHAPE],
    ["an account with a missing e-mail", snapshot({ accounts: [account("alice", { emailMasked: undefined })] }), SHAPE],
    ["an account of unknown kind", snapshot({ accounts: [account("alice", { kind: "team" })] }), SHAPE],
    ["a used ratio above 1", snapshot({ usage: [usageWindow({ usedRatio: 1.01 })] }), SHAPE],
    ["a used ratio below 0", snapshot({ usage: [usageWindow({ usedRatio: -0.1 })] }), SHAPE],
    ["a used ratio of NaN", snapshot({ usage: [usageWindow({ usedRatio: Number.NaN })] }), SHAPE],
    ["a negative reset time", snapshot({ usage: [usageWindow({ resetsAt: -1 })] }), SHAPE],
    ["a fractional window", snapshot({ usage: [usageWindow({ windowSeconds: 1.5 })] }), SHAPE],
    ["a window without display name", snapshot({ usage: [usageWindow({ displayName: "" })] }), SHAPE],
    ["a stale time before the fetch", snapshot({ usage: [usage(identity("alice"), { staleAt: 9 })] }), SHAPE],
    ["an unknown source", snapshot({ usage: [usage(identity("alice"), { source: "guess" })] }), SHAPE],
    ["an unknown accuracy", snapshot({ usage: [usage(identity("alice"), { accuracy: "exact" })] }), SHAPE],
    ["a task without id", snapshot({ tasks: [{ taskId: "", identity: identity("alice") }] }), SHAPE],
    ["an empty Codex problem", snapshot({ codexProblem: "" }), SHAPE],
    ["a Codex problem of two lines", snapshot({ codexProblem: "Codex was not found\nlooked nowhere" }), SHAPE],
    ["a Codex problem that is not text", snapshot({ codexProblem: 3 }), SHAPE],
    ["a Codex problem past its bound", snapshot({ codexProblem: "x".repeat(4097) }), SHAPE],
    ["no accounts", snapshot({ accounts: [], usage: [], tasks: [] }), RELATIONS],
    ["an active identity of no account", snapshot({ activeIdentity: identity("carol") }), RELATIONS],
    ["an active identity of another generation", snapshot({ activeIdentity: identity("alice", 2) }), RELATIONS],
    ["usage of an unknown identity", snapshot({ usage: [usage(identity("carol"))] }), RELATIONS],
    ["a task owner of an unknown identity", snapshot({ tasks: [{ taskId: "t1", identity: identity("bob", 4) }] }), RELATIONS],
    ["two usage snapshots of one identity and source", snapshot({ usage: [usage(identity("alice")), usage(identity("alice"), { fetchedAt: 11, staleAt: 12 })] }), RELATIONS],
    ["two accounts of one identity", snapshot({ accounts: [account("alice"), account("alice", { label: "Again" })] }), RELATIONS],
    ["two accounts of one id", snapshot({ accounts: [account("alice"), account("alice", { identity: identity("alice", 2) })] }), RELATIONS],
    ["two task owners of one task", snapshot({ tasks: [{ taskId: "t1", identity: identity("bob") }, { taskId: "t1", identity: identity("alice") }] }), RELATIONS],
  ])("refuses %s", (_name, reply, message) => {
    expect(() => checkProviderSnapshot(reply)).toThrow(new Error(message));
  });
});

describe("switch receipts, sign-in status and empty replies", () => {
  it.each([
    [{ operationEpoch: 0, previous: identity("alice"), current: identity("bob") }, true],
    [{ operationEpoch: 2 ** 53 - 1, previous: identity("alice"), current: identity("alice", 2) }, true],
    [{ operationEpoch: -1, previous: identity("alice"), current: identity("bob") }, false],
    [{ operationEpoch: 2 ** 53, previous: identity("alice"), current: identity("bob") }, false],
    [{ operationEpoch: 1, previous: identity("alice") }, false],
    [{ operationEpoch: 1, previous: identity(""), current: identity("bob") }, false],
  ])("switch receipt %j passes: %s", (reply, passes) => {
    if (passes) {
      expect(checkSwitchReceipt(reply)).toBe(reply);
    } else {
      expect(() => checkSwitchReceipt(reply)).toThrow(new Error("Invalid switch receipt"));
    }
  });

  it.each([
    [{ accountId: "acct_1", status: "browser_opened" }, true],
    [{ accountId: "acct_1", status: "cancelled" }, true],
    [{ accountId: "", status: "pending" }, false],
    [{ accountId: "acct_1", status: "done" }, false],
    ["succeeded", false],
  ])("sign-in status %j passes: %s", (reply, passes) => {
    if (passes) {
      expect(checkCodexProfileLogin(reply)).toBe(reply);
    } else {
      expect(() => checkCodexProfileLogin(reply)).toThrow(new Error("Invalid Codex profile login response"));
    }
  });

  it.each([
    [null, true],
    [undefined, true],
    [{}, false],
    [false, false],
    ["", false],
    [0, false],
  ])("empty reply %j passes: %s", (reply, passes) => {
    if (passes) {
      expect(() => assertEmptyCommandResponse(reply)).not.toThrow();
    } else {
      expect(() => assertEmptyCommandResponse(reply)).toThrow(new Error("Invalid workflow command response"));
    }
  });
});
