// Moving a frameless window: a primary-button press inside an element marked
// data-window-drag="deep" asks the shell to start the window manager's move. The nearest marked
// element decides, so "false" exempts a control inside a drag region.
import { COMMANDS, sendCommand } from "./commands";
import { invoke } from "./shell";

export const WINDOW_DRAG_ATTRIBUTE = "data-window-drag";

export function startsWindowDrag(event: Pick<PointerEvent, "button" | "isPrimary" | "target">): boolean {
  if (event.button !== 0 || !event.isPrimary || !(event.target instanceof Element)) {
    return false;
  }
  const marked = event.target.closest(`[${WINDOW_DRAG_ATTRIBUTE}]`);
  return marked?.getAttribute(WINDOW_DRAG_ATTRIBUTE) === "deep";
}

export function installWindowDrag(
  target: Pick<Document, "addEventListener" | "removeEventListener">,
  startDragging: () => Promise<unknown> = () => sendCommand(invoke, COMMANDS.startWindowDrag),
): () => void {
  const onPointerDown = (event: PointerEvent) => {
    if (startsWindowDrag(event)) {
      // A window that cannot be moved (the dev server's browser tab) stays where it is.
      startDragging().catch(() => {});
    }
  };
  target.addEventListener("pointerdown", onPointerDown);
  return () => target.removeEventListener("pointerdown", onPointerDown);
}
