// The deck's side of the window's size: it asks the native shell for the size each surface needs,
// and it changes what it draws only once the window has that size, so that no frame shows a
// detail squeezed into the compact window or the compact deck adrift in an expanded one.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";

export type DeckSurface = "compact" | "expanded";

export const COMPACT_WIDGET_WIDTH = 344;
export const COMPACT_WIDGET_HEIGHT = 264;
// How long the deck waits for the window to take a granted size before it draws the new surface
// anyway (a window manager may refuse or adjust a size).
export const SURFACE_RESIZE_WAIT_MS = 750;

export const WIDGET_SURFACE_ATTRIBUTE = "data-vellumgate-widget";

// The host may answer at once or with a promise.
export type DetailExpandedChange = (expanded: boolean) => unknown;

function viewportFits(surface: DeckSurface): boolean {
  const compact = window.innerWidth <= COMPACT_WIDGET_WIDTH && window.innerHeight <= COMPACT_WIDGET_HEIGHT;
  return surface === "compact" ? compact : !compact;
}

// Marks the document's root and body with the surface drawn, for the stylesheet's window sizes.
function useSurfaceAttribute(surface: DeckSurface) {
  useLayoutEffect(() => {
    const elements = [document.documentElement, document.body];
    for (const element of elements) {
      element.setAttribute(WIDGET_SURFACE_ATTRIBUTE, surface);
    }
    return () => {
      for (const element of elements) {
        if (element.getAttribute(WIDGET_SURFACE_ATTRIBUTE) === surface) {
          element.removeAttribute(WIDGET_SURFACE_ATTRIBUTE);
        }
      }
    };
  }, [surface]);
}

// `wanted` is the surface the deck's state asks for; the answer is the surface to draw.
export function useDeckSurfaceLayout(wanted: DeckSurface, onDetailExpandedChange?: DetailExpandedChange): DeckSurface {
  const [presented, setPresented] = useState<DeckSurface>(wanted);
  const lastRequested = useRef<DeckSurface | null>(null);
  const wantedRef = useRef(wanted);
  const callbackRef = useRef(onDetailExpandedChange);
  useEffect(() => {
    callbackRef.current = onDetailExpandedChange;
  });

  useEffect(() => {
    wantedRef.current = wanted;
    const change = callbackRef.current;
    let waiting = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const present = (sync: boolean) => {
      if (!waiting || wantedRef.current !== wanted) {
        return;
      }
      waiting = false;
      window.removeEventListener("resize", onResize);
      clearTimeout(timer);
      // Inside a resize event the new surface must be in the DOM before the window's next paint.
      if (sync) {
        flushSync(() => setPresented(wanted));
      } else {
        setPresented(wanted);
      }
    };
    const onResize = () => {
      if (viewportFits(wanted)) {
        present(true);
      }
    };
    if (lastRequested.current === wanted) {
      // Back to the surface last asked for before the window changed: nothing to ask again.
      present(false);
      return () => {
        waiting = false;
      };
    }
    lastRequested.current = wanted;
    if (!change) {
      present(false);
      return () => {
        waiting = false;
      };
    }
    window.addEventListener("resize", onResize);
    Promise.resolve()
      .then(() => change(wanted === "expanded"))
      .then(
        () => {
          if (viewportFits(wanted)) {
            present(false);
          } else if (waiting) {
            timer = setTimeout(() => present(false), SURFACE_RESIZE_WAIT_MS);
          }
        },
        () => {
          // Asked again at the next change; meanwhile the surface is drawn in the window as it is.
          if (lastRequested.current === wanted) {
            lastRequested.current = null;
          }
          present(false);
        },
      );
    return () => {
      waiting = false;
      window.removeEventListener("resize", onResize);
      clearTimeout(timer);
    };
  }, [wanted]);

  useSurfaceAttribute(presented);
  return presented;
}
