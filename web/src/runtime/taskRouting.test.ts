import { describe, expect, it } from "vitest";
import type { CodexRunConfig, ManagedCodexModelCapability } from "../domain";
import { MANAGED_MODEL, desktopProject, desktopProjectTask as child, managedTask } from "../domain/testFixtures";
import {
  composerAttachmentFromPath,
  desktopProjectTaskSummary,
  managedCodexRunCapabilities,
  projectRefreshedFromRoot,
  resolveCodexTaskNavigation,
  resolveManagedCodexFollowupSettings,
} from "./taskRouting";

describe("resolveCodexTaskNavigation", () => {
  const projects = [desktopProject("shared-thread"), desktopProject("p2")];
  const tasks = [
    managedTask("m1", { threadId: "shared-thread" }),
    managedTask("m2", { threadId: "managed-thread" }),
  ];
  const cache = new Map([["p2", [child("c1")]]]);

  it.each([
    ["a project by its thread", { taskId: "p2" }, { source: "codex-desktop", taskId: "p2", threadId: "p2" }],
    [
      "a thread that is both a project and a managed task, as the project",
      { taskId: "m1", threadId: "shared-thread" },
      { source: "codex-desktop", taskId: "shared-thread", threadId: "shared-thread" },
    ],
    ["a cached child task", { taskId: "c1" }, { source: "codex-desktop", taskId: "c1", threadId: "c1" }],
    ["a managed task by its id", { taskId: "m2" }, { source: "managed", taskId: "m2", threadId: "managed-thread" }],
    [
      "a managed task by its thread",
      { taskId: "other", threadId: "managed-thread" },
      { source: "managed", taskId: "m2", threadId: "managed-thread" },
    ],
    ["a project named by the task id when the thread is another", { taskId: "p2", threadId: "gone" }, { source: "codex-desktop", taskId: "p2", threadId: "p2" }],
    ["nothing known", { taskId: "gone" }, null],
  ])("finds %s", (_case, selection, navigation) => {
    expect(resolveCodexTaskNavigation(selection, projects, tasks, cache)).toEqual(navigation);
  });
});

describe("composerAttachmentFromPath", () => {
  it.each([
    ["/home/me/shot.PNG", "image", { type: "localImage", path: "/home/me/shot.PNG", detail: "auto" }],
    ["C:\\Users\\me\\pic.webp", "image", { type: "localImage", path: "C:\\Users\\me\\pic.webp", detail: "auto" }],
    ["/tmp/a.jpeg", "image", { type: "localImage", path: "/tmp/a.jpeg", detail: "auto" }],
    ["/srv/project/notes.txt", "file", { type: "file", name: "notes.txt", path: "/srv/project/notes.txt" }],
    ["/srv/project/dir/", "file", { type: "file", name: "dir", path: "/srv/project/dir/" }],
    ["///", "file", { type: "file", name: "///", path: "///" }],
  ] as const)("%s as %s", (path, kind, input) => {
    expect(composerAttachmentFromPath(path, kind)).toEqual(input);
  });

  it.each([
    ["", "file", "The selected attachment path is invalid"],
    ["/tmp/a\0.png", "image", "The selected attachment path is invalid"],
    ["/tmp/notes.txt", "image", "Codex supports PNG, JPEG, GIF, and WebP images here"],
    ["/tmp/png", "image", "Codex supports PNG, JPEG, GIF, and WebP images here"],
    ["/tmp/archive.png.zip", "image", "Codex supports PNG, JPEG, GIF, and WebP images here"],
  ] as const)("refuses %j as %s", (path, kind, message) => {
    expect(() => composerAttachmentFromPath(path, kind)).toThrow(message);
  });
});

function model(fields: Partial<ManagedCodexModelCapability>): ManagedCodexModelCapability {
  return { ...MANAGED_MODEL, ...fields };
}

const FAST_MODEL = model({
  id: "model-fast",
  model: "gpt-fast",
  serviceTiers: [{ id: "fast", name: "Fast", description: "Faster" }],
});

describe("managedCodexRunCapabilities", () => {
  it("offers the active model alone, the inherited access, and the requested effort it supports", () => {
    const hidden = model({ id: "hidden", hidden: true, isDefault: true });
    const capabilities = managedCodexRunCapabilities([hidden, model({ id: "plain" }), FAST_MODEL], "high", true);
    expect(capabilities.models.map((m) => m.id)).toEqual(["plain"]);
    expect(capabilities.current).toEqual({
      modelId: "plain",
      reasoningEffort: "high",
      serviceTier: null,
      accessMode: "inherit",
    });
    expect(capabilities.accessModes).toEqual([
      { id: "inherit", label: "Task access", description: "Keep the managed task's existing access policy", allowed: true },
      { id: "ask", label: "Ask", description: "Available for exact Codex Desktop tasks", allowed: false },
      { id: "full-access", label: "Full access", description: "Available for exact Codex Desktop tasks", allowed: false },
    ]);
  });

  it.each([
    ["the requested effort", [FAST_MODEL], "low", false, "low", null],
    ["the model's default for an unsupported request", [FAST_MODEL], "xhigh", false, "medium", null],
    ["the model's default without a request", [FAST_MODEL], null, false, "medium", null],
    [
      "the first supported effort when the default is not supported",
      [model({ defaultReasoningEffort: "none", supportedReasoningEfforts: ["minimal", "low"] })],
      null,
      false,
      "minimal",
      null,
    ],
    ["none for a model without efforts", [model({ supportedReasoningEfforts: [] })], "low", false, null, null],
    ["fast when enabled and offered", [FAST_MODEL], null, true, "medium", "fast"],
    ["no tier when fast is off", [FAST_MODEL], null, false, "medium", null],
  ] as const)("takes %s", (_case, models, effort, fast, reasoningEffort, serviceTier) => {
    const { current } = managedCodexRunCapabilities(models, effort, fast);
    expect(current).toMatchObject({ reasoningEffort, serviceTier });
  });

  it("has no model and no settings without a visible model", () => {
    expect(managedCodexRunCapabilities([model({ hidden: true })], "low", true)).toMatchObject({
      models: [],
      current: { modelId: null, reasoningEffort: null, serviceTier: null, accessMode: "inherit" },
    });
  });
});

