/*
 * Takes a command sent by the page, looks its name up in a constant table and runs the matching
 * row's body on the main thread, on the single-worker command lane or on the blocking pool.
 * `handle` wraps the call and its reply slot in an Invocation, whose resolve and reject methods
 * empty the slot on first use, so later answers do nothing. Jobs off the main thread end with the
 * row's own refusal, which counts only when the body left the slot full. The table's order and
 * names are checked at compile time. `stop` raises a flag that `handle` reads first, then stops
 * the lane.
 */
#include "command_dispatch/command_dispatch.h"

#include "command_dispatch/codex_hook_commands.h"
#include "command_dispatch/desktop_activity_commands.h"
#include "command_dispatch/desktop_controls_commands.h"
#include "command_dispatch/desktop_followup_commands.h"
#include "command_dispatch/native_service_commands.h"
#include "command_dispatch/provider_commands.h"
#include "command_dispatch/shell_commands.h"
#include "command_dispatch/widget_shell_commands.h"
#include "command_dispatch/workflow_commands.h"
#include "commands/runtime_state.h"
#include "common/json_text.h"
#include "shell/blocking_pool.h"

#include <exception>

namespace wrenfold::command_dispatch {
namespace {

// Runs an async or lane command's body off the main thread. Whatever it throws stays here, so
// that the worker it runs on goes on serving, and the call is answered if the body did not.
void run_job(const CommandSpec& spec, Invocation& invocation) {
    // The exception's text is dropped, and control goes on to the refusal below, just as after a
    // normal return.
    try {
        spec.run(invocation);
    } catch (...) {}
    // One of the two refusals is attempted after every body. It reaches the page only if the reply
    // is still in the invocation: after an answer, or after `take_reply` handed the slot to later
    // work, it does nothing. The JSON form wins when a row has one, as `refresh_provider_usage`
    // does, whose plain text is empty.
    if (spec.job_failure_json.empty()) {
        invocation.reject_text(spec.job_failure);
    } else {
        // The row holds a view of constant text, while the reply takes a string of its own, hence
        // the copy. The text goes out as it stands, without being quoted again.
        invocation.reject_json_text(std::string(spec.job_failure_json));
    }
}

}  // namespace

// The application is held by reference, so it must outlive the invocation, also when a lane or
// pool job keeps the invocation after `handle` has returned. The call and the reply are owned from
// here on.
Invocation::Invocation(shell::AppHandle& app, shell::CommandCall call, std::unique_ptr<shell::CommandReply> reply)
    : m_app(app), m_call(std::move(call)), m_reply(std::move(reply)) {}

// Builds a new reader on each use. `Decoding::run` asks for it only after the injected values and
// the states were found, so a missing state is reported before a bad argument.
common::CallArguments Invocation::arguments() const {
    // The shell and the argument reader have separate payload enums, translated here; whatever is
    // not Bytes is read as Json.
    return common::CallArguments(
        m_call.command,
        m_call.payload == shell::CommandCall::Payload::Bytes ? common::CallPayload::Bytes : common::CallPayload::Json,
        m_call.body);
}

// Only words the refusal; the caller still has to send it with `reject_text`. Key "request",
// command "workflow_save" and description "no name" give "invalid args `request` for command
// `workflow_save`: no name".
DecodeError Invocation::invalid(std::string_view key, std::string_view description) const {
    return "invalid args `" + std::string(key) + "` for command `" + m_call.command + "`: " + std::string(description);
}

// Finds the window by the label the call carries. On success the pointer is never null, so a
// handler can use it unchecked, but it does not own the window. On failure `Decoding::run` rejects
// the call with this text and the handler does not run.
Result<CallingWindow, DecodeError> CallingWindow::inject(Invocation& call) {
    if (shell::Window* found = call.app().window(call.window_label())) return CallingWindow{found};
    return fail(std::string("the calling web view is not the web view of a window"));
}

// Used by `Decoding::run` when the registry has no state of the type a handler takes. The key
// comes from the row: for `codex_hook_status` the text names field `state`. It only words the
// refusal and does not answer the call.
DecodeError Invocation::state_not_managed(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + m_call.command +
           "`; the state must be put under management before the command runs";
}

// Like the other answers below, it empties the slot with `exchange` before using the reply, so one
// call cannot be answered twice. The value is written as JSON only if the slot is still full.
void Invocation::resolve(const nlohmann::ordered_json& value) {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_json(common::reply_json_text(value));
}

// The text must already be complete JSON, since nothing here checks or quotes it.
void Invocation::resolve_json_text(std::string json_text) {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_json(std::move(json_text));
}

// A success that carries JSON null. `codex_lifecycle_latest` uses it when there is no record yet,
// which the page can tell from a refusal.
void Invocation::resolve_null() {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_json("null");
}

// The bytes take the reply's own path for binary data and are not turned into JSON.
void Invocation::resolve_bytes(std::string bytes) {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_bytes(std::move(bytes));
}

// Refusals travel as JSON too, so plain text is first encoded as a JSON string. Text that is JSON
// already belongs in `reject_json_text`, or it would reach the page quoted twice.
void Invocation::reject_text(std::string_view text) {
    if (m_reply) std::exchange(m_reply, nullptr)->reject(common::reply_json_string(text));
}

// For a refusal with structure, such as an object, instead of a bare string.
void Invocation::reject_json(const nlohmann::ordered_json& value) {
    if (m_reply) std::exchange(m_reply, nullptr)->reject(common::reply_json_text(value));
}

// Passes the text on unquoted, so a plain sentence given here would not be valid JSON.
void Invocation::reject_json_text(std::string json_text) {
    if (m_reply) std::exchange(m_reply, nullptr)->reject(std::move(json_text));
}

// Gives a pointer into the table, or null for an unknown name. `serves` and `handle` both go
// through here, so they agree on which commands exist. The pointer stays good only as long as the
// table the dispatcher was built on.
const CommandSpec* Dispatcher::find(std::string_view command) const {
    // A name outside the contract's lengths is refused without scanning the table; both bounds are
    // themselves allowed. Names starting with "plugin:" skip the test, because the bounds are
    // taken from the page contract alone and the shell's rows are not part of it.
    if (!command.starts_with(shell_command_prefix) &&
        (command.size() < shortest_command || command.size() > longest_command)) {
        return nullptr;
    }
    // A plain scan from the first row. It does not rely on the sort order, so a dispatcher also
    // works on a table that is not sorted.
    for (const auto& spec : m_table) {
        // Comparing sizes first passes over most rows without reading their characters. The match
        // is exact, including case.
        if (spec.name.size() == command.size() && spec.name == command) return &spec;
    }
    return nullptr;
}

void Dispatcher::handle(shell::AppHandle& app, shell::CommandCall call, std::unique_ptr<shell::CommandReply> reply) {
    // At quit nothing new starts; the dropped reply answers the page that the call ended.
    if (m_stopped.load()) return;
    // The lookup must come before the call is moved into an Invocation below, since it reads the
    // name from the call.
    const CommandSpec* spec = find(call.command);
    if (spec == nullptr) {
        // No Invocation exists yet, so the reply is used directly and the text has to be encoded
        // as a JSON string here.
        reply->reject(common::reply_json_string(shell::command_not_found(call.command)));
        return;
    }
    if (spec->runs_on == RunsOn::MainThread) {
        // Lives on the stack and ends with this branch, so a handler that answers later, such as
        // one showing a dialog, must carry the reply away with `take_reply`. This path does not go
        // through `run_job`: an exception passes to the caller, and no failure text is sent.
        Invocation invocation(app, std::move(call), std::move(reply));
        spec->run(invocation);
        return;
    }
    // The call moves into a job of its own; nothing waits for it, and the page's call stays
    // pending until the job answers.
    auto invocation = std::make_shared<Invocation>(app, std::move(call), std::move(reply));
    // The shared pointer keeps the invocation alive until the job is done and keeps the lambda
    // copyable, although an Invocation owns a unique pointer. The row is captured as a bare
    // pointer, which is sound because it points into the table and not into this frame.
    auto job = [spec, invocation] { run_job(*spec, *invocation); };
    // The lane keeps arrival order: a `workflow_list` sent after a `workflow_save` runs once the
    // save's body has ended. Pool jobs give no such promise and may overlap, so commands that
    // depend on one another belong on the lane.
    if (spec->runs_on == RunsOn::Lane) {
        m_lane.post(std::move(job));
    } else {
        // Main-thread rows have returned above, so this takes the Async rows, and would also take
        // any value newly added to RunsOn.
        app.blocking_pool().spawn(std::move(job));
    }
}

void Dispatcher::stop() {
    // Raised before the lane stops, so that a call arriving from then on is dropped at the top of
    // `handle` instead of being posted to a stopped lane. It is never lowered again.
    m_stopped.store(true);
    // Only the lane is stopped here; jobs already handed to the blocking pool belong to the
    // application's pool.
    m_lane.stop();
}

namespace {

// Sorted by name, so the table reads like the page contract's list. A row of the system's own
// is one name of the page contract; the shell's own rows are named as the page sends them.
constexpr CommandSpec commands[] = {
    {"active_experience", RunsOn::MainThread, &serve<&active_experience, "state">, ""},
    {"app_experience_bindings", RunsOn::MainThread, &serve<&app_experience_bindings, "state">, ""},
    {"begin_codex_profile_login", RunsOn::Lane, &serve<&begin_codex_profile_login, "state">,
     commands::runtime_unavailable_text},
    {"cancel_codex_profile_login", RunsOn::Lane, &serve<&cancel_codex_profile_login, "state">,
     commands::runtime_unavailable_text},
    {"capture_app_experience", RunsOn::MainThread, &serve<&capture_app_experience, "state">, ""},
    {"clear_screenshot_candidate_folder", RunsOn::Async, &serve<&clear_screenshot_candidate_folder>,
     screenshot_detection_unavailable_text},
    {"close_control_center_window", RunsOn::MainThread, &serve<&close_control_center_window>, ""},
    {"codex_desktop_projects", RunsOn::Async, &serve<&list_codex_desktop_projects, "state">,
     desktop_activity_unavailable_text},
    {"codex_desktop_run_controls", RunsOn::Async, &serve<&codex_desktop_run_controls, "app", "app">,
     followup_runtime_unavailable_text},
    {"codex_hook_status", RunsOn::MainThread, &serve<&codex_hook_status, "state">, ""},
    {"codex_lifecycle_latest", RunsOn::MainThread, &serve<&codex_lifecycle_latest, "state">, ""},
    {"configure_codex_hooks", RunsOn::MainThread, &serve<&configure_codex_hooks, "state">, ""},
    {"configure_screenshot_candidate_folder", RunsOn::Async, &serve<&configure_screenshot_candidate_folder>,
     screenshot_detection_unavailable_text},
    {"delete_codex_profile", RunsOn::Lane, &serve<&delete_codex_profile, "state">, commands::runtime_unavailable_text},
    {"drain_codex_desktop_followups", RunsOn::Async, &serve<&drain_codex_desktop_followups, "app">,
     followup_runtime_unavailable_text},
    {"hide_widget_window", RunsOn::MainThread, &serve<&hide_widget_window>, ""},
    {"inspect_codex_desktop_external_approval", RunsOn::Async, &serve<&inspect_codex_desktop_external_approval, "app">,
     followup_runtime_unavailable_text},
    {"interrupt_codex_desktop_followup", RunsOn::Lane,
     &serve<&interrupt_codex_desktop_followup, "activity", "followups">, followup_runtime_unavailable_text},
    {"list_codex_desktop_project_tasks", RunsOn::Async, &serve<&list_codex_desktop_project_tasks, "state">,
     desktop_activity_unavailable_text},
    {"list_codex_desktop_projects", RunsOn::Async, &serve<&list_codex_desktop_projects, "state">,
     desktop_activity_unavailable_text},
    {"list_codex_desktop_skills", RunsOn::Lane, &serve<&list_codex_desktop_skills, "activity", "followups">,
     followup_runtime_unavailable_text},
    {"list_screenshot_candidates", RunsOn::Async, &serve<&list_screenshot_candidates>,
     screenshot_detection_unavailable_text},
    {"load_codex_desktop_conversation_image", RunsOn::Async, &serve<&load_codex_desktop_conversation_image, "state">,
     desktop_activity_unavailable_text},
    {"managed_codex_archive_thread", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexArchiveThreadRequest, &commands::managed_codex_archive_thread>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_drain_events", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexDrainEventsRequest, &commands::managed_codex_drain_events>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_fork_thread", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexForkThreadRequest, &commands::managed_codex_fork_thread>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_interrupt_turn", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexInterruptTurnRequest, &commands::managed_codex_interrupt_turn>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_list_models", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexListModelsRequest, &commands::managed_codex_list_models>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_list_skills", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexListSkillsRequest, &commands::managed_codex_list_skills>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_respond_approval", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexApprovalResponseRequest, &commands::managed_codex_respond_approval>,
            "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_start_named_skill_turn", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexStartNamedSkillTurnRequest, &commands::managed_codex_start_named_skill_turn>,
            "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_start_realtime_voice", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexRealtimeStartRequest, &commands::managed_codex_start_realtime_voice>,
            "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_start_review", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexStartReviewRequest, &commands::managed_codex_start_review>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_start_skill_turn", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexStartSkillTurnRequest, &commands::managed_codex_start_skill_turn>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_start_thread", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexStartThreadRequest, &commands::managed_codex_start_thread>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_start_turn", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexStartTurnRequest, &commands::managed_codex_start_turn>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_steer_turn", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexSteerTurnRequest, &commands::managed_codex_steer_turn>, "state">,
     commands::runtime_unavailable_text},
    {"managed_codex_stop_realtime_voice", RunsOn::Lane,
     &serve<&managed<commands::ManagedCodexRealtimeStopRequest, &commands::managed_codex_stop_realtime_voice>, "state">,
     commands::runtime_unavailable_text},
    {"native_speech_cancel", RunsOn::MainThread, &serve<&native_speech_cancel>, ""},
    {"native_speech_start", RunsOn::MainThread, &serve<&native_speech_start>, ""},
    {"native_speech_stop", RunsOn::MainThread, &serve<&native_speech_stop>, ""},
    {"open_codex_project_terminal", RunsOn::Lane,
     &serve<&open_codex_project_terminal, "state", "followups", "providers", "cliSessions">,
     desktop_activity_unavailable_text},
    {"open_codex_thread", RunsOn::Lane, &serve<&open_codex_thread, "state", "followups">,
     desktop_activity_unavailable_text},
    {"open_control_center_window", RunsOn::MainThread, &serve<&open_control_center_window>, ""},
    {"open_input_monitoring_settings", RunsOn::MainThread, &serve<&open_input_monitoring_settings>, ""},
    {"play_widget_status_sound", RunsOn::Async, &serve<&play_widget_status_sound, "player">,
     status_sound_job_failure_text},
    {"plugin:deep-link|get_current", RunsOn::MainThread, &serve<&deep_link_get_current>, ""},
    {"plugin:dialog|message", RunsOn::MainThread, &serve<&dialog_message>, ""},
    {"plugin:dialog|open", RunsOn::MainThread, &serve<&dialog_open>, ""},
    {"plugin:event|listen", RunsOn::MainThread, &serve<&event_listen>, ""},
    {"plugin:event|unlisten", RunsOn::MainThread, &serve<&event_unlisten>, ""},
    {"plugin:global-shortcut|is_registered", RunsOn::MainThread, &serve<&global_shortcut_is_registered>, ""},
    {"plugin:global-shortcut|register", RunsOn::MainThread, &serve<&global_shortcut_register>, ""},
    {"plugin:global-shortcut|unregister", RunsOn::MainThread, &serve<&global_shortcut_unregister>, ""},
    {"plugin:global-shortcut|unregister_all", RunsOn::MainThread, &serve<&global_shortcut_unregister_all>, ""},
    {"plugin:opener|open_url", RunsOn::MainThread, &serve<&opener_open_url>, ""},
    {"plugin:path|resolve_directory", RunsOn::MainThread, &serve<&path_resolve_directory>, ""},
    {"plugin:window|internal_toggle_maximize", RunsOn::MainThread, &serve<&window_internal_toggle_maximize>, ""},
    {"plugin:window|scale_factor", RunsOn::MainThread, &serve<&window_scale_factor>, ""},
    {"plugin:window|start_dragging", RunsOn::MainThread, &serve<&window_start_dragging>, ""},
    {"poll_codex_profile_login", RunsOn::Lane, &serve<&poll_codex_profile_login, "state", "followups", "cliSessions">,
     commands::runtime_unavailable_text},
    {"present_widget_attention", RunsOn::MainThread, &serve<&present_widget_attention>, ""},
    {"provider_contract", RunsOn::MainThread, &serve<&provider_contract, "state">, ""},
    {"provider_snapshot", RunsOn::MainThread, &serve<&provider_snapshot, "state">, ""},
    {"refresh_provider_usage", RunsOn::Async, &serve<&refresh_provider_usage>, "", usage_refresh_failure_json},
    {"relaunch_codex_desktop_for_account", RunsOn::Lane,
     &serve<&relaunch_codex_desktop_for_account, "state", "followups", "cliSessions">,
     commands::runtime_unavailable_text},
    {"remove_app_experience", RunsOn::MainThread, &serve<&remove_app_experience, "state">, ""},
    {"remove_codex_hooks", RunsOn::MainThread, &serve<&remove_codex_hooks, "state">, ""},
    {"request_microphone_access", RunsOn::Async, &serve<&request_microphone_access>, microphone_unavailable_text},
    {"request_native_speech_access", RunsOn::Async, &serve<&request_native_speech_access>,
     native_speech_unavailable_text},
    {"respond_codex_desktop_external_approval", RunsOn::Async, &serve<&respond_codex_desktop_external_approval, "app">,
     followup_runtime_unavailable_text},
    {"respond_codex_desktop_followup_approval", RunsOn::Lane,
     &serve<&respond_codex_desktop_followup_approval, "followups">, followup_runtime_unavailable_text},
    {"search_codex_desktop_files", RunsOn::Lane, &serve<&search_codex_desktop_files, "activity", "followups">,
     followup_runtime_unavailable_text},
    {"send_codex_desktop_followup", RunsOn::Lane, &serve<&send_codex_desktop_followup, "activity", "followups">,
     followup_runtime_unavailable_text},
    {"set_widget_all_tasks_rows", RunsOn::MainThread, &serve<&set_widget_all_tasks_rows>, ""},
    {"set_widget_always_on_top", RunsOn::MainThread, &serve<&set_widget_always_on_top>, ""},
    {"set_widget_detail_expanded", RunsOn::MainThread, &serve<&set_widget_detail_expanded>, ""},
    {"show_widget_window", RunsOn::MainThread, &serve<&show_widget_window>, ""},
    {"start_codex_desktop_realtime_voice", RunsOn::Lane,
     &serve<&start_codex_desktop_realtime_voice, "activity", "followups">, followup_runtime_unavailable_text},
    {"stop_codex_desktop_realtime_voice", RunsOn::Lane,
     &serve<&stop_codex_desktop_realtime_voice, "activity", "followups">, followup_runtime_unavailable_text},
    {"switch_codex_account", RunsOn::Lane, &serve<&switch_codex_account, "state", "followups", "cliSessions">,
     commands::runtime_unavailable_text},
    {"workflow_cancel", RunsOn::Lane, &serve<&workflow_cancel, "state">, workflow_job_failure_text},
    {"workflow_delete", RunsOn::Lane, &serve<&workflow_delete, "state">, workflow_job_failure_text},
    {"workflow_list", RunsOn::Lane, &serve<&workflow_list, "state">, workflow_job_failure_text},
    {"workflow_migrate_legacy", RunsOn::MainThread, &serve<&workflow_migrate_legacy>, ""},
    {"workflow_respond_approval", RunsOn::Lane, &serve<&workflow_respond_approval, "state">, workflow_job_failure_text},
    {"workflow_resume", RunsOn::Lane, &serve<&workflow_resume, "state">, workflow_job_failure_text},
    {"workflow_save", RunsOn::Lane, &serve<&workflow_save, "state">, workflow_job_failure_text},
    {"workflow_start", RunsOn::Lane, &serve<&workflow_start, "state">, workflow_job_failure_text},
    {"workflow_status", RunsOn::Lane, &serve<&workflow_status, "state">, workflow_job_failure_text},
    {"workflow_validate", RunsOn::MainThread, &serve<&workflow_validate>, ""},

};

// Runs in the compiler. It does not ask that every contract name has a row: a name without one is
// simply answered as not found.
constexpr bool rows_sorted_and_in_contract() {
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        const auto name = commands[i].name;
        // The order is strict, so a duplicate name fails as well. Characters are compared by code:
        // "list_codex_desktop_project_tasks" comes before "list_codex_desktop_projects" because
        // '_' (95) is less than 's' (115). The first row has no neighbour to compare with.
        if (i > 0 && !(commands[i - 1].name < name)) return false;
        // The shell's own rows are exempt from the contract, so for them only the order is
        // checked.
        if (!name.starts_with(shell_command_prefix) && !shell::in_page_contract(name)) return false;
    }
    return true;
}
// A misplaced, repeated or misspelt contract name stops the build here, before it could become a
// command the page cannot reach.
static_assert(rows_sorted_and_in_contract(),
              "the rows are sorted by name, and each row of the system's own names a command of the page contract");

}  // namespace

// The rows have static storage, so the span and the row pointers captured by jobs stay valid for
// the whole run. A Dispatcher keeps the span, not a copy of the rows.
std::span<const CommandSpec> command_table() { return commands; }

}  // namespace wrenfold::command_dispatch
