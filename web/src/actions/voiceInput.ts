// A spoken prompt: a new projectless task, or text for the exact task, steering its running turn or
// starting its next one. A blank transcript does nothing.
import { isVoiceActionRequest } from "../domain";
import { projectlessStart } from "./projectlessTask";
import { exactTask, managedTaskRequest, serviceTierOf } from "./requests";
import { sends, type StateAction } from "./types";

export const voiceInputAction: StateAction = {
  name: "voice input",
  gate: "managed",
  appliesTo: (_state, request) => isVoiceActionRequest(request),
  perform(state, request, context) {
    const text = isVoiceActionRequest(request) ? request.transcript.trim() : "";
    if (text === "") {
      return {};
    }
    if (isVoiceActionRequest(request) && request.intent === "new-task") {
      return projectlessStart(state, context, text);
    }
    const task = exactTask(state, request);
    const base = managedTaskRequest(task);
    const { control } = context;
    const turnId = task.activeTurnId;
    const command =
      turnId !== null
        ? () => control.steerTurn({ ...base, expectedTurnId: turnId, text })
        : () => control.startTurn({ ...base, text, effort: state.reasoningEffort, serviceTier: serviceTierOf(state) });
    return sends(command, (reply) => ({ changes: [{ kind: "store-task", task: reply }] }));
  },
};
