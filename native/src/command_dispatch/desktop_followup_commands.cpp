#include "command_dispatch/desktop_followup_commands.h"

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"

#include <nlohmann/json.hpp>

namespace wrenfold::command_dispatch {

using codex_desktop_activity::CodexDesktopActivityState;
using codex_desktop_followup::CodexDesktopFollowupState;

void drain_codex_desktop_followups(Invocation& call) {
    auto followups = call.state<CodexDesktopFollowupState>("app");
    if (!followups) return call.reject_text(followups.error());
    auto status = (*followups)->drain();
    if (!status) return call.reject_text(display_text(status.error()));
    call.resolve(nlohmann::ordered_json(*status));
}

void send_codex_desktop_followup(Invocation& call) {
    auto activity = call.state<CodexDesktopActivityState>("activity");
    if (!activity) return call.reject_text(activity.error());
    auto followups = call.state<CodexDesktopFollowupState>("followups");
    if (!followups) return call.reject_text(followups.error());
    // Read from the call's own text, so that a key given twice anywhere refuses the request.
    auto value = call.strict_value("request");
    if (!value) return call.reject_text(value.error());
    auto request = codex_desktop_followup::read_followup_request(*value);
    if (!request) return call.reject_text(call.invalid("request", request.error().message));

    // The page names only the thread; where it works is looked up again every time.
    auto directory = codex_desktop_followup::exact_observed_thread_cwd(**activity, request->thread_id);
    if (!directory) return call.reject_text(display_text(directory.error()));
    auto sent = (*followups)
                    ->send_with_inputs_and_config(request->thread_id, *directory, request->text, request->inputs,
                                                  request->run_config);
    if (!sent) return call.reject_text(display_text(sent.error()));
    call.resolve(nlohmann::ordered_json(*sent));
}

}  // namespace wrenfold::command_dispatch
