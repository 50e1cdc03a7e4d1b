// The page root's state and loops. Four serial loops keep the task model current while the page is
// inside the shell; each poll result is merged so that unchanged data keeps its identity, and the
// root hands the assembled model and the task operations on to the app shell.
//
// Every item is kept twice: as React state for display, and in a ref that loops and callbacks
// read, so that a loop always sees the latest value without being rebuilt.
import { startTransition, useCallback, useEffect, useMemo, useRef, useState, type Dispatch } from "react";
import { createWidgetActionDispatcher } from "./actions";
import { demoState } from "./data";
import {
  ManagedTaskNumbers,
  applyManagedCodexState,
  identityOf,
  providerIdentityKey,
  sameProviderIdentity,
  type AccountSelectionScope,
  type CodexDesktopFollowupApproval,
  type CodexDesktopFollowupStatus,
  type CodexDesktopProject,
  type CodexLifecycleSnapshot,
  type ManagedCodexModelCapability,
  type ManagedCodexTask,
  type ProviderIdentityDto,
  type WrenfoldRuntimeDto,
} from "./domain";
import {
  DEFAULT_DESKTOP_PROJECT_POLL_MS,
  DEFAULT_HOOK_POLL_MS,
  DEFAULT_IDENTITY_POLL_MS,
  DEFAULT_MANAGED_POLL_MS,
  DESKTOP_SHELL_SURFACE,
  EMPTY_DESKTOP_FOLLOWUPS,
  SELECTED_TASK_UNAVAILABLE,
  activeTaskIdAfterCommit,
  awaitsExternalApproval,
  backgroundTaskPollInterval,
  createControlPlane,
  createDesktopRuntime,
  createShellDialogs,
  createTaskActionCallbacks,
  invokeShellCommand,
  resolveCodexRealtimeVoiceTarget,
  startCodexRealtimeVoice,
  stopCodexRealtimeVoice,
  type CodexRealtimeVoiceTarget,
  followupApprovalsByThread,
  mergeManagedDrainTasks,
  pruneDesktopProjectTaskLists,
  reasoningFromModels,
  requestedPresentation,
  resolveLiveManagedCodexIdentity,
  retainDesktopFollowupStatus,
  retainDesktopProjectTaskLists,
  retainLifecycleSnapshot,
  retainManagedTasks,
  sameOptionalIdentity,
  selectionScopesOf,
  shellHomeDirectory,
  shouldPollDesktopProjectSnapshot,
  stabilizeDesktopProjectOrder,
  steppedReasoningEffort,
  useDocumentVisibility,
  useSerialPoll,
  withExactTask,
  type DesktopRuntime,
  type DesktopTaskModel,
  type ProjectTaskListCache,
  type ShellDialogs,
  type TaskActionCallbacks,
  type WrenfoldControlPlane,
  type WrenfoldPresentation,
} from "./runtime";
import {
  createCodexRealtimeVoiceInputRuntime,
  createReliableVoiceInputRuntime,
  pageVoiceEnvironment,
  probePageNativeSpeech,
  type CodexRealtimeVoiceBridge,
  type CodexRealtimeVoiceTarget as VoiceRealtimeTarget,
  type VoiceInputRuntime,
} from "./voice";
import { playWidgetStatusSound } from "./widget";

export type { DesktopRootCurrent, DesktopTaskModel } from "./runtime";

export interface DesktopRootProps {
  runtime?: DesktopRuntime;
  control?: WrenfoldControlPlane;
  initialPresentation?: WrenfoldPresentation;
  // The working directory of new projectless tasks.
  workspace?: () => Promise<string>;
  identityPollMs?: number;
  managedPollMs?: number;
  hookPollMs?: number;
  desktopProjectPollMs?: number;
  // The shell's open dialog, for attachments and the screenshot folder.
  dialogs?: ShellDialogs;
}

