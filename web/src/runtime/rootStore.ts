// The page root's store: every value the polling loops keep, in one place that the loops, the task
// model's operations and the root's display all read. Each update is a pure function of the state
// that returns the very state it was given when nothing changed, so an unchanged poll tells no one.
import type {
  CodexDesktopFollowupStatus,
  CodexDesktopProject,
  CodexLifecycleSnapshot,
  ManagedCodexTask,
  ProviderIdentityDto,
} from "../domain";
import type { DesktopRootCurrent } from "./rootModel";
import {
  EMPTY_DESKTOP_FOLLOWUPS,
  activeTaskIdAfterCommit,
  pruneDesktopProjectTaskLists,
  retainDesktopFollowupStatus,
  retainLifecycleSnapshot,
  retainManagedTasks,
  sameOptionalIdentity,
  stabilizeDesktopProjectOrder,
} from "./taskModel";

export interface RootState extends DesktopRootCurrent {
  // The page is on screen; the project snapshot is read only then, or while a detail is open.
  visible: boolean;
  // The Codex Desktop projects were read once, and the managed tasks are known (the first drain of
  // the live identity is done, or there is none). Before that a reloaded page has no baseline, and
  // tasks there all along would come forward.
  desktopProjectsRead: boolean;
  managedTasksRead: boolean;
}

export function initialRootState(operational: boolean, visible: boolean): RootState {
  return {
    operational,
    visible,
    liveIdentity: null,
    providerActiveIdentity: null,
    managedHealthy: false,
    tasks: [],
    activeTaskId: null,
    lifecycle: null,
    desktopProjects: [],
    desktopFollowups: EMPTY_DESKTOP_FOLLOWUPS,
    desktopProjectsRead: false,
    managedTasksRead: false,
    fastEnabled: false,
    reasoningEffort: null,
    reasoningOptions: [],
    managedModels: [],
    modelsIdentityKey: null,
    selectionScopes: new Map(),
    projectTaskLists: new Map(),
    widgetDetailExpanded: false,
  };
}

// The state with `fields`, or the same state when each field already holds its value.
export function patched(state: RootState, fields: Partial<RootState>): RootState {
  const keys = Object.keys(fields) as (keyof RootState)[];
  return keys.every((key) => Object.is(state[key], fields[key])) ? state : { ...state, ...fields };
}

const NO_TASKS: readonly ManagedCodexTask[] = [];
const NO_PROJECTS: readonly CodexDesktopProject[] = [];

// Shown tasks keep their identity when unchanged; the selection survives while its task does.
export function committedTasks(state: RootState, next: readonly ManagedCodexTask[]): RootState {
  const tasks = retainManagedTasks(state.tasks, next);
  return patched(state, { tasks, activeTaskId: activeTaskIdAfterCommit(tasks, state.activeTaskId) });
}

// Shown projects keep their places, and the task lists of projects gone are dropped.
export function committedProjects(state: RootState, incoming: readonly CodexDesktopProject[]): RootState {
  const desktopProjects = stabilizeDesktopProjectOrder(state.desktopProjects, incoming);
  return patched(state, {
    desktopProjects,
    projectTaskLists: pruneDesktopProjectTaskLists(state.projectTaskLists, desktopProjects),
  });
}

// Another live identity: its models, reasoning and health are not known yet.
export function withLiveIdentity(state: RootState, next: ProviderIdentityDto | null): RootState {
  if (sameOptionalIdentity(state.liveIdentity, next)) {
    return state;
  }
  return patched(state, {
    liveIdentity: next,
    modelsIdentityKey: null,
    managedModels: [],
    reasoningOptions: [],
    reasoningEffort: null,
    managedHealthy: false,
  });
}

// No live identity, and none of the account scopes the last snapshot named.
export function withoutIdentity(state: RootState): RootState {
  const cleared = state.selectionScopes.size === 0 ? state : { ...state, selectionScopes: new Map() };
  return withLiveIdentity(cleared, null);
}

export function withLifecycle(state: RootState, latest: CodexLifecycleSnapshot | null): RootState {
  return patched(state, { lifecycle: retainLifecycleSnapshot(state.lifecycle, latest) });
}

export function withFollowups(state: RootState, next: CodexDesktopFollowupStatus): RootState {
  return patched(state, { desktopFollowups: retainDesktopFollowupStatus(state.desktopFollowups, next) });
}

// No desktop projects and no follow-up status: what a page outside the shell shows.
export function withoutDesktopProjects(state: RootState): RootState {
  return patched(state, {
    desktopProjects: state.desktopProjects.length === 0 ? state.desktopProjects : NO_PROJECTS,
    desktopFollowups: EMPTY_DESKTOP_FOLLOWUPS,
  });
}

// The page is not operational: nothing polled may stay on screen.
export function withoutPolledValues(state: RootState): RootState {
  const forgotten = committedTasks(withoutIdentity(state), NO_TASKS);
  return patched(withoutDesktopProjects(forgotten), {
    providerActiveIdentity: null,
    managedHealthy: false,
    lifecycle: null,
    projectTaskLists: forgotten.projectTaskLists.size === 0 ? forgotten.projectTaskLists : new Map(),
  });
}
