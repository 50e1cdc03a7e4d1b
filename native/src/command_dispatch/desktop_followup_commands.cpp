/*
 * These bodies pass a call on to the follow-up state and answer with its result as JSON, or with
 * the error's text. Sending first resolves the thread's working directory from the activity state,
 * then gives it to the follow-up state with the request's text, inputs and run configuration.
 */
#include "command_dispatch/desktop_followup_commands.h"

#include <nlohmann/json.hpp>

namespace wrenfold::command_dispatch {

using codex_desktop_activity::CodexDesktopActivityState;
using codex_desktop_followup::CodexDesktopFollowupState;

void drain_codex_desktop_followups(Invocation& call, CodexDesktopFollowupState& followups) {
    auto status = followups.drain();
    if (!status) return call.reject_text(display_text(status.error()));
    call.resolve(nlohmann::ordered_json(*status));
}

void send_codex_desktop_followup(Invocation& call, const CodexDesktopActivityState& activity,
                                 CodexDesktopFollowupState& followups,
                                 const RequestArgument<codex_desktop_followup::CodexDesktopFollowupRequest>& argument) {
    const auto& request = argument.request;
    // The page names only the thread; where it works is looked up again every time.
    auto directory = codex_desktop_followup::exact_observed_thread_cwd(activity, request.thread_id);
    // A thread whose directory can't be resolved is refused here, before the follow-up state is
    // touched, so nothing has been sent when this error reaches the page.
    if (!directory) return call.reject_text(display_text(directory.error()));
    auto sent = followups.send_with_inputs_and_config(request.thread_id, *directory, request.text, request.inputs,
                                                      request.run_config);
    if (!sent) return call.reject_text(display_text(sent.error()));
    call.resolve(nlohmann::ordered_json(*sent));
}

}  // namespace wrenfold::command_dispatch
