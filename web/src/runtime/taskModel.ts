// How poll results join the page's task model. Every function here is pure: it takes the previous
// value and a checked reply and gives the next value, returning the previous object itself when
// nothing the deck shows has changed, so that a poll every few hundred milliseconds redraws nothing.
import {
  MAX_WIDGET_AGENTS,
  providerIdentityKey,
  sameProviderIdentity,
  type AccountSelectionScope,
  type CodexDesktopFollowupApproval,
  type CodexDesktopFollowupStatus,
  type CodexDesktopProject,
  type CodexDesktopProjectTask,
  type CodexLifecycleSnapshot,
  type ManagedCodexDrain,
  type ManagedCodexModelCapability,
  type ManagedCodexTask,
  type ProviderContractDto,
  type ProviderIdentityDto,
  type ProviderSnapshotAccountDto,
  type ProviderSnapshotDto,
} from "../domain";

export const MAX_CACHED_PROJECT_TASK_LISTS = 4;

export const EMPTY_DESKTOP_FOLLOWUPS: CodexDesktopFollowupStatus = Object.freeze({
  pendingApprovals: [],
  activeThreadIds: [],
  unknownDeliveryThreadIds: [],
});

// The ask prompt of a Codex Desktop task that waits on an approval its own window must answer.
export const EXTERNAL_APPROVAL_ASK_PROMPT = "Approval required in Codex";

export const MANAGED_LIFECYCLE_IDENTITY_MISMATCH = "Managed lifecycle event identity mismatch";
export const SELECTED_TASK_UNAVAILABLE = "The selected managed Codex task is unavailable";

export type ProjectTaskListCache = ReadonlyMap<string, readonly CodexDesktopProjectTask[]>;

export type ReasoningStep = "increase" | "decrease";

// Two absent identities are the same; an absent one never equals a present one.
export function sameOptionalIdentity(
  a: ProviderIdentityDto | null | undefined,
  b: ProviderIdentityDto | null | undefined,
): boolean {
  if (!a || !b) {
    return !a && !b;
  }
  return sameProviderIdentity(a, b);
}

// The managed Codex identity the page may drive, or null. Only live data whose contract and
// snapshot agree on a connected managed account qualifies: preview, fixture, companion,
// stale-generation and other providers' data all give null.
export function resolveLiveManagedCodexIdentity(
  contract: ProviderContractDto,
  snapshot: ProviderSnapshotDto | null,
): ProviderIdentityDto | null {
  const active = contract.activeIdentity;
  if (contract.dataMode !== "live" || !snapshot || snapshot.dataMode !== "live" || !active) {
    return null;
  }
  if (active.providerId !== "codex" || !sameProviderIdentity(active, snapshot.activeIdentity)) {
    return null;
  }
  const connected = contract.modes.some(
    (mode) =>
      mode.mode === "codex_managed" && mode.adapterAvailability === "connected" && mode.capabilities.managedSessions,
  );
  const account = snapshot.accounts.some(
    (candidate) =>
      candidate.kind === "codex_managed" &&
      candidate.providerId === "codex" &&
      candidate.capabilities.managedSessions &&
      sameProviderIdentity(candidate.identity, active),
  );
  return connected && account ? { ...active } : null;
}

export function selectionScopeForSnapshotAccount(account: ProviderSnapshotAccountDto): AccountSelectionScope | null {
  if (account.providerId !== "codex") {
    return null;
  }
  const { capabilities } = account;
  if (
    account.kind === "codex_managed" &&
    capabilities.managedSessions &&
    capabilities.switchStrategy === "managed_profile_selection"
  ) {
    return "managed-profile";
  }
  if (
    account.kind === "codex_system_companion" &&
    !capabilities.managedSessions &&
    !capabilities.canSwitchOfficialApp &&
    capabilities.switchStrategy === "observed_profile_selection"
  ) {
    return "observed-profile";
  }
  return null;
}

export function selectionScopesOf(snapshot: ProviderSnapshotDto | null): Map<string, AccountSelectionScope> {
  const scopes = new Map<string, AccountSelectionScope>();
  for (const account of snapshot?.accounts ?? []) {
    const scope = selectionScopeForSnapshotAccount(account);
    if (scope) {
      scopes.set(providerIdentityKey(account.identity), scope);
    }
  }
  return scopes;
}

