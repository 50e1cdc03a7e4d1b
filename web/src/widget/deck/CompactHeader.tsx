// The compact deck's header: one button that reads out the previewed or most recent task and
// opens it. Its text and light are re-created when the task changes, which replays their entry.
import type { AgentSemanticState } from "../../domain";
import type { CompactReadout } from "../keys";
import { taskCountText } from "../keys";

export interface CompactHeaderProps {
  readout: CompactReadout;
  readoutState: AgentSemanticState | undefined;
  deckLabel: string;
  taskCount: number;
  onPress: (element: HTMLButtonElement) => void;
}

// The product mark: a folded diamond in a dark rim, as on the tray icon.
export function BrandMark() {
  return (
    <svg className="widget-header__brand-mark" viewBox="0 0 22 22" width="22" height="22" aria-hidden="true">
      <rect x="0.5" y="0.5" width="21" height="21" rx="6.5" fill="#23272a" />
      <path d="M11 4.2 17.8 11 11 17.8 4.2 11z" fill="#f4f1ea" />
      <path d="M11 4.2v13.6L4.2 11z" fill="#c9c4b8" />
      <circle cx="15.6" cy="15.6" r="2.1" fill="#3dd68c" stroke="#23272a" strokeWidth="1" />
    </svg>
  );
}

export function CompactHeader({ readout, readoutState, deckLabel, taskCount, onPress }: CompactHeaderProps) {
  const state = readoutState ?? "off";
  return (
    <header className={`widget-header widget-header--${state}`} data-window-drag="deep">
      <button
        type="button"
        className="widget-header__readout"
        data-window-drag="false"
        aria-label={readout.buttonLabel}
        disabled={readout.disabled}
        onPointerDown={(event) => event.stopPropagation()}
        onClick={(event) => onPress(event.currentTarget)}
      >
        <span className="widget-header__task-display">
          <BrandMark />
        </span>
        <span className="widget-header__task-copy" key={`copy-${readout.presentationKey}`}>
          <span className="widget-header__task-title">{readout.title}</span>
          <span className="widget-header__task-status">{readout.status}</span>
          <span className="widget-header__task-context">{readout.context}</span>
        </span>
        <span
          className={`widget-header__status-light is-${state}`}
          key={`light-${readout.presentationKey}`}
          aria-hidden="true"
        />
      </button>
      <span className="widget-visually-hidden">{deckLabel}</span>
      <span className="widget-visually-hidden">{taskCountText(taskCount)}</span>
    </header>
  );
}
