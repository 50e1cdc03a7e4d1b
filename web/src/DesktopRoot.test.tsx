import { act, cleanup, render } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopRoot } from "./DesktopRoot";
import type { ProviderContractDto, ProviderSnapshotDto } from "./domain";
import { CAPABILITIES, account, desktopProject, identity, managedTask, usage } from "./domain/testFixtures";
import { createShellControlPlane, createShellRuntime, type InvokeCommand } from "./runtime";

const ALICE = identity("alice", 3);

const CONTRACT: ProviderContractDto = {
  schemaVersion: 1,
  dataMode: "live",
  activeIdentity: ALICE,
  modes: [{ mode: "codex_managed", capabilities: CAPABILITIES, adapterAvailability: "connected" }],
};

const SNAPSHOT: ProviderSnapshotDto = {
  schemaVersion: 1,
  dataMode: "live",
  activeIdentity: ALICE,
  accounts: [account("alice", "Work", 3)],
  usage: [usage(ALICE, "provider_account")],
  tasks: [],
};

// The backend as the real clients meet it, answering the same data to every poll; commands it
// does not list are "not found", as the dispatcher answers them.
function steadyBackend(): { invoke: InvokeCommand; commands: string[] } {
  const commands: string[] = [];
  const answers: Record<string, () => unknown> = {
    provider_contract: () => CONTRACT,
    provider_snapshot: () => SNAPSHOT,
    managed_codex_list_models: () => ({ models: [] }),
    managed_codex_drain_events: () => ({ events: [], tasks: [managedTask("t1", { identity: ALICE, state: "running" })] }),
    codex_lifecycle_latest: () => null,
    drain_codex_desktop_followups: () => ({ pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [] }),
    codex_desktop_projects: () => [desktopProject("p1", { state: "complete", completionMessage: "Done" })],
    set_widget_detail_expanded: () => null,
    set_widget_always_on_top: () => null,
  };
  const invoke: InvokeCommand = async (command) => {
    commands.push(command);
    const answer = answers[command];
    if (!answer) {
      throw new Error(`Command ${command} not found`);
    }
    return answer();
  };
  return { invoke, commands };
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("DesktopRoot", () => {
  it("commits nothing for polls whose data did not change, and draws the polled tasks", async () => {
    const backend = steadyBackend();
    const commits = vi.fn();
    render(
      <Profiler id="page" onRender={commits}>
        <DesktopRoot
          runtime={createShellRuntime(backend.invoke)}
          control={createShellControlPlane(backend.invoke)}
          initialPresentation="widget"
        />
      </Profiler>,
    );
    // The first rounds bring the identity, the tasks and the projects. Neither carries a time, and
    // both were there before the page: neither is newer, and they keep the model's order.
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(document.querySelector(".widget-slot--agent-1 .widget-keycap")?.getAttribute("aria-label")).toBe(
      "Project p1 · Complete unread",
    );
    expect(document.querySelector(".widget-slot--agent-2 .widget-keycap")?.getAttribute("aria-label")).toBe(
      "Task 1 · Thinking",
    );
    const settled = commits.mock.calls.length;
    const polls = backend.commands.length;
    await act(async () => vi.advanceTimersByTimeAsync(10 * 500));
    expect(backend.commands.length).toBeGreaterThan(polls + 20);
    expect(commits.mock.calls.length).toBe(settled);
  });

  it("brings forward no task that was there before the desktop app's tasks arrived, and one that completes later once", async () => {
    const backend = steadyBackend();
    const attention: unknown[] = [];
    let projects = [
      desktopProject("p1", { state: "complete", completionMessage: "Done" }),
      desktopProject("p2", { state: "error" }),
      desktopProject("p3", { state: "running" }),
    ];
    let firstRead = true;
    const invoke: InvokeCommand = async (command, args) => {
      if (command === "present_widget_attention") {
        attention.push(args);
        return null;
      }
      if (command === "codex_desktop_projects") {
        // The first list takes longer than the identity, as a cold state database does.
        if (firstRead) {
          firstRead = false;
          await new Promise((resolve) => setTimeout(resolve, 1_500));
        }
        return projects;
      }
      return backend.invoke(command, args);
    };
    render(
      <DesktopRoot runtime={createShellRuntime(invoke)} control={createShellControlPlane(invoke)} initialPresentation="widget" />,
    );
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(document.querySelectorAll(".widget-keycap[aria-label^='Project']")).toHaveLength(3);
    expect(attention).toEqual([]);

    projects = [projects[0]!, projects[1]!, desktopProject("p3", { state: "complete", completionMessage: "Also done" })];
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    expect(attention).toEqual([{ dismissMode: "focus-change" }]);
  });
});
