import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_AUTO_DIM_DELAY_MS, useAutoDim, type AutoDimOptions } from "./autoDim";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function mount(options: Partial<AutoDimOptions> = {}) {
  const initialProps: AutoDimOptions = { enabled: true, activitySignature: "codex|task-1:thinking", ...options };
  return renderHook((props: AutoDimOptions) => useAutoDim(props), { initialProps });
}

function advance(ms: number): void {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

describe("useAutoDim", () => {
  it("dims after three minutes without activity, not a moment before", () => {
    expect(DEFAULT_AUTO_DIM_DELAY_MS).toBe(180_000);
    const { result } = mount();
    advance(179_999);
    expect(result.current.dimmed).toBe(false);
    advance(1);
    expect(result.current.dimmed).toBe(true);
  });

  it.each([
    ["a key press", () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "q" }))],
    ["a pointer press", () => window.dispatchEvent(new Event("pointerdown"))],
  ])("wakes at once on %s anywhere in the window, and starts the delay again", (_case, press) => {
    const { result } = mount();
    advance(180_000);
    expect(result.current.dimmed).toBe(true);
    act(() => {
      press();
    });
    expect(result.current.dimmed).toBe(false);
    advance(179_000);
    expect(result.current.dimmed).toBe(false);
    advance(1_000);
    expect(result.current.dimmed).toBe(true);
  });

  it("counts a press that a control stops from bubbling", () => {
    const { result } = mount();
    const button = document.createElement("button");
    button.addEventListener("pointerdown", (event) => event.stopPropagation());
    document.body.append(button);
    advance(180_000);
    act(() => {
      button.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    });
    expect(result.current.dimmed).toBe(false);
    button.remove();
  });

  it("a task change wakes it; the same signature again does not restart the delay", () => {
    const { result, rerender } = mount();
    advance(120_000);
    rerender({ enabled: true, activitySignature: "codex|task-1:thinking" });
    advance(60_000);
    expect(result.current.dimmed).toBe(true);
    rerender({ enabled: true, activitySignature: "codex|task-1:complete" });
    expect(result.current.dimmed).toBe(false);
    advance(179_999);
    expect(result.current.dimmed).toBe(false);
    advance(1);
    expect(result.current.dimmed).toBe(true);
  });

  it("never dims while disabled, and turning it off undims at once", () => {
    const { result, rerender } = mount({ enabled: false });
    advance(600_000);
    expect(result.current.dimmed).toBe(false);
    rerender({ enabled: true, activitySignature: "codex|task-1:thinking" });
    advance(180_000);
    expect(result.current.dimmed).toBe(true);
    rerender({ enabled: false, activitySignature: "codex|task-1:thinking" });
    expect(result.current.dimmed).toBe(false);
  });

  it.each([
    ["a shorter delay", 5_000, 5_000],
    ["a negative delay, as none", -50, 0],
  ])("takes %s", (_case, delayMs, dimsAfter) => {
    const { result } = mount({ delayMs });
    if (dimsAfter > 0) {
      advance(dimsAfter - 1);
      expect(result.current.dimmed).toBe(false);
    }
    advance(1);
    expect(result.current.dimmed).toBe(true);
  });

  it("wake undims and restarts the delay", () => {
    const { result } = mount({ delayMs: 10_000 });
    advance(10_000);
    act(() => result.current.wake());
    expect(result.current.dimmed).toBe(false);
    advance(9_999);
    expect(result.current.dimmed).toBe(false);
    advance(1);
    expect(result.current.dimmed).toBe(true);
  });
});
