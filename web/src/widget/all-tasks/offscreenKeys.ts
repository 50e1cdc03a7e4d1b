// Marks the keys of a scrolling grid that are scrolled out of its view, so that the stylesheet can
// hold their looping lights still: a light nobody sees should not cost a repaint on every step of
// its animation.
import { useEffect, type RefObject } from "react";

export const OFFSCREEN_ATTRIBUTE = "data-offscreen";

// Observes every child of `grid` while `active`, again whenever `keys` (the children's identities)
// changes; the attribute is set on the DOM directly, so that scrolling renders nothing.
export function useOffscreenKeys(grid: RefObject<HTMLElement | null>, active: boolean, keys: string): void {
  useEffect(() => {
    const root = grid.current;
    if (!active || !root || typeof IntersectionObserver === "undefined") {
      return undefined;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          entry.target.toggleAttribute(OFFSCREEN_ATTRIBUTE, !entry.isIntersecting);
        }
      },
      { root },
    );
    const children = [...root.children];
    for (const child of children) {
      observer.observe(child);
    }
    return () => {
      observer.disconnect();
      for (const child of children) {
        child.removeAttribute(OFFSCREEN_ATTRIBUTE);
      }
    };
  }, [grid, active, keys]);
}
