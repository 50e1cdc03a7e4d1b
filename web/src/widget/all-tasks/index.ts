// ALL TASKS: every tracked task as a key, in the order the user dragged them, and the grid's size.
export * from "./allTasks";
export * from "./offscreenKeys";
export * from "./widgetTaskOrder";
export * from "./useAllTaskSlots";
export * from "./useReorderDrag";
export * from "./AllTasksHeader";
