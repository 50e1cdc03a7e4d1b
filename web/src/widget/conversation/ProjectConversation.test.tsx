import { describe, expect, it } from "vitest";
import type { AgentTaskSummaryDto } from "../../domain";
import type { WidgetSlot } from "../keys";
import {
  commitProjectTaskSummaries,
  composerTaskOf,
  conversationHeaderSummary,
  conversationTaskOf,
  formatWorkingElapsed,
  projectConversationKeys,
  relatedTaskPreview,
  retainProjectTaskSummaries,
  settleConversationScrollToBottom,
  workingClockStart,
  type ScrollBox,
} from "./ProjectConversation";

function summary(taskId: string, fields: Partial<AgentTaskSummaryDto> = {}): AgentTaskSummaryDto {
  return {
    taskId,
    threadId: taskId,
    reasoningEffort: null,
    title: `Task ${taskId}`,
    state: "complete",
    stateLabel: "Complete",
    updatedAtUnixMs: 1,
    canFollowUp: true,
    conversation: [
      { role: "user", text: "hi" },
      { role: "assistant", text: "hello", images: [{ id: "i1", name: "a.png", mimeType: "image/png" }] },
    ],
    ...fields,
  };
}

const project: WidgetSlot = {
  id: "agent-1",
  label: "Root",
  projectLabel: "wrenfold",
  detail: "Thinking",
  taskId: "root",
  source: "codex-desktop",
  state: "thinking",
  updatedAtUnixMs: 5,
};

describe("the project list cache", () => {
  it("keeps the cached list when nothing it shows changed", () => {
    const cached = [summary("root"), summary("child")];
    const same = [summary("root"), summary("child")];
    expect(retainProjectTaskSummaries(cached, same)).toBe(cached);
    const cache = commitProjectTaskSummaries(new Map([["root", cached]]), "root", same);
    expect(cache.get("root")).toBe(cached);
  });

  it.each<[string, AgentTaskSummaryDto]>([
    ["a new state label", summary("child", { stateLabel: "Working" })],
    ["a longer conversation", summary("child", { conversation: [{ role: "user", text: "hi" }] })],
    ["another image name", summary("child", { conversation: [{ role: "user", text: "hi" }, { role: "assistant", text: "hello", images: [{ id: "i1", name: "b.png", mimeType: "image/png" }] }] })],
    ["a new time", summary("child", { updatedAtUnixMs: 2 })],
    ["a turn start", summary("child", { activeTurnStartedAtUnixMs: 3 })],
  ])("takes the new list for %s", (_name, changed) => {
    const cached = [summary("root"), summary("child")];
    const next = [summary("root"), changed];
    expect(retainProjectTaskSummaries(cached, next)).toBe(next);
  });

  it("holds the four most recently changed roots", () => {
    let cache: ReadonlyMap<string, readonly AgentTaskSummaryDto[]> = new Map();
    for (const root of ["a", "b", "c", "d"]) cache = commitProjectTaskSummaries(cache, root, [summary(root)]);
    cache = commitProjectTaskSummaries(cache, "a", [summary("a", { title: "renamed" })]);
    cache = commitProjectTaskSummaries(cache, "e", [summary("e")]);
    expect([...cache.keys()]).toEqual(["c", "d", "a", "e"]);
  });
});

