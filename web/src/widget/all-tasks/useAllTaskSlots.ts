// ALL TASKS' keys: every tracked task in the order the user dragged, kept in local storage. The
// stored order follows the tasks as they come and go, and a drop moves one task before another.
import { useCallback, useMemo, useState } from "react";
import type { AgentKeyDto } from "../../domain";
import { agentTaskId, type WidgetSlot } from "../keys";
import { buildAllTaskSlots } from "./allTasks";
import {
  loadWidgetTaskOrder,
  orderByWidgetTaskOrder,
  reconcileWidgetTaskOrder,
  reorderWidgetTaskIds,
  sameWidgetTaskOrder,
  saveWidgetTaskOrder,
} from "./widgetTaskOrder";

export interface AllTaskSlots {
  slots: WidgetSlot[];
  reorder: (movingId: string, targetId: string) => void;
}

export function useAllTaskSlots(agents: readonly AgentKeyDto[]): AllTaskSlots {
  const [taskOrder, setTaskOrder] = useState<string[]>(loadWidgetTaskOrder);
  const [orderedFor, setOrderedFor] = useState<readonly unknown[] | null>(null);
  if (orderedFor !== agents) {
    setOrderedFor(agents);
    const current = agents.filter((agent) => agent.state !== "off").map(agentTaskId);
    const reconciled = reconcileWidgetTaskOrder(taskOrder, current);
    if (!sameWidgetTaskOrder(reconciled, taskOrder)) {
      saveWidgetTaskOrder(reconciled);
      setTaskOrder(reconciled);
    }
  }
  const slots = useMemo(() => {
    const built = buildAllTaskSlots(agents);
    const order = reconcileWidgetTaskOrder(
      taskOrder,
      built.map((slot) => slot.taskId),
    );
    return orderByWidgetTaskOrder(built, order, (slot) => slot.taskId);
  }, [agents, taskOrder]);
  const reorder = useCallback(
    (movingId: string, targetId: string) => {
      const next = reorderWidgetTaskIds(reconcileWidgetTaskOrder(taskOrder, slots.map((slot) => slot.taskId)), movingId, targetId);
      saveWidgetTaskOrder(next);
      setTaskOrder(next);
    },
    [taskOrder, slots],
  );
  return { slots, reorder };
}