export interface ReasoningChoice {
  options: string[];
  effort: string | null;
}

// The model managed turns run on: the first default one that is not hidden, else the first not hidden.
export function activeManagedModel(
  models: readonly ManagedCodexModelCapability[],
): ManagedCodexModelCapability | undefined {
  return models.find((candidate) => candidate.isDefault && !candidate.hidden) ?? models.find((m) => !m.hidden);
}

export function reasoningFromModels(models: readonly ManagedCodexModelCapability[]): ReasoningChoice {
  const model = activeManagedModel(models);
  if (!model || model.supportedReasoningEfforts.length === 0) {
    return { options: [], effort: null };
  }
  const options = [...new Set(model.supportedReasoningEfforts)];
  const effort = options.includes(model.defaultReasoningEffort) ? model.defaultReasoningEffort : options[0]!;
  return { options, effort };
}

export function steppedReasoningEffort(
  options: readonly string[],
  current: string | null,
  step: ReasoningStep,
): string | null {
  if (options.length === 0) {
    return current;
  }
  const found = current === null ? -1 : options.indexOf(current);
  const index = Math.max(found, 0) + (step === "increase" ? 1 : -1);
  return options[Math.min(Math.max(index, 0), options.length - 1)]!;
}

function sameManagedTask(a: ManagedCodexTask, b: ManagedCodexTask): boolean {
  if (
    a.taskId !== b.taskId ||
    !sameProviderIdentity(a.identity, b.identity) ||
    a.threadId !== b.threadId ||
    a.activeTurnId !== b.activeTurnId ||
    a.state !== b.state
  ) {
    return false;
  }
  const x = a.pendingApproval;
  const y = b.pendingApproval;
  if (!x || !y) {
    return !x && !y;
  }
  return (
    x.requestId === y.requestId &&
    x.threadId === y.threadId &&
    x.turnId === y.turnId &&
    x.itemId === y.itemId &&
    x.kind === y.kind
  );
}

function sameElements<T>(previous: readonly T[], incoming: readonly T[], same: (a: T, b: T) => boolean): boolean {
  return previous.length === incoming.length && previous.every((item, index) => same(item, incoming[index]!));
}

// Items of `previous` that take part keep their places in their fresh form from `incoming`, or
// drop out when `incoming` lacks them; the others stay as they are. Incoming items that took no
// place are appended in their order.
function keepPlaces<T>(
  previous: readonly T[],
  incoming: readonly T[],
  keyOf: (item: T) => string,
  takesPart: (item: T) => boolean = () => true,
): T[] {
  const fresh = new Map(incoming.map((item) => [keyOf(item), item]));
  const placed = new Set<string>();
  const result: T[] = [];
  for (const item of previous) {
    if (!takesPart(item)) {
      result.push(item);
      continue;
    }
    const key = keyOf(item);
    const replacement = fresh.get(key);
    if (replacement && !placed.has(key)) {
      placed.add(key);
      result.push(replacement);
    }
  }
  for (const item of incoming) {
    if (!placed.has(keyOf(item))) {
      placed.add(keyOf(item));
      result.push(item);
    }
  }
  return result;
}

export function retainManagedTasks(
  previous: readonly ManagedCodexTask[],
  incoming: readonly ManagedCodexTask[],
): readonly ManagedCodexTask[] {
  return sameElements(previous, incoming, sameManagedTask) ? previous : incoming;
}

// Tasks of other accounts keep their places; this account's tasks are refreshed or dropped, and
// its new tasks go to the end in the order they came.
export function mergeManagedTasksForIdentity(
  previous: readonly ManagedCodexTask[],
  identity: ProviderIdentityDto,
  incoming: readonly ManagedCodexTask[],
): readonly ManagedCodexTask[] {
  const merged = keepPlaces(
    previous,
    incoming,
    (task) => task.taskId,
    (task) => sameProviderIdentity(task.identity, identity),
  );
  return retainManagedTasks(previous, merged);
}

