// The frame both glyph sets draw in: a 24 x 24 grid stroked in the current text colour with round
// caps and joins, hidden from assistive technology.
import type { ReactNode } from "react";

export interface StrokeGlyphProps {
  className: string;
  size: number;
  strokeWidth: number;
  // The glyph's name, as a data attribute ("data-glyph", "data-icon").
  name: [attribute: string, value: string];
  children: ReactNode;
}

export function StrokeGlyph({ className, size, strokeWidth, name, children }: StrokeGlyphProps) {
  return (
    <svg
      className={className}
      {...{ [name[0]]: name[1] }}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

// The gear both sets draw for settings.
export const GEAR_PATH =
  "M10.3 3.2h3.4l.5 2.3 1.6.9 2.2-.8 1.7 2.9-1.8 1.6v1.8l1.8 1.6-1.7 2.9-2.2-.8-1.6.9-.5 2.3h-3.4l-.5-2.3-1.6-.9-2.2.8-1.7-2.9 1.8-1.6v-1.8L4.3 8.5 6 5.6l2.2.8 1.6-.9z";
