// Auto-dim: the deck dims after a stretch without pointer or key activity and wakes at the next
// press, key or task change.
import { useCallback, useEffect, useState } from "react";

export const DEFAULT_AUTO_DIM_DELAY_MS = 180_000;

export interface AutoDimOptions {
  enabled: boolean;
  delayMs?: number;
  // Any change wakes the deck; the deck passes its experience and a signature of the shown tasks.
  activitySignature: string;
}

export interface AutoDim {
  // True only while enabled.
  dimmed: boolean;
  // Undims and starts the delay again.
  wake: () => void;
}

export function useAutoDim({ enabled, delayMs = DEFAULT_AUTO_DIM_DELAY_MS, activitySignature }: AutoDimOptions): AutoDim {
  const [wakes, setWakes] = useState(0);
  // The stretch of activity the timer ended; a wake, a new signature or new settings begin another.
  const [dimmedActivity, setDimmedActivity] = useState<string | null>(null);
  const activity = JSON.stringify([wakes, activitySignature, enabled, delayMs]);

  useEffect(() => {
    if (!enabled) {
      return undefined;
    }
    const timer = setTimeout(() => setDimmedActivity(activity), Math.max(0, delayMs));
    return () => clearTimeout(timer);
  }, [enabled, delayMs, activity]);

  const wake = useCallback(() => setWakes((count) => count + 1), []);

  useEffect(() => {
    // Capture phase: a press that a control stops still counts as activity.
    window.addEventListener("pointerdown", wake, true);
    window.addEventListener("keydown", wake, true);
    return () => {
      window.removeEventListener("pointerdown", wake, true);
      window.removeEventListener("keydown", wake, true);
    };
  }, [wake]);

  return { dimmed: enabled && dimmedActivity === activity, wake };
}
