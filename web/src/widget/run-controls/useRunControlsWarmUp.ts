// Warms the run settings cache for the LIVE task keys, so that a detail opened from one shows its
// settings at once: reading them resumes the task's thread on the Codex side, which is slow.
import { useCallback, useEffect, useRef } from "react";
import type { CodexRunCapabilities, WidgetTaskSelection } from "../../domain";
import type { WidgetSlot } from "../keys";
import { RUN_CONTROLS_PREFETCH_DELAY_MS, loadComposerRunControls, runControlsCacheKey, type RunControlsStore } from "./runSettings";
import { taskSelectionOf } from "../keys";

export interface RunControlsWarmUpInput {
  // The LIVE task keys as rendered.
  keys: readonly WidgetSlot[];
  // Live data, the LIVE deck shown without an expanded surface, the page visible.
  enabled: boolean;
  accountSwitching: boolean;
  scope: string;
  store: RunControlsStore;
  load?: ((selection: WidgetTaskSelection) => Promise<CodexRunCapabilities>) | undefined;
  now: () => number;
}

function warmable(slot: WidgetSlot): boolean {
  return slot.source === "codex-desktop" && Boolean(slot.taskId) && slot.state !== "off" && slot.canFollowUp !== false;
}

// Gives the warm-up of one key, for pointer entry and focus.
export function useRunControlsWarmUp(input: RunControlsWarmUpInput): (slot: WidgetSlot) => void {
  const { keys, scope, store, load, now } = input;
  const ready = input.enabled && !input.accountSwitching && load !== undefined;
  const targets = ready ? keys.filter(warmable) : [];
  const signature = targets.map((slot) => runControlsCacheKey(scope, slot)).join("\n");
  const latest = useRef({ targets, scope, load, switching: input.accountSwitching, ready });
  useEffect(() => {
    latest.current = { targets, scope, load, switching: input.accountSwitching, ready };
  });

  const warm = useCallback(
    (slot: WidgetSlot) => {
      const { load: current, scope: currentScope } = latest.current;
      const selection = taskSelectionOf(slot);
      if (current === undefined || selection === undefined) return Promise.resolve();
      return loadComposerRunControls({ store, scope: currentScope, slot, selection, load: current, now }).then(
        () => undefined,
        // A warm-up is only a head start: the detail reads the settings again and shows its errors.
        () => undefined,
      );
    },
    [store, now],
  );

  useEffect(() => {
    if (signature === "") return;
    const timer = setTimeout(() => {
      // Once started it runs to its end; only a starting account switch stops it.
      const queue = [...latest.current.targets];
      void (async () => {
        for (const slot of queue) {
          if (latest.current.switching) return;
          await warm(slot);
        }
      })();
    }, RUN_CONTROLS_PREFETCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [signature, warm]);

  return useCallback(
    (slot: WidgetSlot) => {
      if (!latest.current.ready) return;
      const target = latest.current.targets.find((key) => key.id === slot.id && key.taskId === slot.taskId);
      if (target) void warm(target);
    },
    [warm],
  );
}
