// The question the composer asks before a turn may run with Full access: nothing changes until the
// user allows it, and Cancel has the focus.
import type { CodexRunConfig } from "../../domain";
import { FULL_ACCESS_WARNING, fullAccessConfirmationTexts } from "./runSettings";

// Full access the run controls asked for, and whether it would apply from the next turn.
export interface FullAccessRequest {
  config: CodexRunConfig;
  nextTurn: boolean;
}

export interface FullAccessConfirmationProps {
  request: FullAccessRequest;
  onCancel: () => void;
  onAllow: (config: CodexRunConfig) => void;
}

export function FullAccessConfirmation({ request, onCancel, onAllow }: FullAccessConfirmationProps) {
  const confirm = fullAccessConfirmationTexts(request.nextTurn);
  return (
    <div className="widget-full-access-confirmation" role="alertdialog" aria-label="Confirm Full access">
      <p className="widget-full-access-confirmation__kicker">FULL ACCESS</p>
      <p className="widget-full-access-confirmation__question">{confirm.question}</p>
      <p className="widget-full-access-confirmation__text">
        {FULL_ACCESS_WARNING} {confirm.note}
      </p>
      <div className="widget-full-access-confirmation__actions">
        <button type="button" autoFocus onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="is-danger" onClick={() => onAllow(request.config)}>
          Allow · enable Full access
        </button>
      </div>
    </div>
  );
}
