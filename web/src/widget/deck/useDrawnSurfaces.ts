// The surface the window is sized for, and the surfaces drawn in it. The open surfaces are kept
// together so that the surface drawn while the window shrinks back is the one that was open.
import { useMemo, useState } from "react";
import type { WidgetAllTasksLayout } from "../../domain";
import { allTasksRequestedRows } from "../all-tasks";
import type { ExpandedDetail } from "../details";
import type { DeckId, HostCall } from "../keys";
import { useDeckSurfaceLayout, type DetailExpandedChange } from "./useDeckSurfaceLayout";

export interface OpenSurfaces {
  detail: ExpandedDetail | null;
  settingsOpen: boolean;
  accountPanelOpen: boolean;
}

export interface DrawnSurfacesInput {
  deckId: DeckId;
  detail: ExpandedDetail | null;
  // The detail with its key as the model has it now.
  shownDetail: ExpandedDetail | null;
  settingsOpen: boolean;
  accountPanelOpen: boolean;
  taskKeyCount: number;
  onDetailExpandedChange: DetailExpandedChange | undefined;
  onAllTasksLayoutChange: ((requestedRows: number) => HostCall<WidgetAllTasksLayout | void>) | undefined;
}

export function useDrawnSurfaces(input: DrawnSurfacesInput) {
  const { deckId, detail, shownDetail, settingsOpen, accountPanelOpen, onDetailExpandedChange, onAllTasksLayoutChange } = input;
  // Surfaces and the window's size.
  const openSurfaces = useMemo<OpenSurfaces | null>(
    () => (detail || settingsOpen || accountPanelOpen ? { detail: shownDetail, settingsOpen, accountPanelOpen } : null),
    [detail, shownDetail, settingsOpen, accountPanelOpen],
  );
  const surfaceOpen = openSurfaces !== null;
  const requestedRows = allTasksRequestedRows(input.taskKeyCount);
  const layout = useDeckSurfaceLayout(
    surfaceOpen ? "expanded" : deckId === "agents" ? "all-tasks" : "compact",
    onDetailExpandedChange,
    { requestedRows, onAllTasksLayoutChange: onAllTasksLayoutChange },
  );
  const presented = layout.surface;
  const [heldSurfaces, setHeldSurfaces] = useState<OpenSurfaces | null>(openSurfaces);
  if (openSurfaces && openSurfaces !== heldSurfaces) {
    setHeldSurfaces(openSurfaces);
  }
  const drawnSurfaces = presented === "expanded" ? (openSurfaces ?? heldSurfaces) : null;
  const expanded = drawnSurfaces !== null;

  return { openSurfaces, surfaceOpen, requestedRows, layout, presented, drawnSurfaces, expanded };
}
