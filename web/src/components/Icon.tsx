// The button and key pictograms: a 24 x 24 grid, stroked in the current text colour.
import type { ReactNode } from "react";
import type { IconName } from "../domain";
import { GEAR_PATH, StrokeGlyph } from "./StrokeGlyph";

const DRAWINGS: Readonly<Record<IconName, ReactNode>> = {
  spark: <path d="M13.2 3.5 6.4 13.2h5l-1.1 7.3 6.8-9.7h-5z" />,
  approve: <path d="m5.5 12.5 4.2 4.2 8.8-9.4" />,
  decline: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="m9 9 6 6m0-6-6 6" />
    </>
  ),
  continue: <path d="M5 6v5a4 4 0 0 0 4 4h10m-4-4 4 4-4 4" />,
  voice: (
    <>
      <rect x="9" y="3.5" width="6" height="11" rx="3" />
      <path d="M5.8 11.5a6.2 6.2 0 0 0 12.4 0M12 17.7v2.8" />
    </>
  ),
  send: <path d="M12 19.5V5m-6 6 6-6 6 6" />,
  search: (
    <>
      <circle cx="10.5" cy="10.5" r="6" />
      <path d="m15 15 5 5" />
    </>
  ),
  window: (
    <>
      <rect x="3.5" y="5" width="17" height="14" rx="2" />
      <path d="M3.5 9h17M12 9v10" />
    </>
  ),
  note: (
    <>
      <path d="M6.5 3.5h8l3 3v14h-11z" />
      <path d="M9 10h6M9 13.5h6M9 17h4" />
    </>
  ),
  music: (
    <>
      <path d="M9 17.5V5.5l10-2v12" />
      <circle cx="6.5" cy="17.5" r="2.5" />
      <circle cx="16.5" cy="15.5" r="2.5" />
    </>
  ),
  calendar: (
    <>
      <rect x="4" y="5.5" width="16" height="14.5" rx="2" />
      <path d="M4 10h16M8.5 3.5v4M15.5 3.5v4" />
    </>
  ),
  folder: <path d="M3.5 7a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z" />,
  layers: <path d="m12 4 8.5 4.5L12 13 3.5 8.5zM3.5 12.5 12 17l8.5-4.5M3.5 16.5 12 21l8.5-4.5" />,
  plan: (
    <>
      <path d="M9.5 6.5h10M9.5 12h10M9.5 17.5h10" />
      <circle cx="5.5" cy="6.5" r="1" fill="currentColor" stroke="none" />
      <circle cx="5.5" cy="12" r="1" fill="currentColor" stroke="none" />
      <circle cx="5.5" cy="17.5" r="1" fill="currentColor" stroke="none" />
    </>
  ),
  settings: (
    <>
      <path d={GEAR_PATH} />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  review: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="m8.3 12.3 2.5 2.5 4.9-5.2" />
    </>
  ),
  permission: (
    <>
      <rect x="5" y="10.5" width="14" height="10" rx="2" />
      <path d="M8 10.5V8a4 4 0 0 1 8 0v2.5" />
    </>
  ),
  attach: <path d="m19 11.5-7 7a4.6 4.6 0 0 1-6.5-6.5l7.6-7.6a3 3 0 0 1 4.3 4.3l-7.3 7.3a1.5 1.5 0 0 1-2.1-2.1l6.6-6.6" />,
  trash: <path d="M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10 11v5.5M14 11v5.5" />,
  stop: <rect x="6" y="6" width="12" height="12" rx="2.5" />,
  terminal: <path d="m5 7.5 4.5 4.5L5 16.5M12 17h7" />,
  agent: (
    <>
      <circle cx="12" cy="8" r="3.8" />
      <path d="M4.5 20.5a7.5 7.5 0 0 1 15 0" />
    </>
  ),
};

export interface IconProps {
  name: IconName;
  size?: number;
}

export function Icon({ name, size = 24 }: IconProps) {
  return (
    <StrokeGlyph className="icon" name={["data-icon", name]} size={size} strokeWidth={1.7}>
      {DRAWINGS[name]}
    </StrokeGlyph>
  );
}
