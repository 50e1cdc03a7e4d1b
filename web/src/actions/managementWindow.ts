// Keys whose work happens in the management window open it on its settings.
import { sends, type StateAction } from "./types";

const OPENERS = new Set(["terminal", "send"]);

export const managementWindowAction: StateAction = {
  name: "management window",
  gate: "managed",
  appliesTo: (_state, request) => OPENERS.has(request.actionId),
  perform: (_state, _request, { control }) => sends(() => control.openControlCenter("settings")),
};
