// `make bench`: a keystroke in a draft at the 1,048,576-character limit against one in an empty
// draft (goal: within 2x), and keeping an unchanged project list of 65 tasks of 64 messages
// (goal: under 5 ms).
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterAll, bench, describe } from "vitest";
import type { AgentTaskSummaryDto } from "../../domain";
import { CODEX_COMPOSER_MAX_LENGTH, CodexPromptComposer } from "./CodexPromptComposer";
import { retainProjectTaskSummaries } from "../conversation";

function mountedEditor(initial: string) {
  let text = initial;
  const view = render(
    <CodexPromptComposer value={initial} contextInputs={[]} onChange={() => undefined} onContextInputsChange={() => undefined} onSubmit={() => undefined} onFeedback={() => undefined} />,
  );
  const editor = view.container.querySelector("textarea")!;
  return () => {
    // Each keystroke replaces the last character, so an empty draft stays one character long and a
    // full one stays at the limit, and every keystroke is a change.
    text = text.length === 0 ? "a" : `${text.slice(0, -1)}${text.endsWith("a") ? "b" : "a"}`;
    fireEvent.change(editor, { target: { value: text, selectionStart: text.length } });
  };
}

describe("a keystroke in the composer", () => {
  const empty = mountedEditor("");
  const full = mountedEditor("x".repeat(CODEX_COMPOSER_MAX_LENGTH));
  afterAll(() => cleanup());
  bench("in an empty draft", empty);
  bench("in a draft at the 1,048,576-character limit", full);
});

function summaries(): AgentTaskSummaryDto[] {
  return Array.from({ length: 65 }, (_, task) => ({
    taskId: `task-${task}`,
    threadId: `thread-${task}`,
    reasoningEffort: "high",
    title: `Task ${task}`,
    state: "complete",
    stateLabel: "Complete",
    completionMessage: "Done",
    updatedAtUnixMs: 1_700_000_000_000 + task,
    canFollowUp: true,
    conversation: Array.from({ length: 64 }, (_, message) => ({
      role: message % 2 === 0 ? "user" : "assistant",
      text: `Message ${message} of task ${task}: ${"words ".repeat(40)}`,
      ...(message % 8 === 0 ? { images: [{ id: `image-${message}`, name: "shot.png", mimeType: "image/png" as const }] } : {}),
    })),
  }));
}

describe("an unchanged project list", () => {
  const cached = summaries();
  const polled = summaries();
  bench("retainProjectTaskSummaries, 65 tasks of 64 messages", () => {
    if (retainProjectTaskSummaries(cached, polled) !== cached) throw new Error("the unchanged list was not kept");
  });
});
