import { describe, expect, it } from "vitest";
import type { AgentSemanticState, CodexComposerContextInput, WidgetTaskFollowUpRequest } from "../../domain";
import {
  EMPTY_FOLLOW_UP_QUEUE,
  FOLLOW_UP_TEXTS,
  MAX_QUEUED_TASK_FOLLOWUPS,
  QUEUE_TEXTS,
  enqueueFollowUp,
  followUpFailureDeliveryUnknown,
  followUpRefusal,
  forgetTaskDraft,
  moveQueuedFollowUp,
  nextQueueDispatch,
  queuedFollowUpContextSummary,
  queuedFollowUpFailed,
  queuedFollowUpPreview,
  queuedFollowUpStarted,
  rememberTaskDraft,
  retryQueuedFollowUp,
  runtimeErrorMessage,
  type FollowUpQueueState,
  type QueuedTaskFollowUp,
} from "./followUpQueue";

let counter = 0;
function item(taskId: string, transcript?: string, fields: Partial<QueuedTaskFollowUp> = {}): QueuedTaskFollowUp {
  counter += 1;
  const request: WidgetTaskFollowUpRequest = {
    actionId: "task-follow-up",
    provider: "codex",
    deck: "live",
    slotId: `key-${taskId}`,
    taskId,
    transcript: transcript ?? `prompt ${counter}`,
  };
  return {
    id: `q-${counter}`,
    taskId,
    originAccountId: "alice",
    source: "codex-desktop",
    projectLabel: "Project",
    request,
    contextInputs: [],
    status: "queued",
    ...fields,
  };
}

function queueOf(...items: QueuedTaskFollowUp[]): FollowUpQueueState {
  return { ...EMPTY_FOLLOW_UP_QUEUE, items };
}

// Runs the dispatcher the way the deck does: every start is answered before the next pass.
function dispatchAll(
  state: FollowUpQueueState,
  states: Record<string, AgentSemanticState>,
  account = "alice",
): { state: FollowUpQueueState; started: string[] } {
  const started: string[] = [];
  for (;;) {
    const step = nextQueueDispatch(state, { activeAccountId: account, canDispatch: true, taskState: (id) => states[id] });
    state = step.state;
    if (step.kind !== "start") return { state, started };
    started.push(step.item.request.transcript);
    state = queuedFollowUpStarted(state, step.item.id);
  }
}

describe("the error text rule", () => {
  it.each<[string, unknown, string]>([
    ["a string", "Codex refused", "Codex refused"],
    ["an error's message", new Error("socket closed"), "socket closed"],
    ["an object with a message", { code: "x", message: "busy" }, "busy"],
    ["a text of 240 characters", "e".repeat(240), "e".repeat(240)],
    ["a text of 300 characters", "e".repeat(300), "fallback"],
    ["a control character", "line\nbreak", "fallback"],
    ["an empty text", "", "fallback"],
    ["something else", 42, "fallback"],
  ])("%s", (_name, error, expected) => {
    expect(runtimeErrorMessage(error, "fallback")).toBe(expected);
  });
});

describe("drafts", () => {
  it("forgets a blank draft without inputs and makes a remembered one the most recent", () => {
    const image: CodexComposerContextInput = { type: "localImage", path: "/a.png" };
    let drafts = rememberTaskDraft(new Map(), "a", { text: "first", contextInputs: [] });
    drafts = rememberTaskDraft(drafts, "b", { text: "  ", contextInputs: [image] });
    drafts = rememberTaskDraft(drafts, "a", { text: "again", contextInputs: [] });
    expect([...drafts.keys()]).toEqual(["b", "a"]);
    drafts = rememberTaskDraft(drafts, "a", { text: "   ", contextInputs: [] });
    expect([...drafts.keys()]).toEqual(["b"]);
    expect(forgetTaskDraft(drafts, "b").size).toBe(0);
  });
});

describe("the send rules", () => {
  const base = { mode: "completion", taskId: "t", canFollowUp: true, text: "hi", inputCount: 0, hasRouter: true };
  it.each<[string, Partial<typeof base>, string | null]>([
    ["a sendable follow-up", {}, null],
    ["attachments only", { text: " ", inputCount: 1 }, null],
    ["no task", { taskId: undefined }, FOLLOW_UP_TEXTS.noTask],
    ["the voice mode", { mode: "voice" }, FOLLOW_UP_TEXTS.noTask],
    ["a child task", { canFollowUp: false }, FOLLOW_UP_TEXTS.childOnly],
    ["nothing written", { text: "  " }, FOLLOW_UP_TEXTS.empty],
    ["an unfinished command", { text: "/skills review" }, "/skills is a Codex session command — choose it from the menu or open Codex"],
    ["a path", { text: "/Users/me/project fix it" }, null],
    ["no router", { hasRouter: false }, FOLLOW_UP_TEXTS.noRouter],
  ])("%s", (_name, change, expected) => {
    expect(followUpRefusal({ ...base, ...change })).toBe(expected);
  });

  it("recognises an unknown delivery outcome in any case", () => {
    expect(followUpFailureDeliveryUnknown("Codex Desktop Delivery Outcome Is Unknown; check the task")).toBe(true);
    expect(followUpFailureDeliveryUnknown("socket refused")).toBe(false);
  });
});

