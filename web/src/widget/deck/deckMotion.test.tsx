// The deck's looping lights stop where nobody sees them: the whole deck while its window is hidden,
// and the ALL TASKS keys scrolled out of the grid's view.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deckProps, task } from "./testFixtures";
import { ProviderWidget } from "../index";

const stage = () => document.querySelector<HTMLElement>(".provider-widget-stage")!;
const slot = (id: string) => document.querySelector<HTMLElement>(`.widget-slot--${id}`)!;
const agents = [task(1, "a", "thinking"), task(2, "b", "thinking"), task(3, "c", "requires-input")];

// The browser's IntersectionObserver, as far as the deck uses it: the test says which targets are
// in the root's view and gets the callback the browser would make.
class FakeIntersectionObserver {
  static live = new Set<FakeIntersectionObserver>();
  readonly targets = new Set<Element>();
  constructor(
    private readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit = {},
  ) {
    FakeIntersectionObserver.live.add(this);
  }
  observe(target: Element) {
    this.targets.add(target);
  }
  unobserve(target: Element) {
    this.targets.delete(target);
  }
  disconnect() {
    this.targets.clear();
    FakeIntersectionObserver.live.delete(this);
  }
  report(visible: (target: Element) => boolean) {
    const entries = [...this.targets].map((target) => ({ target, isIntersecting: visible(target) }));
    act(() => this.callback(entries as IntersectionObserverEntry[], this as unknown as IntersectionObserver));
  }
}

function showDocument(state: string) {
  act(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

beforeEach(() => {
  localStorage.clear();
  vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  FakeIntersectionObserver.live.clear();
  Reflect.deleteProperty(document, "visibilityState");
});

describe("the deck's motion", () => {
  it("moves while the deck is seen and stands still while its window is hidden", () => {
    render(<ProviderWidget {...deckProps({ agents })} />);
    expect(stage().dataset.motion).toBe("moving");
    showDocument("hidden");
    expect(stage().dataset.motion).toBe("still");
    showDocument("visible");
    expect(stage().dataset.motion).toBe("moving");
  });

  it("marks the ALL TASKS keys scrolled out of the grid, and nothing once LIVE shows again", () => {
    render(<ProviderWidget {...deckProps({ agents })} />);
    // LIVE's keys never scroll: nothing watches them.
    expect(FakeIntersectionObserver.live.size).toBe(0);
    fireEvent.click(document.querySelector(".widget-slot--all-tasks .widget-keycap")!);
    const [observer] = [...FakeIntersectionObserver.live];
    if (!observer) throw new Error("no observer of the ALL TASKS keys");
    const grid = document.querySelector(".widget-grid--all-tasks")!;
    expect(observer.options.root).toBe(grid);
    expect([...observer.targets]).toEqual([...grid.children]);

    const first = grid.children[0];
    observer.report((target) => target === first);
    expect([...grid.children].map((child) => child.hasAttribute("data-offscreen"))).toEqual(
      [...grid.children].map((child) => child !== first),
    );
    // Scrolled back: every key moves again.
    observer.report(() => true);
    expect(grid.querySelectorAll("[data-offscreen]")).toHaveLength(0);

    observer.report(() => false);
    fireEvent.keyDown(document.querySelector(".provider-widget")!, { key: "Escape" });
    expect(FakeIntersectionObserver.live.size).toBe(0);
    expect(document.querySelectorAll("[data-offscreen]")).toHaveLength(0);
    expect(slot("agent-1")).toBeTruthy();
  });
});
