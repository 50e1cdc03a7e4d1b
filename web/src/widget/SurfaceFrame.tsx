// The frame of the widget's own settings and account surfaces: a header that moves the window and
// closes the surface, around the screen the surface hosts.
import { forwardRef, type ReactNode } from "react";

export interface SurfaceFrameProps {
  kind: "settings" | "accounts";
  onClose: () => void;
  children?: ReactNode;
}

const TITLES = { settings: "Wrenfold settings", accounts: "Codex accounts" } as const;

export const SurfaceFrame = forwardRef<HTMLDivElement, SurfaceFrameProps>(function SurfaceFrame(
  { kind, onClose, children },
  ref,
) {
  const className = kind === "accounts" ? "widget-surface widget-account-panel" : "widget-surface widget-settings-surface";
  return (
    <div
      ref={ref}
      className={className}
      role="dialog"
      aria-label={TITLES[kind]}
      tabIndex={-1}
      onKeyDown={(event) => {
        if (event.key === "Escape" && !event.defaultPrevented) {
          event.preventDefault();
          onClose();
        }
      }}
    >
      <header className="widget-detail-header" data-window-drag="deep">
        <div className="widget-detail-header__copy">
          <p className="widget-detail-header__kicker">{kind === "accounts" ? "ACCOUNTS" : "SETTINGS"}</p>
          <h2 className="widget-detail-header__title">{TITLES[kind]}</h2>
        </div>
        <button
          type="button"
          className="widget-detail-header__close"
          aria-label={kind === "accounts" ? "Close account panel" : "Close settings"}
          data-window-drag="false"
          onClick={onClose}
        >
          ×
        </button>
      </header>
      <div className="widget-surface__body">{children}</div>
    </div>
  );
});
