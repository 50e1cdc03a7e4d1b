import { act } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ROOT_ELEMENT_MISSING, startPage } from "./entry";
import { requestedPresentation } from "./runtime";

vi.mock("./DesktopRoot", () => ({
  DesktopRoot: () => <p data-testid="root">rendered</p>,
}));

afterEach(() => {
  document.body.innerHTML = "";
  window.history.replaceState(null, "", "/");
});

describe("startPage", () => {
  it("stops when the document has no root element", async () => {
    await expect(startPage(document)).rejects.toThrow(ROOT_ELEMENT_MISSING);
    expect(ROOT_ELEMENT_MISSING).toBe("Wrenfold root element was not found");
  });

  it.each([
    ["settles", () => Promise.resolve()],
    ["fails", () => Promise.reject(new Error("attribution store unreadable"))],
  ])("renders the root only once analytics attribution %s", async (_outcome, settle) => {
    document.body.innerHTML = '<div id="root"></div>';
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const started = startPage(document, () => gate.then(settle));
    await act(async () => {
      await Promise.resolve();
    });
    expect(document.querySelector("[data-testid=root]")).toBeNull();
    release();
    await act(async () => {
      await started;
    });
    expect(document.querySelector("[data-testid=root]")?.textContent).toBe("rendered");
  });
});

describe("requestedPresentation", () => {
  it.each([
    ["/index.html", "widget"],
    ["/index.html?presentation=management&panel=settings", "management"],
    ["/index.html?presentation=management", "management"],
    ["/index.html?presentation=Management", "widget"],
    ["/index.html?presentation=settings", "widget"],
    ["/index.html?panel=settings", "widget"],
  ])("reads %s as the %s presentation", (address, expected) => {
    window.history.replaceState(null, "", address);
    expect(requestedPresentation()).toBe(expected);
  });
});
