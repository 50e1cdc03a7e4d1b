// Where the focus goes once the window has the size of what is drawn: a new detail takes it (a
// completion scrolled to its end once per task), the settings dialog takes it, and the key that
// opened the last surface gets it back on the compact deck.
import { useEffect, useRef, type RefObject } from "react";
import type { DeckSurface } from "./useDeckSurfaceLayout";

export interface DetailFocusInput {
  presented: DeckSurface;
  // The detail shown, as "mode:task", or "" for none.
  focusDetailKey: string;
  settingsOpen: boolean;
  // The key that opened the surface.
  triggerRef: RefObject<HTMLElement | null>;
}

export interface DetailFocusRefs {
  detailRef: RefObject<HTMLDivElement | null>;
  summaryRef: RefObject<HTMLDivElement | null>;
  surfaceRef: RefObject<HTMLDivElement | null>;
}

export function useDetailFocus({ presented, focusDetailKey, settingsOpen, triggerRef }: DetailFocusInput): DetailFocusRefs {
  const detailRef = useRef<HTMLDivElement>(null);
  const surfaceRef = useRef<HTMLDivElement>(null);
  const summaryRef = useRef<HTMLDivElement>(null);
  const scrolledTaskRef = useRef<string | null>(null);
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      if (presented === "expanded" && focusDetailKey) {
        const current = detailRef.current;
        const taskKey = focusDetailKey;
        if (focusDetailKey.startsWith("completion:") && scrolledTaskRef.current !== taskKey && summaryRef.current) {
          summaryRef.current.scrollTop = summaryRef.current.scrollHeight;
          scrolledTaskRef.current = taskKey;
        }
        const field = current?.querySelector<HTMLElement>("textarea");
        (field ?? current)?.focus({ preventScroll: true });
      } else if (presented === "expanded" && settingsOpen) {
        surfaceRef.current?.querySelector<HTMLElement>('[role="dialog"]')?.focus({ preventScroll: true });
      } else if (presented === "compact" && !focusDetailKey && !settingsOpen) {
        triggerRef.current?.focus({ preventScroll: true });
        triggerRef.current = null;
      }
      if (!focusDetailKey) {
        scrolledTaskRef.current = null;
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [presented, focusDetailKey, settingsOpen, triggerRef]);
  return { detailRef, summaryRef, surfaceRef };
}
