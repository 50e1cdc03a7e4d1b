// Run settings of a detail composer: a small cache of each task's settings (reading them resumes
// the task's thread on the Codex side, which is slow), unsent edits kept per task, the "verified
// Fast" records that light the Fast glyph only for a turn known to run Fast, and the Full access
// confirmation texts.
import type { AgentSemanticState, CodexRunCapabilities, CodexRunConfig, WidgetTaskSelection } from "../../domain";
import { sameCodexRunConfig } from "./CodexRunControls";
import { taskDraftKey } from "../keys";

export const RUN_CONTROLS_CACHE_TTL_MS = 300_000;
export const RUN_CONTROLS_PREFETCH_DELAY_MS = 60;
export const RUN_CONTROLS_ACTIVE_SYNC_INTERVAL_MS = 5_000;
export const MAX_RUN_CONTROLS_CACHE_ENTRIES = 32;
export const VERIFIED_FAST_TURN_PENDING_MS = 120_000;

export const RUN_CONTROLS_UNAVAILABLE = "Codex run controls are unavailable";
export const RUN_CONTROLS_READ_FALLBACK = "Codex app-server did not return this task's run settings";

export const DEFAULT_RUN_CONFIG: CodexRunConfig = Object.freeze({
  modelId: null,
  reasoningEffort: null,
  serviceTier: null,
  accessMode: "inherit",
});

// The fields of a key the run settings depend on.
export interface RunSettingsTask {
  taskId?: string | undefined;
  source?: string | undefined;
  state?: AgentSemanticState | undefined;
  activeTurnId?: string | undefined;
  model?: string | null | undefined;
  reasoningEffort?: string | null | undefined;
  updatedAtUnixMs?: number | undefined;
}

function running(state: AgentSemanticState | undefined): boolean {
  return state === "thinking" || state === "requires-input";
}

export function runControlsScope(accountId: string | null | undefined, credentialGeneration: number | null | undefined): string {
  return `${accountId ?? "unknown"}:${credentialGeneration ?? "unknown"}`;
}

// Within one turn the settings do not change, while streamed output keeps moving the task's time;
// a settled task is keyed by its time.
export function runControlsCacheKey(scope: string, slot: RunSettingsTask): string {
  const draft = taskDraftKey(slot) ?? "unknown";
  let revision: string;
  if (slot.activeTurnId) {
    revision = `turn:${slot.activeTurnId}`;
  } else if (running(slot.state)) {
    revision = "active:unbound";
  } else {
    revision = `settled:${slot.updatedAtUnixMs ?? "unknown"}`;
  }
  return `${scope}:${draft}:${revision}:settings:${slot.model || "unknown"}:${slot.reasoningEffort || "unknown"}`;
}

export type VerifiedFastPhase = "awaiting-observation" | "active";

export interface VerifiedFastRecord {
  phase: VerifiedFastPhase;
  turnId: string;
  verifiedAtMs: number;
}

export interface RunControlsStore {
  entries: Map<string, { capabilities: CodexRunCapabilities; cachedAtMs: number }>;
  inFlight: Map<string, Promise<CodexRunCapabilities>>;
  epoch: number;
  edits: Map<string, { edited: CodexRunConfig; baseline: CodexRunConfig }>;
  verifiedFast: Map<string, VerifiedFastRecord>;
}

export function createRunControlsStore(): RunControlsStore {
  return { entries: new Map(), inFlight: new Map(), epoch: 0, edits: new Map(), verifiedFast: new Map() };
}

// Another account or credential generation: nothing read for one identity is shown for another.
export function resetRunControlsScope(store: RunControlsStore): void {
  store.epoch += 1;
  store.entries.clear();
  store.inFlight.clear();
  store.edits.clear();
}

export function freshRunControls(store: RunControlsStore, key: string, nowMs: number): CodexRunCapabilities | undefined {
  const entry = store.entries.get(key);
  if (entry === undefined) {
    return undefined;
  }
  if (nowMs - entry.cachedAtMs >= RUN_CONTROLS_CACHE_TTL_MS) {
    store.entries.delete(key);
    return undefined;
  }
  store.entries.delete(key);
  store.entries.set(key, entry);
  return entry.capabilities;
}

export interface LoadRunControlsOptions {
  store: RunControlsStore;
  scope: string;
  slot: RunSettingsTask;
  selection: WidgetTaskSelection;
  load?: ((selection: WidgetTaskSelection) => Promise<CodexRunCapabilities>) | undefined;
  forced?: boolean;
  now: () => number;
}