// A drain's events belong to the requested account, and its task list is authoritative for that
// account only: other accounts may simply lie outside the drain's bounded snapshot, so their tasks
// stay on screen as shared history.
export function mergeManagedDrainTasks(
  previous: readonly ManagedCodexTask[],
  requestedIdentity: ProviderIdentityDto,
  drain: ManagedCodexDrain,
): readonly ManagedCodexTask[] {
  const requestedTaskIds = new Set(
    drain.tasks.filter((task) => sameProviderIdentity(task.identity, requestedIdentity)).map((task) => task.taskId),
  );
  if (drain.events.some((event) => !requestedTaskIds.has(event.taskId))) {
    throw new Error(MANAGED_LIFECYCLE_IDENTITY_MISMATCH);
  }
  const lanes = new Map<string, { identity: ProviderIdentityDto; tasks: ManagedCodexTask[] }>();
  for (const task of drain.tasks) {
    const key = providerIdentityKey(task.identity);
    const lane = lanes.get(key);
    if (lane) {
      lane.tasks.push(task);
    } else {
      lanes.set(key, { identity: task.identity, tasks: [task] });
    }
  }
  const requestedKey = providerIdentityKey(requestedIdentity);
  if (!lanes.has(requestedKey)) {
    lanes.set(requestedKey, { identity: requestedIdentity, tasks: [] });
  }
  let merged = previous;
  for (const lane of lanes.values()) {
    merged = mergeManagedTasksForIdentity(merged, lane.identity, lane.tasks);
  }
  return merged;
}

// The selection survives a commit while its task does; otherwise the first task is selected.
export function activeTaskIdAfterCommit(tasks: readonly ManagedCodexTask[], activeTaskId: string | null): string | null {
  if (activeTaskId !== null && tasks.some((task) => task.taskId === activeTaskId)) {
    return activeTaskId;
  }
  return tasks[0]?.taskId ?? null;
}

// A task reply from an action: it replaces its own entry, or arrives first when it is new.
export function withExactTask(tasks: readonly ManagedCodexTask[], task: ManagedCodexTask): readonly ManagedCodexTask[] {
  const index = tasks.findIndex((candidate) => candidate.taskId === task.taskId);
  if (index >= 0) {
    return tasks.map((candidate, position) => (position === index ? task : candidate));
  }
  return [task, ...tasks].slice(0, MAX_WIDGET_AGENTS);
}

export function retainLifecycleSnapshot(
  previous: CodexLifecycleSnapshot | null,
  incoming: CodexLifecycleSnapshot | null,
): CodexLifecycleSnapshot | null {
  if (
    previous &&
    incoming &&
    previous.schemaVersion === incoming.schemaVersion &&
    previous.sessionKey === incoming.sessionKey &&
    previous.turnKey === incoming.turnKey &&
    previous.eventType === incoming.eventType &&
    previous.state === incoming.state &&
    previous.observedAtUnixMs === incoming.observedAtUnixMs
  ) {
    return previous;
  }
  return incoming;
}

function sameFollowupApproval(a: CodexDesktopFollowupApproval, b: CodexDesktopFollowupApproval): boolean {
  return (
    a.requestId === b.requestId &&
    a.threadId === b.threadId &&
    a.turnId === b.turnId &&
    a.itemId === b.itemId &&
    a.kind === b.kind &&
    a.reason === b.reason &&
    Boolean(a.external) === Boolean(b.external)
  );
}

const sameText = (a: string, b: string) => a === b;

export function retainDesktopFollowupStatus(
  previous: CodexDesktopFollowupStatus,
  incoming: CodexDesktopFollowupStatus,
): CodexDesktopFollowupStatus {
  const same =
    sameElements(previous.pendingApprovals, incoming.pendingApprovals, sameFollowupApproval) &&
    sameElements(previous.activeThreadIds, incoming.activeThreadIds, sameText) &&
    sameElements(previous.unknownDeliveryThreadIds, incoming.unknownDeliveryThreadIds, sameText);
  return same ? previous : incoming;
}

// The drained approvals by thread, a later one of a thread replacing an earlier one, and then each
// approval found in a Codex Desktop window replacing its thread's entry.
export function followupApprovalsByThread(
  drained: readonly CodexDesktopFollowupApproval[],
  external: readonly (CodexDesktopFollowupApproval | null)[],
): Map<string, CodexDesktopFollowupApproval> {
  const approvals = new Map<string, CodexDesktopFollowupApproval>();
  for (const approval of [...drained, ...external]) {
    if (approval) {
      approvals.set(approval.threadId, approval);
    }
  }
  return approvals;
}

