import { afterEach, describe, expect, it, vi } from "vitest";
import {
  WIDGET_TASK_ORDER_STORAGE_KEY,
  loadWidgetTaskOrder,
  orderByWidgetTaskOrder,
  reconcileWidgetTaskOrder,
  reorderWidgetTaskIds,
  sanitizeWidgetTaskOrder,
  saveWidgetTaskOrder,
} from "./widgetTaskOrder";

afterEach(() => {
  window.localStorage.clear();
  vi.restoreAllMocks();
});

describe("the saved task order", () => {
  it.each<[string, unknown, string[]]>([
    ["not a list", { a: 1 }, []],
    ["null", null, []],
    ["duplicates after the first", ["a", "b", "a", "c", "b"], ["a", "b", "c"]],
    ["ids that are not text, empty, too long or with control characters", ["a", 3, "", "x".repeat(257), "b\u0007", "c\u007f", "y".repeat(256)], ["a", "y".repeat(256)]],
  ])("sanitises %s", (_name, value, expected) => {
    expect(sanitizeWidgetTaskOrder(value)).toEqual(expected);
  });

  it("keeps the first 128 valid distinct ids of a list of 200", () => {
    const ids = Array.from({ length: 200 }, (_, index) => (index % 3 === 2 ? `bad\n${index}` : `task-${index}`));
    const kept = sanitizeWidgetTaskOrder(ids);
    expect(kept).toHaveLength(128);
    expect(kept[0]).toBe("task-0");
    expect(kept).toEqual(ids.filter((id) => !id.includes("\n")).slice(0, 128));
  });

  it("round-trips through local storage and reads a corrupt or missing value as empty", () => {
    expect(loadWidgetTaskOrder()).toEqual([]);
    expect(saveWidgetTaskOrder(["b", "a", "b"])).toBe(true);
    expect(window.localStorage.getItem(WIDGET_TASK_ORDER_STORAGE_KEY)).toBe('["b","a"]');
    expect(loadWidgetTaskOrder()).toEqual(["b", "a"]);
    window.localStorage.setItem(WIDGET_TASK_ORDER_STORAGE_KEY, "[not json");
    expect(loadWidgetTaskOrder()).toEqual([]);
  });

  it("reports a failing write and keeps working", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(saveWidgetTaskOrder(["a"])).toBe(false);
  });
});

describe("reconciling and reordering", () => {
  it("keeps saved places, drops tasks that left and appends new ones in their current order", () => {
    expect(reconcileWidgetTaskOrder(["c", "gone", "a"], ["a", "b", "c", "d"])).toEqual(["c", "a", "b", "d"]);
  });

  it("appends a task that disappeared and came back at the end", () => {
    const without = reconcileWidgetTaskOrder(["a", "b", "c"], ["a", "c"]);
    expect(reconcileWidgetTaskOrder(without, ["a", "b", "c"])).toEqual(["a", "c", "b"]);
  });

  it.each<[string, string, string[]]>([
    ["a", "c", ["b", "c", "a", "d"]],
    ["d", "b", ["a", "d", "b", "c"]],
    ["a", "a", ["a", "b", "c", "d"]],
    ["a", "missing", ["a", "b", "c", "d"]],
  ])("moving %s onto %s", (moving, target, expected) => {
    expect(reorderWidgetTaskIds(["a", "b", "c", "d"], moving, target)).toEqual(expected);
  });

  it("sorts keys by the order, stably, with keys that have no task last", () => {
    const keys = [{ id: "placeholder" }, { id: "x", task: "b" }, { id: "y", task: "a" }, { id: "z", task: "unknown" }];
    const sorted = orderByWidgetTaskOrder(keys, ["a", "b"], (key) => key.task);
    expect(sorted.map((key) => key.id)).toEqual(["y", "x", "z", "placeholder"]);
  });
});
