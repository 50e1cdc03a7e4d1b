// The order of the ALL TASKS keys, kept as a list of task ids in local storage so that both
// windows and the next start see the order the user dragged. Storage may be missing or full: the
// order then lives in memory only and the deck works the same.
export const WIDGET_TASK_ORDER_STORAGE_KEY = "vellumgate.codex-micro.task-order.v1";
export const MAX_WIDGET_TASK_ORDER_IDS = 128;
const MAX_TASK_ID_LENGTH = 256;

// eslint-disable-next-line no-control-regex
const CONTROL_CHARACTER = /[\u0000-\u001f\u007f]/;

function validTaskId(value: unknown): value is string {
  return typeof value === "string" && value.length >= 1 && value.length <= MAX_TASK_ID_LENGTH && !CONTROL_CHARACTER.test(value);
}

export function sanitizeWidgetTaskOrder(value: unknown): string[] {
  if (!Array.isArray(value)) {
    return [];
  }
  const seen = new Set<string>();
  const order: string[] = [];
  for (const id of value) {
    if (order.length >= MAX_WIDGET_TASK_ORDER_IDS) {
      break;
    }
    if (validTaskId(id) && !seen.has(id)) {
      seen.add(id);
      order.push(id);
    }
  }
  return order;
}

function storage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

export function loadWidgetTaskOrder(): string[] {
  const store = storage();
  if (store === undefined) {
    return [];
  }
  try {
    return sanitizeWidgetTaskOrder(JSON.parse(store.getItem(WIDGET_TASK_ORDER_STORAGE_KEY) ?? "[]"));
  } catch {
    return [];
  }
}

export function saveWidgetTaskOrder(order: readonly unknown[]): boolean {
  const store = storage();
  if (store === undefined) {
    return false;
  }
  try {
    store.setItem(WIDGET_TASK_ORDER_STORAGE_KEY, JSON.stringify(sanitizeWidgetTaskOrder(order)));
    return true;
  } catch {
    return false;
  }
}

// The saved ids still current keep their places; tasks the order has not seen yet (new ones, or
// ones that left and came back) go to the end in the order they are listed now.
export function reconcileWidgetTaskOrder(order: readonly unknown[], currentIds: readonly unknown[]): string[] {
  const current = sanitizeWidgetTaskOrder(currentIds);
  const present = new Set(current);
  const kept = sanitizeWidgetTaskOrder(order).filter((id) => present.has(id));
  const listed = new Set(kept);
  return [...kept, ...current.filter((id) => !listed.has(id))];
}

// The moved task takes the target's place; those between shift by one.
export function reorderWidgetTaskIds(order: readonly unknown[], movingId: string, targetId: string): string[] {
  const ids = sanitizeWidgetTaskOrder(order);
  const from = ids.indexOf(movingId);
  const to = ids.indexOf(targetId);
  if (from < 0 || to < 0 || from === to) {
    return ids;
  }
  ids.splice(from, 1);
  ids.splice(to, 0, movingId);
  return ids;
}

export function sameWidgetTaskOrder(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, index) => id === b[index]);
}

// Keys sorted by their task's place in the order; keys without a task (the placeholder) go last.
export function orderByWidgetTaskOrder<T>(items: readonly T[], order: readonly string[], idOf: (item: T) => string | undefined): T[] {
  const position = new Map(order.map((id, index) => [id, index]));
  const rank = (item: T) => {
    const id = idOf(item);
    return id === undefined ? Number.POSITIVE_INFINITY : (position.get(id) ?? Number.MAX_SAFE_INTEGER);
  };
  return items
    .map((item, index) => ({ item, index, rank: rank(item) }))
    .sort((a, b) => (a.rank === b.rank ? a.index - b.index : a.rank - b.rank))
    .map((entry) => entry.item);
}
