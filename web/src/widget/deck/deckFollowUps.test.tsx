import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AGENT_STATE_LABELS,
  type AgentKeyDto,
  type AgentSemanticState,
  type AgentTaskSummaryDto,
  type WidgetActionRequest,
  type WidgetTaskFollowUpRequest,
} from "../../domain";
import { account, identity, redactedAccount } from "../../domain/testFixtures";
import type { MicrophonePreflightResult } from "../../voice";
import { FakeSpeechEngine, fakeVoiceRuntime, microphoneReady } from "../voice-input/testFixtures";
import { experience, renderDeck, task, type DeckTestProps } from "./testFixtures";
import { WIDGET_TASK_ORDER_STORAGE_KEY } from "../index";

const keycap = (id: string) => document.querySelector<HTMLButtonElement>(`.widget-slot--${id} .widget-keycap`)!;
const deck = () => document.querySelector<HTMLElement>(".provider-widget")!;
const detail = () => document.querySelector<HTMLElement>(".widget-expanded-detail");
const feedback = () => detail()?.querySelector(".widget-detail-footer__feedback")?.textContent;
const strip = () => document.querySelector<HTMLElement>(".widget-attention-detail");
const editor = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Task follow-up" });
const flush = () => act(async () => {});

// A text follow-up to task "a" of the first LIVE key, as the deck asks the router for it.
function plainFollowUp(text: string): WidgetTaskFollowUpRequest {
  return {
    actionId: "task-follow-up",
    provider: "codex",
    deck: "live",
    slotId: "agent-1",
    taskId: "a",
    transcript: text,
    inputs: [{ type: "text", text, textElements: [] }],
  };
}

function type(text: string) {
  fireEvent.change(editor(), { target: { value: text, selectionStart: text.length } });
}

