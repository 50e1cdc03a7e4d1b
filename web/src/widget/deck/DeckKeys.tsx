// The deck's keys as drawn: each key's face from its state and the deck's signal, its letter on
// the live deck, its drag handlers in ALL TASKS, and the marks of selection, preview, voice and a
// verified Fast turn.
import type { MouseEvent } from "react";
import type { ReorderDragging } from "../all-tasks";
import {
  WidgetKey,
  isSlotPreviewed,
  presentSlot,
  voiceSlotDetail,
  type DeckId,
  type LatestTaskSignal,
  type ObservedTransitionTimes,
  type VoiceTarget,
  type WidgetSlot,
} from "../keys";
import { showsVerifiedFast, type VerifiedFastRecord } from "../run-controls";
import type { HoldToTalkController } from "../voice-input";
import { LIVE_KEY_LETTERS } from "./deckKeyboard";

export interface DeckKeysProps {
  slots: readonly WidgetSlot[];
  deckId: DeckId;
  acknowledged: ReadonlySet<string>;
  observed: ObservedTransitionTimes;
  signal: LatestTaskSignal | undefined;
  latestCompleted: VoiceTarget | undefined;
  selectedTaskId: string | null;
  activePreviewId: string | undefined;
  recorder: HoldToTalkController;
  voiceReason: string | null;
  verifiedFast: ReadonlyMap<string, VerifiedFastRecord>;
  // Bumped when the verified Fast records change in place.
  fastRevision: number;
  reorderDrag: ReorderDragging;
  onPress: (slot: WidgetSlot, trigger: HTMLElement | null) => void;
  onSecondaryPress: (slot: WidgetSlot, event: MouseEvent<HTMLButtonElement>) => void;
  onPreview: (slot: WidgetSlot, previewing: boolean) => void;
  onFocusChange: (slot: WidgetSlot, focused: boolean) => void;
}

export function DeckKeys(props: DeckKeysProps) {
  const { deckId, acknowledged, observed, signal, latestCompleted, selectedTaskId, activePreviewId, recorder, voiceReason, reorderDrag } = props;
  const voicePhase = recorder.state.phase;
  const allTasksKey = deckId === "agents";
  return props.slots.map((slot, index) => {
    const voice = slot.id === "voice";
    const presentation = presentSlot(slot, {
      acknowledged,
      observedTransitionTimes: observed,
      ...(signal ? { signal } : {}),
      ...(voice ? { effectiveDetail: voiceSlotDetail(latestCompleted) } : {}),
      ...(voice && voiceReason ? { disabledReason: voiceReason } : {}),
    });
    const selected = slot.selectable === true && slot.taskId !== undefined && slot.taskId === selectedTaskId;
    const fastVerified = props.fastRevision >= 0 && showsVerifiedFast(props.verifiedFast, slot);
    return (
      <WidgetKey
        key={slot.id}
        slot={slot}
        deck={deckId}
        presentation={presentation}
        {...(allTasksKey ? {} : { letter: LIVE_KEY_LETTERS[index] })}
        {...(allTasksKey ? { reorder: reorderDrag.handlersFor(slot), dragging: slot.taskId !== undefined && slot.taskId === reorderDrag.draggingId } : {})}
        {...(fastVerified ? { fastVerified } : {})}
        selected={selected}
        previewed={isSlotPreviewed(slot, activePreviewId)}
        listening={voice && voicePhase === "listening"}
        {...(voice && voiceReason ? { disabledReason: voiceReason } : {})}
        {...(voice ? { voicePhase, voiceLatched: recorder.latched } : {})}
        onPress={props.onPress}
        onSecondaryPress={slot.selectable ? props.onSecondaryPress : undefined}
        onPreview={props.onPreview}
        onFocusChange={props.onFocusChange}
      />
    );
  });
}
