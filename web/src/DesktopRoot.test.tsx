import { act, cleanup, render, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopRoot } from "./DesktopRoot";
import type { ProviderContractDto, ProviderSnapshotDto } from "./domain";
import { CAPABILITIES, account, desktopProject, identity, managedTask, usage } from "./domain/testFixtures";
import { createShellControlPlane, createShellRuntime, type InvokeCommand } from "./runtime";
import { fail, liveBackend } from "./runtime/testFixtures";
import {
  WIDGET_SHORTCUT_EVENT,
  codexMicroActionLabel,
  defaultCodexMicroPreferences,
  saveCodexMicroPreferences,
} from "./widget";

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

// A saved workflow as the backend lists it: one short delay.
function savedWorkflow(id: string) {
  const policy = { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" };
  return { schema_version: 1, id, name: id, root_step_id: "wait", steps: [{ type: "delay", id: "wait", policy, milliseconds: 10 }] };
}

describe("a deck key whose action is refused", () => {
  type Row = [string, string, (backend: ReturnType<typeof liveBackend>["backend"]) => void, string, string[]];
  it.each<Row>([
    [
      "a saved workflow whose start the backend refuses",
      "workflow-daily-ship",
      (backend) => {
        backend.on("workflow_list", () => [savedWorkflow("daily-ship")]);
        backend.on("workflow_start", () => fail("workflow limit reached"));
      },
      "workflow limit reached",
      ["workflow_list", "workflow_start"],
    ],
    [
      "a workflow the backend does not hold",
      "workflow-release",
      (backend) => backend.on("workflow_list", () => [savedWorkflow("daily-ship")]),
      "The exact saved workflow is unavailable",
      ["workflow_list", "workflow_list"],
    ],
    [
      "a new task the backend refuses, with its {code, message}",
      "new-projectless-task",
      (backend) =>
        backend.on("managed_codex_start_thread", () => fail({ code: "session_unavailable", message: "The managed Codex session is busy" })),
      "The managed Codex session is busy",
      ["managed_codex_start_thread"],
    ],
    [
      "the management window, which does not open",
      "terminal",
      (backend) => backend.on("open_control_center_window", () => fail("the control centre window could not be shown")),
      "the control centre window could not be shown",
      ["open_control_center_window"],
    ],
    [
      "an archive refused with a text too long to show",
      "archive",
      (backend) => backend.on("managed_codex_archive_thread", () => fail("x".repeat(300))),
      "The action could not be completed",
      ["managed_codex_archive_thread"],
    ],
  ])("%s shows the refusal as the key's notice, and sends nothing more", async (_name, actionId, refuse, shown, commands) => {
    const { backend, drain } = liveBackend(ALICE);
    drain.value = { events: [], tasks: [managedTask("t1", { identity: ALICE })] };
    refuse(backend);
    const preferences = defaultCodexMicroPreferences();
    preferences.keyAssignments["key-1"] = actionId as never;
    saveCodexMicroPreferences(preferences);
    render(
      <DesktopRoot
        runtime={createShellRuntime(backend.invoke)}
        control={createShellControlPlane(backend.invoke)}
        workspace={async () => "/home/alice"}
        initialPresentation="widget"
      />,
    );
    await act(async () => vi.advanceTimersByTimeAsync(4_000));
    const before = backend.calls.length;
    const polled = new Set(backend.calls.map((call) => call.command));
    await act(async () => {
      window.dispatchEvent(new CustomEvent(WIDGET_SHORTCUT_EVENT, { detail: { keyId: "key-1", state: "Pressed" } }));
      await vi.advanceTimersByTimeAsync(2_000);
    });
    const strip = document.querySelector<HTMLElement>(".widget-attention-detail");
    expect(strip).not.toBeNull();
    expect(within(strip!).getByText(`${codexMicroActionLabel(actionId)} unavailable`)).toBeTruthy();
    expect(within(strip!).getByText(shown)).toBeTruthy();
    const sent = backend.calls.slice(before).map((call) => call.command);
    expect(sent.filter((command) => !polled.has(command))).toEqual(commands);
  });
});
