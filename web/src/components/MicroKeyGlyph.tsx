// The key glyphs: drawn on a 24 x 24 grid in the current text colour, so a key's state colours
// them through CSS alone.
import type { ReactNode } from "react";
import { GEAR_PATH, StrokeGlyph } from "./StrokeGlyph";

export type MicroKeyGlyphName =
  | "task-working"
  | "task-fast"
  | "task-complete"
  | "task-input"
  | "task-error"
  | "task-idle"
  | "branch"
  | "settings"
  | "microphone";

const DRAWINGS: Readonly<Record<MicroKeyGlyphName, ReactNode>> = {
  "task-working": (
    <>
      <circle className="micro-key-glyph__spinner-track" cx="12" cy="12" r="7.4" opacity="0.24" />
      <g className="micro-key-glyph__spinner">
        {/* Starts at the top: the circle's path begins at 3 o'clock, so it is turned back 90 degrees. */}
        <circle
          className="micro-key-glyph__spinner-arc"
          cx="12"
          cy="12"
          r="7.4"
          pathLength="100"
          strokeDasharray="67 33"
          transform="rotate(-90 12 12)"
        />
      </g>
    </>
  ),
  "task-fast": <path d="M13.2 3.5 6.4 13.2h5l-1.1 7.3 6.8-9.7h-5z" />,
  "task-complete": (
    <>
      <circle cx="12" cy="12" r="8.25" />
      <path d="m8.3 12.3 2.5 2.5 4.9-5.2" />
    </>
  ),
  "task-input": (
    <>
      <path d="M6.6 5.2h10.8a2.6 2.6 0 0 1 2.6 2.6v6.1a2.6 2.6 0 0 1-2.6 2.6h-5.2l-3.9 3v-3H6.6A2.6 2.6 0 0 1 4 13.9V7.8a2.6 2.6 0 0 1 2.6-2.6z" />
      <circle cx="12" cy="10.85" r="1.05" fill="currentColor" stroke="none" />
    </>
  ),
  "task-error": (
    <>
      <circle cx="12" cy="12" r="8.25" />
      <path d="m9.2 9.2 5.6 5.6m0-5.6-5.6 5.6" />
    </>
  ),
  "task-idle": (
    <>
      <circle cx="12" cy="12" r="7.8" />
      <circle cx="12" cy="12" r="1.1" fill="currentColor" stroke="none" />
    </>
  ),
  branch: (
    <>
      <circle cx="7" cy="5.5" r="2" />
      <circle cx="7" cy="18.5" r="2" />
      <circle cx="17" cy="8.5" r="2" />
      <path d="M7 7.5v9M17 10.5c0 3.5-3 4.5-8.4 6.6" />
    </>
  ),
  settings: (
    <>
      <path d={GEAR_PATH} />
      <circle cx="12" cy="12" r="3.35" />
    </>
  ),
  microphone: (
    <>
      <rect x="9" y="3.5" width="6" height="11" rx="3" />
      <path d="M5.8 11.5a6.2 6.2 0 0 0 12.4 0M12 17.7v2.8M8.8 20.5h6.4" />
    </>
  ),
};

export interface MicroKeyGlyphProps {
  name: MicroKeyGlyphName;
  size?: number;
}

export function MicroKeyGlyph({ name, size = 28 }: MicroKeyGlyphProps) {
  return (
    <StrokeGlyph className="micro-key-glyph" name={["data-glyph", name]} size={size} strokeWidth={1.85}>
      {DRAWINGS[name]}
    </StrokeGlyph>
  );
}