function submit() {
  fireEvent.keyDown(editor(), { key: "Enter", ctrlKey: true });
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("ALL TASKS", () => {
  it.each<[number, number, number, string, string]>([
    [0, 2, 2, "0 TASKS", "false"],
    [1, 2, 2, "1 TASK", "false"],
    [9, 3, 2, "9 TASKS", "true"],
  ])("with %s tasks asks for %s rows and draws the %s the shell grants", async (count, rows, granted, header, scrollable) => {
    const onAllTasksLayoutChange = vi.fn(async (requestedRows: number) => ({ visibleRows: Math.min(requestedRows, granted), height: 0 }));
    const agents = Array.from({ length: count }, (_, index) => task(index + 1, `t${index}`, "idle"));
    renderDeck({ agents, onAllTasksLayoutChange });
    fireEvent.click(keycap("all-tasks"));
    await flush();
    expect(onAllTasksLayoutChange).toHaveBeenLastCalledWith(rows);
    expect(screen.getByText(header)).toBeTruthy();
    expect(deck().dataset.allTaskRows).toBe(String(rows));
    expect(deck().dataset.allTaskVisibleRows).toBe(String(granted));
    expect(deck().dataset.allTaskScrollable).toBe(scrollable);
    expect(deck().style.getPropertyValue("--widget-all-task-height")).toBe(`${60 + 102 * granted}px`);
    expect(document.documentElement.dataset.vellumgateWidget).toBe("all-tasks");
    if (count === 0) {
      expect(keycap("no-active-tasks").getAttribute("aria-label")).toContain("No active tasks");
    }
  });

  it("orders the keys by the saved order and saves a drag that moves one onto another", async () => {
    localStorage.setItem(WIDGET_TASK_ORDER_STORAGE_KEY, JSON.stringify(["c", "a"]));
    const agents = ["a", "b", "c", "d"].map((id, index) => task(index + 1, id, "idle"));
    renderDeck({ agents });
    fireEvent.click(keycap("all-tasks"));
    await flush();
    const order = () => [...document.querySelectorAll<HTMLElement>("[data-reorder-task-id]")].map((key) => key.dataset.reorderTaskId);
    expect(order()).toEqual(["c", "a", "b", "d"]);
    const moving = document.querySelector<HTMLElement>('[data-reorder-task-id="c"]')!;
    const target = document.querySelector<HTMLElement>('[data-reorder-task-id="b"]')!;
    document.elementFromPoint = vi.fn(() => target);
    fireEvent.pointerDown(moving, { button: 0, pointerId: 1, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(moving, { pointerId: 1, clientX: 30, clientY: 10 });
    expect(moving.className).toContain("is-dragging");
    fireEvent.pointerUp(moving, { pointerId: 1, clientX: 30, clientY: 10 });
    fireEvent.click(moving.querySelector("button")!);
    expect(detail()).toBeNull();
    expect(order()).toEqual(["a", "b", "c", "d"]);
    expect(JSON.parse(localStorage.getItem(WIDGET_TASK_ORDER_STORAGE_KEY)!)).toEqual(["a", "b", "c", "d"]);
  });

  it("treats a press that moved less than 6 px as a press", async () => {
    renderDeck({ agents: [task(1, "a", "complete")] });
    fireEvent.click(keycap("all-tasks"));
    await flush();
    const key = document.querySelector<HTMLElement>('[data-reorder-task-id="a"]')!;
    fireEvent.pointerDown(key, { button: 0, pointerId: 2, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(key, { pointerId: 2, clientX: 13, clientY: 13 });
    fireEvent.pointerUp(key, { pointerId: 2, clientX: 13, clientY: 13 });
    fireEvent.click(key.querySelector("button")!);
    expect(detail()?.className).toContain("--completion");
  });
});

describe("the completion composer", () => {
  it("sends the follow-up to the exact task and shows it running", async () => {
    const requests: WidgetActionRequest[] = [];
    renderDeck({ agents: [task(1, "a", "complete", { projectLabel: "web" })], onAction: (request) => void requests.push(request) });
    fireEvent.click(keycap("agent-1"));
    type("  run the tests  ");
    submit();
    await flush();
    expect(requests).toEqual([plainFollowUp("run the tests")]);
    expect(detail()).toBeNull();
    expect(strip()?.textContent).toContain("web running");
    // The task is pending until its turn is seen: its key shows the running notice.
    fireEvent.click(keycap("agent-1"));
    expect(detail()).toBeNull();
  });

  it.each<[string, string, string]>([
    ["an unfinished command", "/skills now", "/skills is a Codex session command — choose it from the menu or open Codex"],
    ["nothing written", "   ", "Write a follow-up first"],
  ])("refuses %s and keeps the draft", async (_name, text, message) => {
    const onAction = vi.fn();
    renderDeck({ agents: [task(1, "a", "complete")], onAction });
    fireEvent.click(keycap("agent-1"));
    type(text);
    submit();
    await flush();
    expect(onAction).not.toHaveBeenCalled();
    expect(feedback()).toBe(message);
    expect(editor().value).toBe(text);
  });

  it("keeps a managed task's draft when the router fails", async () => {
    renderDeck({ agents: [task(1, "a", "complete")], onAction: () => Promise.reject(new Error("socket closed")) });
    fireEvent.click(keycap("agent-1"));
    type("try again");
    submit();
    await flush();
    expect(feedback()).toBe("Follow-up was not sent; it remains editable");
    expect(editor().value).toBe("try again");
  });

  it("keeps the draft when the detail closes itself and brings it back when the task completes again", async () => {
    const view = renderDeck({ agents: [task(1, "a", "complete")] });
    fireEvent.click(keycap("agent-1"));
    type("half a thought");
    view.update({ agents: [task(1, "a", "thinking")] });
    expect(detail()).toBeNull();
    view.update({ agents: [task(1, "a", "complete", { updatedAtUnixMs: 5000 })] });
    fireEvent.click(keycap("agent-1"));
    expect(editor().value).toBe("half a thought");
  });

  it("offers a managed task plain text only: no skill menu, and the commands say why", async () => {
    renderDeck({ agents: [task(1, "a", "complete")] });
    fireEvent.click(keycap("agent-1"));
    type("$rev");
    expect(screen.queryByRole("listbox")).toBeNull();
    type("/fi");
    const option = screen.getByRole("option", { name: /\/file/ });
    expect(option.textContent).toContain("Skills, agents, workspace files, and image attachments require an exact Codex Desktop task");
    expect((option as HTMLButtonElement).disabled).toBe(true);
  });
});

// The Codex Desktop task of the conversation tests, and its project's one task as listed.
function desktopTask(state: AgentSemanticState, fields: Partial<AgentKeyDto> = {}) {
  return task(1, "root", state, { source: "codex-desktop", projectLabel: "wrenfold", activeTurnId: state === "thinking" ? "turn-1" : undefined, ...fields });
}
function summary(state: AgentSemanticState): AgentTaskSummaryDto {
  return {
    taskId: "root",
    threadId: "root",
    reasoningEffort: null,
    title: "Root",
    state,
    stateLabel: AGENT_STATE_LABELS[state],
    updatedAtUnixMs: 10,
    canFollowUp: true,
    conversation: [
      { role: "user", text: "build it" },
      { role: "assistant", text: "building" },
    ],
  };
}

describe("the conversation composer", () => {
  it("queues a prompt while the turn runs and starts it once the turn has ended", async () => {
    const requests: WidgetActionRequest[] = [];
    let state: AgentSemanticState = "thinking";
    const view = renderDeck({
      agents: [desktopTask("thinking")],
      onProjectTaskList: async () => [summary(state)],
      onAction: (request) => void requests.push(request),
    });
    fireEvent.click(keycap("agent-1"));
    await flush();
    expect(screen.getByRole("article", { name: "Live Codex output" }).textContent).toContain("building");
    type("next step");
    submit();
    await flush();
    expect(feedback()).toBe("Queued for the next turn · 1 waiting");
    expect(screen.getByText("1 queued")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Edit queued prompt 1" }).textContent).toContain("next step");
    expect(requests).toEqual([]);
    state = "complete";
    view.update({ agents: [desktopTask("complete", { updatedAtUnixMs: 2000 })], onProjectTaskList: async () => [summary(state)] });
    // The conversation's own poll sees the turn end.
    await act(() => new Promise((resolve) => setTimeout(resolve, 900)));
    await flush();
    expect(requests.map((request) => (request as WidgetTaskFollowUpRequest).transcript)).toEqual(["next step"]);
    expect(feedback()).toBe("Queued prompt started in this task");
  });

  it("stops the running turn, or says why it could not", async () => {
    const onAction = vi.fn(async (request: WidgetActionRequest) => {
      if (request.actionId === "interrupt") throw new Error("x".repeat(300));
    });
    renderDeck({ agents: [desktopTask("thinking")], onProjectTaskList: async () => [summary("thinking")], onAction });
    fireEvent.click(keycap("agent-1"));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Stop current turn" }));
    await flush();
    expect(onAction).toHaveBeenCalledWith({ actionId: "interrupt", provider: "codex", deck: "live", slotId: "agent-1", taskId: "root" });
    expect(feedback()).toBe("This turn could not be stopped here; open the exact task in Codex");
  });

  it("reports a first load that fails", async () => {
    renderDeck({ agents: [desktopTask("complete")], onProjectTaskList: () => Promise.reject(new Error("db locked")) });
    fireEvent.click(keycap("agent-1"));
    await flush();
    expect(feedback()).toBe("Task list could not be refreshed; open the project in Codex if needed");
  });
});

describe("dictation into a detail composer", () => {
  // The deck's own hold-to-talk recorder over a runtime whose engine the test speaks through.
  function voiceDeck(props: DeckTestProps, preflight: () => Promise<MicrophonePreflightResult> = microphoneReady) {
    vi.useFakeTimers();
    FakeSpeechEngine.reset();
    const voice = fakeVoiceRuntime(preflight);
    const view = renderDeck({ voiceInputRuntime: voice.runtime, ...props });
    return { ...view, targets: voice.targets };
  }
  const mic = () => screen.getByRole<HTMLButtonElement>("button", { name: "Dictate follow-up" });
  const engine = () => FakeSpeechEngine.made.at(-1)!;
  const later = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  // Hold the microphone by its key past the latch window, hearing `words` before the release.
  async function dictate(words: string) {
    fireEvent.keyDown(mic(), { key: " " });
    await later(0);
    act(() => engine().say([words, false]));
    await later(500);
    fireEvent.keyUp(mic(), { key: " " });
    act(() => engine().say([words, true]));
    act(() => engine().onend?.());
    await later(0);
  }

  it("joins the words to the draft as they are heard and sends the capture to the exact task", async () => {
    const requests: WidgetActionRequest[] = [];
    const { targets } = voiceDeck({
      agents: [task(1, "a", "complete", { source: "codex-desktop", projectLabel: "web" })],
      onAction: (request) => void requests.push(request),
    });
    fireEvent.click(keycap("agent-1"));
    type("please  ");
    fireEvent.keyDown(mic(), { key: " " });
    await later(0);
    expect(targets).toEqual([{ taskId: "a", source: "codex-desktop" }]);
    expect(mic().title).toBe("Listening… release to finish");
    act(() => engine().say(["add", true], [" tests", false]));
    expect(editor().value).toBe("please add tests");
    expect(feedback()).toBe("Listening");
    await later(500);
    fireEvent.keyUp(mic(), { key: " " });
    expect(engine().stops).toBe(1);
    act(() => engine().say(["add tests", true]));
    act(() => engine().onend?.());
    await later(0);
    expect(requests).toEqual([plainFollowUp("please add tests")]);
    expect(detail()).toBeNull();
    expect(strip()?.textContent).toContain("web running");
    // The words went out with the follow-up; the compact deck does not show them again.
    fireEvent.click(screen.getByRole("button", { name: /dismiss/i }));
    expect(document.querySelector(".widget-voice-transcript")).toBeNull();
  });

  it("keeps the dictated draft when the follow-up is not sent", async () => {
    voiceDeck({ agents: [task(1, "a", "complete")], onAction: () => Promise.reject(new Error("socket closed")) });
    fireEvent.click(keycap("agent-1"));
    await dictate("rerun the build");
    await later(0);
    expect(feedback()).toBe("Follow-up was not sent; it remains editable");
    expect(editor().value).toBe("rerun the build");
    expect(detail()?.className).toContain("--completion");
  });

  it.each<[string, () => void, string]>([
    ["an engine error", () => engine().onerror?.({ error: "network" }), "Speech recognition network error"],
    ["a cancelled press", () => fireEvent.pointerCancel(mic(), { pointerId: 1 }), "Voice input cancelled"],
  ])("sends nothing after %s and keeps what was written", async (_name, fail, message) => {
    const onAction = vi.fn();
    voiceDeck({ agents: [task(1, "a", "complete")], onAction });
    fireEvent.click(keycap("agent-1"));
    type("draft so far");
    fireEvent.pointerDown(mic(), { pointerId: 1 });
    await later(0);
    act(fail);
    await later(1_000);
    expect(onAction).not.toHaveBeenCalled();
    expect(feedback()).toBe(message);
    expect(editor().value).toBe("draft so far");
    expect(mic().disabled).toBe(false);
  });

  it("queues the dictation of a running conversation task for its next turn", async () => {
    const onAction = vi.fn();
    voiceDeck({ agents: [desktopTask("thinking")], onAction, onProjectTaskList: async () => [summary("thinking")] });
    fireEvent.click(keycap("agent-1"));
    await later(0);
    await dictate("then deploy");
    expect(onAction).not.toHaveBeenCalled();
    expect(feedback()).toBe("Queued for the next turn · 1 waiting");
    expect(screen.getByRole("button", { name: "Edit queued prompt 1" }).textContent).toContain("then deploy");
    expect(editor().value).toBe("");
  });

  it("binds the next press afresh after a permission prompt outlived the press", async () => {
    let answer: (result: MicrophonePreflightResult) => void = () => {};
    const onAction = vi.fn();
    voiceDeck({ agents: [task(1, "a", "complete")], onAction }, () => new Promise((resolve) => (answer = resolve)));
    fireEvent.click(keycap("agent-1"));
    type("first");
    fireEvent.keyDown(mic(), { key: " " });
    fireEvent.keyUp(mic(), { key: " " });
    expect(feedback()).toBe("Allow microphone access, then press and hold to dictate");
    await act(async () => answer({ ok: true }));
    expect(feedback()).toBe("Microphone ready — press and hold to dictate");
    expect(FakeSpeechEngine.made).toEqual([]);
    type("first, then");
    fireEvent.keyDown(mic(), { key: " " });
    await act(async () => answer({ ok: true }));
    act(() => engine().say(["more", false]));
    expect(editor().value).toBe("first, then more");
    expect(onAction).not.toHaveBeenCalled();
  });

  it("says why the microphone is off when the page has no recognizer", () => {
    vi.useFakeTimers();
    renderDeck({ agents: [task(1, "a", "complete")], voiceInputRuntime: fakeVoiceRuntime(microphoneReady, false).runtime });
    fireEvent.click(keycap("agent-1"));
    expect(mic().disabled).toBe(true);
    expect(mic().title).toBe("Speech recognition is unavailable");
  });
});

describe("the transition watcher on the host", () => {
  it("brings the widget forward and chimes once for a task that completes after start", async () => {
    const onAttention = vi.fn();
    const onStatusSound = vi.fn();
    const view = renderDeck({ agents: [task(1, "a", "complete", { updatedAtUnixMs: 5 })], onAttention, onStatusSound });
    await flush();
    expect(onAttention).not.toHaveBeenCalled();
    view.update({ agents: [task(1, "a", "thinking", { updatedAtUnixMs: Date.now() })] });
    await flush();
    view.update({ agents: [task(1, "a", "complete", { updatedAtUnixMs: Date.now() + 10 })] });
    await flush();
    expect(onAttention).toHaveBeenCalledTimes(1);
    expect(onAttention.mock.calls[0]![0]).toMatchObject({ state: "complete", taskId: "a", dismissMode: "focus-change" });
    expect(onStatusSound).toHaveBeenCalledTimes(1);
    expect(onStatusSound.mock.calls[0]![0]).toMatchObject({ state: "complete", taskId: "a" });
  });
});

describe("an account switch in the widget", () => {
  const twoAccounts = (agents: AgentKeyDto[]) =>
    experience(agents, {
      accounts: [redactedAccount(account("alice")), redactedAccount(account("bob"))],
      accountIdentities: { alice: identity("alice"), bob: identity("bob") },
    });
  const transcripts = (requests: WidgetActionRequest[]) =>
    requests.filter((request) => request.actionId === "task-follow-up").map((request) => (request as WidgetTaskFollowUpRequest).transcript);
  const panelFeedback = () => document.querySelector(".widget-account-panel__feedback")?.textContent;

  // A prompt queued for the running task, then the account panel opened over the deck.
  async function queuedWithPanelOpen(props: DeckTestProps) {
    const view = renderDeck({
      codex: twoAccounts([desktopTask("thinking")]),
      onProjectTaskList: async () => [summary("thinking")],
      ...props,
    });
    fireEvent.click(keycap("agent-1"));
    await flush();
    type("next step");
    submit();
    await flush();
    expect(feedback()).toBe("Queued for the next turn · 1 waiting");
    fireEvent.click(screen.getByRole("button", { name: "Close project task list" }));
    fireEvent.click(keycap("account-usage"));
    await flush();
    expect(screen.getByRole("dialog", { name: "Codex accounts" })).toBeTruthy();
    return view;
  }

  function confirmSwitchToBob() {
    fireEvent.click(screen.getByRole("button", { name: /^Switch to Account bob/ }));
    fireEvent.click(screen.getByRole("button", { name: "Switch account" }));
  }

  type SwitchStep = (view: ReturnType<typeof renderDeck>, select: { reject: () => void }) => void;

  it.each<[string, SwitchStep, SwitchStep]>([
    ["the panel's own switch", () => confirmSwitchToBob(), (_view, select) => select.reject()],
    [
      "the shell's pending selection",
      (view) => view.update({ selectionFeedback: { state: "pending", message: "Verifying managed profile…" } }),
      (view) => view.update({ selectionFeedback: { state: "idle", message: "" } }),
    ],
  ])("holds queued prompts while %s runs and starts them once it has ended", async (_name, begin, end) => {
    const requests: WidgetActionRequest[] = [];
    const select = { reject: () => {} };
    const onAccountSelect = vi.fn(
      () =>
        new Promise<void>((_resolve, reject) => {
          select.reject = () => reject(new Error("refused"));
        }),
    );
    const view = await queuedWithPanelOpen({ onAccountSelect, onAction: (request) => void requests.push(request) });
    begin(view, select);
    await flush();
    view.update({ codex: twoAccounts([desktopTask("complete", { updatedAtUnixMs: 2000 })]) });
    await flush();
    expect(transcripts(requests)).toEqual([]);
    end(view, select);
    await flush();
    expect(transcripts(requests)).toEqual(["next step"]);
  });

  it("refuses a switch while a queued prompt is being started, and allows it once the prompt is delivered", async () => {
    let deliver = () => {};
    const onAction = vi.fn(
      (request: WidgetActionRequest) =>
        new Promise<void>((resolve) => {
          if (request.actionId === "task-follow-up") deliver = resolve;
        }),
    );
    const onAccountSelect = vi.fn(async () => {});
    const view = await queuedWithPanelOpen({ onAccountSelect, onAction });
    view.update({ codex: twoAccounts([desktopTask("complete", { updatedAtUnixMs: 2000 })]) });
    await flush();
    expect(onAction).toHaveBeenCalledTimes(1);
    confirmSwitchToBob();
    await flush();
    expect(onAccountSelect).not.toHaveBeenCalled();
    expect(panelFeedback()).toBe("Wait for the current prompt delivery before switching accounts");
    expect(screen.queryByRole("alertdialog", { name: "Confirm account switch" })).toBeNull();
    deliver();
    await flush();
    confirmSwitchToBob();
    await flush();
    expect(onAccountSelect).toHaveBeenCalledTimes(1);
    expect(onAccountSelect.mock.calls[0]).toEqual([{ ...identity("bob"), selectionScope: "managed-profile" }]);
  });
});
