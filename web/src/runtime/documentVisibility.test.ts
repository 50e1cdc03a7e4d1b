import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { useDocumentVisibility } from "./documentVisibility";

let visibilityState = "visible";

// jsdom's document is always visible; an own property in front of its getter lets a test hide it.
function showDocument(state: string): void {
  visibilityState = state;
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibilityState });
}

function changeVisibility(state: string): void {
  act(() => {
    showDocument(state);
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

afterEach(() => {
  cleanup();
  Reflect.deleteProperty(document, "visibilityState");
});

describe("useDocumentVisibility", () => {
  it.each([
    ["visible", true],
    ["hidden", false],
    ["prerender", true],
  ])("a document that is %s at first gives %s", (state, expected) => {
    showDocument(state);
    const { result } = renderHook(() => useDocumentVisibility());
    expect(result.current).toBe(expected);
  });

  it("follows visibility changes", () => {
    showDocument("visible");
    const { result } = renderHook(() => useDocumentVisibility());
    changeVisibility("hidden");
    expect(result.current).toBe(false);
    changeVisibility("visible");
    expect(result.current).toBe(true);
  });
});
