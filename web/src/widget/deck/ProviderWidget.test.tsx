import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  type AgentKeyDto,
  type ProviderDataMode,
  type WidgetActionRequest,
} from "../../domain";
import { identity, usage } from "../../domain/testFixtures";
import { deckProps, experience, task } from "./testFixtures";
import {
  IDLE_VOICE_CAPTURE,
  ProviderWidget,
  UNSUPPORTED_HOLD_TO_TALK,
  WIDGET_SHORTCUT_EVENT,
  defaultCodexMicroPreferences,
  type HoldToTalkController,
  type ProviderWidgetProps,
  type VoiceCaptureState,
  type WidgetShortcutEventDetail,
} from "../index";

type Props = Partial<ProviderWidgetProps> & { agents?: AgentKeyDto[]; dataMode?: ProviderDataMode };

function renderDeck(props: Props = {}) {
  const result = render(<ProviderWidget {...deckProps(props)} />);
  return {
    ...result,
    update: (next: Props) => result.rerender(<ProviderWidget {...deckProps({ ...props, ...next })} />),
  };
}

const keycap = (id: string) => document.querySelector<HTMLButtonElement>(`.widget-slot--${id} .widget-keycap`)!;
const deck = () => document.querySelector<HTMLElement>(".provider-widget")!;
const strip = () => document.querySelector<HTMLElement>(".widget-attention-detail");
const detail = () => document.querySelector<HTMLElement>(".widget-expanded-detail");
const feedback = () => detail()?.querySelector(".widget-detail-footer__feedback")?.textContent;
const press = (id: string) => fireEvent.click(keycap(id));
const letter = (code: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(window, { code, key: code.slice(3).toLowerCase(), ...init });
// A shortcut event as the registration sends it; a detail without `state` stands for a press.
const shortcut = (detail: Partial<WidgetShortcutEventDetail>) =>
  act(() => {
    window.dispatchEvent(
      new CustomEvent(WIDGET_SHORTCUT_EVENT, { detail: { source: "global-shortcut", shortcut: "Control+Shift+1", ...detail } }),
    );
  });

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the LIVE deck's keys", () => {
  it("draws every state with its classes, state text, letter and pressed state", () => {
    renderDeck({
      agents: [
        task(1, "a", "thinking", { projectLabel: "alpha", updatedAtUnixMs: 50 }),
        task(2, "b", "requires-input", { updatedAtUnixMs: 40 }),
        task(3, "c", "complete", { updatedAtUnixMs: 30 }),
        task(4, "d", "error", { updatedAtUnixMs: 20 }),
      ],
    });
    const rows = ["agent-1", "agent-2", "agent-3", "agent-4"].map((id) => {
      const key = keycap(id);
      return [key.className, key.dataset.state, key.getAttribute("aria-label"), key.getAttribute("aria-keyshortcuts")];
    });
    expect(rows).toEqual([
      ["widget-keycap widget-keycap--thinking is-signal-key", "thinking", "alpha · Thinking", "Q"],
      [
        "widget-keycap widget-keycap--requires-input is-approval-request",
        "requires-input",
        "Task b · Requires input",
        "W",
      ],
      ["widget-keycap widget-keycap--complete is-complete-unread", "complete", "Task c · Complete unread", "E"],
      ["widget-keycap widget-keycap--error", "error", "Task d · Error", "R"],
    ]);
    expect(keycap("agent-1").getAttribute("aria-pressed")).toBe("false");
    expect(keycap("agent-1").title).toBe("alpha · Thinking");
    // The thinking task is the newest: it carries the signal, and no enclosure lights for it.
    expect(deck().dataset.signalState).toBe("thinking");
    expect(deck().dataset.signalTaskId).toBe("a");
    expect(deck().className).not.toContain("provider-widget--signal");
  });

  it("while the backend is unavailable shows open slots and no account, whatever the model holds", () => {
    const view = renderDeck({ agents: [task(1, "a", "thinking")], dataMode: "unavailable" });
    view.update({ dataMode: "unavailable" });
    expect(keycap("agent-1").getAttribute("aria-label")).toBe("Open slot · Off");
    expect(keycap("account-usage").querySelector(".widget-keycap__value")?.textContent).toBe("N/A");
    expect(keycap("account-usage").title).toBe("Connect account · Usage unavailable");
  });

  it("labels the deck and shows the utility keys with their faces", () => {
    renderDeck({ agents: [task(1, "a", "idle")] });
    expect(deck().getAttribute("aria-label")).toBe("Wrenfold codex LIVE deck");
    expect(deck().dataset).toMatchObject({
      experience: "codex",
      providerMode: "live",
      deck: "live",
      deckAppearance: "clean",
      theme: "light",
      autoDim: "true",
      autoDimmed: "false",
    });
    const meter = screen.getByRole("meter");
    expect(meter.getAttribute("aria-valuenow")).toBe("75");
    expect(meter.getAttribute("aria-label")).toBe("alice@example.com usage remaining: 75% remaining");
    expect(meter.style.getPropertyValue("--widget-usage-percent")).toBe("75%");
    expect(keycap("account-usage").className).toContain("widget-keycap--usage widget-keycap--usage-healthy");
    expect(keycap("settings").querySelector('[data-glyph="settings"]')?.getAttribute("width")).toBe("27");
    expect(keycap("voice").querySelector('[data-glyph="microphone"]')?.getAttribute("width")).toBe("28");
    expect(keycap("all-tasks").querySelector('[data-icon="plan"]')?.getAttribute("width")).toBe("24");
    // No speech engine here: the voice key says why, and still takes presses.
    const reason = document.getElementById(keycap("voice").getAttribute("aria-describedby")!);
    expect(reason?.textContent).toBe("No completed Codex task is available");
    expect(keycap("voice").disabled).toBe(false);
    // LIVE keys carry no captions.
    expect(document.querySelector(".widget-slot__caption")).toBeNull();
  });

  it.each<[string, number | undefined, string]>([
    ["healthy", 0.5, "50%"],
    ["low", 0.505, "49%"],
    ["critical", 0.81, "19%"],
    ["unavailable", undefined, "N/A"],
  ])("shows usage level %s", (level, usedRatio, value) => {
    const snapshot = usage(identity("alice"), "provider_account");
    snapshot.windows = usedRatio === undefined ? [] : [{ ...snapshot.windows[0]!, usedRatio }];
    render(<ProviderWidget {...deckProps({ codex: experience([], { usageByAccount: { alice: snapshot } }) })} />);
    expect(keycap("account-usage").className).toContain(`widget-keycap--usage-${level}`);
    expect(keycap("account-usage").querySelector(".widget-keycap__value")?.textContent).toBe(value);
  });

  it("lights the enclosure for an unseen completion, and the acknowledged key reads idle until a new one", () => {
    const view = renderDeck({ agents: [task(1, "a", "complete", { updatedAtUnixMs: 10, canFollowUp: false })] });
    expect(deck().className).toContain("provider-widget--signal-complete");
    expect(keycap("agent-1").className).toContain("is-signal-key");
    press("agent-1");
    // A completion that takes no follow-up opens its conversation; closing it leaves the key seen.
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(keycap("agent-1").className).toBe("widget-keycap widget-keycap--idle is-selected is-attention-acknowledged");
    expect(keycap("agent-1").getAttribute("aria-label")).toBe("Task a · Idle");
    expect(deck().className).not.toContain("provider-widget--signal-complete");
    view.update({ agents: [task(1, "a", "complete", { updatedAtUnixMs: 20, canFollowUp: false })] });
    expect(keycap("agent-1").className).toContain("is-complete-unread");
    expect(deck().className).toContain("provider-widget--signal-complete");
  });

  it("lights the enclosure for a failure of the latest task", () => {
    renderDeck({ agents: [task(1, "a", "thinking", { updatedAtUnixMs: 5 }), task(2, "b", "error", { updatedAtUnixMs: 9 })] });
    expect(deck().className).toContain("provider-widget--signal-error");
    expect(deck().dataset.signalTaskId).toBe("b");
  });

  it("writes the brightness factor and the resolved theme", () => {
    const preferences = { ...defaultCodexMicroPreferences(), brightness: 0, theme: "dark" as const };
    renderDeck({ preferences });
    expect(deck().style.getPropertyValue("--widget-brightness-factor")).toBe("0.78");
    expect(deck().className).toContain("provider-widget--theme-dark");
  });
});