export interface DesktopRootView {
  state: WrenfoldRuntimeDto;
  runtime: DesktopRuntime;
  control: WrenfoldControlPlane;
  initialExperience: "codex";
  initialPresentation: WrenfoldPresentation;
  operational: boolean;
  liveIdentity: ProviderIdentityDto | null;
  managedSessionActive: boolean;
  // False until the Codex Desktop tasks were read once: before that the model lacks them, and tasks
  // that were there all along would look new.
  taskSourcesLoaded: boolean;
  activeManagedTaskId: string | null;
  fastEnabled: boolean;
  reasoningEffort: string | null;
  taskModel: DesktopTaskModel;
  // The routing callbacks, spread into the app shell's props: each is present only while it may be
  // used (see TaskActionCallbacks), and they are rebuilt when the page becomes operational or not.
  callbacks: TaskActionCallbacks;
  voiceInputRuntime: VoiceInputRuntime;
}

type Commit = "urgent" | "transition";

// A displayed value and its current twin. Setting writes the ref at once; the display follows,
// as a low-priority update when asked.
function useCurrent<T>(initial: T): [T, { readonly current: T }, (next: T, commit?: Commit) => void] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = useCallback((next: T, commit: Commit = "urgent") => {
    if (Object.is(ref.current, next)) {
      return;
    }
    ref.current = next;
    show(setValue, next, commit);
  }, []);
  return [value, ref, set];
}

function show<T>(setValue: Dispatch<T>, next: T, commit: Commit): void {
  const apply = () => setValue(next);
  if (commit === "transition") {
    startTransition(apply);
  } else {
    apply();
  }
}

function toRuntimeVoiceTarget(target: VoiceRealtimeTarget): CodexRealtimeVoiceTarget {
  return target.source === "codex-desktop"
    ? target
    : {
        source: "managed",
        identity: {
          providerId: target.providerId,
          accountId: target.accountId,
          credentialGeneration: target.credentialGeneration,
        },
        taskId: target.taskId,
        threadId: target.threadId,
      };
}

// The realtime path's line to the backend: the capture's task as the root knows it now, and the
// realtime-voice commands of its source.
function realtimeVoiceBridge(control: WrenfoldControlPlane, model: () => DesktopTaskModel): CodexRealtimeVoiceBridge {
  return {
    target(selection) {
      const current = model().current();
      const resolved = resolveCodexRealtimeVoiceTarget(
        selection ? { provider: "codex", taskId: selection.taskId, source: selection.source, state: "idle" } : null,
        current,
        current.operational,
      );
      if (!resolved || resolved.source === "codex-desktop") {
        return resolved;
      }
      return { source: "managed", ...resolved.identity, taskId: resolved.taskId, threadId: resolved.threadId };
    },
    start: (target, sdp) => startCodexRealtimeVoice(control, toRuntimeVoiceTarget(target), sdp),
    stop: (target) => stopCodexRealtimeVoice(control, toRuntimeVoiceTarget(target)),
  };
}

