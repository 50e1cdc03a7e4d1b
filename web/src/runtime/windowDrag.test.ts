import { afterEach, describe, expect, it, vi } from "vitest";
import { installWindowDrag } from "./windowDrag";

const markup = `
  <div data-window-drag="deep" id="region">
    <span id="inside"></span>
    <button data-window-drag="false" id="exempt"><span id="label"></span></button>
  </div>
  <span id="outside"></span>`;

afterEach(() => {
  document.body.innerHTML = "";
});

function pointerDown(id: string, init: PointerEventInit = {}) {
  document.getElementById(id)!.dispatchEvent(
    new PointerEvent("pointerdown", { bubbles: true, button: 0, isPrimary: true, ...init }),
  );
}

describe("window drag regions", () => {
  it.each<[string, string, PointerEventInit, number]>([
    ["on the region", "region", {}, 1],
    ["inside the region", "inside", {}, 1],
    ["on an exempt control", "exempt", {}, 0],
    ["inside an exempt control", "label", {}, 0],
    ["outside any region", "outside", {}, 0],
    ["with the secondary button", "inside", { button: 2 }, 0],
    ["with a second finger", "inside", { isPrimary: false }, 0],
  ])("a press %s starts %i drags", (_, id, init, drags) => {
    document.body.innerHTML = markup;
    const startDragging = vi.fn(async () => null);
    const remove = installWindowDrag(document, startDragging);
    pointerDown(id, init);
    expect(startDragging).toHaveBeenCalledTimes(drags);
    remove();
    pointerDown("region");
    expect(startDragging).toHaveBeenCalledTimes(drags);
  });

  it("lets a refused drag pass without an unhandled rejection", async () => {
    document.body.innerHTML = markup;
    const startDragging = vi.fn(async () => {
      throw new Error("no window");
    });
    installWindowDrag(document, startDragging);
    pointerDown("region");
    await Promise.resolve();
    expect(startDragging).toHaveBeenCalledTimes(1);
  });
});
