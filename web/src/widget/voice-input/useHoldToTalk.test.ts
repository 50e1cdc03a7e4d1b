import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MicrophonePreflightResult } from "../../voice";
import { FakeSpeechEngine as Engine, fakeVoiceRuntime as runtimeWith, microphoneReady as ready } from "./testFixtures";
import { PTT_LATCH_WINDOW_MS, useHoldToTalk } from "./useHoldToTalk";
import type { HoldToTalkOptions, VoiceCaptureSubmission } from "./voiceRecorder";

function setup(overrides: Partial<HoldToTalkOptions> = {}, runtime = runtimeWith(ready).runtime) {
  const submissions: VoiceCaptureSubmission[] = [];
  const options: HoldToTalkOptions = {
    disabledReason: null,
    targetTaskId: "task-7",
    targetSource: "codex-desktop",
    onSubmit: (submission) => submissions.push(submission),
    runtime,
    ...overrides,
  };
  const hook = renderHook((props: HoldToTalkOptions) => useHoldToTalk(props), { initialProps: options });
  return { hook, submissions, current: () => hook.result.current };
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) {
      await Promise.resolve();
    }
  });
}

function press(view: ReturnType<typeof setup>) {
  act(() => view.current().start());
}

function release(view: ReturnType<typeof setup>, mode: "hold" | "toggle" = "hold") {
  act(() => view.current().finish(mode));
}

