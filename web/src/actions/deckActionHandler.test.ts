// The app shell's handler over the real shell runtime on a recording backend: which requests it
// keeps, which it hands to the root, and what it sends on the way.
import { describe, expect, it, vi } from "vitest";
import type { WidgetActionRequest } from "../domain";
import { createShellRuntime, previewRuntime } from "../runtime";
import { FakeBackend, fail } from "../runtime/testFixtures";
import { createDeckActionHandler } from "./deckActionHandler";

const policy = { retry: { max_attempts: 1, backoff_ms: 0 }, timeout_ms: null, on_error: "stop" };
const workflow = (id: string) => ({
  schema_version: 1,
  id,
  name: "Daily ship",
  root_step_id: "wait",
  steps: [{ type: "delay", id: "wait", policy, milliseconds: 10 }],
});

const action = (actionId: string): WidgetActionRequest => ({ actionId, provider: "codex", deck: "live", slotId: "key-1" });

function shell(listed: () => unknown, started: () => unknown) {
  const backend = new FakeBackend().on("workflow_list", listed).on("workflow_start", started);
  const root = vi.fn((request: WidgetActionRequest) => Promise.resolve(void request));
  const handler = createDeckActionHandler(createShellRuntime(backend.invoke), root);
  const sent = () => backend.calls.map((call) => call.command);
  return { backend, root, handler: handler!, sent };
}

describe("createDeckActionHandler", () => {
  it("answers a refused start with the backend's refusal and sends nothing more", async () => {
    const { root, handler, sent } = shell(
      () => [workflow("daily-ship")],
      () => fail("workflow limit reached"),
    );
    await expect(handler(action("workflow-daily-ship"))).rejects.toBe("workflow limit reached");
    expect(sent()).toEqual(["workflow_list", "workflow_start"]);
    expect(root).not.toHaveBeenCalled();
  });

  it.each([
    ["a workflow no saved one has", "workflow-release", () => [workflow("daily-ship")], ["workflow_list"]],
    ["a workflow when the list cannot be read", "workflow-daily-ship", () => fail("workflow storage operation failed"), ["workflow_list"]],
    ["an empty workflow id", "workflow-", () => [workflow("")], []],
    ["any other action", "pr-review", () => [workflow("daily-ship")], []],
  ])("hands %s to the root", async (_case, actionId, listed, commands) => {
    const { root, handler, sent } = shell(listed, () => fail("not started in this test"));
    await handler(action(actionId));
    expect(sent()).toEqual(commands);
    expect(root.mock.calls).toEqual([[action(actionId)]]);
  });

  it("starts a saved workflow itself, with no variables", async () => {
    const { backend, root, handler } = shell(
      () => [workflow("daily-ship")],
      () => fail("not started in this test"),
    );
    await expect(handler(action("workflow-daily-ship"))).rejects.toBe("not started in this test");
    expect(backend.argsOf("workflow_start")).toEqual([{ request: { workflowId: "daily-ship", variables: {} } }]);
    expect(root).not.toHaveBeenCalled();
  });

  it("without the root, refuses what it does not start, and is absent without workflows too", async () => {
    const backend = new FakeBackend().on("workflow_list", () => []);
    const handler = createDeckActionHandler(createShellRuntime(backend.invoke), undefined);
    await expect(handler!(action("workflow-release"))).rejects.toThrow("Desktop action callback not connected");
    expect(createDeckActionHandler(previewRuntime, undefined)).toBeUndefined();
  });
});
