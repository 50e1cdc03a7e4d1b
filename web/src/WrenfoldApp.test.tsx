import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { demoState } from "./data";
import type { AccountKind, ProviderContractDto, ProviderSnapshotDto, WidgetActionRequest } from "./domain";
import { CAPABILITIES, account, agent, identity, usage } from "./domain/testFixtures";
import { createShellRuntime, previewRuntime, type DesktopRuntime, type InvokeCommand } from "./runtime";
import { fail } from "./runtime/testFixtures";
import {
  CODEX_MICRO_PREFERENCES_KEY,
  WIDGET_SHORTCUT_EVENT,
  defaultCodexMicroPreferences,
  loadCodexMicroPreferences,
  saveCodexMicroPreferences,
} from "./widget";
import { PROVIDER_RECONCILIATION_RETRY_MS, WrenfoldApp, type WrenfoldAppProps } from "./WrenfoldApp";

const alice = identity("alice", 3);

function contract(fields: Partial<ProviderContractDto> = {}, kind: AccountKind = "codex_managed"): ProviderContractDto {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: alice,
    modes: [{ mode: kind, capabilities: CAPABILITIES, adapterAvailability: "connected" }],
    ...fields,
  };
}

function snapshot(fields: Partial<ProviderSnapshotDto> = {}, kind: AccountKind = "codex_managed"): ProviderSnapshotDto {
  return {
    schemaVersion: 1,
    dataMode: "live",
    activeIdentity: alice,
    accounts: [{ ...account("alice", "Alice", 3), kind }],
    usage: [usage(alice, "provider_account")],
    tasks: [],
    ...fields,
  };
}

// The backend behind the real shell client: each command answers what the test set, and the rest
// "Command … not found", as the dispatcher does.
function backend() {
  const answers = new Map<string, () => unknown>();
  const calls: string[] = [];
  const invokeCommand: InvokeCommand = async (command) => {
    calls.push(command);
    const answer = answers.get(command);
    if (!answer) {
      throw new Error(`Command ${command} not found`);
    }
    return answer();
  };
  const answer = (command: string, value: () => unknown) => answers.set(command, value);
  answer("provider_contract", () => contract());
  answer("provider_snapshot", () => snapshot());
  return {
    runtime: createShellRuntime(invokeCommand),
    newRuntime: () => createShellRuntime(invokeCommand),
    calls,
    answer,
    contracts: () => calls.filter((command) => command === "provider_contract").length,
  };
}

// The shell's event line as the page meets it: handlers by event name, fed by the test.
function shellEvents() {
  const handlers = new Map<string, (payload: unknown) => void>();
  return {
    listenEvent: (async (event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }) as NonNullable<WrenfoldAppProps["listenEvent"]>,
    emit: (event: string, payload: unknown) => act(() => handlers.get(event)?.(payload)),
    listening: () => [...handlers.keys()].sort(),
  };
}

const deck = () => document.querySelector<HTMLElement>(".provider-widget");
const settle = () => act(async () => {});
const pressKey = (keyId: string) =>
  act(async () => {
    window.dispatchEvent(new CustomEvent(WIDGET_SHORTCUT_EVENT, { detail: { keyId, state: "Pressed" } }));
  });

