/*
 * Each command body hands the request record already read from the call to a function in
 * `codex_desktop_followup`, and turns the result into one reply to the page. A failure becomes a
 * text refusal, a success without a value becomes null, and a value becomes JSON. Most bodies
 * leave that choice to the shared `answer` template; the voice start and the external approval
 * lookup build their own replies, because the page needs another shape from them. No state is kept
 * here: the activity and follow-up states come in as const references.
 */
#include "command_dispatch/desktop_controls_commands.h"

#include <nlohmann/json.hpp>

#include <type_traits>

namespace wrenfold::command_dispatch {

namespace followup = codex_desktop_followup;

namespace {

// Sends one result as the call's only reply. The branch on `T` is taken at compile time, since a
// void result has no value to convert: the JSON line would not compile for it. For other types, a
// conversion to `ordered_json` must exist for `T`, and the keys keep the order in which it writes
// them.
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

void codex_desktop_run_controls(Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
                                const RequestArgument<followup::CodexDesktopRunControlsRequest>& argument) {
    answer(call, followup::codex_desktop_run_controls(activity, followups, argument.request));
}

void list_codex_desktop_skills(Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
                               const RequestArgument<followup::CodexDesktopComposerCapabilitiesRequest>& argument) {
    answer(call, followup::list_codex_desktop_skills(activity, followups, argument.request));
}

void search_codex_desktop_files(Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
                                const RequestArgument<followup::CodexDesktopFileSearchRequest>& argument) {
    answer(call, followup::search_codex_desktop_files(activity, followups, argument.request));
}

void interrupt_codex_desktop_followup(Invocation& call, const DesktopActivity& activity,
                                      const DesktopFollowups& followups,
                                      const RequestArgument<followup::CodexDesktopInterruptRequest>& argument) {
    answer(call, followup::interrupt_codex_desktop_followup(activity, followups, argument.request));
}

void start_codex_desktop_realtime_voice(Invocation& call, const DesktopActivity& activity,
                                        const DesktopFollowups& followups,
                                        const RequestArgument<followup::CodexDesktopRealtimeStartRequest>& argument) {
    // This does not use `answer`, which would send the value bare. The doubled braces below
    // matter: they make an object with one key, while a single pair of braces would make an array
    // of two strings.
    auto started = followup::start_codex_desktop_realtime_voice(activity, followups, argument.request);
    if (!started) return call.reject_text(display_text(started.error()));
    // The page takes the answer only as a record of its one key.
    call.resolve(nlohmann::ordered_json{{"sdp", *started}});
}

void stop_codex_desktop_realtime_voice(Invocation& call, const DesktopActivity& activity,
                                       const DesktopFollowups& followups,
                                       const RequestArgument<followup::CodexDesktopRealtimeStopRequest>& argument) {
    answer(call, followup::stop_codex_desktop_realtime_voice(activity, followups, argument.request));
}

void respond_codex_desktop_followup_approval(
    Invocation& call, const DesktopFollowups& followups,
    const RequestArgument<followup::CodexDesktopFollowupApprovalRequest>& argument) {
    answer(call, followup::respond_codex_desktop_followup_approval(followups, argument.request));
}

void inspect_codex_desktop_external_approval(
    Invocation& call, const DesktopFollowups& followups,
    const RequestArgument<followup::CodexDesktopExternalApprovalInspectRequest>& argument) {
    // The result has two layers: the lookup may fail, and a lookup that succeeds may find nothing.
    // An empty optional is answered as null, not as a refusal, so the page can tell the two apart.
    // Both checks must come before the double dereference.
    auto pending = followup::inspect_external_approval(followups, argument.request.thread_id);
    if (!pending) return call.reject_text(display_text(pending.error()));
    if (!*pending) return call.resolve_null();
    call.resolve(nlohmann::ordered_json(**pending));
}

void respond_codex_desktop_external_approval(
    Invocation& call, const DesktopFollowups& followups,
    const RequestArgument<followup::CodexDesktopExternalApprovalResponseRequest>& argument) {
    answer(call, followup::respond_external_approval(followups, argument.request));
}

}  // namespace wrenfold::command_dispatch
