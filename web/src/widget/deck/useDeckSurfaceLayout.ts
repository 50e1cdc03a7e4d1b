// The deck's side of the window's size: it asks the native shell for the size each surface needs,
// and it changes what it draws only once the window has that size, so that no frame shows a
// detail squeezed into the compact window or the compact deck adrift in an expanded one.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { allTasksVisibleRows } from "../all-tasks";

export type DeckSurface = "compact" | "all-tasks" | "expanded";

export const COMPACT_WIDGET_WIDTH = 344;
export const COMPACT_WIDGET_HEIGHT = 264;
// How long the deck waits for the window to take a granted size before it draws the new surface
// anyway (a window manager may refuse or adjust a size).
export const SURFACE_RESIZE_WAIT_MS = 750;

export const WIDGET_SURFACE_ATTRIBUTE = "data-vellumgate-widget";

// The host may answer at once or with a promise.
export type DetailExpandedChange = (expanded: boolean) => unknown;
// The rows of the ALL TASKS grid; the answer may name the rows the shell granted.
export type AllTasksLayoutChange = (requestedRows: number) => unknown;

function viewportFits(surface: DeckSurface): boolean {
  if (surface === "all-tasks") {
    // The shell answers with the rows it granted; the grid scrolls within whatever height it got.
    return true;
  }
  const compact = window.innerWidth <= COMPACT_WIDGET_WIDTH && window.innerHeight <= COMPACT_WIDGET_HEIGHT;
  return surface === "compact" ? compact : !compact;
}

export interface DeckSurfaceLayout {
  surface: DeckSurface;
  // The rows of the ALL TASKS grid the shell granted (the rows asked for until it answers).
  visibleRows: number;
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
export function useDeckSurfaceLayout(
  wanted: DeckSurface,
  onDetailExpandedChange?: DetailExpandedChange,
  allTasks: { requestedRows: number; onAllTasksLayoutChange?: AllTasksLayoutChange | undefined } = { requestedRows: 2 },
): DeckSurfaceLayout {
  const [presented, setPresented] = useState<DeckSurface>(wanted);
  const [visibleRows, setVisibleRows] = useState(allTasks.requestedRows);
  const requestedRows = allTasks.requestedRows;
  const layoutKey = wanted === "all-tasks" ? `all-tasks:${requestedRows}` : wanted;
  // In ALL TASKS the rows asked for show at once; the shell's answer may lower them.
  const [rowsAskedFor, setRowsAskedFor] = useState(layoutKey);
  if (rowsAskedFor !== layoutKey) {
    setRowsAskedFor(layoutKey);
    if (wanted === "all-tasks") {
      setVisibleRows(requestedRows);
    }
  }
  const lastRequested = useRef<string | null>(null);
  const wantedRef = useRef(layoutKey);
  const callbackRef = useRef(onDetailExpandedChange);
  const rowsCallbackRef = useRef(allTasks.onAllTasksLayoutChange);
  useEffect(() => {
    callbackRef.current = onDetailExpandedChange;
    rowsCallbackRef.current = allTasks.onAllTasksLayoutChange;
  });

  useEffect(() => {
    wantedRef.current = layoutKey;
    const detailChange = callbackRef.current;
    const rowsChange = rowsCallbackRef.current;
    const change =
      wanted === "all-tasks"
        ? rowsChange && (() => rowsChange(requestedRows))
        : detailChange && (() => detailChange(wanted === "expanded"));
    let waiting = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const present = (sync: boolean) => {
      if (!waiting || wantedRef.current !== layoutKey) {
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
    if (lastRequested.current === layoutKey) {
      // Back to the surface last asked for before the window changed: nothing to ask again.
      present(false);
      return () => {
        waiting = false;
      };
    }
    lastRequested.current = layoutKey;
    if (!change) {
      present(false);
      return () => {
        waiting = false;
      };
    }
    window.addEventListener("resize", onResize);
    Promise.resolve()
      .then(() => change())
      .then(
        (answer: unknown) => {
          if (wanted === "all-tasks" && waiting && wantedRef.current === layoutKey) {
            setVisibleRows(allTasksVisibleRows(requestedRows, answer));
          }
          if (viewportFits(wanted)) {
            present(false);
          } else if (waiting) {
            timer = setTimeout(() => present(false), SURFACE_RESIZE_WAIT_MS);
          }
        },
        () => {
          // Asked again at the next change; meanwhile the surface is drawn in the window as it is.
          if (lastRequested.current === layoutKey) {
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
    // The key names the surface and its rows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [layoutKey]);

  useSurfaceAttribute(presented);
  return { surface: presented, visibleRows };
}