export function useDesktopRoot(props: DesktopRootProps = {}): DesktopRootView {
  const runtime = useMemo(() => props.runtime ?? createDesktopRuntime(), [props.runtime]);
  const control = useMemo(() => props.control ?? createControlPlane(), [props.control]);
  const [initialPresentation] = useState(() => props.initialPresentation ?? requestedPresentation());
  const workspaceRef = useRef(props.workspace ?? shellHomeDirectory);
  useEffect(() => {
    workspaceRef.current = props.workspace ?? shellHomeDirectory;
  });
  const operational = runtime.surface === DESKTOP_SHELL_SURFACE && control.available;
  const operationalRef = useRef(operational);
  useEffect(() => {
    operationalRef.current = operational;
  });
  const visible = useDocumentVisibility();
  const visibleRef = useRef(visible);
  useEffect(() => {
    visibleRef.current = visible;
  });

  const [liveIdentity, liveRef, setLiveIdentity] = useCurrent<ProviderIdentityDto | null>(null);
  const [managedHealthy, healthyRef, setManagedHealthy] = useCurrent(false);
  const [tasks, tasksRef, setTasks] = useCurrent<readonly ManagedCodexTask[]>([]);
  const [activeTaskId, activeTaskRef, setActiveTaskId] = useCurrent<string | null>(null);
  const [lifecycle, lifecycleRef, setLifecycle] = useCurrent<CodexLifecycleSnapshot | null>(null);
  const [desktopProjects, projectsRef, setDesktopProjects] = useCurrent<readonly CodexDesktopProject[]>([]);
  const [followups, followupsRef, setFollowups] = useCurrent<CodexDesktopFollowupStatus>(EMPTY_DESKTOP_FOLLOWUPS);
  const [desktopProjectsRead, , setDesktopProjectsRead] = useCurrent(false);
  // The managed tasks are known: the first drain of the live identity is done, or there is none.
  // Before that a reloaded page has no baseline, and tasks there all along would come forward.
  const [managedTasksRead, , setManagedTasksRead] = useCurrent(false);
  const [fastEnabled, fastRef, setFastEnabled] = useCurrent(false);
  const [reasoningEffort, effortRef, setReasoningEffort] = useCurrent<string | null>(null);

  const providerActiveRef = useRef<ProviderIdentityDto | null>(null);
  const reasoningOptionsRef = useRef<readonly string[]>([]);
  const modelsRef = useRef<readonly ManagedCodexModelCapability[]>([]);
  const modelsKeyRef = useRef<string | null>(null);
  const scopesRef = useRef<ReadonlyMap<string, AccountSelectionScope>>(new Map());
  const projectTaskListsRef = useRef<ProjectTaskListCache>(new Map());
  const detailExpandedRef = useRef(false);
  // Bumped by every reset, so that a run that began before it cannot bring old data back.
  const epochRef = useRef(0);

  const commitTasks = useCallback(
    (next: readonly ManagedCodexTask[], commit: Commit) => {
      const kept = retainManagedTasks(tasksRef.current, next);
      setTasks(kept, commit);
      setActiveTaskId(activeTaskIdAfterCommit(kept, activeTaskRef.current), commit);
    },
    [tasksRef, setTasks, activeTaskRef, setActiveTaskId],
  );

  const commitProjects = useCallback(
    (incoming: readonly CodexDesktopProject[]) => {
      const kept = stabilizeDesktopProjectOrder(projectsRef.current, incoming);
      setDesktopProjects(kept, "transition");
      projectTaskListsRef.current = pruneDesktopProjectTaskLists(projectTaskListsRef.current, kept);
      return kept;
    },
    [projectsRef, setDesktopProjects],
  );

  const updateLiveIdentity = useCallback(
    (next: ProviderIdentityDto | null) => {
      if (sameOptionalIdentity(liveRef.current, next)) {
        return;
      }
      setLiveIdentity(next);
      modelsKeyRef.current = null;
      modelsRef.current = [];
      reasoningOptionsRef.current = [];
      setReasoningEffort(null);
      setManagedHealthy(false);
    },
    [liveRef, setLiveIdentity, setReasoningEffort, setManagedHealthy],
  );

  const forgetIdentity = useCallback(() => {
    scopesRef.current = new Map();
    updateLiveIdentity(null);
  }, [updateLiveIdentity]);

  // Not operational: nothing polled may stay on screen.
  useEffect(() => {
    if (operational) {
      return;
    }
    epochRef.current += 1;
    forgetIdentity();
    providerActiveRef.current = null;
    setManagedHealthy(false);
    commitTasks([], "urgent");
    setLifecycle(null);
    setDesktopProjects([]);
    projectTaskListsRef.current = new Map();
    setFollowups(EMPTY_DESKTOP_FOLLOWUPS);
  }, [operational, forgetIdentity, setManagedHealthy, commitTasks, setLifecycle, setDesktopProjects, setFollowups]);

  const identityJob = useCallback(async () => {
    if (!operationalRef.current) {
      forgetIdentity();
      return;
    }
    const epoch = epochRef.current;
    let contract;
    let snapshot;
    try {
      [contract, snapshot] = await Promise.all([runtime.getProviderContract(), runtime.getProviderSnapshot()]);
    } catch {
      if (epoch === epochRef.current) {
        forgetIdentity();
      }
      return;
    }
    if (epoch !== epochRef.current) {
      return;
    }
    const resolved = resolveLiveManagedCodexIdentity(contract, snapshot);
    if (contract.activeIdentity && snapshot && sameProviderIdentity(contract.activeIdentity, snapshot.activeIdentity)) {
      providerActiveRef.current = identityOf(snapshot.activeIdentity);
    }
    scopesRef.current = selectionScopesOf(snapshot);
    updateLiveIdentity(resolved);
    if (!resolved) {
      setManagedTasksRead(true, "transition");
    }

    const live = liveRef.current;
    if (!live || modelsKeyRef.current === providerIdentityKey(live)) {
      return;
    }
    let models: readonly ManagedCodexModelCapability[] = [];
    try {
      models = await control.listModels(live);
    } catch {
      // Not asked again until the identity changes: the key is recorded below with no models.
    }
    if (epoch !== epochRef.current || !sameOptionalIdentity(liveRef.current, live)) {
      return;
    }
    const reasoning = reasoningFromModels(models);
    modelsKeyRef.current = providerIdentityKey(live);
    modelsRef.current = models;
    reasoningOptionsRef.current = reasoning.options;
    setReasoningEffort(reasoning.effort);
  }, [runtime, control, forgetIdentity, updateLiveIdentity, liveRef, setReasoningEffort, setManagedTasksRead]);

  const managedDrainJob = useCallback(async () => {
    const identity = liveRef.current;
    if (!operationalRef.current) {
      setManagedHealthy(false);
      commitTasks([], "urgent");
      return;
    }
    if (!identity) {
      setManagedHealthy(false);
      return;
    }
    const epoch = epochRef.current;
    const current = () => epoch === epochRef.current && sameOptionalIdentity(liveRef.current, identity);
    try {
      const drain = await control.drainEvents(identity);
      if (!current()) {
        return;
      }
      const merged = mergeManagedDrainTasks(tasksRef.current, identity, drain);
      setManagedHealthy(true);
      commitTasks(merged, "transition");
      setManagedTasksRead(true, "transition");
    } catch {
      if (current()) {
        setManagedHealthy(false);
        setManagedTasksRead(true, "transition");
      }
    }
  }, [control, liveRef, tasksRef, setManagedHealthy, commitTasks, setManagedTasksRead]);

  const hookLifecycleJob = useCallback(async () => {
    if (!operationalRef.current) {
      setLifecycle(null);
      return;
    }
    const epoch = epochRef.current;
    let latest: CodexLifecycleSnapshot | null;
    try {
      latest = await control.latestCodexLifecycle();
    } catch {
      latest = null;
    }
    if (epoch === epochRef.current) {
      setLifecycle(retainLifecycleSnapshot(lifecycleRef.current, latest), "transition");
    }
  }, [control, lifecycleRef, setLifecycle]);

  const desktopProjectsJob = useCallback(async () => {
    if (!operationalRef.current) {
      setDesktopProjects([]);
      setFollowups(EMPTY_DESKTOP_FOLLOWUPS);
      return;
    }
    const epoch = epochRef.current;
    let status: CodexDesktopFollowupStatus;
    try {
      status = await control.drainCodexDesktopFollowups();
    } catch {
      // A failed drain has dropped its app-server connection: no approval may stay on screen
      // without a responder.
      status = EMPTY_DESKTOP_FOLLOWUPS;
    }
    if (epoch !== epochRef.current) {
      return;
    }
    let projects = projectsRef.current;
    if (shouldPollDesktopProjectSnapshot(detailExpandedRef.current, visibleRef.current)) {
      try {
        const read = await control.codexDesktopProjects();
        if (epoch !== epochRef.current) {
          return;
        }
        projects = commitProjects(read);
      } catch {
        // The last known projects stay.
      }
      // In the projects' own transition, so that no render has the flag without the tasks.
      setDesktopProjectsRead(true, "transition");
    }
    const external = await Promise.all(
      projects
        .filter(awaitsExternalApproval)
        .map((project) =>
          control
            .inspectCodexDesktopExternalApproval(project.threadId)
            .catch((): CodexDesktopFollowupApproval | null => null),
        ),
    );
    if (epoch !== epochRef.current) {
      return;
    }
    const approvals = followupApprovalsByThread(status.pendingApprovals, external);
    const next = { ...status, pendingApprovals: [...approvals.values()] };
    setFollowups(retainDesktopFollowupStatus(followupsRef.current, next), "transition");
  }, [control, projectsRef, followupsRef, commitProjects, setDesktopProjects, setFollowups, setDesktopProjectsRead]);

  const identityPollMs = props.identityPollMs ?? DEFAULT_IDENTITY_POLL_MS;
  const managedPollMs = props.managedPollMs ?? DEFAULT_MANAGED_POLL_MS;
  const hookPollMs = props.hookPollMs ?? DEFAULT_HOOK_POLL_MS;
  const desktopProjectPollMs = props.desktopProjectPollMs ?? DEFAULT_DESKTOP_PROJECT_POLL_MS;
  const identityLoop = useSerialPoll(identityJob, operational, backgroundTaskPollInterval(identityPollMs, visible));
  useSerialPoll(managedDrainJob, operational, backgroundTaskPollInterval(managedPollMs, visible));
  useSerialPoll(hookLifecycleJob, operational, backgroundTaskPollInterval(hookPollMs, visible));
  const projectsLoop = useSerialPoll(
    desktopProjectsJob,
    operational,
    backgroundTaskPollInterval(desktopProjectPollMs, visible),
  );

  const taskModel = useMemo<DesktopTaskModel>(
    () => ({
      selectExactTask(taskId) {
        if (!healthyRef.current || !tasksRef.current.some((task) => task.taskId === taskId)) {
          throw new Error(SELECTED_TASK_UNAVAILABLE);
        }
        setActiveTaskId(taskId);
      },
      updateExactTask(task) {
        if (!sameOptionalIdentity(task.identity, liveRef.current)) {
          return;
        }
        commitTasks(withExactTask(tasksRef.current, task), "urgent");
      },
      stepReasoning(step) {
        if (reasoningOptionsRef.current.length > 0) {
          setReasoningEffort(steppedReasoningEffort(reasoningOptionsRef.current, effortRef.current, step));
        }
      },
      toggleFast() {
        setFastEnabled(!fastRef.current);
      },
      setWidgetDetailExpanded(expanded) {
        detailExpandedRef.current = expanded;
      },
      retainProjectTaskList(rootThreadId, list) {
        projectTaskListsRef.current = retainDesktopProjectTaskLists(projectTaskListsRef.current, rootThreadId, list);
      },
      commitDesktopProjects(projects) {
        commitProjects(projects);
      },
      setDesktopFollowups(status) {
        setFollowups(retainDesktopFollowupStatus(followupsRef.current, status));
      },
      cacheManagedModels(identity, models) {
        if (sameOptionalIdentity(liveRef.current, identity)) {
          modelsKeyRef.current = providerIdentityKey(identity);
          modelsRef.current = models;
        }
      },
      recordAccountSelection(active, live) {
        providerActiveRef.current = active;
        updateLiveIdentity(live);
      },
      triggerIdentityPoll() {
        identityLoop.trigger();
      },
      triggerDesktopProjectsPoll() {
        projectsLoop.trigger();
      },
      current() {
        return {
          operational: operationalRef.current,
          liveIdentity: liveRef.current,
          providerActiveIdentity: providerActiveRef.current,
          managedHealthy: healthyRef.current,
          tasks: tasksRef.current,
          activeTaskId: activeTaskRef.current,
          lifecycle: lifecycleRef.current,
          desktopProjects: projectsRef.current,
          desktopFollowups: followupsRef.current,
          fastEnabled: fastRef.current,
          reasoningEffort: effortRef.current,
          reasoningOptions: reasoningOptionsRef.current,
          managedModels: modelsRef.current,
          modelsIdentityKey: modelsKeyRef.current,
          selectionScopes: scopesRef.current,
          projectTaskLists: projectTaskListsRef.current,
          widgetDetailExpanded: detailExpandedRef.current,
        };
      },
      workspace() {
        return workspaceRef.current();
      },
    }),
    [
      healthyRef,
      tasksRef,
      setActiveTaskId,
      liveRef,
      commitTasks,
      setReasoningEffort,
      effortRef,
      setFastEnabled,
      fastRef,
      activeTaskRef,
      lifecycleRef,
      projectsRef,
      followupsRef,
      commitProjects,
      setFollowups,
      updateLiveIdentity,
      identityLoop,
      projectsLoop,
    ],
  );

  const dialogs = useMemo(() => props.dialogs ?? createShellDialogs(invokeShellCommand), [props.dialogs]);
  const widgetActions = useMemo(
    () => createWidgetActionDispatcher({ control, runtime, model: () => taskModel }),
    [control, runtime, taskModel],
  );
  const callbacks = useMemo(() => {
    return createTaskActionCallbacks(
      {
        control,
        runtime,
        model: () => taskModel,
        widgetActions,
        dialogs,
        playPageStatusSound: (signal) => playWidgetStatusSound(signal.state, signal.volume),
      },
      operational,
    );
  }, [control, runtime, taskModel, widgetActions, dialogs, operational]);

  // Whether the backend recognizes speech itself, asked once per page; until it answers, the
  // page's own engines stand ready.
  const [nativeSpeech, setNativeSpeech] = useState(false);
  useEffect(() => {
    let current = true;
    void probePageNativeSpeech().then((offered) => {
      if (current) {
        setNativeSpeech(offered);
      }
    });
    return () => {
      current = false;
    };
  }, []);

  // One voice runtime per page: the backend's on-device recognizer where it offers one; else Codex
  // realtime for the capture's task where the page can run it, the page's own recognizer otherwise.
  const voiceInputRuntime = useMemo(
    () =>
      createReliableVoiceInputRuntime(
        createCodexRealtimeVoiceInputRuntime(realtimeVoiceBridge(control, () => taskModel)),
        undefined,
        { ...pageVoiceEnvironment(), nativeSpeech },
      ),
    [control, taskModel, nativeSpeech],
  );

  // One numbering for the page's life.
  const [taskNumbers] = useState(() => new ManagedTaskNumbers());
  const codex = useMemo(() => {
    if (!operational) {
      return demoState.codex;
    }
    const approvals = new Map(followups.pendingApprovals.map((approval) => [approval.threadId, approval]));
    return applyManagedCodexState(
      demoState.codex,
      tasks,
      lifecycle,
      desktopProjects,
      approvals,
      new Set(followups.activeThreadIds),
      taskNumbers.update(tasks),
    );
  }, [operational, tasks, lifecycle, desktopProjects, followups, taskNumbers]);
  const state = useMemo(() => (codex === demoState.codex ? demoState : { ...demoState, codex }), [codex]);

  return {
    state,
    runtime,
    control,
    initialExperience: "codex",
    initialPresentation,
    operational,
    liveIdentity,
    managedSessionActive: liveIdentity !== null && managedHealthy,
    taskSourcesLoaded: !operational || (desktopProjectsRead && managedTasksRead),
    activeManagedTaskId: activeTaskId,
    fastEnabled,
    reasoningEffort,
    taskModel,
    callbacks,
    voiceInputRuntime,
  };
}
