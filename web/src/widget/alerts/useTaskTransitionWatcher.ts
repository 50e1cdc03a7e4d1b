// The transition watcher in the deck: one pass over the tasks per change of the model, the data
// mode or the attention and sound preferences, and the times it saw each task change, which order
// the keys of tasks that carry no time of their own.
import { useEffect, useRef, useState } from "react";
import type {
  CodexExperienceDto,
  ProviderDataMode,
  WidgetAttentionSignal,
  WidgetStatusSoundSignal,
} from "../../domain";
import { trackProductEvent } from "../../telemetry";
import type { ObservedTransitionTimes } from "../keys";
import type { CodexMicroPreferences } from "../preferences";
import { createTaskTransitionMemory, deliverTaskTransitionOutcome, observeTaskTransitions } from "./taskTransitions";

const NO_OBSERVED_TIMES: ObservedTransitionTimes = new Map();

export interface TaskTransitionWatcherInput {
  codex: CodexExperienceDto;
  dataMode: ProviderDataMode;
  // False while a source of tasks has not answered yet: no baseline is taken from such a model.
  taskSourcesLoaded: boolean;
  preferences: CodexMicroPreferences;
  onAttention: ((signal: WidgetAttentionSignal) => unknown) | undefined;
  onStatusSound: ((signal: WidgetStatusSoundSignal) => unknown) | undefined;
}

function observedSizeDiffers(memory: ReadonlyMap<string, number>, shown: ObservedTransitionTimes): boolean {
  return memory.size !== shown.size;
}

export function useTaskTransitionWatcher(input: TaskTransitionWatcherInput): ObservedTransitionTimes {
  const { codex, dataMode, taskSourcesLoaded, preferences } = input;
  const [observed, setObserved] = useState<ObservedTransitionTimes>(NO_OBSERVED_TIMES);
  const [transitionMemory] = useState(() => createTaskTransitionMemory(Date.now()));
  const watcherHostRef = useRef({ onAttention: input.onAttention, onStatusSound: input.onStatusSound });
  useEffect(() => {
    watcherHostRef.current = { onAttention: input.onAttention, onStatusSound: input.onStatusSound };
  });
  useEffect(() => {
    const outcome = observeTaskTransitions(transitionMemory, {
      agents: codex.agents,
      dataMode,
      taskSourcesLoaded,
      preferences,
      nowMs: Date.now(),
    });
    // The memory is the watcher's own store; the deck redraws from a copy of its times.
    if (outcome.transitions > 0 || observedSizeDiffers(transitionMemory.observedTimes, observed)) {
      const times = new Map(transitionMemory.observedTimes);
      queueMicrotask(() => setObserved(times));
    }
    const host = watcherHostRef.current;
    void deliverTaskTransitionOutcome(outcome, {
      ...(host.onAttention ? { onAttention: host.onAttention } : {}),
      ...(host.onStatusSound ? { onStatusSound: host.onStatusSound } : {}),
      onAttentionPresented: (signal, agent) =>
        trackProductEvent("task_attention_presented", { taskState: signal.state, taskSource: agent?.source ?? "unknown" }),
    });
    // One pass per change of the tasks, the data mode or the attention and sound preferences.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    codex.agents,
    dataMode,
    taskSourcesLoaded,
    preferences.attentionPeekStates,
    preferences.attentionDismissMode,
    preferences.statusSoundsEnabled,
    preferences.statusSoundStates,
    preferences.statusSoundVolume,
  ]);
  return observed;
}
