// The managed action dispatcher: every deck action that is not a Codex Desktop follow-up or approval
// becomes one managed Codex command on an exact task, or a change of the task model.
import {
  isVoiceActionRequest,
  type ManagedCodexTask,
  type ProviderIdentityDto,
  type WidgetActionRequest,
  type WidgetActionResult,
} from "../domain";
import type { ManagedServiceTier, WrenfoldControlPlane } from "./controlPlane";
import type { DesktopRuntime } from "./desktopRuntime";
import { refuse } from "./predicates";
import { CODEX_ONLY } from "./taskRouting";
import type { ReasoningStep } from "./taskModel";

export const NATIVE_WORKFLOWS_UNAVAILABLE = "Native workflow execution is unavailable";

const SKILL_ACTIONS = ["bug-check", "diff-check", "git-status", "branch-create", "merge"];
const WORKFLOW_PREFIX = "workflow-";

// The dispatcher's view of the root: the newest values and the task operations.
export interface CodexWidgetActionDependencies {
  control: WrenfoldControlPlane;
  liveIdentity(): ProviderIdentityDto | null;
  tasks(): readonly ManagedCodexTask[];
  activeTaskId(): string | null;
  // The working directory of new projectless tasks: the home directory.
  workspace(): Promise<string>;
  fastEnabled(): boolean;
  toggleFast(): void;
  reasoningEffort(): string | null;
  stepReasoning(step: ReasoningStep): void;
  selectExactTask(taskId: string): void;
  updateExactTask(task: ManagedCodexTask): void;
  openManagementWindow(): Promise<void>;
  runExactWorkflow(workflowId: string): Promise<void>;
}

export type CodexWidgetActionDispatcher = (request: WidgetActionRequest) => Promise<WidgetActionResult | void>;

function randomHex(digits: number): string {
  const bytes = new Uint8Array(Math.ceil(digits / 2));
  globalThis.crypto.getRandomValues(bytes);
  return [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("").slice(0, digits);
}

// A new managed task's id. Where no UUID source exists, the time and random digits stand in.
export function newManagedTaskId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  return uuid ? `vellumgate-${uuid}` : `vellumgate-${Date.now()}-${randomHex(16)}`;
}

// A saved workflow started by its exact id; the id must name a saved workflow.
export async function runExactWorkflow(runtime: DesktopRuntime, operational: boolean, workflowId: string): Promise<void> {
  if (!operational || !runtime.listWorkflows || !runtime.startWorkflow || workflowId === "") {
    refuse(NATIVE_WORKFLOWS_UNAVAILABLE);
  }
  const saved = await runtime.listWorkflows();
  if (!saved.some((workflow) => workflow.id === workflowId)) {
    refuse("The exact saved workflow is unavailable");
  }
  await runtime.startWorkflow(workflowId, { variables: {} });
}

function requestTaskId(request: WidgetActionRequest): string | undefined {
  return "taskId" in request ? request.taskId : undefined;
}