describe("presses", () => {
  it("open the detail that fits the key's state, and a key without a task shows itself", () => {
    renderDeck({
      agents: [task(1, "a", "requires-input", { askPrompt: "Run the tests?" }), task(2, "b", "complete")],
    });
    press("agent-1");
    expect(detail()?.className).toBe("widget-expanded-detail widget-expanded-detail--approval");
    expect(screen.getByText("Run the tests?")).toBeTruthy();
    expect(screen.getByText("Codex approval request").className).toBe("widget-visually-hidden");
    fireEvent.keyDown(detail()!, { key: "Escape" });
    expect(detail()).toBeNull();

    press("agent-2");
    expect(detail()?.className).toContain("widget-expanded-detail--completion");
    fireEvent.click(screen.getByRole("button", { name: "Close expanded detail" }));

    press("agent-3");
    expect(within(strip()!).getByText("Open slot")).toBeTruthy();
    expect(within(strip()!).getByText("Off")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss task attention detail" }));
    expect(strip()).toBeNull();
  });

  it("take letters by physical key, and ignore them with a modifier, repeated or in a field", () => {
    renderDeck({ agents: [task(1, "a", "idle"), task(2, "b", "idle"), task(3, "c", "idle")] });
    letter("KeyW", { shiftKey: true });
    letter("KeyW", { repeat: true });
    expect(strip()).toBeNull();
    // "R" on a deck of three tasks is the fourth key, an open slot.
    letter("KeyR");
    expect(within(strip()!).getByText("Open slot")).toBeTruthy();
    // The character counts when the physical key is unknown: "s" is the settings key.
    fireEvent.keyDown(window, { code: "", key: "s" });
    expect(screen.getByRole("dialog", { name: "Wrenfold settings" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close settings" }));

    const field = document.createElement("textarea");
    document.body.append(field);
    fireEvent.keyDown(field, { code: "KeyQ", key: "q" });
    expect(detail()).toBeNull();
    field.remove();

    const event = new KeyboardEvent("keydown", { code: "KeyQ", key: "q", bubbles: true, cancelable: true });
    act(() => {
      deck().dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(detail()?.className).toContain("widget-expanded-detail--task-list");
    // While a surface is open the letters rest.
    letter("KeyR");
    expect(strip()).toBeNull();
  });

  it("press the readout's task, and the readout follows the previewed key", () => {
    renderDeck({
      agents: [
        task(1, "a", "thinking", { projectLabel: "alpha", latestUserRequest: "Fix the build" }),
        task(2, "b", "requires-input", { projectLabel: "beta", askPrompt: "Allow npm?" }),
      ],
    });
    const readout = screen.getByRole("button", { name: "Open recent task: alpha" });
    expect(readout.textContent).toBe("alphaWorkingFix the build");
    fireEvent.pointerMove(keycap("agent-2"));
    expect(screen.getByRole("button", { name: "Open recent task: beta" }).textContent).toBe("betaNeeds inputAllow npm?");
    expect(keycap("agent-2").className).toContain("is-previewed");
    fireEvent.pointerLeave(keycap("agent-2"));
    fireEvent.click(screen.getByRole("button", { name: "Open recent task: alpha" }));
    expect(detail()?.className).toContain("widget-expanded-detail--task-list");
  });

  it("close the pointer's preview when a detail opens over the keys", () => {
    renderDeck({ agents: [task(1, "a", "thinking", { projectLabel: "alpha" }), task(2, "b", "complete", { projectLabel: "beta" })] });
    fireEvent.pointerMove(keycap("agent-2"));
    expect(keycap("agent-2").className).toContain("is-previewed");
    // The detail takes the key from under the pointer: no leave ever reaches it.
    fireEvent.click(keycap("agent-2"));
    expect(detail()?.className).toContain("widget-expanded-detail--completion");
    fireEvent.click(screen.getByRole("button", { name: "Close expanded detail" }));
    expect(detail()).toBeNull();
    expect(keycap("agent-2").className).not.toContain("is-previewed");
    expect(screen.getByRole("button", { name: "Open recent task: alpha" })).toBeTruthy();
  });

  it("let the native hover lead while it reports a key, and hand back to the pointer when it changes", () => {
    const agents = [task(1, "a", "thinking", { projectLabel: "alpha" }), task(2, "b", "idle", { projectLabel: "beta" })];
    const view = renderDeck({ agents, nativeHoveredTaskSlotIndex: 1 });
    expect(screen.getByRole("button", { name: "Open recent task: beta" })).toBeTruthy();
    view.update({ nativeHoveredTaskSlotIndex: null });
    expect(screen.getByRole("button", { name: "Open recent task: alpha" })).toBeTruthy();
    fireEvent.pointerMove(keycap("agent-2"));
    expect(keycap("agent-2").className).toContain("is-previewed");
    view.update({ nativeHoveredTaskSlotIndex: 0 });
    expect(keycap("agent-1").className).toContain("is-previewed");
    expect(keycap("agent-2").className).not.toContain("is-previewed");
  });

  it("with no task disable the readout and show the idle header", () => {
    renderDeck({ agents: [] });
    const readout = screen.getByRole<HTMLButtonElement>("button", { name: "Open recent task: Recent task" });
    expect(readout.disabled).toBe(true);
    expect(readout.textContent).toBe("WrenfoldReadyWaiting for a Codex task");
    expect(screen.getByText("0 tasks").className).toBe("widget-visually-hidden");
  });

  it("with a secondary click open the task's terminal, or say it could not", async () => {
    const onTaskTerminal = vi.fn().mockRejectedValueOnce("nope").mockResolvedValue(undefined);
    renderDeck({ agents: [task(1, "a", "idle", { source: "codex-desktop" })], onTaskTerminal });
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    await act(async () => {
      keycap("agent-1").dispatchEvent(menu);
    });
    expect(menu.defaultPrevented).toBe(true);
    expect(onTaskTerminal).toHaveBeenCalledWith({
      provider: "codex",
      taskId: "a",
      threadId: "thread-a",
      source: "codex-desktop",
      state: "idle",
    });
    expect(within(strip()!).getByText("Task a unavailable")).toBeTruthy();
    expect(within(strip()!).getByText("Project terminal could not be opened")).toBeTruthy();
    // An empty key keeps the page's own menu.
    const empty = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    keycap("agent-2").dispatchEvent(empty);
    expect(empty.defaultPrevented).toBe(false);
  });

  it("when no terminal window shows a session, the strip says so with the command that attaches to it", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const stopped: string[] = [];
    const listenShellEvent = async <T,>(event: string, handler: (payload: T) => void) => {
      handlers.set(event, handler as (payload: unknown) => void);
      return () => void stopped.push(event);
    };
    const { unmount } = renderDeck({ listenShellEvent });
    await act(async () => {});
    const emit = (payload: unknown) => act(async () => handlers.get("wrenfold://cli-session-without-window")!(payload));

    // Anything but the session's thread and a command is not a notice.
    await emit({ threadId: "thread-a" });
    await emit({ threadId: "thread-a", attachCommand: " " });
    expect(strip()).toBeNull();

    const command = "tmux -S ~/.config/com.wrenfold.desktop/codex-cli-terminal/server attach-session -t codex-0123";
    await emit({ threadId: "thread-a", attachCommand: command });
    expect(within(strip()!).getByText("No terminal window could be opened")).toBeTruthy();
    expect(within(strip()!).getByText("Attach to the Codex session from a terminal:")).toBeTruthy();
    expect(within(strip()!).getByText(command).tagName).toBe("CODE");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss task attention detail" }));
    expect(strip()).toBeNull();
    unmount();
    expect(stopped).toEqual(["wrenfold://cli-session-without-window"]);
  });

  it("open settings through the host, and say so when it fails", async () => {
    const onOpenSettings = vi.fn().mockRejectedValueOnce("closed").mockResolvedValue(undefined);
    renderDeck({ onOpenSettings });
    await act(async () => press("settings"));
    expect(within(strip()!).getByText("Settings could not be opened")).toBeTruthy();
    await act(async () => letter("KeyS"));
    expect(onOpenSettings).toHaveBeenCalledTimes(2);
    expect(strip()).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("open the widget's own settings surface and the account panel without a host", () => {
    renderDeck();
    press("settings");
    expect(screen.getByRole("dialog", { name: "Wrenfold settings" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    press("account-usage");
    expect(screen.getByRole("dialog", { name: "Codex accounts" }).className).toContain("widget-account-panel");
  });

  it("open the ALL TASKS deck from the all-tasks key, and Escape leads back to LIVE", () => {
    renderDeck();
    press("all-tasks");
    expect(deck().dataset.deck).toBe("agents");
    expect(screen.getByText("0 TASKS")).toBeTruthy();
    expect(screen.getByRole("group", { name: "ALL TASKS keys" }).className).toContain("widget-grid--all-tasks");
    fireEvent.keyDown(deck(), { key: "Escape" });
    expect(deck().dataset.deck).toBe("live");
  });
});

describe("global shortcut events", () => {
  it("press the key's assigned action only with a managed session, a router and a task", async () => {
    const onAction = vi.fn(async (request: WidgetActionRequest) => void request);
    const agents = [task(1, "a", "thinking")];
    const preferences = defaultCodexMicroPreferences();
    preferences.keyAssignments["key-1"] = "approve";
    preferences.keyAssignments["key-2"] = "fast-toggle";
    preferences.keyAssignments["key-3"] = "new-projectless-task";
    const view = renderDeck({ agents, preferences });
    shortcut({ keyId: "key-1", state: "Pressed" });
    expect(within(strip()!).getByText("Approve request unavailable")).toBeTruthy();
    expect(within(strip()!).getByText("Connect a managed Codex profile in management first")).toBeTruthy();

    view.update({ managedSessionActive: true });
    shortcut({ keyId: "key-1" });
    expect(within(strip()!).getByText("Desktop action callback not connected")).toBeTruthy();

    view.update({ managedSessionActive: true, onAction });
    shortcut({ keyId: "key-1" });
    expect(within(strip()!).getByText("Select a managed task first")).toBeTruthy();

    view.update({ managedSessionActive: true, onAction, activeManagedTaskId: "a" });
    shortcut({ keyId: "key-1" });
    shortcut({ keyId: "key-1", state: "Released" });
    shortcut({ keyId: "key-2" });
    shortcut({ keyId: "key-3" });
    expect(onAction.mock.calls.map(([request]) => request)).toEqual([
      { actionId: "approve", provider: "codex", deck: "live", slotId: "global-key-1", taskId: "a" },
      { actionId: "fast-toggle", provider: "codex", deck: "live", slotId: "global-key-2", mode: "toggle" },
      { actionId: "new-projectless-task", provider: "codex", deck: "live", slotId: "global-key-3" },
    ]);
  });

  it("rest while a surface is open, and show-live closes every surface", () => {
    const onAction = vi.fn();
    renderDeck({ agents: [task(1, "a", "requires-input")], managedSessionActive: true, onAction });
    press("agent-1");
    shortcut({ keyId: "key-3" });
    expect(onAction).not.toHaveBeenCalled();
    expect(detail()).not.toBeNull();
    shortcut({ commandId: "show-live", state: "Released" });
    expect(detail()).not.toBeNull();
    shortcut({ commandId: "show-live" });
    expect(detail()).toBeNull();
  });

  it("open settings and show the all-tasks key", () => {
    const onOpenSettings = vi.fn();
    renderDeck({ onOpenSettings });
    shortcut({ commandId: "show-all-tasks" });
    expect(deck().dataset.deck).toBe("agents");
    shortcut({ commandId: "open-settings" });
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
  });

  it("hold-to-talk says why it cannot dictate, and does nothing over another detail", () => {
    renderDeck({ agents: [task(1, "a", "requires-input"), task(2, "b", "complete")] });
    shortcut({ commandId: "hold-to-talk", state: "Pressed" });
    expect(within(strip()!).getByText("Hold to talk unavailable")).toBeTruthy();
    expect(within(strip()!).getByText("Speech recognition is unavailable")).toBeTruthy();
    press("agent-1");
    shortcut({ commandId: "hold-to-talk", state: "Pressed" });
    shortcut({ commandId: "hold-to-talk", state: "Released" });
    expect(detail()?.className).toContain("--approval");
  });
});

describe("the approval detail", () => {
  it.each<[string, Partial<AgentKeyDto>, string]>([
    ["answered here", { source: "codex-desktop", companionApproval: true, approvalKind: "file_change" }, "WRENFOLD-OWNED · FILE CHANGE"],
    ["answered by the Codex app", { source: "codex-desktop", externalApproval: true, approvalKind: "command" }, "CODEX APP · COMMAND"],
    ["of another desktop task", { source: "codex-desktop" }, "CODEX APP REQUEST · OPEN IN CODEX"],
    ["of a managed task", { source: "managed" }, "MANAGED CODEX · PERMISSIONS"],
  ])("names who answers a request %s", (_, fields, owner) => {
    const onAction = vi.fn();
    // Desktop roots open their conversation unless this application answers them; the rest here
    // are reached without the project list.
    renderDeck({ agents: [task(1, "a", "requires-input", fields)], onAction });
    press("agent-1");
    expect(screen.getByText(owner).className).toBe("widget-approval-owner");
    const answerable = fields.source !== "codex-desktop" || fields.companionApproval || fields.externalApproval;
    expect(screen.queryByRole("button", { name: "Approve" }) !== null).toBe(Boolean(answerable));
    expect(screen.getByRole("button", { name: "Codex" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Terminal" })).toBeTruthy();
  });

  it("answers through the router and closes, or keeps the detail with the fixed failure", async () => {
    let settle: (ok: boolean) => void = () => {};
    const onAction = vi.fn(
      (request: WidgetActionRequest) =>
        new Promise<void>((resolve, reject) => {
          void request;
          settle = (ok) => (ok ? resolve() : reject(new Error("stale")));
        }),
    );
    renderDeck({ agents: [task(1, "a", "requires-input")], onAction });
    press("agent-1");
    fireEvent.click(screen.getByRole("button", { name: "Reject" }));
    expect(feedback()).toBe("Rejecting request…");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Close expanded detail" }).disabled).toBe(true);
    fireEvent.keyDown(detail()!, { key: "Escape" });
    expect(feedback()).toBe("Wait for the current request to finish");
    await act(async () => settle(false));
    expect(feedback()).toBe("The request changed; reopen the approval and try again");
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    await act(async () => settle(true));
    expect(detail()).toBeNull();
    expect(onAction.mock.calls.map(([request]) => request)).toEqual([
      { actionId: "reject", provider: "codex", deck: "live", slotId: "agent-1", taskId: "a" },
      { actionId: "approve", provider: "codex", deck: "live", slotId: "agent-1", taskId: "a" },
    ]);
  });

  it("shows what it allows in full above its buttons, from LIVE and from ALL TASKS alike", () => {
    const command = `/bin/bash -lc 'touch approved-proof.txt'\n${"x".repeat(3000)}`;
    const approvalDetail = { command, cwd: "/work/project", reason: "Needs the network", paths: ["a.txt", "b.txt"] };
    renderDeck({ agents: [task(1, "a", "requires-input", { approvalDetail })], onAction: vi.fn() });
    for (const open of [() => press("agent-1"), () => (press("all-tasks"), press("tracked-1"))]) {
      open();
      const list = document.querySelector<HTMLElement>(".widget-approval-body dl")!;
      expect(list.getAttribute("aria-label")).toBe("What the approval allows");
      expect([...list.querySelectorAll("dt")].map((term) => term.textContent)).toEqual(["Command", "Folder", "Files", "Reason"]);
      expect(list.querySelector("pre")!.textContent).toBe(command);
      expect([...list.querySelectorAll("li")].map((item) => item.textContent)).toEqual(["a.txt", "b.txt"]);
      expect(screen.getByRole("button", { name: "Approve" })).toBeTruthy();
      expect(screen.getByRole("button", { name: "Reject" })).toBeTruthy();
      fireEvent.keyDown(detail()!, { key: "Escape" });
    }
  });

  it("without a router asks to answer in Codex", () => {
    renderDeck({ agents: [task(1, "a", "requires-input")] });
    press("agent-1");
    expect(screen.queryByRole("button", { name: "Approve" })).toBeNull();
    expect(feedback()).toBe("Waiting for your decision");
  });

  it("closes by itself once its task waits for nothing, but not when the task leaves the model", () => {
    const view = renderDeck({ agents: [task(1, "a", "requires-input"), task(2, "b", "idle")] });
    press("agent-1");
    view.update({ agents: [task(2, "b", "idle")] });
    expect(detail()?.className).toContain("--approval");
    view.update({ agents: [task(1, "a", "thinking"), task(2, "b", "idle")] });
    expect(detail()).toBeNull();
  });
});

describe("the completion detail", () => {
  it("shows the request and the rendered response, or the fallback", () => {
    const view = renderDeck({
      agents: [task(1, "a", "complete", { latestUserRequest: "Ship it", completionMessage: "**Done** at `main`" })],
    });
    press("agent-1");
    expect(screen.getByRole("region", { name: "Your request" }).textContent).toBe("Your requestShip it");
    expect(detail()!.querySelector(".codex-response strong")?.textContent).toBe("Done");
    expect(feedback()).toBe("Review the result or continue this exact task");
    fireEvent.click(screen.getByRole("button", { name: "Close expanded detail" }));
    view.update({ agents: [task(1, "a", "complete", { updatedAtUnixMs: 2000 })] });
    press("agent-1");
    expect(screen.queryByRole("region", { name: "Your request" })).toBeNull();
    expect(
      screen.getByText(
        "Codex marked this task complete. Open the exact task for the full result, or send a follow-up below.",
      ),
    ).toBeTruthy();
  });

  it.each<[string, Partial<ProviderWidgetProps>, string, string | null]>([
    ["no Codex callback", {}, "Open in Codex", "Codex navigation is unavailable"],
    ["no terminal callback", {}, "Open CLI", "Terminal navigation is unavailable"],
    ["a refused Codex open", { onTaskSelect: () => Promise.reject(new Error("x")) }, "Open in Codex", "Codex task could not be opened"],
    ["a refused terminal", { onTaskTerminal: () => Promise.reject(new Error("x")) }, "Open CLI", "Project terminal could not be opened"],
    ["an opened task", { onTaskSelect: () => Promise.resolve() }, "Open in Codex", null],
  ])("navigates with %s", async (_, callbacks, button, text) => {
    renderDeck({ agents: [task(1, "a", "complete")], ...callbacks });
    press("agent-1");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: button })));
    if (text === null) {
      expect(detail()).toBeNull();
    } else {
      expect(feedback()).toBe(text);
    }
  });

  it("closes by itself when its task runs again", () => {
    const view = renderDeck({ agents: [task(1, "a", "complete")] });
    press("agent-1");
    view.update({ agents: [task(1, "a", "thinking")] });
    expect(detail()).toBeNull();
  });

  it("opens the related tasks and comes back to itself", () => {
    renderDeck({ agents: [task(1, "a", "complete", { completionMessage: "All green" })] });
    press("agent-1");
    fireEvent.click(screen.getByRole("button", { name: "Related tasks" }));
    expect(detail()?.className).toContain("--task-list");
    expect(screen.getByRole("article", { name: "Last response" }).textContent).toContain("All green");
    fireEvent.click(screen.getByRole("button", { name: "Close project task list" }));
    expect(detail()?.className).toContain("--completion");
  });
});

describe("the conversation frame", () => {
  it("shows a task's own texts as its messages", () => {
    renderDeck({
      agents: [task(1, "a", "thinking", { latestUserRequest: "Add tests", liveOutput: "Running vitest", projectLabel: "web" })],
    });
    press("agent-1");
    expect(screen.getByRole("article", { name: "Your previous request" }).textContent).toBe("YouAdd tests");
    expect(screen.getByRole("article", { name: "Live Codex output" }).textContent).toContain("Running vitest");
    expect(detail()!.querySelector(".widget-completion-header__status-text")?.textContent).toBe("Working · 2 messages");
    expect(detail()!.querySelector(".widget-project-conversation__activity")?.textContent).toBe("Thinking");
    expect(feedback()).toBe("Continue here or open the exact task");
  });
});

const IDLE_VOICE_CONTROLLER: HoldToTalkController = { ...UNSUPPORTED_HOLD_TO_TALK, supported: true };

// A dictation controller a test steers: it reports what the test sets and records the deck's calls.
function scriptedRecorder() {
  const calls: string[] = [];
  let setState: (state: VoiceCaptureState) => void = () => {};
  let targetTaskId: string | null = null;
  function useScripted(options: { targetTaskId: string | null }): HoldToTalkController {
    const [state, set] = useState<VoiceCaptureState>(IDLE_VOICE_CAPTURE);
    setState = set;
    if (state.phase === "idle") {
      targetTaskId = options.targetTaskId;
    }
    return {
      state,
      supported: true,
      permissionDenied: false,
      latched: false,
      start: () => {
        calls.push("start");
        set({ ...IDLE_VOICE_CAPTURE, phase: "listening", message: "Listening" });
      },
      finish: () => calls.push("finish"),
      cancel: (message = "Voice input cancelled") => {
        calls.push(`cancel:${message}`);
        set({ ...IDLE_VOICE_CAPTURE, phase: "cancelled", message });
      },
      dismiss: () => {
        calls.push("dismiss");
        set(IDLE_VOICE_CAPTURE);
      },
      editTranscript: (text) => {
        calls.push(`edit:${text}`);
        return true;
      },
      submit: () => {
        calls.push("submit");
        set({ ...IDLE_VOICE_CAPTURE, phase: "captured", finalTranscript: "sent", message: "Transcript submitted" });
        return null;
      },
      targetTaskId,
    };
  }
  return {
    useHoldToTalk: useScripted,
    calls,
    hear: (finalTranscript: string, phase: VoiceCaptureState["phase"] = "captured") =>
      act(() => setState({ ...IDLE_VOICE_CAPTURE, phase, finalTranscript, message: "" })),
  };
}

describe("the voice detail", () => {
  it("sends what was captured to the latest completed task, then closes and keeps the transcript", async () => {
    const recorder = scriptedRecorder();
    const onAction = vi.fn(async () => undefined);
    renderDeck({
      agents: [task(1, "a", "complete", { projectLabel: "api" })],
      managedSessionActive: true,
      onAction,
      useHoldToTalk: recorder.useHoldToTalk,
    });
    press("voice");
    expect(detail()?.className).toContain("--voice");
    expect(screen.getByRole("heading", { name: "api" })).toBeTruthy();
    const hold = screen.getByRole("button", { name: "Hold Mic" });
    fireEvent.pointerDown(hold, { pointerId: 1 });
    expect(screen.getByRole("button", { name: "Listening" }).className).toContain("is-recording");
    await act(async () => recorder.hear("  run   the tests "));
    expect(onAction).toHaveBeenCalledWith({
      actionId: "voice-input",
      provider: "codex",
      deck: "live",
      slotId: "voice",
      transcript: "run the tests",
      intent: "steer",
      taskId: "a",
    });
    expect(detail()).toBeNull();
    expect(recorder.calls).toEqual(["start", "edit:run the tests", "submit"]);
    expect(screen.getByRole("status", { name: "Voice transcript" }).dataset.phase).toBe("captured");
  });

  it("sends a desktop target's transcript as its follow-up and keeps it editable on failure", async () => {
    const recorder = scriptedRecorder();
    const onAction = vi.fn(async () => Promise.reject(new Error("no")));
    renderDeck({
      agents: [task(1, "a", "complete", { source: "codex-desktop", projectLabel: "api" })],
      onAction,
      useHoldToTalk: recorder.useHoldToTalk,
    });
    press("voice");
    fireEvent.change(screen.getByRole("textbox", { name: "Voice prompt" }), { target: { value: "typed" } });
    fireEvent.keyDown(screen.getByRole("button", { name: "Hold Mic" }), { key: " " });
    await act(async () => recorder.hear("from the mic"));
    expect(onAction).toHaveBeenCalledWith({
      actionId: "task-follow-up",
      provider: "codex",
      deck: "live",
      slotId: "voice",
      taskId: "a",
      transcript: "from the mic",
    });
    expect(feedback()).toBe("Codex did not confirm delivery; the transcript remains editable");
    expect(screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Voice prompt" }).value).toBe("from the mic");
  });

  it("sends nothing for an empty capture, and closing cancels a recording", () => {
    const recorder = scriptedRecorder();
    const onAction = vi.fn();
    renderDeck({ agents: [task(1, "a", "complete")], managedSessionActive: true, onAction, useHoldToTalk: recorder.useHoldToTalk });
    press("voice");
    fireEvent.pointerDown(screen.getByRole("button", { name: "Hold Mic" }), { pointerId: 1 });
    recorder.hear("   ");
    expect(onAction).not.toHaveBeenCalled();
    expect(detail()).not.toBeNull();
    fireEvent.pointerDown(screen.getByRole("button", { name: "Hold Mic" }), { pointerId: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Close expanded detail" }));
    expect(recorder.calls.at(-1)).toBe("cancel:Voice input cancelled before changing tasks");
    expect(detail()).toBeNull();
  });

  it("starts from the hold-to-talk shortcut and finishes on its release", () => {
    const recorder = scriptedRecorder();
    renderDeck({ agents: [task(1, "a", "complete")], useHoldToTalk: recorder.useHoldToTalk });
    shortcut({ commandId: "hold-to-talk", state: "Pressed" });
    expect(detail()?.className).toContain("--voice");
    shortcut({ commandId: "hold-to-talk", state: "Released" });
    expect(recorder.calls).toEqual(["start", "finish"]);
  });
});

describe("the window's size", () => {
  // The native shell as the page meets it: a granted size becomes the window's after a while.
  function nativeWindow() {
    const resize = (width: number, height: number) => {
      Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
      Object.defineProperty(window, "innerHeight", { configurable: true, value: height });
      window.dispatchEvent(new Event("resize"));
    };
    resize(344, 264);
    const requests: boolean[] = [];
    let refuse = false;
    const onDetailExpandedChange = vi.fn(async (expanded: boolean) => {
      requests.push(expanded);
      if (refuse) {
        throw new Error("refused");
      }
    });
    return {
      onDetailExpandedChange,
      requests,
      refuseNext: () => (refuse = true),
      allow: () => (refuse = false),
      resize: (width: number, height: number) => act(() => resize(width, height)),
    };
  }
  const surface = () => [document.documentElement.dataset.vellumgateWidget, document.body.dataset.vellumgateWidget];

  it("asks for each surface's size and draws it once the window has it", async () => {
    const shell = nativeWindow();
    renderDeck({ agents: [task(1, "a", "requires-input")], onDetailExpandedChange: shell.onDetailExpandedChange });
    await act(async () => {});
    expect(shell.requests).toEqual([false]);
    expect(surface()).toEqual(["compact", "compact"]);

    press("agent-1");
    await act(async () => {});
    expect(shell.requests).toEqual([false, true]);
    // Until the window has grown the compact deck stays drawn.
    expect(detail()).toBeNull();
    expect(document.querySelector(".widget-grid--live")).not.toBeNull();
    shell.resize(600, 752);
    expect(detail()).not.toBeNull();
    expect(surface()).toEqual(["expanded", "expanded"]);
    expect(document.querySelector(".provider-widget-stage")?.className).toBe("provider-widget-stage is-expanded");

    fireEvent.keyDown(detail()!, { key: "Escape" });
    await act(async () => {});
    expect(shell.requests).toEqual([false, true, false]);
    // The detail stays drawn until the window is compact again.
    expect(detail()).not.toBeNull();
    shell.resize(344, 264);
    expect(detail()).toBeNull();
    expect(surface()).toEqual(["compact", "compact"]);
  });

  it("draws the surface anyway when the shell refuses it, and asks again at the next change", async () => {
    const shell = nativeWindow();
    renderDeck({ agents: [task(1, "a", "requires-input")], onDetailExpandedChange: shell.onDetailExpandedChange });
    await act(async () => {});
    shell.refuseNext();
    press("agent-1");
    await act(async () => {});
    expect(detail()).not.toBeNull();
    shell.allow();
    fireEvent.keyDown(detail()!, { key: "Escape" });
    await act(async () => {});
    press("agent-1");
    await act(async () => {});
    expect(shell.requests).toEqual([false, true, false, true]);
  });

  it("stops waiting for a size the window never takes", async () => {
    vi.useFakeTimers();
    const shell = nativeWindow();
    renderDeck({ agents: [task(1, "a", "requires-input")], onDetailExpandedChange: shell.onDetailExpandedChange });
    await act(async () => {});
    press("agent-1");
    await act(async () => {});
    expect(detail()).toBeNull();
    await act(async () => vi.advanceTimersByTime(750));
    expect(detail()).not.toBeNull();
  });
});

describe("unchanged polls", () => {
  it("render the deck no more", () => {
    // The dictation controller is asked once per render of the deck.
    const renders = vi.fn(() => IDLE_VOICE_CONTROLLER);
    const props = deckProps({ agents: [task(1, "a", "thinking")], useHoldToTalk: renders });
    const view = render(<ProviderWidget {...props} />);
    const before = renders.mock.calls.length;
    for (let poll = 0; poll < 10; poll += 1) {
      view.rerender(<ProviderWidget {...props} />);
    }
    expect(renders.mock.calls.length).toBe(before);
    view.rerender(<ProviderWidget {...props} codex={experience([task(1, "a", "complete")])} />);
    expect(renders.mock.calls.length).toBeGreaterThan(before);
  });
});
