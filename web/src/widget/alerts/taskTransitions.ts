// The watcher of task transitions: which task came forward for attention, which one completed or
// failed and so plays a cue, and when the page saw each task change (the order of tasks that carry
// no time of their own). It keeps its memory across renders; each pass is one change of the model.
import type {
  AgentKeyDto,
  AgentSemanticState,
  ProviderDataMode,
  WidgetAttentionSignal,
  WidgetAttentionState,
  WidgetStatusSoundSignal,
} from "../../domain";
import type { CodexMicroPreferences } from "../preferences";
import { taskIdOf } from "../keys";

export const MAX_REMEMBERED_STATUS_SOUND_EVENTS = 512;

const ATTENTION_STATES: ReadonlySet<AgentSemanticState> = new Set(["thinking", "requires-input", "complete", "error"]);

function isSoundState(state: AgentSemanticState): state is "complete" | "error" {
  return state === "complete" || state === "error";
}

export interface TaskTransitionMemory {
  readonly sessionStartMs: number;
  states: Map<string, AgentSemanticState>;
  revisions: Map<string, number>;
  observedTimes: Map<string, number>;
  // Insertion order is write order, so the first entry is the least recently written.
  soundEvents: Map<string, string>;
  initialSnapshotObserved: boolean;
  signalRevision: number;
}

export function createTaskTransitionMemory(sessionStartMs: number): TaskTransitionMemory {
  return {
    sessionStartMs,
    states: new Map(),
    revisions: new Map(),
    observedTimes: new Map(),
    soundEvents: new Map(),
    initialSnapshotObserved: false,
    signalRevision: 0,
  };
}

export type TaskTransitionPreferences = Pick<
  CodexMicroPreferences,
  "attentionPeekStates" | "attentionDismissMode" | "statusSoundsEnabled" | "statusSoundStates" | "statusSoundVolume"
>;

export interface TaskTransitionPass {
  agents: readonly AgentKeyDto[];
  dataMode: ProviderDataMode;
  // False while the model still lacks a source of tasks; absent counts as loaded.
  taskSourcesLoaded?: boolean;
  preferences: TaskTransitionPreferences;
  nowMs: number;
}

export interface TaskTransitionOutcome {
  attention: WidgetAttentionSignal | null;
  // The agent the attention is about, for the product event's source.
  attentionAgent: AgentKeyDto | null;
  sound: WidgetStatusSoundSignal | null;
  transitions: number;
}

const QUIET: TaskTransitionOutcome = { attention: null, attentionAgent: null, sound: null, transitions: 0 };

function revisionOf(agent: AgentKeyDto): number | undefined {
  return typeof agent.updatedAtUnixMs === "number" && Number.isFinite(agent.updatedAtUnixMs)
    ? agent.updatedAtUnixMs
    : undefined;
}

function rememberSoundEvent(memory: TaskTransitionMemory, taskId: string, key: string) {
  memory.soundEvents.delete(taskId);
  memory.soundEvents.set(taskId, key);
  while (memory.soundEvents.size > MAX_REMEMBERED_STATUS_SOUND_EVENTS) {
    const oldest = memory.soundEvents.keys().next().value;
    if (oldest === undefined) {
      break;
    }
    memory.soundEvents.delete(oldest);
  }
}

function soundEventKey(taskId: string, state: AgentSemanticState, revision: number | undefined): string {
  return `${taskId}:${state}:${revision === undefined ? "undated" : revision}`;
}

