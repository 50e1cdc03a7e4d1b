// The LIVE deck's eight keys: four task keys that follow the most recent tasks, and the usage,
// settings, all-tasks and voice keys below them.
import type {
  AgentKeyDto,
  AgentKeySource,
  CodexExperienceDto,
  ProviderDataMode,
  RedactedAccountDto,
  UsageSnapshotDto,
} from "../../domain";
import { semanticLabels, type WidgetSlot } from "./deckModel";
import {
  agentTaskId,
  displayAgents,
  orderAgentsByRecentActivity,
  taskIdOf,
  type ObservedTransitionTimes,
} from "./taskSignal";

export const LIVE_TASK_SLOT_COUNT = 4;

// The agents behind the four task keys: the most recent task, then every other task that waits for
// input (newest first) so that no request is pushed off the deck, then the rest by recency. The
// agents must already be in recency order.
export function liveSourcedCodexAgents(recencyOrdered: readonly AgentKeyDto[]): AgentKeyDto[] {
  const [first, ...rest] = recencyOrdered;
  if (!first) {
    return [];
  }
  const sequence = [first];
  const taken = new Set([agentTaskId(first)]);
  const take = (agent: AgentKeyDto) => {
    const id = agentTaskId(agent);
    if (!taken.has(id)) {
      taken.add(id);
      sequence.push(agent);
    }
  };
  rest.filter((agent) => agent.state === "requires-input").forEach(take);
  rest.forEach(take);
  return sequence.slice(0, LIVE_TASK_SLOT_COUNT);
}

function openSlotKey(id: string): WidgetSlot {
  return { id, label: "Open slot", detail: semanticLabels.off, state: "off", icon: "spark" };
}

const nonEmpty = (text: string | undefined): string | undefined => (text ? text : undefined);

// A task key as both decks build it from an agent: the task's own fields, its state word as detail
// and the text the attention strip shows for it.
export function taskSlotFromAgent(id: string, agent: AgentKeyDto): WidgetSlot {
  const slot: WidgetSlot = {
    id,
    label: agent.title,
    detail: semanticLabels[agent.state],
    state: agent.state,
    icon: "spark",
    canFollowUp: agent.canFollowUp ?? true,
  };
  const taskId = taskIdOf(agent);
  if (taskId !== undefined) {
    slot.taskId = taskId;
  }
  const copied = [
    "threadId",
    "activeTurnId",
    "activeTurnStartedAtUnixMs",
    "model",
    "reasoningEffort",
    "source",
    "projectLabel",
    "askPrompt",
    "completionMessage",
    "liveOutput",
    "latestUserRequest",
    "companionApproval",
    "externalApproval",
    "approvalKind",
    "approvalDetail",
    "childAgentCount",
    "updatedAtUnixMs",
  ] as const satisfies readonly (keyof AgentKeyDto & keyof WidgetSlot)[];
  for (const field of copied) {
    if (agent[field] !== undefined) {
      Object.assign(slot, { [field]: agent[field] });
    }
  }
  const attentionDetail = nonEmpty(agent.askPrompt) ?? agent.subtitle;
  if (attentionDetail) {
    slot.attentionDetail = attentionDetail;
  }
  if (agent.state === "requires-input") {
    slot.approvalAttention = true;
  }
  return slot;
}

// The four task keys "agent-1" to "agent-4", from agents in recency order.
export function buildLiveTaskSlots(recencyOrdered: readonly AgentKeyDto[]): WidgetSlot[] {
  const sourced = liveSourcedCodexAgents(recencyOrdered);
  return Array.from({ length: LIVE_TASK_SLOT_COUNT }, (_, index) => {
    const id = `agent-${index + 1}`;
    const agent = sourced[index];
    if (!agent) {
      return openSlotKey(id);
    }
    const slot = taskSlotFromAgent(id, agent);
    slot.label = nonEmpty(agent.projectLabel) ?? agent.title;
    if (agent.state !== "off" && slot.taskId !== undefined) {
      slot.selectable = true;
    }
    return slot;
  });
}