// A saved workflow as the backend lists it: one short delay.
function savedWorkflow(id: string) {
  const policy = { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" };
  return {
    schema_version: 1,
    id,
    name: "Daily ship",
    root_step_id: "wait",
    steps: [{ type: "delay", id: "wait", policy, milliseconds: 10 }],
  };
}

function renderWidget(props: WrenfoldAppProps) {
  return render(<WrenfoldApp initialPresentation="widget" {...props} />);
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("WrenfoldApp", () => {
  it("outside the shell shows the preview with no usage polling", async () => {
    const refresh = vi.fn();
    renderWidget({ runtime: { ...previewRuntime, refreshProviderUsage: refresh } });
    await settle();
    expect(deck()?.dataset.providerMode).toBe("preview");
    expect(document.querySelectorAll(".widget-keycap--thinking").length).toBeGreaterThan(0);
    expect(refresh).not.toHaveBeenCalled();
  });

  it("shows the settings presentation as the management landmark", async () => {
    render(<WrenfoldApp runtime={previewRuntime} />);
    await settle();
    const main = screen.getByRole("main", { name: "Wrenfold settings window" });
    expect(main.className).toBe("app-stage control-center-settings");
    expect(main.dataset.theme).toBe("light");
    expect(deck()).toBeNull();
  });

  it("shows the settings screen, leads to the accounts panel with the live accounts and back", async () => {
    const server = backend();
    const onReturnToWidget = vi.fn(() => Promise.resolve());
    render(<WrenfoldApp runtime={server.runtime} onReturnToWidget={onReturnToWidget} />);
    await settle();
    const main = screen.getByRole("main", { name: "Wrenfold settings window" });
    expect(main.querySelector(".codex-micro-settings")).not.toBeNull();
    act(() => screen.getByText("Account management").click());
    const panel = screen.getByRole("dialog", { name: "Codex accounts" });
    expect(panel.textContent).toContain("Alice");
    expect(panel.textContent).toContain("ACTIVE");
    act(() => screen.getByRole("button", { name: "Close Codex accounts" }).click());
    expect(screen.getByRole("dialog", { name: "Wrenfold settings" })).toBeTruthy();
    act(() => screen.getByRole("button", { name: "Close settings" }).click());
    await settle();
    expect(onReturnToWidget).toHaveBeenCalledTimes(1);
    expect(deck()).toBeNull();
  });

  it("without a way back to the widget, closing the settings shows the deck in place", async () => {
    render(<WrenfoldApp runtime={previewRuntime} />);
    await settle();
    act(() => screen.getByRole("button", { name: "Close settings" }).click());
    expect(deck()).not.toBeNull();
  });

  it("saves a settings change for the other window and leaves out Input Monitoring off the Mac", async () => {
    render(<WrenfoldApp runtime={previewRuntime} onRequestInputMonitoring={() => Promise.resolve()} />);
    await settle();
    expect(screen.queryByText("Input monitoring")).toBeNull();
    act(() => screen.getByRole("switch", { name: "Anonymous product analytics" }).click());
    expect(loadCodexMicroPreferences().anonymousAnalyticsEnabled).toBe(false);
    expect(localStorage.getItem(CODEX_MICRO_PREFERENCES_KEY)).toContain('"anonymousAnalyticsEnabled":false');
  });

  it.each<[string, AccountKind]>([
    ["a managed account", "codex_managed"],
    ["only a companion account", "codex_system_companion"],
  ])("accepts a live contract with %s and marks its account active", async (_, kind) => {
    const shell = backend();
    shell.answer("provider_contract", () => contract({}, kind));
    shell.answer("provider_snapshot", () => snapshot({}, kind));
    renderWidget({ runtime: shell.runtime });
    expect(deck()?.dataset.providerMode).toBe("unavailable");
    await settle();
    expect(deck()?.dataset.providerMode).toBe("live");
    expect(screen.getByRole("meter").getAttribute("aria-label")).toBe(
      "alice@example.com usage remaining: 75% remaining",
    );
  });

  it("shows unavailable for a snapshot that disagrees before any live one, and does not retry", async () => {
    vi.useFakeTimers();
    const shell = backend();
    shell.answer("provider_snapshot", () => snapshot({ dataMode: "fixture" }));
    renderWidget({ runtime: shell.runtime });
    await settle();
    expect(deck()?.dataset.providerMode).toBe("unavailable");
    await act(async () => vi.advanceTimersByTime(PROVIDER_RECONCILIATION_RETRY_MS * 3));
    expect(shell.contracts()).toBe(1);
  });

  it("keeps a live view through a disagreement and retries every 1,200 ms until one is accepted", async () => {
    vi.useFakeTimers();
    const shell = backend();
    const view = renderWidget({ runtime: shell.runtime });
    await settle();
    expect(deck()?.dataset.providerMode).toBe("live");

    shell.answer("provider_snapshot", () => snapshot({ activeIdentity: identity("alice", 4) }));
    // A new runtime reconciles again.
    view.rerender(<WrenfoldApp initialPresentation="widget" runtime={shell.newRuntime()} />);
    await settle();
    expect(shell.contracts()).toBe(2);
    expect(deck()?.dataset.providerMode).toBe("live");
    await act(async () => vi.advanceTimersByTime(PROVIDER_RECONCILIATION_RETRY_MS));
    expect(shell.contracts()).toBe(3);
    expect(deck()?.dataset.providerMode).toBe("live");

    shell.answer("provider_snapshot", () => snapshot());
    await act(async () => vi.advanceTimersByTime(PROVIDER_RECONCILIATION_RETRY_MS));
    expect(shell.contracts()).toBe(4);
    await act(async () => vi.advanceTimersByTime(PROVIDER_RECONCILIATION_RETRY_MS * 3));
    expect(shell.contracts()).toBe(4);
  });

  it("sends the stored always-on-top once, and keeps it enabled when the first push fails", async () => {
    saveCodexMicroPreferences({ ...defaultCodexMicroPreferences(), alwaysOnTop: false });
    const onWidgetAlwaysOnTopChange = vi.fn(async () => {
      throw new Error("panel refused");
    });
    const view = renderWidget({ runtime: previewRuntime, onWidgetAlwaysOnTopChange });
    await settle();
    expect(onWidgetAlwaysOnTopChange.mock.calls).toEqual([[false]]);
    expect(loadCodexMicroPreferences().alwaysOnTop).toBe(true);
    view.rerender(
      <WrenfoldApp initialPresentation="widget" runtime={previewRuntime} onWidgetAlwaysOnTopChange={onWidgetAlwaysOnTopChange} />,
    );
    await settle();
    expect(onWidgetAlwaysOnTopChange).toHaveBeenCalledTimes(1);
  });

  it("follows the shell's always-on-top and hover events, and nothing registered outlives it", async () => {
    const shell = backend();
    const events = shellEvents();
    const model = {
      ...demoState,
      codex: {
        ...demoState.codex,
        agents: [
          agent(1, { ...alice, taskId: "a", state: "thinking", title: "Task a", projectLabel: "alpha" }),
          agent(2, { ...alice, taskId: "b", state: "idle", title: "Task b", projectLabel: "beta" }),
        ],
      },
    };
    const view = renderWidget({ runtime: shell.runtime, listenEvent: events.listenEvent, state: model });
    await settle();
    expect(events.listening()).toEqual([
      "vellumgate://widget-always-on-top-changed",
      "vellumgate://widget-compact-task-hover",
      "wrenfold://cli-session-without-window",
    ]);
    events.emit("vellumgate://widget-always-on-top-changed", false);
    expect(loadCodexMicroPreferences().alwaysOnTop).toBe(false);
    events.emit("vellumgate://widget-compact-task-hover", { slotIndex: 1 });
    expect(screen.getByRole("button", { name: "Open recent task: beta" })).toBeTruthy();
    events.emit("vellumgate://widget-compact-task-hover", { slotIndex: null });
    expect(screen.getByRole("button", { name: "Open recent task: alpha" })).toBeTruthy();
    view.unmount();
    expect(events.listening()).toEqual([]);
  });

  it("reloads the preferences the other window stored", async () => {
    renderWidget({ runtime: previewRuntime });
    await settle();
    expect(deck()?.style.getPropertyValue("--widget-brightness-factor")).toBe(String(0.78 + 82 * 0.0027));
    saveCodexMicroPreferences({ ...defaultCodexMicroPreferences(), brightness: 100 });
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: CODEX_MICRO_PREFERENCES_KEY }));
    });
    expect(deck()?.style.getPropertyValue("--widget-brightness-factor")).toBe(String(0.78 + 100 * 0.0027));
  });

  it("starts a saved workflow for its action, and hands an unknown one to the router", async () => {
    const started: string[] = [];
    const runtime: DesktopRuntime = {
      ...backend().runtime,
      listWorkflows: async () => [{ schema_version: 1, id: "daily-ship", name: "Daily", root_step_id: "r", steps: [] }],
      startWorkflow: async (id) => {
        started.push(id);
        return {} as never;
      },
    };
    const onWidgetAction = vi.fn(async (request: WidgetActionRequest) => void request);
    const preferences = defaultCodexMicroPreferences();
    preferences.keyAssignments["key-1"] = "workflow-daily-ship";
    preferences.keyAssignments["key-2"] = "workflow-release";
    saveCodexMicroPreferences(preferences);
    renderWidget({ runtime, onWidgetAction, managedSessionActive: true });
    await settle();
    await pressKey("key-1");
    await pressKey("key-2");
    expect(started).toEqual(["daily-ship"]);
    expect(onWidgetAction.mock.calls.map(([request]) => request.actionId)).toEqual(["workflow-release"]);
  });

  it("keeps a refused start as the action's answer, shows it as the key's notice, and sends nothing more", async () => {
    const shell = backend();
    shell.answer("workflow_list", () => [savedWorkflow("daily-ship")]);
    shell.answer("workflow_start", () => fail("workflow limit reached"));
    const onWidgetAction = vi.fn(async (request: WidgetActionRequest) => void request);
    const preferences = defaultCodexMicroPreferences();
    preferences.keyAssignments["key-1"] = "workflow-daily-ship";
    saveCodexMicroPreferences(preferences);
    renderWidget({ runtime: shell.runtime, onWidgetAction, managedSessionActive: true });
    await settle();
    await pressKey("key-1");
    expect(shell.calls.filter((command) => command.startsWith("workflow_"))).toEqual(["workflow_list", "workflow_start"]);
    expect(onWidgetAction).not.toHaveBeenCalled();
    const strip = screen.getByRole("status");
    expect(strip.textContent).toContain("Workflow \u00b7 Daily ship unavailable");
    expect(strip.textContent).toContain("workflow limit reached");
  });
});
