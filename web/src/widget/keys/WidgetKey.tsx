// One key of the deck: its keycap, with the face its kind calls for, and the flags the stylesheet
// lights it with.
import { memo, type HTMLAttributes, type MouseEvent } from "react";
import { Icon, MicroKeyGlyph } from "../../components";
import { microTaskGlyph, type DeckId, type WidgetSlot } from "./deckModel";
import { usageFace, type SlotPresentation } from "./slotPresentation";

export interface WidgetKeyProps {
  slot: WidgetSlot;
  deck: DeckId;
  presentation: SlotPresentation;
  letter?: string;
  selected: boolean;
  previewed: boolean;
  listening: boolean;
  disabledReason?: string;
  fastVerified?: boolean;
  voicePhase?: string;
  voiceLatched?: boolean;
  onPress: (slot: WidgetSlot, element: HTMLButtonElement) => void;
  onSecondaryPress?: (slot: WidgetSlot, event: MouseEvent<HTMLButtonElement>) => void;
  onPreview?: (slot: WidgetSlot, previewing: boolean) => void;
  onFocusChange?: (slot: WidgetSlot, focused: boolean) => void;
  // ALL TASKS: the drag-to-reorder handlers and marker of a draggable key, and whether it is dragged.
  reorder?: HTMLAttributes<HTMLDivElement> & { "data-reorder-task-id"?: string };
  dragging?: boolean;
}

function keycapClasses(props: WidgetKeyProps): string {
  const { slot, deck, presentation } = props;
  const classes = ["widget-keycap"];
  if (presentation.visualState) {
    classes.push(`widget-keycap--${presentation.visualState}`);
  }
  if (deck === "live" && slot.id === "voice") {
    classes.push("widget-keycap--voice");
  }
  if (deck === "live" && slot.id === "account-usage") {
    classes.push("widget-keycap--usage", `widget-keycap--usage-${usageFace(slot).level}`);
  }
  const flags: [boolean, string][] = [
    [props.selected, "is-selected"],
    [props.previewed, "is-previewed"],
    [props.listening, "is-listening"],
    [presentation.approvalRequest, "is-approval-request"],
    [presentation.completeUnread, "is-complete-unread"],
    [presentation.signalKey, "is-signal-key"],
    [presentation.attentionAcknowledged, "is-attention-acknowledged"],
  ];
  for (const [on, name] of flags) {
    if (on) classes.push(name);
  }
  return classes.join(" ");
}

function KeyFace({ slot, deck, fastVerified }: Pick<WidgetKeyProps, "slot" | "deck" | "fastVerified">) {
  if (deck === "live" && slot.id === "account-usage") {
    const face = usageFace(slot);
    const percent = slot.usageRemainingPercent;
    return (
      <span
        className="widget-keycap__usage-content"
        role="meter"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? 0}
        aria-label={face.ariaLabel}
        style={{ ["--widget-usage-percent" as string]: face.percentProperty }}
      >
        <span className="widget-keycap__value">{face.text}</span>
        <span className="widget-keycap__gauge" aria-hidden="true">
          <span className="widget-keycap__gauge-fill" />
        </span>
      </span>
    );
  }
  if (slot.voiceInput) {
    return (
      <span className="widget-keycap__voice-content">
        <MicroKeyGlyph name="microphone" size={28} />
      </span>
    );
  }
  if (slot.value !== undefined) {
    return <span className="widget-keycap__value">{slot.value}</span>;
  }
  if (slot.state !== undefined && slot.localAction === undefined && slot.actionId === undefined) {
    return (
      <span className="widget-keycap__status-core">
        {deck === "agents" && (
          <span className="widget-keycap__status-icon">
            <MicroKeyGlyph name={microTaskGlyph(slot.state, fastVerified)} size={28} />
          </span>
        )}
      </span>
    );
  }
  if (slot.localAction === "open-settings" && slot.id === "settings") {
    return (
      <span className="widget-keycap__icon-well">
        <MicroKeyGlyph name="settings" size={27} />
      </span>
    );
  }
  return <span className="widget-keycap__icon-well">{slot.icon && <Icon name={slot.icon} size={24} />}</span>;
}

function WidgetKeyView(props: WidgetKeyProps) {
  const { slot, deck, presentation, letter, disabledReason } = props;
  const reasonId = disabledReason ? `widget-key-reason-${slot.id}` : undefined;
  const selectable = slot.selectable === true;
  const preview = (on: boolean) => () => props.onPreview?.(slot, on);
  return (
    <div className={`widget-slot widget-slot--${slot.id}${props.dragging ? " is-dragging" : ""}`} {...props.reorder}>
      <button
        type="button"
        className={keycapClasses(props)}
        data-state={presentation.visualState}
        data-signal-key={presentation.signalKey ? "true" : undefined}
        data-fast-verified={props.fastVerified ? "true" : undefined}
        data-voice-phase={slot.voiceInput ? (props.voicePhase ?? "idle") : undefined}
        data-voice-latched={slot.voiceInput ? (props.voiceLatched ? "true" : "false") : undefined}
        aria-label={presentation.ariaLabel}
        aria-keyshortcuts={letter}
        aria-pressed={selectable ? props.selected : undefined}
        aria-describedby={reasonId}
        title={presentation.title}
        onClick={(event) => props.onPress(slot, event.currentTarget)}
        onContextMenu={props.onSecondaryPress ? (event) => props.onSecondaryPress?.(slot, event) : undefined}
        onPointerEnter={preview(true)}
        onPointerMove={preview(true)}
        onMouseEnter={preview(true)}
        onPointerLeave={preview(false)}
        onMouseLeave={preview(false)}
        onFocus={() => props.onFocusChange?.(slot, true)}
        onBlur={() => props.onFocusChange?.(slot, false)}
      >
        <span className="widget-keycap__face">
          <KeyFace slot={slot} deck={deck} fastVerified={props.fastVerified} />
        </span>
        {deck === "live" && letter && (
          <span className="widget-keycap__shortcut" aria-hidden="true">
            {letter}
          </span>
        )}
      </button>
      {reasonId && (
        <span id={reasonId} className="widget-visually-hidden">
          {disabledReason}
        </span>
      )}
      {deck !== "live" && (
        <span className="widget-slot__caption" title={slot.caption ?? slot.label}>
          <span className="widget-slot__label">{slot.caption ?? slot.label}</span>
          {slot.approvalAttention && <span className="widget-slot__approval">Approval needed</span>}
        </span>
      )}
    </div>
  );
}

export const WidgetKey = memo(WidgetKeyView);
