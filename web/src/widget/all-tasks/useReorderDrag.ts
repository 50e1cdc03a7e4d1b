// Dragging an ALL TASKS key onto another: past a few pixels the press becomes a drag, the key under
// the pointer at the release is the drop target, and the click that ends a drag opens nothing.
import { useRef, useState, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { WidgetSlot } from "../keys";

const REORDER_DRAG_THRESHOLD_PX = 6;

interface ReorderDrag {
  pointerId: number;
  movingId: string;
  targetId: string | null;
  startX: number;
  startY: number;
  dragging: boolean;
}

export interface ReorderHandlers {
  "data-reorder-task-id"?: string;
  onPointerDown?: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerMove?: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerEnter?: () => void;
  onPointerUp?: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerCancel?: () => void;
  onClickCapture?: (event: ReactMouseEvent<HTMLElement>) => void;
}

export interface ReorderDragging {
  draggingId: string | null;
  handlersFor: (slot: WidgetSlot) => ReorderHandlers;
}

function reorderTargetAt(x: number, y: number): string | null {
  const hit = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
  const key = hit instanceof Element ? hit.closest<HTMLElement>("[data-reorder-task-id]") : null;
  return key?.dataset.reorderTaskId ?? null;
}

export function useReorderDrag(enabled: boolean, onReorder: (movingId: string, targetId: string) => void): ReorderDragging {
  const dragRef = useRef<ReorderDrag | null>(null);
  const swallowClickRef = useRef(false);
  const [draggingId, setDraggingId] = useState<string | null>(null);
  const finishReorder = (drag: ReorderDrag) => {
    if (drag.targetId && drag.targetId !== drag.movingId) {
      onReorder(drag.movingId, drag.targetId);
    }
  };
  const handlersFor = (slot: WidgetSlot): ReorderHandlers => {
    const taskId = slot.taskId;
    if (!enabled || !taskId || !slot.selectable) return {};
    return {
      "data-reorder-task-id": taskId,
      onPointerDown: (event) => {
        if (event.button !== 0) return;
        dragRef.current = { pointerId: event.pointerId, movingId: taskId, targetId: taskId, startX: event.clientX, startY: event.clientY, dragging: false };
        try {
          event.currentTarget.setPointerCapture(event.pointerId);
        } catch {
          // Capture is a nicety; the drag works without it.
        }
      },
      onPointerMove: (event) => {
        const drag = dragRef.current;
        if (!drag || drag.pointerId !== event.pointerId) return;
        if (!drag.dragging && Math.hypot(event.clientX - drag.startX, event.clientY - drag.startY) >= REORDER_DRAG_THRESHOLD_PX) {
          drag.dragging = true;
          setDraggingId(drag.movingId);
        }
        if (drag.dragging) drag.targetId = reorderTargetAt(event.clientX, event.clientY);
      },
      onPointerEnter: () => {
        const drag = dragRef.current;
        if (drag?.dragging) drag.targetId = taskId;
      },
      onPointerUp: (event) => {
        const drag = dragRef.current;
        if (!drag || drag.pointerId !== event.pointerId) return;
        if (drag.dragging) drag.targetId = reorderTargetAt(event.clientX, event.clientY) ?? drag.targetId;
        dragRef.current = null;
        setDraggingId(null);
        try {
          event.currentTarget.releasePointerCapture(event.pointerId);
        } catch {
          // Already released.
        }
        if (drag.dragging) {
          event.preventDefault();
          finishReorder(drag);
          swallowClickRef.current = true;
          setTimeout(() => {
            swallowClickRef.current = false;
          }, 0);
        }
      },
      onPointerCancel: () => {
        dragRef.current = null;
        setDraggingId(null);
      },
      onClickCapture: (event) => {
        if (swallowClickRef.current) {
          swallowClickRef.current = false;
          event.preventDefault();
          event.stopPropagation();
        }
      },
    };
  };
  return { draggingId, handlersFor };
}
