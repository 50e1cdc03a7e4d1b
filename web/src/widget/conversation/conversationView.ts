// The project conversation's data: the small cache of each root task's project list, which keeps
// its objects when a poll brings nothing new, the keys the view is made of, the turn clock and the
// settle that keeps the newest output in view.
import type { AgentConversationMessageDto, AgentSemanticState, AgentTaskSummaryDto } from "../../domain";
import { taskStatusDisplayLabel, type WidgetSlot } from "../keys";

export const MAX_PROJECT_TASK_LIST_CACHE_ENTRIES = 4;
export const PROJECT_TASK_LIST_REFRESH_MS = 750;
export const WORKING_CLOCK_TICK_MS = 1000;
export const FOLLOW_LATEST_THRESHOLD_PX = 32;
export const SETTLE_MAX_FRAMES = 8;

export type ProjectTaskListCache = ReadonlyMap<string, readonly AgentTaskSummaryDto[]>;

function sameImages(a: AgentConversationMessageDto["images"], b: AgentConversationMessageDto["images"]): boolean {
  const left = a ?? [];
  const right = b ?? [];
  return (
    left.length === right.length &&
    left.every((image, index) => {
      const other = right[index]!;
      return image.id === other.id && image.name === other.name && image.mimeType === other.mimeType;
    })
  );
}

function sameSummary(a: AgentTaskSummaryDto, b: AgentTaskSummaryDto): boolean {
  if (
    a.taskId !== b.taskId ||
    a.threadId !== b.threadId ||
    a.activeTurnId !== b.activeTurnId ||
    a.activeTurnStartedAtUnixMs !== b.activeTurnStartedAtUnixMs ||
    a.model !== b.model ||
    a.reasoningEffort !== b.reasoningEffort ||
    a.title !== b.title ||
    a.state !== b.state ||
    a.stateLabel !== b.stateLabel ||
    a.askPrompt !== b.askPrompt ||
    a.latestUserRequest !== b.latestUserRequest ||
    a.completionMessage !== b.completionMessage ||
    a.liveOutput !== b.liveOutput ||
    a.conversationTruncated !== b.conversationTruncated ||
    a.updatedAtUnixMs !== b.updatedAtUnixMs ||
    a.canFollowUp !== b.canFollowUp
  ) {
    return false;
  }
  const left = a.conversation ?? [];
  const right = b.conversation ?? [];
  return (
    left.length === right.length &&
    left.every((message, index) => {
      const other = right[index]!;
      return message.role === other.role && message.text === other.text && sameImages(message.images, other.images);
    })
  );
}

// The cached list when the new one says the same, else the new one: a 750 ms poll that brings
// nothing new must not redraw the view.
export function retainProjectTaskSummaries(
  cached: readonly AgentTaskSummaryDto[] | undefined,
  next: readonly AgentTaskSummaryDto[],
): readonly AgentTaskSummaryDto[] {
  if (cached === undefined || cached.length !== next.length) {
    return next;
  }
  for (let index = 0; index < next.length; index += 1) {
    if (!sameSummary(cached[index]!, next[index]!)) {
      return next;
    }
  }
  return cached;
}

export function commitProjectTaskSummaries(
  cache: ProjectTaskListCache,
  rootTaskId: string,
  next: readonly AgentTaskSummaryDto[],
): ProjectTaskListCache {
  const cached = cache.get(rootTaskId);
  if (retainProjectTaskSummaries(cached, next) === cached) {
    return cache;
  }
  const written = new Map(cache);
  written.delete(rootTaskId);
  written.set(rootTaskId, next);
  while (written.size > MAX_PROJECT_TASK_LIST_CACHE_ENTRIES) {
    const oldest = written.keys().next().value;
    if (oldest === undefined) break;
    written.delete(oldest);
  }
  return written;
}