export interface ActiveAccountUsage {
  account?: RedactedAccountDto;
  // Remaining percent of the account's first usage window with a known ratio.
  remainingPercent?: number;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function usageRemainingPercent(snapshot: UsageSnapshotDto | undefined): number | undefined {
  const window = snapshot?.windows.find((entry) => typeof entry.usedRatio === "number");
  if (!window || typeof window.usedRatio !== "number" || !Number.isFinite(window.usedRatio)) {
    return undefined;
  }
  const usedPercent = Math.round(clamp(window.usedRatio, 0, 1) * 100);
  return clamp(100 - usedPercent, 0, 100);
}

// The account the usage key speaks for, and its usage. The usage is looked up for the active id
// itself, never for the first account that stands in when the id names none.
export function activeAccountUsage(
  codex: CodexExperienceDto,
  activeCodexAccountId: string | null | undefined,
  dataMode: ProviderDataMode,
): ActiveAccountUsage {
  if (dataMode === "unavailable") {
    return {};
  }
  const result: ActiveAccountUsage = {};
  const account = codex.accounts.find((entry) => entry.id === activeCodexAccountId) ?? codex.accounts[0];
  if (account) {
    result.account = account;
  }
  const snapshot = activeCodexAccountId ? codex.usageByAccount[activeCodexAccountId] : undefined;
  const remaining = usageRemainingPercent(snapshot);
  if (remaining !== undefined) {
    result.remainingPercent = remaining;
  }
  return result;
}

export function usageSlot({ account, remainingPercent }: ActiveAccountUsage): WidgetSlot {
  const known = remainingPercent !== undefined;
  const slot: WidgetSlot = {
    id: "account-usage",
    label: account?.emailMasked?.trim() || account?.label || "Connect account",
    caption: "Usage",
    detail: known ? `${remainingPercent}% remaining` : "Usage unavailable",
    value: known ? `${remainingPercent}%` : "N/A",
    localAction: "show-account-switcher",
  };
  if (known) {
    slot.usageRemainingPercent = remainingPercent;
  }
  return slot;
}

export const SETTINGS_SLOT: Readonly<WidgetSlot> = {
  id: "settings",
  label: "Settings",
  detail: "Accounts, appearance, and legal",
  icon: "settings",
  localAction: "open-settings",
};

export const ALL_TASKS_SLOT: Readonly<WidgetSlot> = {
  id: "all-tasks",
  label: "All tasks",
  caption: "All tasks",
  detail: "Open every Codex task",
  icon: "plan",
  localAction: "open-task-deck",
};

export const VOICE_SLOT: Readonly<WidgetSlot> = {
  id: "voice",
  label: "Voice",
  detail: "Dictate to the most recent task",
  icon: "voice",
  hideCaption: true,
  voiceInput: true,
};

export function buildUtilitySlots(usage: ActiveAccountUsage): WidgetSlot[] {
  return [usageSlot(usage), { ...SETTINGS_SLOT }, { ...ALL_TASKS_SLOT }, { ...VOICE_SLOT }];
}

export interface LiveDeckInput {
  codex: CodexExperienceDto;
  dataMode: ProviderDataMode;
  activeCodexAccountId?: string | null;
  observedTransitionTimes?: ObservedTransitionTimes;
}

// The LIVE deck's keys in the order they are drawn: four task keys, then the four utility keys.
export function buildLiveSlots(input: LiveDeckInput): WidgetSlot[] {
  const ordered = orderAgentsByRecentActivity(
    displayAgents(input.codex, input.dataMode),
    input.observedTransitionTimes,
  );
  return [
    ...buildLiveTaskSlots(ordered),
    ...buildUtilitySlots(activeAccountUsage(input.codex, input.activeCodexAccountId, input.dataMode)),
  ];
}

// The task a dictation goes to: the most recent completed task that takes a follow-up.
export interface VoiceTarget {
  taskId: string;
  source: AgentKeySource;
  label: string;
}

export function latestCompletedTask(recencyOrdered: readonly AgentKeyDto[]): VoiceTarget | undefined {
  const agent = recencyOrdered.find(
    (entry) => entry.state === "complete" && taskIdOf(entry) !== undefined && entry.canFollowUp !== false,
  );
  if (!agent) {
    return undefined;
  }
  return {
    taskId: agentTaskId(agent),
    source: agent.source ?? "managed",
    label: nonEmpty(agent.projectLabel) ?? agent.title,
  };
}

export function voiceSlotDetail(target: VoiceTarget | undefined): string {
  return target ? `Send to latest completed task: ${target.label}` : "No completed Codex task is available";
}
