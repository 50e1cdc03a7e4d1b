// The run settings of the open detail's task, as its composer offers them, over the deck's one store
// of answers, edits and verified Fast turns.
import { useCallback, useEffect, useRef, useState } from "react";
import type { CodexRunCapabilities, CodexRunConfig, WidgetTaskSelection } from "../../domain";
import { taskDraftKey, taskSelectionOf, type WidgetSlot } from "../keys";
import {
  DEFAULT_RUN_CONFIG,
  RUN_CONTROLS_ACTIVE_SYNC_INTERVAL_MS,
  createRunControlsStore,
  freshRunControls,
  loadComposerRunControls,
  rememberRunSettingsEdit,
  resetRunControlsScope,
  runControlsCacheKey,
  runControlsErrorText,
  shownRunSettings,
  type RunControlsStore,
} from "./runSettings";

export interface ComposerRunSettings {
  capabilities: CodexRunCapabilities | null;
  value: CodexRunConfig;
  loading: boolean;
  error: string | null;
  retry: () => void;
  change: (config: CodexRunConfig) => void;
  // The settings a follow-up carries: only when loaded for this very task.
  forTask: (slot: WidgetSlot) => CodexRunConfig | undefined;
}

export interface RunSettingsInput {
  slot: WidgetSlot | undefined;
  scope: string;
  visible: boolean;
  load?: ((selection: WidgetTaskSelection) => Promise<CodexRunCapabilities>) | undefined;
  store: RunControlsStore;
  now: () => number;
}

// Run settings of the open detail's task: a fresh cached answer at once, then always a forced read
// (changes made in the Codex app show up), refreshed every 5 s and when the window regains focus.
export function useComposerRunSettings(input: RunSettingsInput): ComposerRunSettings {
  const { slot, scope, visible, load, store, now } = input;
  const [state, setState] = useState<{
    draftKey: string | null;
    capabilities: CodexRunCapabilities | null;
    value: CodexRunConfig;
    loading: boolean;
    error: string | null;
  }>({ draftKey: null, capabilities: null, value: DEFAULT_RUN_CONFIG, loading: false, error: null });
  const [retries, setRetries] = useState(0);
  const requestRef = useRef(0);
  const [scopeSeen, setScopeSeen] = useState(scope);
  if (scopeSeen !== scope) {
    setScopeSeen(scope);
    resetRunControlsScope(store);
  }
  const eligible = slot !== undefined && slot.source === "codex-desktop" && slot.canFollowUp !== false && load !== undefined;
  const draftKey = slot ? (taskDraftKey(slot) ?? null) : null;
  const cacheKey = slot ? runControlsCacheKey(scope, slot) : "";
  const selectionKey = slot ? `${slot.taskId}:${slot.source}:${slot.state}:${slot.activeTurnId}:${slot.model}:${slot.reasoningEffort}:${slot.canFollowUp}` : "";
  const slotRef = useRef(slot);
  useEffect(() => {
    slotRef.current = slot;
  });

  useEffect(() => {
    const request = ++requestRef.current;
    const current = slotRef.current;
    const selection = current ? taskSelectionOf(current) : undefined;
    if (!eligible || !current || !selection || draftKey === null) {
      return;
    }
    const apply = (capabilities: CodexRunCapabilities) =>
      setState({ draftKey, capabilities, value: shownRunSettings(store, draftKey, capabilities), loading: false, error: null });
    const cached = freshRunControls(store, cacheKey, now());
    // Before the next paint, and only if no newer request came in.
    queueMicrotask(() => {
      if (requestRef.current !== request) return;
      if (cached) apply(cached);
      else setState((shown) => ({ ...shown, draftKey, capabilities: shown.draftKey === draftKey ? shown.capabilities : null, loading: true, error: null }));
    });
    loadComposerRunControls({ store, scope, slot: current, selection, load, forced: true, now }).then(
      (capabilities) => {
        if (requestRef.current === request) apply(capabilities);
      },
      (error: unknown) => {
        if (requestRef.current !== request) return;
        setState((shown) => ({
          ...shown,
          capabilities: shown.draftKey === draftKey ? shown.capabilities : null,
          loading: false,
          error: runControlsErrorText(error),
        }));
      },
    );
    // A new read per change of the task's settings-bearing fields, the scope or a retry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [eligible, selectionKey, scope, retries]);

  useEffect(() => {
    if (!eligible || !visible) return;
    const refresh = () => setRetries((count) => count + 1);
    const timer = setInterval(refresh, RUN_CONTROLS_ACTIVE_SYNC_INTERVAL_MS);
    window.addEventListener("focus", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, [eligible, visible, draftKey]);

  const change = useCallback(
    (config: CodexRunConfig) => {
      setState((shown) => {
        if (shown.capabilities && shown.draftKey) rememberRunSettingsEdit(store, shown.draftKey, config, shown.capabilities);
        return { ...shown, value: config };
      });
    },
    [store],
  );

  const shownForThisTask = eligible && state.draftKey !== null && state.draftKey === draftKey;
  return {
    capabilities: shownForThisTask ? state.capabilities : null,
    value: shownForThisTask ? state.value : DEFAULT_RUN_CONFIG,
    loading: eligible && state.loading,
    error: shownForThisTask ? state.error : null,
    retry: () => setRetries((count) => count + 1),
    change,
    forTask: (target) => {
      const key = taskDraftKey(target);
      return shownForThisTask && key === state.draftKey && state.capabilities ? state.value : undefined;
    },
  };
}

export function useRunControlsStore(): RunControlsStore {
  const [store] = useState(createRunControlsStore);
  return store;
}