describe("the keys of the view", () => {
  it("keeps the project key's new turn over a root summary that has not seen it, and lists the others newest first", () => {
    const keys = projectConversationKeys(project, [
      summary("root", { state: "complete", updatedAtUnixMs: 3 }),
      summary("old", { updatedAtUnixMs: 1 }),
      summary("new", { updatedAtUnixMs: 9, state: "thinking", stateLabel: "Working" }),
      summary("root"),
    ]);
    expect(keys.map((key) => key.id)).toEqual(["project-task-new", "agent-1", "project-task-old"]);
    const root = keys[1]!;
    expect(root).toMatchObject({ state: "thinking", detail: "Working", label: "wrenfold", taskId: "root", updatedAtUnixMs: 3 });
    expect(keys[0]).toMatchObject({ parentTaskId: "root", projectLabel: "wrenfold", label: "Task new", detail: "Working", source: "codex-desktop" });
  });

  it("shows a managed task with only its own texts and no related tasks", () => {
    const managed: WidgetSlot = { ...project, source: "managed", state: "complete", latestUserRequest: "fix it", completionMessage: "done" };
    const keys = projectConversationKeys(managed, undefined);
    expect(keys).toHaveLength(1);
    expect(conversationHeaderSummary(keys[0], 2, 0)).toBe("Complete · 2 messages");
  });

  it("picks the conversation task by id, else the running one, and pins the composer to the typed-in task", () => {
    const keys = projectConversationKeys(project, [summary("root", { state: "thinking" }), summary("other", { updatedAtUnixMs: 9 })]);
    expect(conversationTaskOf(keys, "root")?.taskId).toBe("root");
    expect(conversationTaskOf(keys, "missing")?.taskId).toBe("root");
    expect(composerTaskOf(keys, null)?.taskId).toBe("other");
    const pinned = { taskId: "root", source: "codex-desktop", slot: keys[1]! };
    expect(composerTaskOf(keys, pinned)?.taskId).toBe("root");
    expect(conversationHeaderSummary(undefined, 0, 0)).toBe("No conversation");
    expect(conversationHeaderSummary(keys[1], 1, 1)).toBe("Working · 1 message · 1 related");
  });

  it("previews a related task by the first line of its answer without a heading mark", () => {
    expect(relatedTaskPreview({ id: "x", label: "L", detail: "", completionMessage: "\n\n## Fixed the build\nmore" })).toBe("Fixed the build");
    expect(relatedTaskPreview({ id: "x", label: "L", detail: "" })).toBe("L");
    expect(relatedTaskPreview({ id: "x", label: "L", detail: "", completionMessage: "y".repeat(200) })).toHaveLength(140);
  });
});

describe("the turn clock", () => {
  it.each<[number, string]>([
    [0, "Working for 0s"],
    [-5000, "Working for 0s"],
    [59_999, "Working for 59s"],
    [60_000, "Working for 1m 0s"],
    [754_000, "Working for 12m 34s"],
  ])("%s ms reads %j", (elapsed, label) => {
    expect(formatWorkingElapsed(elapsed)).toBe(label);
  });

  it("starts a turn whose start lies in the future when it was first seen", () => {
    expect(workingClockStart(5000, 4000)).toBe(4000);
    expect(workingClockStart(3000, 4000)).toBe(3000);
    expect(workingClockStart(0, 4000)).toBe(4000);
  });
});

describe("settling at the bottom", () => {
  // A scroll region whose content grows on the first frames, as lazily drawn content does.
  function region(heights: number[]): ScrollBox & { writes: number } {
    let frame = 0;
    let top = 0;
    const box = {
      writes: 0,
      clientHeight: 100,
      get scrollHeight() {
        return heights[Math.min(frame, heights.length - 1)]!;
      },
      get scrollTop() {
        return top;
      },
      set scrollTop(value: number) {
        box.writes += 1;
        top = Math.min(value, box.scrollHeight - box.clientHeight);
      },
      next() {
        frame += 1;
      },
    };
    return box;
  }

  function frames(box: { next: () => void }) {
    const queued: (() => void)[] = [];
    return {
      requestFrame: (callback: () => void) => queued.push(callback),
      run: () => {
        while (queued.length > 0) {
          box.next();
          queued.shift()!();
        }
      },
    };
  }

  it("settles after two stable frames once the content stopped growing", async () => {
    const box = region([300, 300, 500, 800, 800, 800, 800]);
    const clock = frames(box as never);
    const settled = settleConversationScrollToBottom(box, { requestFrame: clock.requestFrame });
    clock.run();
    expect(await settled).toBe(true);
    expect(box.scrollTop).toBe(700);
  });

  it("gives up unsettled after 8 frames of growth when the gap stays", async () => {
    const heights = Array.from({ length: 12 }, (_, index) => 200 + index * 100);
    const box = region(heights);
    let frame = 0;
    const queued: (() => void)[] = [];
    const settled = settleConversationScrollToBottom(
      {
        clientHeight: 100,
        get scrollHeight() {
          return heights[frame]!;
        },
        get scrollTop() {
          return box.scrollTop;
        },
        set scrollTop(value: number) {
          // The content grows after every write, so the bottom is never reached.
          box.scrollTop = value - 50;
        },
      },
      { requestFrame: (callback) => queued.push(callback) },
    );
    while (queued.length > 0) {
      frame += 1;
      queued.shift()!();
    }
    expect(await settled).toBe(false);
    expect(frame).toBe(8);
  });

  it("stops unsettled when cancelled", async () => {
    const box = region([300]);
    const clock = frames(box as never);
    const settled = settleConversationScrollToBottom(box, { requestFrame: clock.requestFrame, shouldContinue: () => false });
    clock.run();
    expect(await settled).toBe(false);
    expect(box.writes).toBe(0);
  });
});
