// The page root's state and loops. Four serial loops keep the task model current while the page is
// inside the shell; each poll result is merged so that unchanged data keeps its identity, and the
// root hands the assembled model and the task operations on to the app shell.
//
// Every item lives once, in the root's store: the loops and the task operations read and update
// it, and the root draws the slices it shows, so a poll that changes nothing draws nothing.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createWidgetActionDispatcher } from "./actions";
import { demoState } from "./data";
import {
  ManagedTaskNumbers,
  applyManagedCodexState,
  identityOf,
  providerIdentityKey,
  sameProviderIdentity,
  type CodexDesktopFollowupApproval,
  type CodexDesktopFollowupStatus,
  type CodexDesktopProject,
  type CodexLifecycleSnapshot,
  type ManagedCodexModelCapability,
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
  awaitsExternalApproval,
  backgroundTaskPollInterval,
  committedProjects,
  committedTasks,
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
  initialRootState,
  mergeManagedDrainTasks,
  patched,
  reasoningFromModels,
  requestedPresentation,
  resolveLiveManagedCodexIdentity,
  retainDesktopProjectTaskLists,
  sameOptionalIdentity,
  selectionScopesOf,
  shellHomeDirectory,
  shouldPollDesktopProjectSnapshot,
  steppedReasoningEffort,
  useDocumentVisibility,
  useSerialPoll,
  withExactTask,
  withFollowups,
  withLifecycle,
  withLiveIdentity,
  withoutDesktopProjects,
  withoutIdentity,
  withoutPolledValues,
  type DesktopRuntime,
  type DesktopTaskModel,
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
import { createStore, useStore } from "./store";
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
  const visible = useDocumentVisibility();
  const [store] = useState(() => createStore(initialRootState(operational, visible)));
  // The loops and callbacks read the store; the page follows these two as the root draws them.
  useEffect(() => {
    store.update((state) => patched(state, { operational, visible }));
  }, [store, operational, visible]);
  // Bumped by every reset, so that a run that began before it cannot bring old data back.
  const epochRef = useRef(0);

  const commitProjects = useCallback(
    (incoming: readonly CodexDesktopProject[]) => {
      store.update((state) => committedProjects(state, incoming));
      return store.get().desktopProjects;
    },
    [store],
  );

  // Not operational: nothing polled may stay on screen.
  useEffect(() => {
    if (operational) {
      return;
    }
    epochRef.current += 1;
    store.update(withoutPolledValues);
  }, [store, operational]);

  const identityJob = useCallback(async () => {
    if (!store.get().operational) {
      store.update(withoutIdentity);
      return;
    }
    const epoch = epochRef.current;
    let contract;
    let snapshot;
    try {
      [contract, snapshot] = await Promise.all([runtime.getProviderContract(), runtime.getProviderSnapshot()]);
    } catch {
      if (epoch === epochRef.current) {
        store.update(withoutIdentity);
      }
      return;
    }
    if (epoch !== epochRef.current) {
      return;
    }
    const resolved = resolveLiveManagedCodexIdentity(contract, snapshot);
    const agreed = contract.activeIdentity && snapshot && sameProviderIdentity(contract.activeIdentity, snapshot.activeIdentity);
    store.update((state) => {
      const scoped = {
        ...state,
        ...(agreed && snapshot ? { providerActiveIdentity: identityOf(snapshot.activeIdentity) } : {}),
        selectionScopes: selectionScopesOf(snapshot),
      };
      const next = withLiveIdentity(scoped, resolved);
      return resolved ? next : patched(next, { managedTasksRead: true });
    });

    const live = store.get().liveIdentity;
    if (!live || store.get().modelsIdentityKey === providerIdentityKey(live)) {
      return;
    }
    let models: readonly ManagedCodexModelCapability[] = [];
    try {
      models = await control.listModels(live);
    } catch {
      // Not asked again until the identity changes: the key is recorded below with no models.
    }
    if (epoch !== epochRef.current || !sameOptionalIdentity(store.get().liveIdentity, live)) {
      return;
    }
    const reasoning = reasoningFromModels(models);
    store.update((state) =>
      patched(state, {
        modelsIdentityKey: providerIdentityKey(live),
        managedModels: models,
        reasoningOptions: reasoning.options,
        reasoningEffort: reasoning.effort,
      }),
    );
  }, [store, runtime, control]);

  const managedDrainJob = useCallback(async () => {
    const { operational: running, liveIdentity: identity } = store.get();
    if (!running) {
      store.update((state) => committedTasks(patched(state, { managedHealthy: false }), []));
      return;
    }
    if (!identity) {
      store.update((state) => patched(state, { managedHealthy: false }));
      return;
    }
    const epoch = epochRef.current;
    const current = () => epoch === epochRef.current && sameOptionalIdentity(store.get().liveIdentity, identity);
    try {
      const drain = await control.drainEvents(identity);
      if (!current()) {
        return;
      }
      const merged = mergeManagedDrainTasks(store.get().tasks, identity, drain);
      store.update((state) => committedTasks(patched(state, { managedHealthy: true, managedTasksRead: true }), merged));
    } catch {
      if (current()) {
        store.update((state) => patched(state, { managedHealthy: false, managedTasksRead: true }));
      }
    }
  }, [store, control]);

  const hookLifecycleJob = useCallback(async () => {
    if (!store.get().operational) {
      store.update((state) => withLifecycle(state, null));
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
      store.update((state) => withLifecycle(state, latest));
    }
  }, [store, control]);

  const desktopProjectsJob = useCallback(async () => {
    if (!store.get().operational) {
      store.update(withoutDesktopProjects);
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
    let projects = store.get().desktopProjects;
    if (shouldPollDesktopProjectSnapshot(store.get().widgetDetailExpanded, store.get().visible)) {
      try {
        const read = await control.codexDesktopProjects();
        if (epoch !== epochRef.current) {
          return;
        }
        // In one update with the projects, so that no render has the flag without the tasks.
        store.update((state) => patched(committedProjects(state, read), { desktopProjectsRead: true }));
        projects = store.get().desktopProjects;
      } catch {
        // The last known projects stay.
        store.update((state) => patched(state, { desktopProjectsRead: true }));
      }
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
    store.update((state) => withFollowups(state, next));
  }, [store, control]);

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
        const { managedHealthy, tasks } = store.get();
        if (!managedHealthy || !tasks.some((task) => task.taskId === taskId)) {
          throw new Error(SELECTED_TASK_UNAVAILABLE);
        }
        store.update((state) => patched(state, { activeTaskId: taskId }));
      },
      updateExactTask(task) {
        if (!sameOptionalIdentity(task.identity, store.get().liveIdentity)) {
          return;
        }
        store.update((state) => committedTasks(state, withExactTask(state.tasks, task)));
      },
      stepReasoning(step) {
        store.update((state) =>
          state.reasoningOptions.length > 0
            ? patched(state, { reasoningEffort: steppedReasoningEffort(state.reasoningOptions, state.reasoningEffort, step) })
            : state,
        );
      },
      toggleFast() {
        store.update((state) => patched(state, { fastEnabled: !state.fastEnabled }));
      },
      setWidgetDetailExpanded(expanded) {
        store.update((state) => patched(state, { widgetDetailExpanded: expanded }));
      },
      retainProjectTaskList(rootThreadId, list) {
        store.update((state) =>
          patched(state, { projectTaskLists: retainDesktopProjectTaskLists(state.projectTaskLists, rootThreadId, list) }),
        );
      },
      commitDesktopProjects(projects) {
        commitProjects(projects);
      },
      setDesktopFollowups(status) {
        store.update((state) => withFollowups(state, status));
      },
      cacheManagedModels(identity, models) {
        store.update((state) =>
          sameOptionalIdentity(state.liveIdentity, identity)
            ? patched(state, { modelsIdentityKey: providerIdentityKey(identity), managedModels: models })
            : state,
        );
      },
      recordAccountSelection(active, live) {
        store.update((state) => withLiveIdentity(patched(state, { providerActiveIdentity: active }), live));
      },
      triggerIdentityPoll() {
        identityLoop.trigger();
      },
      triggerDesktopProjectsPoll() {
        projectsLoop.trigger();
      },
      current() {
        return store.get();
      },
      workspace() {
        return workspaceRef.current();
      },
    }),
    [store, commitProjects, identityLoop, projectsLoop],
  );

  // What the root draws, each a slice of the store.
  const liveIdentity = useStore(store, (state) => state.liveIdentity);
  const managedHealthy = useStore(store, (state) => state.managedHealthy);
  const tasks = useStore(store, (state) => state.tasks);
  const activeTaskId = useStore(store, (state) => state.activeTaskId);
  const lifecycle = useStore(store, (state) => state.lifecycle);
  const desktopProjects = useStore(store, (state) => state.desktopProjects);
  const followups = useStore(store, (state) => state.desktopFollowups);
  const desktopProjectsRead = useStore(store, (state) => state.desktopProjectsRead);
  const managedTasksRead = useStore(store, (state) => state.managedTasksRead);
  const fastEnabled = useStore(store, (state) => state.fastEnabled);
  const reasoningEffort = useStore(store, (state) => state.reasoningEffort);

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
