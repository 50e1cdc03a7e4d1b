// How a key reads: its light and state text, whether it carries the deck's signal, the usage face,
// the compact header readout and which key the pointer or the native panel previews.
import type { AgentKeyDto, AgentSemanticState } from "../../domain";
import {
  remainingUsageLevel,
  semanticLabels,
  taskStatusDisplayLabel,
  type RemainingUsageLevel,
  type WidgetSlot,
} from "./deckModel";
import type { CodexMicroTheme } from "../preferences";
import {
  attentionEventKey,
  type LatestTaskSignal,
  type ObservedTransitionTimes,
} from "./taskSignal";

export interface SlotPresentationContext {
  acknowledged: ReadonlySet<string>;
  observedTransitionTimes?: ObservedTransitionTimes;
  signal?: LatestTaskSignal;
  // The key's detail as shown, when it differs from its own (the voice key's target).
  effectiveDetail?: string;
  disabledReason?: string;
}

export interface SlotPresentation {
  // The light the key shows; absent for keys without a state.
  visualState?: AgentSemanticState;
  completeUnread: boolean;
  approvalRequest: boolean;
  attentionAcknowledged: boolean;
  signalKey: boolean;
  stateText: string;
  ariaLabel: string;
  title: string;
}

// A completion lights the key until the user acknowledges it; after that the key reads as idle
// until a new completion (a new event key) arrives.
export function presentSlot(slot: WidgetSlot, context: SlotPresentationContext): SlotPresentation {
  const eventKey = attentionEventKey(slot, context.observedTransitionTimes);
  const acknowledged = eventKey !== undefined && context.acknowledged.has(eventKey);
  const completeUnread = slot.state === "complete" && slot.taskId !== undefined && !acknowledged;
  const visualState = slot.state === "complete" && !completeUnread ? "idle" : slot.state;
  const detail = context.effectiveDetail ?? slot.detail;
  const stateText = completeUnread ? "Complete unread" : visualState ? semanticLabels[visualState] : detail;
  const signal = context.signal;
  const signalKey =
    signal !== undefined &&
    slot.taskId === signal.taskId &&
    visualState === signal.state &&
    visualState !== "idle" &&
    !acknowledged;
  const presentation: SlotPresentation = {
    completeUnread,
    approvalRequest: slot.state === "requires-input" && !acknowledged,
    attentionAcknowledged: acknowledged,
    signalKey,
    stateText,
    ariaLabel: `${slot.label} · ${stateText}`,
    title: `${slot.label} · ${detail}${context.disabledReason ? ` · ${context.disabledReason}` : ""}`,
  };
  if (visualState !== undefined) {
    presentation.visualState = visualState;
  }
  return presentation;
}

export interface UsageFace {
  // What the meter shows: the value, or "N/A" without one.
  text: string;
  level: RemainingUsageLevel;
  // The value of the custom property that fills the meter.
  percentProperty: string;
  ariaLabel: string;
}

// The face's stand-in for a missing figure; a screen reader hears the word instead.
const missingUsageText = "N/A";

export function usageFace(slot: WidgetSlot): UsageFace {
  const percent = slot.usageRemainingPercent;
  const known = typeof percent === "number" && Number.isFinite(percent);
  const value = slot.value === undefined || slot.value === missingUsageText ? undefined : slot.value;
  return {
    text: value ?? missingUsageText,
    level: remainingUsageLevel(percent),
    percentProperty: `${known ? percent : 0}%`,
    ariaLabel: `${slot.label || "Codex account"} usage remaining: ${value ?? "unavailable"} remaining`,
  };
}

const previewable = (slot: WidgetSlot) => slot.selectable === true && slot.state !== undefined && slot.state !== "off";

// Only LIVE task keys that follow a live task can be previewed.
export function isPreviewableSlot(slot: WidgetSlot): boolean {
  return previewable(slot);
}

export interface PreviewInput {
  // The key under the pointer as the native panel reports it: absent outside the desktop shell,
  // null for none, 0 to 3 otherwise.
  nativeHoveredTaskSlotIndex?: number | null;
  previewedSlotId?: string | null;
  focusedSlotId?: string | null;
}

// While the panel is inactive the native side knows where the pointer is; otherwise the page's own
// pointer preview leads and keyboard focus stands in.
export function activePreviewSlotId(slots: readonly WidgetSlot[], input: PreviewInput): string | undefined {
  const native = input.nativeHoveredTaskSlotIndex;
  const focused = input.focusedSlotId ?? undefined;
  if (native === undefined || native === null) {
    return input.previewedSlotId ?? focused;
  }
  return slots[native]?.id ?? focused;
}

export function isSlotPreviewed(slot: WidgetSlot, activePreviewId: string | undefined): boolean {
  return previewable(slot) && slot.id === activePreviewId;
}

export interface CompactReadout {
  slot?: WidgetSlot;
  title: string;
  status: string;
  context: string;
  // A change restarts the readout's entry animations.
  presentationKey: string;
  buttonLabel: string;
  disabled: boolean;
}

const firstText = (...texts: (string | undefined)[]) => texts.find((text) => text !== undefined && text !== "");

// The header of the compact deck: the previewed task when there is one, else the first live task.
export function compactReadout(slots: readonly WidgetSlot[], activePreviewId: string | undefined): CompactReadout {
  const previewed = slots.find((slot) => slot.id === activePreviewId && previewable(slot));
  const slot = previewed ?? slots.find(previewable);
  if (!slot) {
    return {
      title: "Wrenfold",
      status: "Ready",
      context: "Waiting for a Codex task",
      presentationKey: "wrenfold-idle",
      buttonLabel: "Open recent task: Recent task",
      disabled: true,
    };
  }
  return {
    slot,
    title: firstText(slot.projectLabel, slot.label) ?? "Wrenfold",
    status: taskStatusDisplayLabel(slot.state),
    context:
      firstText(slot.latestUserRequest, slot.askPrompt, slot.attentionDetail, slot.detail) ??
      "Waiting for a Codex task",
    presentationKey: firstText(slot.taskId, slot.threadId, slot.id) ?? "wrenfold-idle",
    buttonLabel: `Open recent task: ${firstText(slot.projectLabel, slot.label) ?? "Recent task"}`,
    disabled: false,
  };
}

export function taskCountText(count: number): string {
  return `${count} ${count === 1 ? "task" : "tasks"}`;
}

export type ResolvedWidgetTheme = "light" | "dark";

export function resolveWidgetTheme(theme: CodexMicroTheme, systemPrefersDark: boolean): ResolvedWidgetTheme {
  if (theme === "system") {
    return systemPrefersDark ? "dark" : "light";
  }
  return theme;
}

// Brightness 0 to 100 spans 0.78 to 1.05; the state colours are never dimmed with it.
export function widgetBrightnessFactor(brightness: number): number {
  return 0.78 + brightness * 0.0027;
}

// Changes whenever a task changes state, so that auto-dim wakes for new activity.
export function lifecycleSignature(agents: readonly AgentKeyDto[]): string {
  return agents
    .map(
      (agent) =>
        `${agent.accountId}:${agent.slot}:${agent.state}:${agent.stateLabel}:${agent.updatedAtUnixMs ?? ""}`,
    )
    .join("|");
}

export function autoDimActivitySignature(agents: readonly AgentKeyDto[]): string {
  return `codex|${lifecycleSignature(agents)}`;
}
