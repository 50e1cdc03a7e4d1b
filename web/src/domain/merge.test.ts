import { describe, expect, it } from "vitest";
import { mergeProviderSnapshot, withoutProviderAccounts } from "./merge";
import type { ProviderSnapshotDto } from "./provider";
import { account, agent, identity, presentation, redactedAccount, usage } from "./testFixtures";

function snapshot(fields: Partial<ProviderSnapshotDto> = {}): ProviderSnapshotDto {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: identity("alice"),
    accounts: [account("alice", "Alice"), account("bob", "Bob")],
    usage: [],
    tasks: [],
    ...fields,
  };
}

describe("mergeProviderSnapshot", () => {
  it.each([null, undefined])("returns the presentation itself without a snapshot (%s)", (missing) => {
    const shown = presentation({ agents: [agent(1)] });
    expect(mergeProviderSnapshot(shown, missing)).toBe(shown);
  });

  it("takes accounts, identities and the active identity from the snapshot and keeps the rest", () => {
    const shown = presentation({ agents: [agent(1)] });
    const merged = mergeProviderSnapshot(shown, snapshot());
    expect(merged.default).toBe(shown.default);
    expect(merged.codex.commands).toBe(shown.codex.commands);
    expect(merged.codex.activeIdentity).toEqual(identity("alice"));
    for (const [index, shownAccount] of merged.codex.accounts.entries()) {
      expect(shownAccount).toEqual(redactedAccount(snapshot().accounts[index]!));
      expect(shownAccount).not.toHaveProperty("identity");
    }
    expect(merged.codex.accountIdentities).toEqual({ alice: identity("alice"), bob: identity("bob") });
    expect(merged.codex.agents).toEqual([agent(1)]);
    expect(shown.codex.accounts).toEqual([]);
  });

  it("carries why Codex cannot be used while a snapshot says so, and drops it once one does not", () => {
    const problem = "Codex 0.177.3 was found at /usr/bin/codex; this version of Wrenfold works with Codex 0.144.4 and 0.144.6";
    const told = mergeProviderSnapshot(presentation(), snapshot({ codexProblem: problem }));
    expect(told.codex.problem).toBe(problem);
    expect(mergeProviderSnapshot(told, snapshot()).codex).not.toHaveProperty("problem");
  });

  it.each([
    ["an account of the snapshot", identity("bob"), identity("bob")],
    ["no account's identity: the first account's", identity("carol"), identity("alice")],
    ["an older generation of an account: the first account's", identity("bob", 7), identity("alice")],
  ])("the active identity is %s", (_name, active, expected) => {
    const merged = mergeProviderSnapshot(presentation(), snapshot({ activeIdentity: active }));
    expect(merged.codex.activeIdentity).toEqual(expected);
  });

  it.each([
    ["one source", ["local_estimate"], "local_estimate"],
    ["the account source first", ["local_estimate", "provider_account", "provider_status_line"], "provider_account"],
    ["the status line before the estimate", ["local_estimate", "provider_status_line"], "provider_status_line"],
  ] as const)("usage of an account: %s", (_name, sources, expected) => {
    const merged = mergeProviderSnapshot(
      presentation(),
      snapshot({ usage: sources.map((source) => usage(identity("alice"), source)) }),
    );
    expect(merged.codex.usageByAccount.alice?.source).toBe(expected);
    expect(merged.codex.usageByAccount).not.toHaveProperty("bob");
  });

  it("keeps the first of two usage snapshots of equal rank and ignores another generation's", () => {
    const merged = mergeProviderSnapshot(
      presentation(),
      snapshot({
        usage: [
          usage(identity("alice", 2), "provider_account", 1),
          usage(identity("alice"), "local_estimate", 2),
          usage(identity("alice"), "local_estimate", 3),
        ],
      }),
    );
    expect(merged.codex.usageByAccount.alice?.fetchedAt).toBe(2);
  });

  it.each([
    ["by its task id, owned by the active account", agent(1, { taskId: "t1" }), "t1", identity("alice"), "Alice", true],
    ["by its task id, owned by another account", agent(1, { taskId: "t1" }), "t1", identity("bob"), "Bob", false],
    ["by its slot without a task id", agent(3), "agent-3", identity("alice"), "Alice", true],
    ["by its slot when its task id has no owner", agent(3, { taskId: "gone" }), "agent-3", identity("bob"), "Bob", false],
    ["marked uncontrollable", agent(1, { taskId: "t1", controllable: false }), "t1", identity("alice"), "Alice", false],
    ["owned by an unknown account", agent(1, { taskId: "t1" }), "t1", identity("zed"), "Codex account", false],
  ])("an agent takes its owner %s", (_name, shownAgent, ownedTaskId, owner, ownerLabel, controllable) => {
    const merged = mergeProviderSnapshot(
      presentation({ agents: [shownAgent] }),
      snapshot({ tasks: [{ taskId: ownedTaskId, identity: owner }] }),
    );
    expect(merged.codex.agents[0]).toEqual({ ...shownAgent, ...owner, ownerLabel, controllable });
  });

  it("leaves an agent without an owner unchanged, the same object", () => {
    const lone = agent(2, { taskId: "t9" });
    const merged = mergeProviderSnapshot(presentation({ agents: [lone] }), snapshot());
    expect(merged.codex.agents[0]).toBe(lone);
  });

  it("puts saved tasks in the first open agents without a task id, then appends them", () => {
    const agents = [
      agent(1, { taskId: "shown" }),
      agent(2, { state: "off" }),
      agent(3, { state: "off", taskId: "kept" }),
      agent(4, { state: "off" }),
    ];
    const merged = mergeProviderSnapshot(
      presentation({ agents }),
      snapshot({
        tasks: [
          { taskId: "shown", identity: identity("alice") },
          { taskId: "s1", identity: identity("bob") },
          { taskId: "s2", identity: identity("alice") },
          { taskId: "s3", identity: identity("alice") },
        ],
      }),
    );
    const saved = (taskId: string, slot: number, owner = identity("alice"), ownerLabel = "Alice") => ({
      ...owner,
      source: "managed",
      taskId,
      controllable: false,
      slot,
      title: "Saved task",
      subtitle: "Shared Codex task history",
      ownerLabel,
      state: "idle",
      stateLabel: "Saved task",
    });
    expect(merged.codex.agents).toEqual([
      { ...agents[0], ...identity("alice"), ownerLabel: "Alice", controllable: true },
      saved("s1", 2, identity("bob"), "Bob"),
      agents[2],
      saved("s2", 4),
      saved("s3", 5),
    ]);
  });

  it("adds one saved task to 31 agents and skips the other two", () => {
    const agents = Array.from({ length: 31 }, (_, index) => agent(index + 1, { taskId: `p${index}` }));
    const merged = mergeProviderSnapshot(
      presentation({ agents }),
      snapshot({ tasks: ["a", "b", "c"].map((taskId) => ({ taskId, identity: identity("alice") })) }),
    );
    expect(merged.codex.agents).toHaveLength(32);
    expect(merged.codex.agents[31]).toMatchObject({ taskId: "a", slot: 32, title: "Saved task" });
  });
});

describe("withoutProviderAccounts", () => {
  it("empties the accounts, their identities and usage and keeps everything else", () => {
    const merged = mergeProviderSnapshot(
      presentation({ agents: [agent(1)] }),
      snapshot({ usage: [usage(identity("alice"), "provider_account")] }),
    );
    const bare = withoutProviderAccounts(merged);
    expect(bare.codex).toEqual({ ...merged.codex, accounts: [], accountIdentities: {}, usageByAccount: {} });
    expect(bare.codex.agents).toBe(merged.codex.agents);
    expect(bare.default).toBe(merged.default);
    expect(merged.codex.accounts).toHaveLength(2);
  });
});