export function awaitsExternalApproval(project: CodexDesktopProject): boolean {
  return project.state === "requires_input" && project.askPrompt === EXTERNAL_APPROVAL_ASK_PROMPT;
}

// The full project scan is skipped while the expanded detail is on screen: the detail refreshes
// its own project.
export function shouldPollDesktopProjectSnapshot(detailExpanded: boolean, visible: boolean): boolean {
  return !detailExpanded || !visible;
}

// What a shown project is compared on: everything the deck draws of it.
const DESKTOP_PROJECT_FIELDS = [
  "threadId",
  "model",
  "reasoningEffort",
  "activeTurnId",
  "activeTurnStartedAt",
  "projectLabel",
  "state",
  "askPrompt",
  "latestUserRequest",
  "completionMessage",
  "liveOutput",
  "childAgentCount",
  "updatedAtUnixMs",
] as const satisfies readonly (keyof CodexDesktopProject)[];

const PROJECT_TASK_FIELDS = [
  "threadId",
  "model",
  "reasoningEffort",
  "activeTurnId",
  "activeTurnStartedAt",
  "parentThreadId",
  "label",
  "state",
  "askPrompt",
  "latestUserRequest",
  "completionMessage",
  "liveOutput",
  "conversationTruncated",
  "updatedAtUnixMs",
  "canFollowUp",
] as const satisfies readonly (keyof CodexDesktopProjectTask)[];

function sameFields<T>(a: T, b: T, fields: readonly (keyof T)[]): boolean {
  return fields.every((field) => a[field] === b[field]);
}

function sameDesktopProject(a: CodexDesktopProject, b: CodexDesktopProject): boolean {
  return sameFields(a, b, DESKTOP_PROJECT_FIELDS);
}

// The backend lists projects newest first, and that order can change every few hundred
// milliseconds while parallel tasks run; slots must not move under the user's pointer. Shown
// projects keep their places with fresh data, gone ones drop out, new ones go to the end.
export function stabilizeDesktopProjectOrder(
  previous: readonly CodexDesktopProject[],
  incoming: readonly CodexDesktopProject[],
): readonly CodexDesktopProject[] {
  const ordered = keepPlaces(previous, incoming, (project) => project.threadId);
  return sameElements(previous, ordered, sameDesktopProject) ? previous : ordered;
}

function sameConversation(a: CodexDesktopProjectTask, b: CodexDesktopProjectTask): boolean {
  return sameElements(
    a.conversation ?? [],
    b.conversation ?? [],
    (m, n) =>
      m.role === n.role &&
      m.text === n.text &&
      sameElements(
        m.images ?? [],
        n.images ?? [],
        (i, j) => i.id === j.id && i.name === j.name && i.mimeType === j.mimeType,
      ),
  );
}

function sameProjectTask(a: CodexDesktopProjectTask, b: CodexDesktopProjectTask): boolean {
  return sameFields(a, b, PROJECT_TASK_FIELDS) && sameConversation(a, b);
}

// The cache keeps the most recently stored lists, oldest first.
export function retainDesktopProjectTaskLists(
  cache: ProjectTaskListCache,
  rootThreadId: string,
  incoming: readonly CodexDesktopProjectTask[],
): ProjectTaskListCache {
  const cached = cache.get(rootThreadId);
  if (cached && sameElements(cached, incoming, sameProjectTask)) {
    return cache;
  }
  const next = new Map(cache);
  next.delete(rootThreadId);
  next.set(rootThreadId, incoming);
  for (const oldest of next.keys()) {
    if (next.size <= MAX_CACHED_PROJECT_TASK_LISTS) {
      break;
    }
    next.delete(oldest);
  }
  return next;
}

// Child lists of projects no longer shown are forgotten.
export function pruneDesktopProjectTaskLists(
  cache: ProjectTaskListCache,
  projects: readonly CodexDesktopProject[],
): ProjectTaskListCache {
  const shown = new Set(projects.map((project) => project.threadId));
  if ([...cache.keys()].every((root) => shown.has(root))) {
    return cache;
  }
  return new Map([...cache].filter(([root]) => shown.has(root)));
}