export function formatWorkingElapsed(elapsedMs: number): string {
  const seconds = Math.max(0, Math.floor((Number.isFinite(elapsedMs) ? elapsedMs : 0) / 1000));
  if (seconds >= 60) {
    return `Working for ${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  }
  return `Working for ${seconds}s`;
}

// A start in the future (clocks of two machines) counts from when the turn was first seen.
export function workingClockStart(startedAtUnixMs: number | undefined, nowMs: number): number {
  return typeof startedAtUnixMs === "number" && Number.isFinite(startedAtUnixMs) && startedAtUnixMs > 0 && startedAtUnixMs <= nowMs
    ? startedAtUnixMs
    : nowMs;
}

export function workingClockKey(slot: Pick<WidgetSlot, "taskId" | "activeTurnId" | "state">): string | null {
  return slot.state === "thinking" && slot.taskId ? `${slot.taskId}:${slot.activeTurnId || "active"}` : null;
}

export interface ScrollBox {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
}

export interface SettleOptions {
  requestFrame?: (callback: () => void) => unknown;
  // Checked before every frame: a cancelled settle, or (not forced) the reader scrolled away.
  shouldContinue?: () => boolean;
}

// Writes the bottom position frame after frame until two frames in a row find it stable; lazily
// drawn content can grow the view after the first write.
export function settleConversationScrollToBottom(box: ScrollBox, options: SettleOptions = {}): Promise<boolean> {
  const frame = options.requestFrame ?? ((callback: () => void) => requestAnimationFrame(() => callback()));
  const proceed = options.shouldContinue ?? (() => true);
  return new Promise((resolve) => {
    let frames = 0;
    let stableRun = 0;
    let previous: { scrollHeight: number; clientHeight: number } | null = null;
    const step = () => {
      if (!proceed()) {
        resolve(false);
        return;
      }
      frames += 1;
      box.scrollTop = box.scrollHeight;
      box.scrollTop = box.scrollHeight;
      const gap = box.scrollHeight - box.clientHeight - box.scrollTop;
      const stable =
        gap <= 1 &&
        previous !== null &&
        previous.scrollHeight === box.scrollHeight &&
        previous.clientHeight === box.clientHeight;
      previous = { scrollHeight: box.scrollHeight, clientHeight: box.clientHeight };
      stableRun = stable ? stableRun + 1 : 0;
      if (stableRun >= 2) {
        resolve(true);
        return;
      }
      if (frames >= SETTLE_MAX_FRAMES) {
        resolve(gap <= 1);
        return;
      }
      frame(step);
    };
    frame(step);
  });
}

export function distanceFromBottom(box: ScrollBox): number {
  return box.scrollHeight - box.clientHeight - box.scrollTop;
}

// The keys the view is made of: the project key with the root's own summary laid over it, then the
// project's other tasks, newest first.
export function projectConversationKeys(project: WidgetSlot, summaries: readonly AgentTaskSummaryDto[] | undefined): WidgetSlot[] {
  const list = summaries ?? [];
  const root = list.find((summary) => summary.taskId === project.taskId);
  let state: AgentSemanticState | undefined = project.state;
  let detail = project.detail;
  if (root !== undefined) {
    const rootSeesOldTurn = project.state === "thinking" && (root.state === "complete" || root.state === "idle");
    state = rootSeesOldTurn ? project.state : root.state;
    detail = root.state === state ? root.stateLabel : taskStatusDisplayLabel(state);
  }
  const label = project.projectLabel || project.label;
  const rootKey: WidgetSlot = {
    ...project,
    ...(root
      ? {
          threadId: root.threadId,
          ...(root.activeTurnId !== undefined ? { activeTurnId: root.activeTurnId } : {}),
          ...(root.activeTurnStartedAtUnixMs !== undefined ? { activeTurnStartedAtUnixMs: root.activeTurnStartedAtUnixMs } : {}),
          model: root.model ?? null,
          reasoningEffort: root.reasoningEffort,
          ...(root.askPrompt !== undefined ? { askPrompt: root.askPrompt } : {}),
          ...(root.latestUserRequest !== undefined ? { latestUserRequest: root.latestUserRequest } : {}),
          ...(root.completionMessage !== undefined ? { completionMessage: root.completionMessage } : {}),
          ...(root.liveOutput !== undefined ? { liveOutput: root.liveOutput } : {}),
          ...(root.conversation !== undefined ? { conversation: root.conversation } : {}),
          ...(root.conversationTruncated !== undefined ? { conversationTruncated: root.conversationTruncated } : {}),
        }
      : {}),
    ...(state !== undefined ? { state } : {}),
    detail,
    label,
    canFollowUp: root?.canFollowUp ?? project.canFollowUp ?? true,
    updatedAtUnixMs: root?.updatedAtUnixMs ?? project.updatedAtUnixMs ?? 0,
  };
  const seen = new Set<string>(project.taskId ? [project.taskId] : []);
  const children: WidgetSlot[] = [];
  for (const summary of list) {
    if (seen.has(summary.taskId)) continue;
    seen.add(summary.taskId);
    children.push({
      id: `project-task-${summary.taskId}`,
      taskId: summary.taskId,
      threadId: summary.threadId,
      ...(summary.activeTurnId !== undefined ? { activeTurnId: summary.activeTurnId } : {}),
      ...(summary.activeTurnStartedAtUnixMs !== undefined ? { activeTurnStartedAtUnixMs: summary.activeTurnStartedAtUnixMs } : {}),
      model: summary.model ?? null,
      reasoningEffort: summary.reasoningEffort,
      state: summary.state,
      ...(summary.askPrompt !== undefined ? { askPrompt: summary.askPrompt } : {}),
      ...(summary.latestUserRequest !== undefined ? { latestUserRequest: summary.latestUserRequest } : {}),
      ...(summary.completionMessage !== undefined ? { completionMessage: summary.completionMessage } : {}),
      ...(summary.liveOutput !== undefined ? { liveOutput: summary.liveOutput } : {}),
      ...(summary.conversation !== undefined ? { conversation: summary.conversation } : {}),
      ...(summary.conversationTruncated !== undefined ? { conversationTruncated: summary.conversationTruncated } : {}),
      updatedAtUnixMs: summary.updatedAtUnixMs,
      canFollowUp: summary.canFollowUp,
      ...(project.source !== undefined ? { source: project.source } : {}),
      projectLabel: label,
      label: summary.title,
      detail: summary.stateLabel,
      ...(project.taskId !== undefined ? { parentTaskId: project.taskId } : {}),
      selectable: true,
      trackedTask: true,
      icon: "spark",
    });
  }
  return [rootKey, ...children]
    .map((slot, index) => ({ slot, index }))
    .sort((a, b) => (b.slot.updatedAtUnixMs ?? 0) - (a.slot.updatedAtUnixMs ?? 0) || a.index - b.index)
    .map((entry) => entry.slot);
}

function firstByState(keys: readonly WidgetSlot[]): WidgetSlot | undefined {
  return keys.find((key) => key.state === "thinking") ?? keys.find((key) => key.state === "requires-input") ?? keys[0];
}

export function conversationTaskOf(keys: readonly WidgetSlot[], taskId: string | undefined): WidgetSlot | undefined {
  return keys.find((key) => key.taskId === taskId) ?? firstByState(keys);
}

export interface PinnedComposerTarget {
  taskId: string;
  source: string | undefined;
  slot: WidgetSlot;
}

export function composerTaskOf(keys: readonly WidgetSlot[], pinned: PinnedComposerTarget | null): WidgetSlot | undefined {
  if (pinned !== null) {
    const current = keys.find((key) => key.taskId === pinned.taskId);
    return current && current.canFollowUp !== false && current.source === pinned.source ? current : pinned.slot;
  }
  return keys.find((key) => key.canFollowUp !== false);
}

export function conversationHeaderSummary(task: WidgetSlot | undefined, messages: number, related: number): string {
  if (task === undefined) {
    return "No conversation";
  }
  const base = `${taskStatusDisplayLabel(task.state)} · ${messages} ${messages === 1 ? "message" : "messages"}`;
  return related > 0 ? `${base} · ${related} related` : base;
}

const MAX_PREVIEW = 140;

export function relatedTaskPreview(slot: WidgetSlot): string {
  const line = (slot.completionMessage ?? "")
    .split("\n")
    .map((text) => text.trim())
    .find((text) => text !== "");
  if (line === undefined) {
    return slot.label;
  }
  const text = line.replace(/^#{1,6}\s+/, "");
  return text.length > MAX_PREVIEW ? text.slice(0, MAX_PREVIEW) : text;
}
