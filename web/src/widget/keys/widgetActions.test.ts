import { describe, expect, it } from "vitest";
import { taskDraftKey } from "./widgetActions";

describe("drafts", () => {
  it("names a task by its source and id, a missing source written unknown", () => {
    expect(taskDraftKey({ source: "managed", taskId: "t" })).toBe("managed:t");
    expect(taskDraftKey({ taskId: "t" })).toBe("unknown:t");
    expect(taskDraftKey({})).toBeUndefined();
  });
});
