import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CodexPromptComposer } from "./CodexPromptComposer";

afterEach(() => cleanup());

function composer(maxLength: number) {
  const onSubmit = vi.fn();
  const onFeedback = vi.fn();
  const view = render(
    <CodexPromptComposer
      value=""
      maxLength={maxLength}
      contextInputs={[]}
      onChange={() => undefined}
      onContextInputsChange={() => undefined}
      onSubmit={onSubmit}
      onFeedback={onFeedback}
    />,
  );
  const editor = view.container.querySelector("textarea")!;
  const type = (text: string) => fireEvent.change(editor, { target: { value: text, selectionStart: text.length } });
  return { editor, type, onSubmit, onFeedback };
}

describe("the prompt limit", () => {
  it("shows what will be sent after every clamp, including one that gives the same draft again", () => {
    const { editor, type, onSubmit, onFeedback } = composer(5);
    type("abcdef");
    expect(editor.value).toBe("abcde");
    // Clamped to the draft already held: nothing about the draft changes, yet the editor must not
    // keep the longer text.
    type("abcdeg");
    expect(editor.value).toBe("abcde");
    expect(onFeedback).toHaveBeenLastCalledWith("Codex prompt limit reached");
    fireEvent.keyDown(editor, { key: "Enter", ctrlKey: true });
    expect(onSubmit).toHaveBeenCalledWith("abcde", []);
  });
});
