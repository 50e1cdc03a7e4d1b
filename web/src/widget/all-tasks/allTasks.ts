// The ALL TASKS deck: a key per tracked task in the model's order (not the recency of LIVE), the
// rows the grid asks the native shell for, and the header's count.
import type { AgentKeyDto } from "../../domain";
import type { WidgetSlot } from "../keys";
import { taskSlotFromAgent } from "../keys";
import { taskIdOf } from "../keys";

export const ALL_TASKS_MIN_ROWS = 2;
export const ALL_TASKS_MAX_ROWS = 8;
export const ALL_TASKS_BASE_HEIGHT = 60;
export const ALL_TASKS_ROW_HEIGHT = 102;
export const ALL_TASKS_GRID_INSET = 68;
const COLUMNS = 4;

export const NO_ACTIVE_TASKS_SLOT: Readonly<WidgetSlot> = Object.freeze({
  id: "no-active-tasks",
  label: "No active tasks",
  detail: "Start a Codex task",
  icon: "spark",
  state: "off",
  trackedTask: true,
  localAction: "open-settings",
});

export function buildAllTaskSlots(agents: readonly AgentKeyDto[]): WidgetSlot[] {
  const tracked = agents.filter((agent) => agent.state !== "off" && taskIdOf(agent) !== undefined);
  if (tracked.length === 0) {
    return [{ ...NO_ACTIVE_TASKS_SLOT }];
  }
  return tracked.map((agent) => {
    const slot = taskSlotFromAgent(`tracked-${agent.slot}`, agent);
    slot.label = agent.title;
    slot.trackedTask = true;
    if (agent.source === "codex-desktop" || agent.controllable !== false) {
      slot.selectable = true;
    }
    return slot;
  });
}

export function allTasksRequestedRows(keyCount: number): number {
  return Math.min(ALL_TASKS_MAX_ROWS, Math.max(ALL_TASKS_MIN_ROWS, Math.ceil(keyCount / COLUMNS)));
}

// The shell may grant fewer rows than asked; never more, never fewer than two.
export function allTasksVisibleRows(requested: number, answered: unknown): number {
  const granted =
    typeof answered === "object" && answered !== null && "visibleRows" in answered && typeof answered.visibleRows === "number"
      ? answered.visibleRows
      : requested;
  if (!Number.isFinite(granted)) {
    return requested;
  }
  return Math.min(requested, Math.max(ALL_TASKS_MIN_ROWS, Math.floor(granted)));
}

export function allTasksDeckHeight(visibleRows: number): number {
  return ALL_TASKS_BASE_HEIGHT + ALL_TASKS_ROW_HEIGHT * visibleRows;
}

export function allTasksCountText(count: number): string {
  return `${count} ${count === 1 ? "TASK" : "TASKS"}`;
}

// The CSS variables that size ALL TASKS' stage, deck and grid for the rows the window shows.
export function allTasksFrameStyle(visibleRows: number): Record<string, string> {
  const height = allTasksDeckHeight(visibleRows);
  return {
    "--widget-all-task-visible-rows": String(visibleRows),
    "--widget-all-task-height": `${height}px`,
    "--widget-all-task-grid-height": `${height - ALL_TASKS_GRID_INSET}px`,
  };
}
