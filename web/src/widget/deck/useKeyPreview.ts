// The key the header reads out: the key under the native pointer, else the one the page's pointer
// previews, else the focused one.
import { useMemo, useState } from "react";
import { activePreviewSlotId, compactReadout, type WidgetSlot } from "../keys";

export interface KeyPreviewInput {
  slots: readonly WidgetSlot[];
  surfaceOpen: boolean;
  // Absent outside the desktop shell, null while the pointer is off the keys, else 0 to 3.
  nativeHoveredTaskSlotIndex: number | null | undefined;
}

export function useKeyPreview({ slots, surfaceOpen, nativeHoveredTaskSlotIndex }: KeyPreviewInput) {
  const [previewedSlotId, setPreviewedSlotId] = useState<string | null>(null);
  const [focusedSlotId, setFocusedSlotId] = useState<string | null>(null);
  // Hover preview: a surface that opens takes the keys from under the pointer, which then never
  // hears a leave; the deck that comes back previews nothing until the pointer moves.
  const [surfaceOpenBefore, setSurfaceOpenBefore] = useState(surfaceOpen);
  if (surfaceOpen !== surfaceOpenBefore) {
    setSurfaceOpenBefore(surfaceOpen);
    if (surfaceOpen) {
      setPreviewedSlotId(null);
    }
  }
  // A change of the native index hands the preview back to the pointer.
  const [nativeIndexBefore, setNativeIndexBefore] = useState(nativeHoveredTaskSlotIndex);
  if (nativeHoveredTaskSlotIndex !== nativeIndexBefore) {
    setNativeIndexBefore(nativeHoveredTaskSlotIndex);
    if (nativeHoveredTaskSlotIndex !== undefined) {
      setPreviewedSlotId(null);
    }
  }
  const activePreviewId = activePreviewSlotId(slots, {
    nativeHoveredTaskSlotIndex,
    previewedSlotId,
    focusedSlotId,
  });
  const readout = useMemo(() => compactReadout(slots, activePreviewId), [slots, activePreviewId]);

  return { activePreviewId, readout, setPreviewedSlotId, setFocusedSlotId };
}
