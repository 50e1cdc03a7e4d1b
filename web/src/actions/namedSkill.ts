// A skill key: a turn on the exact managed task that runs the skill of the key's name.
import { managedTaskRequest, serviceTierOf } from "./requests";
import { sends, type TaskAction } from "./types";

const SKILL_ACTIONS = new Set(["bug-check", "diff-check", "git-status", "branch-create", "merge"]);

export const namedSkillAction: TaskAction = {
  name: "named skill",
  gate: "exact-task",
  appliesTo: (_state, request) => SKILL_ACTIONS.has(request.actionId),
  perform(state, { actionId }, { control }, task) {
    const request = {
      ...managedTaskRequest(task),
      skillName: actionId,
      text: `Run the ${actionId} skill for this task and report the result.`,
      effort: state.reasoningEffort,
      serviceTier: serviceTierOf(state),
    };
    return sends(
      () => control.startNamedSkillTurn(request),
      (reply) => ({ changes: [{ kind: "store-task", task: reply }] }),
    );
  },
};