// One pass over the model. The memory is changed in place; the outcome names at most one attention
// and one cue, which the caller hands to the host.
export function observeTaskTransitions(memory: TaskTransitionMemory, pass: TaskTransitionPass): TaskTransitionOutcome {
  // Neither the first placeholder model nor one that still lacks the desktop app's tasks is a
  // baseline: tasks there all along would come forward as if they had just appeared.
  if ((pass.dataMode === "unavailable" || pass.taskSourcesLoaded === false) && !memory.initialSnapshotObserved) {
    return QUIET;
  }
  const { preferences, nowMs } = pass;
  let attention: { state: WidgetAttentionState; taskId: string; agent: AgentKeyDto } | null = null;
  let sound: WidgetStatusSoundSignal | null = null;
  let transitions = 0;
  const present = new Set<string>();

  const attentionEnabled = (state: AgentSemanticState): state is WidgetAttentionState =>
    ATTENTION_STATES.has(state) && preferences.attentionPeekStates[state as WidgetAttentionState] === true;

  const considerSound = (taskId: string, state: "complete" | "error", revision: number | undefined) => {
    const key = soundEventKey(taskId, state, revision);
    if (memory.soundEvents.get(taskId) === key) {
      return;
    }
    rememberSoundEvent(memory, taskId, key);
    if (!preferences.statusSoundsEnabled || preferences.statusSoundStates[state] !== true) {
      return;
    }
    if (sound === null || state === "error") {
      sound = { state, taskId, volume: preferences.statusSoundVolume };
    }
  };

  pass.agents.forEach((agent, index) => {
    const taskId = taskIdOf(agent);
    if (taskId === undefined || agent.state === "off") {
      return;
    }
    present.add(taskId);
    const state = agent.state;
    const revision = revisionOf(agent);
    const seenState = memory.states.get(taskId);
    if (seenState === undefined) {
      memory.states.set(taskId, state);
      if (revision !== undefined) {
        memory.revisions.set(taskId, revision);
      }
      const freshSinceLaunch = revision !== undefined && revision > memory.sessionStartMs;
      if (memory.initialSnapshotObserved || freshSinceLaunch) {
        transitions += 1;
        memory.observedTimes.set(taskId, nowMs + index);
        if (attentionEnabled(state)) {
          attention = { state, taskId, agent };
        }
        if (isSoundState(state)) {
          if (freshSinceLaunch) {
            considerSound(taskId, state, revision);
          } else {
            // An old task that shows up late (a project list loaded after an empty snapshot) has
            // nothing new to announce.
            rememberSoundEvent(memory, taskId, soundEventKey(taskId, state, revision));
          }
        } else {
          memory.soundEvents.delete(taskId);
        }
      } else if (isSoundState(state)) {
        rememberSoundEvent(memory, taskId, soundEventKey(taskId, state, revision));
      } else {
        memory.soundEvents.delete(taskId);
      }
      return;
    }
    const seenRevision = memory.revisions.get(taskId);
    const stateChanged = seenState !== state;
    const advanced = revision !== undefined && seenRevision !== undefined && revision > seenRevision;
    const regressed = revision !== undefined && seenRevision !== undefined && revision < seenRevision;
    if (revision !== undefined && (seenRevision === undefined || advanced)) {
      memory.revisions.set(taskId, revision);
    }
    if (!stateChanged && !advanced) {
      return;
    }
    memory.states.set(taskId, state);
    memory.observedTimes.set(taskId, nowMs + index);
    transitions += 1;
    // A running task changes its time with every streamed fragment; only entering the state counts.
    if (attentionEnabled(state) && (state !== "thinking" || stateChanged)) {
      attention = { state, taskId, agent };
    }
    if (!isSoundState(state)) {
      memory.soundEvents.delete(taskId);
    } else if (stateChanged && !regressed) {
      considerSound(taskId, state, revision);
    }
  });

  for (const taskId of [...memory.states.keys()]) {
    if (!present.has(taskId)) {
      memory.states.delete(taskId);
      memory.revisions.delete(taskId);
      memory.observedTimes.delete(taskId);
    }
  }
  memory.initialSnapshotObserved = true;
  if (transitions > 0) {
    memory.signalRevision += 1;
  }
  const chosen = attention as { state: WidgetAttentionState; taskId: string; agent: AgentKeyDto } | null;
  return {
    attention: chosen && { state: chosen.state, taskId: chosen.taskId, dismissMode: preferences.attentionDismissMode },
    attentionAgent: chosen?.agent ?? null,
    sound,
    transitions,
  };
}

export interface TaskTransitionHost {
  onAttention?: (signal: WidgetAttentionSignal) => unknown;
  onStatusSound?: (signal: WidgetStatusSoundSignal) => unknown;
  // Records the product event before the widget comes forward.
  onAttentionPresented?: (signal: WidgetAttentionSignal, agent: AgentKeyDto | null) => void;
}

async function attempt(call: () => unknown): Promise<boolean> {
  try {
    await call();
    return true;
  } catch {
    return false;
  }
}

// The cue plays once; the attention is asked again once when it fails, since presenting is
// idempotent and a transient failure while the panel is restored must not lose the alert. The cue is
// never part of that retry, so a failing attention cannot play the tone twice.
export async function deliverTaskTransitionOutcome(outcome: TaskTransitionOutcome, host: TaskTransitionHost): Promise<void> {
  const { sound, attention } = outcome;
  const onStatusSound = host.onStatusSound;
  if (sound !== null && onStatusSound !== undefined) {
    void attempt(() => onStatusSound(sound));
  }
  const onAttention = host.onAttention;
  if (attention !== null && onAttention !== undefined) {
    host.onAttentionPresented?.(attention, outcome.attentionAgent);
    if (!(await attempt(() => onAttention(attention)))) {
      await attempt(() => onAttention(attention));
    }
  }
}