describe("the queue", () => {
  it("refuses the twenty-first prompt whichever task it is for", () => {
    let state = EMPTY_FOLLOW_UP_QUEUE;
    for (let index = 0; index < MAX_QUEUED_TASK_FOLLOWUPS; index += 1) {
      const result = enqueueFollowUp(state, item(index % 2 === 0 ? "a" : "b"));
      if (!result.ok) throw new Error("refused early");
      state = result.state;
    }
    expect(enqueueFollowUp(state, item("c"))).toEqual({ ok: false, message: "The follow-up queue is full (20); edit or remove an item first" });
  });

  it("counts the waiting prompts of the task it queued for", () => {
    let state = queueOf(item("a"), item("b"));
    const result = enqueueFollowUp(state, item("a"));
    expect(result.ok && result.waiting).toBe(2);
    if (result.ok) state = result.state;
    expect(state.items).toHaveLength(3);
  });

  it("starts one prompt per turn: the second waits until the new turn was seen running and ending", () => {
    const first = item("a", "first");
    const second = item("a", "second");
    let state = queueOf(first, second);
    let round = dispatchAll(state, { a: "thinking" });
    expect(round.started).toEqual([]);
    round = dispatchAll(round.state, { a: "complete" });
    expect(round.started).toEqual(["first"]);
    // The started turn has not been seen yet: the task still reads complete.
    round = dispatchAll(round.state, { a: "complete" });
    expect(round.started).toEqual([]);
    round = dispatchAll(round.state, { a: "thinking" });
    expect(round.started).toEqual([]);
    state = dispatchAll(round.state, { a: "complete" }).state;
    expect(state.items).toEqual([]);
  });

  it("waits while a task's state is unknown and starts nothing while dispatch is paused", () => {
    const state = queueOf(item("gone"));
    expect(dispatchAll(state, {}).started).toEqual([]);
    const paused = nextQueueDispatch(queueOf(item("a")), { activeAccountId: "alice", canDispatch: false, taskState: () => "complete" });
    expect(paused.kind).toBe("none");
  });

  it("never starts an item twice while its send is under way", () => {
    const state = queueOf(item("a"), item("b"));
    const context = { activeAccountId: "alice", canDispatch: true, taskState: () => "idle" as const };
    const step = nextQueueDispatch(state, context);
    expect(step.kind).toBe("start");
    expect(nextQueueDispatch(step.state, context).kind).toBe("none");
  });

  it("pauses a prompt queued under another account, and a retry adopts the new one", () => {
    const queued = item("a");
    const step = nextQueueDispatch(queueOf(queued), { activeAccountId: "bob", canDispatch: true, taskState: () => "complete" });
    expect(step.kind).toBe("paused");
    expect(step.kind === "paused" && step.feedback).toBe(QUEUE_TEXTS.accountChangedFeedback);
    expect(step.state.items[0]).toMatchObject({ status: "failed", error: "Account changed · review and retry this queued prompt" });
    const retried = retryQueuedFollowUp(step.state, queued.id, "bob");
    expect(retried.items[0]).toMatchObject({ status: "queued", originAccountId: "bob" });
    expect(retried.items[0]!.error).toBeUndefined();
    expect(dispatchAll(retried, { a: "complete" }, "bob").started).toEqual([queued.request.transcript]);
  });

  it("moves an item across another task's item, leaving that one in place", () => {
    const a1 = item("a", "a1");
    const b1 = item("b", "b1");
    const a2 = item("a", "a2");
    const moved = moveQueuedFollowUp(queueOf(a1, b1, a2), a2.id, "up");
    expect(moved.items.map((entry) => entry.request.transcript)).toEqual(["a2", "b1", "a1"]);
    expect(moveQueuedFollowUp(moved, a2.id, "up")).toBe(moved);
  });

  it("marks a failed start with its message, or the fallback for an unreadable one", () => {
    const queued = item("a");
    const starting = { ...queueOf(queued), startingId: queued.id };
    const failed = queuedFollowUpFailed(starting, queued.id, "x".repeat(300));
    expect(failed.state.items[0]).toMatchObject({ status: "failed", error: "Queued prompt was not sent" });
    expect(failed.feedback).toBe("Queued prompt was not sent; retry or edit the queued prompt");
    expect(failed.state.startingId).toBeNull();
  });

  it("previews and summarises what an item carries", () => {
    const images: CodexComposerContextInput[] = [
      { type: "localImage", path: "/a.png" },
      { type: "localImage", path: "/b.png" },
    ];
    expect(queuedFollowUpPreview(item("a", "  hello  "))).toBe("hello");
    expect(queuedFollowUpPreview(item("a", "", { contextInputs: images }))).toBe("2 images");
    expect(queuedFollowUpPreview(item("a", "", { contextInputs: [{ type: "file", name: "x", path: "/x" }] }))).toBe("1 file");
    const rich = item("a", "go", { contextInputs: [{ type: "skill", name: "s" }, ...images] });
    rich.request.runConfig = { modelId: null, reasoningEffort: "high", serviceTier: "fast", accessMode: "full-access" };
    expect(queuedFollowUpContextSummary(rich)).toBe("1 skill · 2 attachments · Current model · high · Fast · Full access");
    expect(queuedFollowUpContextSummary(item("a"))).toBe("Text prompt");
  });
});