export function createCodexWidgetActionDispatcher(deps: CodexWidgetActionDependencies): CodexWidgetActionDispatcher {
  const { control } = deps;
  const serviceTier = (): ManagedServiceTier => (deps.fastEnabled() ? "fast" : null);

  // The task named by the request, else the active task.
  const exactTask = (request: WidgetActionRequest): ManagedCodexTask => {
    const taskId = requestTaskId(request) ?? deps.activeTaskId();
    if (!taskId) {
      refuse("Select an exact managed Codex task first");
    }
    const task = deps.tasks().find((candidate) => candidate.taskId === taskId);
    if (!task) {
      refuse("The selected managed Codex task is no longer available");
    }
    return task;
  };

  // Task requests carry the task's own identity, task and thread.
  const taskRequest = (task: ManagedCodexTask) => {
    if (task.identity.providerId !== "codex") {
      refuse("Only managed Codex is supported");
    }
    const { providerId, accountId, credentialGeneration } = task.identity;
    return { providerId, accountId, credentialGeneration, taskId: task.taskId, threadId: task.threadId };
  };

  const store = (task: ManagedCodexTask): ManagedCodexTask => {
    deps.updateExactTask(task);
    return task;
  };

  // A task the backend just made becomes the selection once the model holds it.
  const storeAndSelect = (task: ManagedCodexTask): void => {
    deps.updateExactTask(task);
    if (deps.tasks().some((candidate) => candidate.taskId === task.taskId)) {
      deps.selectExactTask(task.taskId);
    }
  };

  const sendText = async (task: ManagedCodexTask, text: string): Promise<void> => {
    const base = taskRequest(task);
    if (task.activeTurnId !== null) {
      store(await control.steerTurn({ ...base, expectedTurnId: task.activeTurnId, text }));
      return;
    }
    store(await control.startTurn({ ...base, text, effort: deps.reasoningEffort(), serviceTier: serviceTier() }));
  };

  const startProjectless = async (text: string | null): Promise<void> => {
    const live = deps.liveIdentity();
    if (!live) {
      refuse("An active managed Codex profile is required");
    }
    const task = await control.startThread({
      providerId: live.providerId,
      accountId: live.accountId,
      credentialGeneration: live.credentialGeneration,
      taskId: newManagedTaskId(),
      cwd: await deps.workspace(),
      model: null,
      serviceTier: serviceTier(),
      initialTurn: text === null ? null : { text, effort: deps.reasoningEffort() },
    });
    storeAndSelect(task);
  };

  return async (request) => {
    if (request.provider !== "codex") {
      refuse(CODEX_ONLY);
    }
    const { actionId } = request;
    if (actionId === "fast-toggle") {
      deps.toggleFast();
      return;
    }
    if (isVoiceActionRequest(request)) {
      const text = request.transcript.trim();
      if (text === "") {
        return;
      }
      if (request.intent === "new-task") {
        await startProjectless(text);
        return;
      }
      await sendText(exactTask(request), text);
      return;
    }
    if (actionId.startsWith(WORKFLOW_PREFIX)) {
      await deps.runExactWorkflow(actionId.slice(WORKFLOW_PREFIX.length));
      return;
    }
    if (actionId === "new-projectless-task") {
      await startProjectless(null);
      return;
    }
    if (actionId === "terminal" || actionId === "send") {
      await deps.openManagementWindow();
      return;
    }
    if (actionId === "reasoning-increase" || actionId === "reasoning-decrease") {
      deps.stepReasoning(actionId === "reasoning-increase" ? "increase" : "decrease");
      return;
    }

    const task = exactTask(request);
    switch (actionId) {
      case "approve":
      case "reject": {
        const approval = task.pendingApproval;
        if (!approval) {
          refuse("The selected task has no exact pending approval");
        }
        store(
          await control.respondApproval({
            ...taskRequest(task),
            requestId: approval.requestId,
            turnId: approval.turnId,
            itemId: approval.itemId,
            decision: actionId === "approve" ? "accept" : "decline",
          }),
        );
        return;
      }
      case "interrupt":
      case "stop": {
        if (task.activeTurnId === null) {
          refuse("The selected task has no active turn");
        }
        store(await control.interruptTurn({ ...taskRequest(task), turnId: task.activeTurnId }));
        return;
      }
      case "fork-new-task":
        storeAndSelect(await control.forkThread({ ...taskRequest(task), newTaskId: newManagedTaskId(), lastTurnId: null }));
        return;
      case "archive": {
        await control.archiveThread(taskRequest(task));
        const next = deps.tasks().find((candidate) => candidate.taskId !== task.taskId);
        if (next) {
          deps.selectExactTask(next.taskId);
        }
        return;
      }
      case "pr-review":
        store(await control.startReview(taskRequest(task)));
        return;
    }
    if (SKILL_ACTIONS.includes(actionId)) {
      store(
        await control.startNamedSkillTurn({
          ...taskRequest(task),
          skillName: actionId,
          text: `Run the ${actionId} skill for this task and report the result.`,
          effort: deps.reasoningEffort(),
          serviceTier: serviceTier(),
        }),
      );
      return;
    }
    refuse(`Unsupported Codex widget action: ${actionId}`);
  };
}