async function wait(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  Engine.reset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("useHoldToTalk", () => {
  it("captures one transcript from a two-second hold", async () => {
    const { runtime, targets } = runtimeWith(ready);
    const view = setup({}, runtime);
    press(view);
    expect(view.current().state).toMatchObject({ phase: "requesting-permission", message: "Requesting microphone access" });
    await flush();
    const engine = Engine.made[0]!;
    expect(engine).toMatchObject({ continuous: true, interimResults: true, lang: "en-GB", starts: 1 });
    expect(targets).toEqual([{ taskId: "task-7", source: "codex-desktop" }]);
    expect(view.current().state).toMatchObject({ phase: "listening", message: "Listening" });
    act(() => engine.say(["fix the", true], [" flaky test", false]));
    expect(view.current().state).toMatchObject({ finalTranscript: "fix the", interimTranscript: " flaky test" });
    await wait(2_000);
    release(view);
    expect(view.current().state).toMatchObject({ phase: "stopping", message: "Finishing transcript" });
    expect(engine.stops).toBe(1);
    act(() => engine.say(["fix the", true], [" flaky test", true]));
    act(() => engine.onend?.());
    expect(view.current().state).toMatchObject({
      phase: "captured",
      finalTranscript: "fix the flaky test",
      message: "Transcript captured",
    });
    expect(view.current().targetTaskId).toBe("task-7");
  });

  it("finishes 1 ms after the latch window when released quickly with no second press", async () => {
    const view = setup();
    press(view);
    await flush();
    release(view);
    const engine = Engine.made[0]!;
    await wait(PTT_LATCH_WINDOW_MS);
    expect(engine.stops).toBe(0);
    await wait(1);
    expect(engine.stops).toBe(1);
    act(() => engine.onend?.());
    expect(view.current().state.phase).toBe("idle");
  });

  it("turns a second press within the window into hands-free listening until the next press", async () => {
    const view = setup();
    press(view);
    await flush();
    release(view);
    await wait(100);
    press(view);
    expect(view.current().latched).toBe(true);
    expect(view.current().state).toMatchObject({ phase: "listening", message: "Hands-free listening" });
    release(view);
    await wait(5_000);
    const engine = Engine.made[0]!;
    expect(engine.stops).toBe(0);
    act(() => engine.say(["hands free words", true]));
    press(view);
    expect(engine.stops).toBe(1);
    expect(view.current().latched).toBe(false);
    act(() => engine.onend?.());
    expect(view.current().state).toMatchObject({ phase: "captured", finalTranscript: "hands free words" });
  });

  it("goes hands-free at once on a toggle release within the window", async () => {
    const view = setup();
    press(view);
    await flush();
    release(view, "toggle");
    expect(view.current().state).toMatchObject({ phase: "listening", message: "Hands-free listening" });
    await wait(1_000);
    expect(Engine.made[0]!.stops).toBe(0);
  });

  it("starts no recognition when the permission prompt outlives the press", async () => {
    let answer!: (result: MicrophonePreflightResult) => void;
    const { runtime } = runtimeWith(() => new Promise((resolve) => (answer = resolve)));
    const view = setup({}, runtime);
    press(view);
    await wait(2_000);
    release(view);
    expect(view.current().state).toMatchObject({
      phase: "requesting-permission",
      message: "Allow microphone access, then press and hold to dictate",
    });
    answer({ ok: true });
    await flush();
    expect(Engine.made).toHaveLength(0);
    expect(view.current().state).toMatchObject({ phase: "idle", message: "Microphone ready — press and hold to dictate" });
  });

  it("shows a refused preflight's own message", async () => {
    const error = { code: "microphone-permission-denied" as const, message: "Microphone permission denied", retryable: true };
    const view = setup({}, runtimeWith(() => Promise.resolve({ ok: false, error })).runtime);
    press(view);
    await flush();
    expect(view.current().state).toMatchObject({ phase: "error", message: "Microphone permission denied", error });
    expect(view.current().permissionDenied).toBe(false);
  });

  it("restarts an engine that ended by itself while held, keeping the earlier words", async () => {
    const view = setup();
    press(view);
    await flush();
    const engine = Engine.made[0]!;
    act(() => engine.say(["first part", true]));
    act(() => engine.onend?.());
    expect(engine.starts).toBe(2);
    expect(view.current().state).toMatchObject({ phase: "listening", finalTranscript: "first part" });
    act(() => engine.say(["second part", true]));
    expect(view.current().state.finalTranscript).toBe("first part second part");
    await wait(1_000);
    release(view);
    act(() => engine.onend?.());
    expect(view.current().state).toMatchObject({ phase: "captured", finalTranscript: "first part second part" });
  });

  it("reports a failed restart", async () => {
    const view = setup();
    press(view);
    await flush();
    Engine.failStart = 1;
    act(() => Engine.made[0]!.onend?.());
    expect(view.current().state).toMatchObject({
      phase: "error",
      error: { code: "recognition-restart-failed", message: "Speech recognition failed to restart", retryable: true },
    });
  });

  it("keeps the words heard when an error follows the release, and shows the error otherwise", async () => {
    const view = setup();
    press(view);
    await flush();
    const engine = Engine.made[0]!;
    act(() => engine.say(["keep these words", false]));
    await wait(1_000);
    release(view);
    act(() => engine.onerror?.({ error: "network" }));
    expect(view.current().state).toMatchObject({ phase: "captured", finalTranscript: "keep these words" });

    press(view);
    await flush();
    act(() => Engine.made[1]!.onerror?.({ error: "no-speech" }));
    expect(view.current().state).toMatchObject({
      phase: "error",
      message: "No speech was detected",
      error: { code: "recognition-no-speech" },
    });
  });

  it.each([
    ["no engine", false, "recognition-start-failed", "Speech recognition is unavailable", false],
    ["an engine whose start throws", true, "recognition-start-failed", "Speech recognition failed to start", true],
  ])("reports %s", async (_name, engine, code, message, retryable) => {
    Engine.failStart = 1;
    const view = setup({}, runtimeWith(ready, engine).runtime);
    expect(view.current().supported).toBe(engine);
    press(view);
    await flush();
    expect(view.current().state).toMatchObject({ phase: "error", message, error: { code, message, retryable } });
  });

  it("submits once with the capture's own target, even after the options moved on", async () => {
    const view = setup();
    press(view);
    await flush();
    const engine = Engine.made[0]!;
    act(() => engine.say(["  steer   toward the fix ", true]));
    view.hook.rerender({
      disabledReason: null,
      targetTaskId: "task-9",
      onSubmit: (submission) => view.submissions.push(submission),
      runtime: runtimeWith(ready).runtime,
    });
    await wait(1_000);
    release(view);
    act(() => engine.onend?.());
    let first: VoiceCaptureSubmission | null = null;
    let second: VoiceCaptureSubmission | null = null;
    act(() => {
      first = view.current().submit();
    });
    act(() => {
      second = view.current().submit();
    });
    expect(first).toEqual({ transcript: "steer toward the fix", intent: "steer", taskId: "task-7", source: "codex-desktop" });
    expect(second).toBeNull();
    expect(view.submissions).toHaveLength(1);
    expect(view.current().state.message).toBe("Transcript submitted");
  });

  it("edits, submits as a new task without a target, and dismisses", () => {
    const view = setup({ targetTaskId: null });
    let edited = false;
    act(() => {
      edited = view.current().editTranscript("  open a   new task ");
    });
    expect(edited).toBe(true);
    expect(view.current().state).toMatchObject({ phase: "captured", finalTranscript: "open a new task", message: "Transcript ready" });
    act(() => void view.current().submit());
    expect(view.submissions).toEqual([{ transcript: "open a new task", intent: "new-task" }]);
    act(() => view.current().dismiss());
    expect(view.current().state.phase).toBe("idle");
  });

  it("cancels on Escape while running, and leaves Escape alone otherwise", async () => {
    const view = setup();
    const idleEscape = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    act(() => void window.dispatchEvent(idleEscape));
    expect(idleEscape.defaultPrevented).toBe(false);
    press(view);
    await flush();
    const engine = Engine.made[0]!;
    act(() => engine.say(["dropped", true]));
    const escape = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    act(() => void window.dispatchEvent(escape));
    expect(escape.defaultPrevented).toBe(true);
    expect(engine.aborts).toBe(1);
    expect(view.current().state).toMatchObject({ phase: "cancelled", message: "Voice input cancelled", finalTranscript: "" });
    // A late event of the cancelled engine changes nothing.
    act(() => engine.onend?.());
    expect(view.current().state.phase).toBe("cancelled");
  });

  it("ignores presses while disabled and aborts its engine on unmount", async () => {
    const disabled = setup({ disabledReason: "Choose a task first" });
    press(disabled);
    await flush();
    expect(Engine.made).toHaveLength(0);
    disabled.hook.unmount();

    const view = setup();
    press(view);
    await flush();
    view.hook.unmount();
    expect(Engine.made[0]!.aborts).toBe(1);
  });
});
