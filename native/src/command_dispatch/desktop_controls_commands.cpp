#include "command_dispatch/desktop_controls_commands.h"

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace wrenfold::command_dispatch {

namespace followup = codex_desktop_followup;
using codex_desktop_activity::CodexDesktopActivityState;
using followup::CodexDesktopFollowupState;

namespace {

// The states and the request of one call, or nothing once the call was refused.
template <typename Request>
struct Decoded {
    const CodexDesktopActivityState* activity = nullptr;
    const CodexDesktopFollowupState* followups = nullptr;
    Request request;
};

// Decodes the arguments in the command's order: the activity state (none for the approval
// answers), the follow-up state, then "request". The async commands take both states from the
// application ("app").
template <typename Reader>
auto decode(Invocation& call, std::string_view activity_key, std::string_view followups_key, Reader&& read)
    -> std::optional<Decoded<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type>> {
    using Request = typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type;
    const CodexDesktopActivityState* activity = nullptr;
    if (!activity_key.empty()) {
        auto found = call.state<CodexDesktopActivityState>(activity_key);
        if (!found) {
            call.reject_text(found.error());
            return std::nullopt;
        }
        activity = *found;
    }
    auto followups = call.state<CodexDesktopFollowupState>(followups_key);
    if (!followups) {
        call.reject_text(followups.error());
        return std::nullopt;
    }
    auto value = call.strict_value("request");
    if (!value) {
        call.reject_text(value.error());
        return std::nullopt;
    }
    auto request = std::forward<Reader>(read)(*value);
    if (!request) {
        call.reject_text(call.invalid("request", request.error().message));
        return std::nullopt;
    }
    return Decoded<Request>{activity, *followups, std::move(*request)};
}

template <typename T>
void answer(Invocation& call, const followup::FollowupResult<T>& result) {
    if (!result) return call.reject_text(display_text(result.error()));
    if constexpr (std::is_void_v<T>) {
        call.resolve_null();
    } else {
        call.resolve(nlohmann::ordered_json(*result));
    }
}

}  // namespace

void codex_desktop_run_controls(Invocation& call) {
    auto decoded = decode(call, "app", "app", followup::read_run_controls_request);
    if (!decoded) return;
    answer(call, followup::codex_desktop_run_controls(*decoded->activity, *decoded->followups, decoded->request));
}

void list_codex_desktop_skills(Invocation& call) {
    auto decoded = decode(call, "activity", "followups", followup::read_composer_capabilities_request);
    if (!decoded) return;
    answer(call, followup::list_codex_desktop_skills(*decoded->activity, *decoded->followups, decoded->request));
}

void search_codex_desktop_files(Invocation& call) {
    auto decoded = decode(call, "activity", "followups", followup::read_file_search_request);
    if (!decoded) return;
    answer(call, followup::search_codex_desktop_files(*decoded->activity, *decoded->followups, decoded->request));
}

void interrupt_codex_desktop_followup(Invocation& call) {
    auto decoded = decode(call, "activity", "followups", followup::read_interrupt_request);
    if (!decoded) return;
    answer(call, followup::interrupt_codex_desktop_followup(*decoded->activity, *decoded->followups, decoded->request));
}

void start_codex_desktop_realtime_voice(Invocation& call) {
    auto decoded = decode(call, "activity", "followups", followup::read_realtime_start_request);
    if (!decoded) return;
    auto started = followup::start_codex_desktop_realtime_voice(*decoded->activity, *decoded->followups,
                                                                decoded->request);
    if (!started) return call.reject_text(display_text(started.error()));
    // The page takes the answer only as a record of its one key.
    call.resolve(nlohmann::ordered_json{{"sdp", *started}});
}

void stop_codex_desktop_realtime_voice(Invocation& call) {
    auto decoded = decode(call, "activity", "followups", followup::read_realtime_stop_request);
    if (!decoded) return;
    answer(call,
           followup::stop_codex_desktop_realtime_voice(*decoded->activity, *decoded->followups, decoded->request));
}

void respond_codex_desktop_followup_approval(Invocation& call) {
    auto decoded = decode(call, "", "followups", followup::read_followup_approval_request);
    if (!decoded) return;
    answer(call, followup::respond_codex_desktop_followup_approval(*decoded->followups, decoded->request));
}

void inspect_codex_desktop_external_approval(Invocation& call) {
    auto decoded = decode(call, "", "app", followup::read_external_approval_inspect_request);
    if (!decoded) return;
    auto pending = followup::inspect_external_approval(*decoded->followups, decoded->request.thread_id);
    if (!pending) return call.reject_text(display_text(pending.error()));
    if (!*pending) return call.resolve_null();
    call.resolve(nlohmann::ordered_json(**pending));
}

void respond_codex_desktop_external_approval(Invocation& call) {
    auto decoded = decode(call, "", "app", followup::read_external_approval_response_request);
    if (!decoded) return;
    answer(call, followup::respond_external_approval(*decoded->followups, decoded->request));
}

}  // namespace wrenfold::command_dispatch
