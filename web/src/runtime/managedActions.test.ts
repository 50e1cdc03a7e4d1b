import { afterEach, describe, expect, it, vi } from "vitest";
import type { WidgetActionRequest } from "../domain";
import { createShellControlPlane } from "./controlPlane";
import { createCodexWidgetActionDispatcher, newManagedTaskId, type CodexWidgetActionDependencies } from "./managedActions";
import { fakeInvoke } from "./testFixtures";

afterEach(() => {
  vi.unstubAllGlobals();
});

// The dispatcher alone, for the refusals the root's own checks never let through.
function dispatcher(fields: Partial<CodexWidgetActionDependencies> = {}) {
  const { calls, invokeCommand } = fakeInvoke();
  const dispatch = createCodexWidgetActionDispatcher({
    control: createShellControlPlane(invokeCommand),
    liveIdentity: () => null,
    tasks: () => [],
    activeTaskId: () => null,
    workspace: () => Promise.resolve("/home/test"),
    fastEnabled: () => false,
    toggleFast: () => undefined,
    reasoningEffort: () => null,
    stepReasoning: () => undefined,
    selectExactTask: () => undefined,
    updateExactTask: () => undefined,
    openManagementWindow: () => Promise.resolve(),
    runExactWorkflow: () => Promise.resolve(),
    ...fields,
  });
  return { calls, dispatch };
}

const request = (fields: Record<string, unknown>) =>
  ({ provider: "codex", deck: "live", slotId: "key-1", ...fields }) as WidgetActionRequest;

describe("createCodexWidgetActionDispatcher", () => {
  it.each([
    ["another provider", request({ actionId: "fast-toggle", provider: "other", mode: "toggle" }), "Wrenfold is configured for Codex only"],
    ["a projectless task without a live profile", request({ actionId: "new-projectless-task" }), "An active managed Codex profile is required"],
    [
      "a spoken new task without a live profile",
      request({ actionId: "voice-input", intent: "new-task", transcript: "start" }),
      "An active managed Codex profile is required",
    ],
  ])("refuses %s and sends nothing", async (_case, given, message) => {
    const { calls, dispatch } = dispatcher();
    await expect(dispatch(given)).rejects.toThrow(message);
    expect(calls).toEqual([]);
  });
});

describe("newManagedTaskId", () => {
  it("is a fresh UUID after the prefix", () => {
    const first = newManagedTaskId();
    expect(first).toMatch(/^vellumgate-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newManagedTaskId()).not.toBe(first);
  });

  it("stands the time and random digits in where no UUID source exists", () => {
    vi.stubGlobal("crypto", { getRandomValues: (bytes: Uint8Array) => bytes.fill(0xab) });
    vi.spyOn(Date, "now").mockReturnValue(1_750_000_000_000);
    expect(newManagedTaskId()).toBe("vellumgate-1750000000000-abababababababab");
    vi.restoreAllMocks();
  });
});