describe("resolveManagedCodexFollowupSettings", () => {
  const capabilities = managedCodexRunCapabilities([FAST_MODEL], "low", true);
  const config = (fields: Partial<CodexRunConfig>): CodexRunConfig => ({ ...capabilities.current, ...fields });

  it.each([
    ["the current settings without a request", undefined, { reasoningEffort: "low", serviceTier: "fast" }],
    ["a request by the model's id", config({ modelId: "model-fast", reasoningEffort: "high" }), { reasoningEffort: "high", serviceTier: "fast" }],
    ["a request by the model's name", config({ modelId: "gpt-fast", serviceTier: null }), { reasoningEffort: "low", serviceTier: null }],
    ["a request without model or effort", config({ modelId: null, reasoningEffort: null }), { reasoningEffort: null, serviceTier: "fast" }],
  ])("gives %s", (_case, requested, settings) => {
    expect(resolveManagedCodexFollowupSettings(requested, capabilities)).toEqual(settings);
  });

  it.each([
    ["an access change", config({ accessMode: "full-access" }), "Access changes require an exact Codex Desktop task"],
    ["another model", config({ modelId: "other" }), "Model switching requires an exact Codex Desktop task"],
    ["an unsupported effort", config({ reasoningEffort: "xhigh" }), "The selected reasoning effort is unavailable for this managed task"],
  ])("refuses %s", (_case, requested, message) => {
    expect(() => resolveManagedCodexFollowupSettings(requested, capabilities)).toThrow(message);
  });

  it("refuses fast for a model without a fast tier", () => {
    const plain = managedCodexRunCapabilities([MANAGED_MODEL], null, false);
    expect(() =>
      resolveManagedCodexFollowupSettings({ ...plain.current, serviceTier: "fast" }, plain),
    ).toThrow("Fast mode is unavailable for this managed task");
  });
});

describe("a project's task list", () => {
  it("refreshes the project from its root task: label and child count stay, the newer time wins", () => {
    const project = desktopProject("root", {
      projectLabel: "Wrenfold",
      childAgentCount: 2,
      activeTurnId: "old-turn",
      liveOutput: "old output",
      updatedAtUnixMs: 50,
    });
    const root = child("root", {
      parentThreadId: "root",
      label: "Root task",
      model: "gpt",
      state: "complete",
      askPrompt: null,
      completionMessage: "Done",
      updatedAtUnixMs: 40,
      canFollowUp: true,
    });
    expect(projectRefreshedFromRoot(project, root)).toEqual({
      threadId: "root",
      model: "gpt",
      reasoningEffort: null,
      projectLabel: "Wrenfold",
      state: "complete",
      askPrompt: null,
      completionMessage: "Done",
      childAgentCount: 2,
      updatedAtUnixMs: 50,
    });
  });

  it("gives each entry as a task summary of the deck", () => {
    const conversation = [{ role: "user" as const, text: "Fix it" }];
    expect(
      desktopProjectTaskSummary(
        child("c1", {
          state: "requires_input",
          askPrompt: "Allow?",
          activeTurnId: "t1",
          activeTurnStartedAt: "2026-03-01T10:00:00Z",
          reasoningEffort: "high",
          conversation,
          conversationTruncated: true,
        }),
      ),
    ).toEqual({
      taskId: "c1",
      threadId: "c1",
      model: null,
      reasoningEffort: "high",
      activeTurnId: "t1",
      activeTurnStartedAtUnixMs: Date.parse("2026-03-01T10:00:00Z"),
      title: "Child c1",
      state: "requires-input",
      stateLabel: "requires input",
      askPrompt: "Allow?",
      conversation,
      conversationTruncated: true,
      updatedAtUnixMs: 5,
      canFollowUp: false,
    });
  });

  it.each([
    ["idle", "idle", "idle"],
    ["running", "thinking", "running"],
    ["complete", "complete", "complete"],
    ["error", "error", "error"],
  ] as const)("maps %s to %s", (state, deckState, label) => {
    const summary = desktopProjectTaskSummary(child("c1", { state, activeTurnStartedAt: "not a date" }));
    expect(summary).toMatchObject({ state: deckState, stateLabel: label });
    expect(summary).not.toHaveProperty("activeTurnStartedAtUnixMs");
    expect(summary).not.toHaveProperty("askPrompt");
  });
});


