// The strips over the compact deck (a task's notice, and what the recorder heard) and the
// invisible edges that move the window.
import type { WidgetSlot } from "../keys";
import type { VoiceCaptureState } from "../voice-input";

// `command` is a shell command the notice asks the user to run, shown whole and selectable.
export function AttentionStrip({
  notice,
  command,
  onDismiss,
}: {
  notice: WidgetSlot;
  command?: string | undefined;
  onDismiss: () => void;
}) {
  return (
    <div className="widget-attention-detail" role="status" aria-live="polite">
      <div className="widget-attention-detail__content">
        <span className="widget-attention-detail__label">{notice.label}</span>
        <span className="widget-attention-detail__text">{notice.attentionDetail || notice.detail}</span>
        {command && <code className="widget-attention-detail__command">{command}</code>}
        {notice.state === "requires-input" && (
          <span className="widget-attention-detail__badge">Permission required</span>
        )}
      </div>
      <button
        type="button"
        className="widget-attention-detail__dismiss"
        aria-label="Dismiss task attention detail"
        onClick={onDismiss}
      >
        ×
      </button>
    </div>
  );
}

export function VoiceTranscriptStrip({ state, onDismiss }: { state: VoiceCaptureState; onDismiss: () => void }) {
  return (
    <div
      className={`widget-voice-transcript widget-voice-transcript--${state.phase}`}
      role="status"
      aria-label="Voice transcript"
      data-phase={state.phase}
    >
      <div className="widget-voice-transcript__content">
        {state.message && <span className="widget-voice-transcript__message">{state.message}</span>}
        <span className="widget-voice-transcript__text">
          {state.finalTranscript}
          {state.interimTranscript && (
            <span className="widget-voice-transcript__interim"> {state.interimTranscript}</span>
          )}
        </span>
      </div>
      <button
        type="button"
        className="widget-voice-transcript__dismiss"
        aria-label="Dismiss voice transcript"
        onClick={onDismiss}
      >
        ×
      </button>
    </div>
  );
}

const EDGES = ["top", "right", "bottom", "left"] as const;

export function EdgeDragRegions({ kind }: { kind: "compact" | "expanded" }) {
  const base = kind === "compact" ? "widget-edge-drag-region" : "widget-expanded-edge-drag-region";
  return EDGES.map((edge) => (
    <span key={edge} className={`${base} ${base}--${edge}`} data-window-drag="deep" aria-hidden="true" />
  ));
}