export async function loadComposerRunControls(options: LoadRunControlsOptions): Promise<CodexRunCapabilities> {
  const { store, slot, load, now } = options;
  if (load === undefined) {
    throw new Error(RUN_CONTROLS_UNAVAILABLE);
  }
  const key = runControlsCacheKey(options.scope, slot);
  if (!options.forced) {
    const fresh = freshRunControls(store, key, now());
    if (fresh !== undefined) {
      return fresh;
    }
  } else {
    freshRunControls(store, key, now());
  }
  const shared = store.inFlight.get(key);
  if (shared !== undefined) {
    return shared;
  }
  const epoch = store.epoch;
  const request = (async () => {
    const capabilities = await load(options.selection);
    if (store.epoch === epoch) {
      store.entries.delete(key);
      store.entries.set(key, { capabilities, cachedAtMs: now() });
      while (store.entries.size > MAX_RUN_CONTROLS_CACHE_ENTRIES) {
        const oldest = store.entries.keys().next().value;
        if (oldest === undefined) break;
        store.entries.delete(oldest);
      }
      const draft = taskDraftKey(slot);
      if (draft !== undefined) {
        if (running(slot.state) && slot.activeTurnId && capabilities.current.serviceTier === "fast") {
          store.verifiedFast.set(draft, { phase: "active", turnId: slot.activeTurnId, verifiedAtMs: now() });
        } else {
          store.verifiedFast.delete(draft);
        }
      }
    }
    return capabilities;
  })();
  store.inFlight.set(key, request);
  try {
    return await request;
  } finally {
    if (store.inFlight.get(key) === request) {
      store.inFlight.delete(key);
    }
  }
}

// What the composer shows for a task's answer: an unsent edit survives only while the task's
// current settings stay the ones it was made against.
export function shownRunSettings(store: RunControlsStore, draftKey: string, capabilities: CodexRunCapabilities): CodexRunConfig {
  const edit = store.edits.get(draftKey);
  if (edit && sameCodexRunConfig(edit.baseline, capabilities.current)) {
    return edit.edited;
  }
  store.edits.delete(draftKey);
  return capabilities.current;
}

export function rememberRunSettingsEdit(
  store: RunControlsStore,
  draftKey: string,
  edited: CodexRunConfig,
  capabilities: CodexRunCapabilities,
): void {
  store.edits.set(draftKey, { edited, baseline: capabilities.current });
}

// The error of a failed read, as the control shows it.
export function runControlsErrorText(error: unknown): string {
  const raw = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  const text = raw.trim().slice(0, 240);
  return text === "" ? RUN_CONTROLS_READ_FALLBACK : text;
}

// A follow-up or queued prompt that carried run settings and went through: Fast with a started turn
// waits to see that turn; anything else forgets the record.
export function recordFollowUpFastTurn(
  store: RunControlsStore,
  draftKey: string,
  runConfig: CodexRunConfig | undefined,
  startedTurnId: string | undefined,
  nowMs: number,
): void {
  if (runConfig === undefined) {
    return;
  }
  if (runConfig.serviceTier === "fast" && startedTurnId) {
    store.verifiedFast.set(draftKey, { phase: "awaiting-observation", turnId: startedTurnId, verifiedAtMs: nowMs });
  } else {
    store.verifiedFast.delete(draftKey);
  }
}

export interface ObservedFastTask {
  state?: AgentSemanticState | undefined;
  activeTurnId?: string | undefined;
}

// Reconciles every record with the task as now observed; returns whether any record changed.
export function reconcileVerifiedFastRecords(
  records: Map<string, VerifiedFastRecord>,
  observed: ReadonlyMap<string, ObservedFastTask>,
  nowMs: number,
): boolean {
  let changed = false;
  for (const [key, record] of [...records]) {
    const expired = nowMs - record.verifiedAtMs > VERIFIED_FAST_TURN_PENDING_MS;
    const task = observed.get(key);
    const active = task !== undefined && running(task.state);
    let keep: VerifiedFastRecord | null;
    if (record.phase === "awaiting-observation") {
      if (active && task.activeTurnId === record.turnId) keep = { ...record, phase: "active" };
      else if (active && task.activeTurnId !== undefined && task.activeTurnId !== record.turnId) keep = null;
      else keep = expired ? null : record;
    } else if (task !== undefined) {
      keep = active && task.activeTurnId === record.turnId ? record : null;
    } else {
      keep = expired ? null : record;
    }
    if (keep === null) {
      records.delete(key);
      changed = true;
    } else if (keep !== record) {
      records.set(key, keep);
      changed = true;
    }
  }
  return changed;
}

export function showsVerifiedFast(records: ReadonlyMap<string, VerifiedFastRecord>, slot: RunSettingsTask): boolean {
  const key = taskDraftKey(slot);
  const record = key === undefined ? undefined : records.get(key);
  return record !== undefined && record.phase === "active" && slot.activeTurnId !== undefined && record.turnId === slot.activeTurnId;
}

export function fullAccessConfirmationTexts(appliesToNextTurn: boolean): { question: string; note: string } {
  return appliesToNextTurn
    ? { question: "Enable Full access for the next turn?", note: "It is snapshotted only when you queue the next turn." }
    : { question: "Enable Full access for this task?", note: "It is applied only after you send this turn." };
}

export const FULL_ACCESS_WARNING =
  "Codex can read and modify files outside the workspace and run commands without approval prompts.";
