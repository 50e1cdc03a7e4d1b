// What a deck action is: one registered entry that says when it applies and what it does. Its
// `perform` reads the root's state and the request, and answers with the one command to send and
// the state change that follows the command's reply, which the dispatcher carries out.
import type {
  CodexDesktopFollowupStatus,
  CodexRunCapabilities,
  ManagedCodexTask,
  ProviderIdentityDto,
  WidgetActionRequest,
  WidgetActionResult,
} from "../domain";
import type { DesktopRootCurrent, DesktopRuntime, ReasoningStep, WrenfoldControlPlane } from "../runtime";

// The root's newest values, read once when the action was asked for.
export type ActionState = Readonly<DesktopRootCurrent>;

// The checks an action sits behind, each with the ones before it: the page is operational; then a
// healthy managed session, on Codex; then the exact managed task the request names.
export type ActionGate = "operational" | "managed" | "exact-task";

// One change of the root's state, carried out on the task model in the order given.
export type StateChange =
  | { kind: "store-task"; task: ManagedCodexTask }
  // A task the backend just made: stored, and selected once the model holds it.
  | { kind: "store-and-select-task"; task: ManagedCodexTask }
  | { kind: "select-task"; taskId: string }
  | { kind: "toggle-fast" }
  | { kind: "step-reasoning"; step: ReasoningStep }
  | { kind: "desktop-followups"; status: CodexDesktopFollowupStatus }
  | { kind: "poll-desktop-projects" };

export interface ActionNext {
  changes?: readonly StateChange[];
  // What the deck is answered, for a Codex Desktop action.
  result?: WidgetActionResult;
}

export interface ActionPlan {
  // The one command the action sends; none for an action that only changes the page's state.
  command?: () => Promise<unknown>;
  // The state change once the command answered, from its reply and the newest state; it may
  // still refuse a reply that does not fit the request.
  next?: (reply: unknown, latest: ActionState) => ActionNext;
}

// A plan whose `next` is typed by the command's reply.
export function sends<Reply>(
  command: () => Promise<Reply>,
  next?: (reply: Reply, latest: ActionState) => ActionNext,
): ActionPlan {
  return next ? { command, next: (reply, latest) => next(reply as Reply, latest) } : { command };
}

// A plan that sends nothing.
export function changes(...list: StateChange[]): ActionPlan {
  return { next: () => ({ changes: list }) };
}

// What an action may use besides the state: the clients, and the reads it may need before it can
// name its command.
export interface ActionContext {
  control: WrenfoldControlPlane;
  runtime: DesktopRuntime;
  // The newest state, for what an action reads after an await.
  latest(): ActionState;
  // The working directory of new projectless tasks: the home directory.
  workspace(): Promise<string>;
  // The managed run settings of `identity`: its cached models, else asked for and cached.
  managedRunCapabilities(identity: ProviderIdentityDto): Promise<CodexRunCapabilities>;
}

type Planned = ActionPlan | Promise<ActionPlan>;

interface ActionEntry {
  // Names the entry in a refusal; the action ids it answers are its `appliesTo`'s.
  name: string;
  // Whether this entry answers the request in this state. No two entries may answer the same one.
  appliesTo(state: ActionState, request: WidgetActionRequest): boolean;
}

export interface StateAction extends ActionEntry {
  gate: "operational" | "managed";
  perform(state: ActionState, request: WidgetActionRequest, context: ActionContext): Planned;
}

export interface TaskAction extends ActionEntry {
  gate: "exact-task";
  perform(state: ActionState, request: WidgetActionRequest, context: ActionContext, task: ManagedCodexTask): Planned;
}

export type WidgetAction = StateAction | TaskAction;

export type WidgetActionDispatcher = (request: WidgetActionRequest) => Promise<WidgetActionResult | void>;

// A refusal is an Error with a fixed text; it is raised before anything is sent.
export function refuse(message: string): never {
  throw new Error(message);
}
