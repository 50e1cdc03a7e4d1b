// The deck's notices on its strip: a key that cannot do what it offers says so, with the reason.
import type { WidgetSlot } from "../keys";

export function unavailableNotice(slot: WidgetSlot, reason: string): WidgetSlot {
  return { id: slot.id, label: `${slot.label} unavailable`, detail: reason, icon: "permission" };
}
