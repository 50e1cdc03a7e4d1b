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
#include "shell/blocking_pool.h"
#include "common/json_text.h"
#include "common/strict_json.h"

#include <cmath>
#include <exception>
#include <limits>

namespace wrenfold::command_dispatch {
namespace {

using nlohmann::json;

// The body's usual reading, with every key given twice listed.
constexpr common::JsonReadOptions strict_arguments_options = [] {
    common::JsonReadOptions options = common::lenient_outside_options;
    options.repeated_keys = common::RepeatedKeys::KeepLastAndReport;
    return options;
}();

// Runs an async or lane command's body off the main thread. Whatever it throws stays here, so
// that the worker it runs on goes on serving, and the call is answered if the body did not.
void run_job(const CommandSpec& spec, Invocation& invocation) {
    try {
        spec.run(invocation);
    } catch (...) {}
    if (spec.job_failure_json.empty()) {
        invocation.reject_text(spec.job_failure);
    } else {
        invocation.reject_json_text(std::string(spec.job_failure_json));
    }
}

template <typename Unsigned>
Result<Unsigned, std::string> read_unsigned(const json& value, std::string_view name) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<Unsigned>::max()) {
        return static_cast<Unsigned>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return fail("invalid value: " + common::describe_json_value(value) + ", expected " + std::string(name));
    }
    return fail(common::invalid_type_text(value, name));
}

}  // namespace

Invocation::Invocation(shell::AppHandle& app, shell::CommandCall call, std::unique_ptr<shell::CommandReply> reply)
    : m_app(app), m_call(std::move(call)), m_reply(std::move(reply)) {
    if (m_call.payload == shell::CommandCall::Payload::Json) {
        auto parsed = common::read_json<json>(m_call.body.empty() ? std::string_view("{}") : m_call.body,
                                              common::lenient_outside_options);
        if (parsed && parsed->is_object()) m_arguments = std::move(*parsed);
    }
}

common::CallArguments Invocation::arguments() const {
    return common::CallArguments(
        m_call.command,
        m_call.payload == shell::CommandCall::Payload::Bytes ? common::CallPayload::Bytes : common::CallPayload::Json,
        m_call.body);
}

DecodeError Invocation::invalid(std::string_view key, std::string_view description) const {
    return "invalid args `" + std::string(key) + "` for command `" + m_call.command + "`: " + std::string(description);
}

Result<const json*, DecodeError> Invocation::present(std::string_view key) const {
    if (m_call.payload == shell::CommandCall::Payload::Bytes) {
        return fail(invalid(key, "command " + m_call.command + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload"));
    }
    if (!m_arguments) return fail(invalid(key, "the arguments are not a JSON object"));
    const auto found = m_arguments->find(key);
    return found == m_arguments->end() ? nullptr : &*found;
}

Result<const json*, DecodeError> Invocation::required(std::string_view key) const {
    auto value = present(key);
    if (!value) return value;
    if (*value == nullptr) {
        return fail(invalid(key, "command " + m_call.command + " missing required key " + std::string(key)));
    }
    return value;
}

Result<std::string, DecodeError> Invocation::text(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return fail(invalid(key, common::invalid_type_text(**value, "a string")));
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>, DecodeError> Invocation::optional_text(std::string_view key) const {
    auto value = present(key);
    if (!value) return fail(value.error());
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) return fail(invalid(key, common::invalid_type_text(**value, "a string")));
    return std::optional<std::string>((*value)->get<std::string>());
}

Result<bool, DecodeError> Invocation::boolean(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_boolean()) return fail(invalid(key, common::invalid_type_text(**value, "a boolean")));
    return (*value)->get<bool>();
}

Result<std::uint8_t, DecodeError> Invocation::unsigned8(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto number = read_unsigned<std::uint8_t>(**value, "u8");
    if (!number) return fail(invalid(key, number.error()));
    return *number;
}

Result<std::uint16_t, DecodeError> Invocation::unsigned16(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto number = read_unsigned<std::uint16_t>(**value, "u16");
    if (!number) return fail(invalid(key, number.error()));
    return *number;
}

Result<std::string, DecodeError> Invocation::listed(std::string_view key,
                                                    std::initializer_list<std::string_view> values) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    std::string expected;
    for (const auto candidate : values) {
        expected += (expected.empty() ? "`" : ", `") + std::string(candidate) + "`";
    }
    if (!(*value)->is_string()) return fail(invalid(key, common::invalid_type_text(**value, "one of " + expected)));
    const auto text_value = (*value)->get<std::string>();
    for (const auto candidate : values) {
        if (text_value == candidate) return text_value;
    }
    return fail(invalid(key, "unknown variant `" + text_value + "`, expected one of " + expected));
}

Result<std::optional<std::map<std::string, std::string>>, DecodeError> Invocation::optional_texts(
    std::string_view key) const {
    auto value = present(key);
    if (!value) return fail(value.error());
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::map<std::string, std::string>>();
    if (!(*value)->is_object()) return fail(invalid(key, common::invalid_type_text(**value, "a map of strings")));
    std::map<std::string, std::string> texts;
    for (const auto& [name, item] : (*value)->items()) {
        if (!item.is_string()) return fail(invalid(key, common::invalid_type_text(item, "a string")));
        texts.emplace(name, item.get<std::string>());
    }
    return std::optional<std::map<std::string, std::string>>(std::move(texts));
}

Result<json, DecodeError> Invocation::value(std::string_view key) const {
    auto found = required(key);
    if (!found) return fail(found.error());
    return **found;
}

Result<json, DecodeError> Invocation::object(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_object()) return fail(invalid(key, common::invalid_type_text(**value, "a map")));
    return **value;
}

Result<json, DecodeError> Invocation::strict_value(std::string_view key) const {
    auto lenient = value(key);
    if (!lenient) return lenient;
    // The body read leniently, so the same text reads again; only its repetitions are new.
    auto document = common::read_json_document<json>(m_call.body.empty() ? std::string_view("{}") : m_call.body,
                                                     strict_arguments_options);
    if (!document) return fail(invalid(key, "the arguments are not a JSON object"));
    if (!document->repeated_keys.empty()) {
        return fail(invalid(key, "duplicate field `" + document->repeated_keys.front().key + "`"));
    }
    return lenient;
}

Result<json, DecodeError> Invocation::strict_object(std::string_view key) const {
    auto lenient = object(key);
    if (!lenient) return lenient;
    return strict_value(key);
}

const json* Invocation::given(std::string_view key) const {
    if (!m_arguments) return nullptr;
    const auto found = m_arguments->find(key);
    return found == m_arguments->end() ? nullptr : &*found;
}

std::optional<std::string> Invocation::given_text(std::string_view key) const {
    const json* value = given(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<long long> Invocation::given_integer(std::string_view key) const {
    const json* value = given(key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    return value->get<long long>();
}

Result<shell::Window*, DecodeError> Invocation::window(std::string_view /*key*/) const {
    if (shell::Window* found = m_app.window(m_call.window_label)) return found;
    return fail(std::string("the calling web view is not the web view of a window"));
}

DecodeError Invocation::state_not_managed(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + m_call.command +
           "`; the state must be put under management before the command runs";
}

void Invocation::resolve(const nlohmann::ordered_json& value) {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_json(common::reply_json_text(value));
}

void Invocation::resolve_json_text(std::string json_text) {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_json(std::move(json_text));
}

void Invocation::resolve_null() {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_json("null");
}

void Invocation::resolve_bytes(std::string bytes) {
    if (m_reply) std::exchange(m_reply, nullptr)->resolve_bytes(std::move(bytes));
}

void Invocation::reject_text(std::string_view text) {
    if (m_reply) std::exchange(m_reply, nullptr)->reject(common::reply_json_string(text));
}

void Invocation::reject_json(const nlohmann::ordered_json& value) {
    if (m_reply) std::exchange(m_reply, nullptr)->reject(common::reply_json_text(value));
}

void Invocation::reject_json_text(std::string json_text) {
    if (m_reply) std::exchange(m_reply, nullptr)->reject(std::move(json_text));
}

const CommandSpec* Dispatcher::find(std::string_view command) const {
    if (!command.starts_with(shell_command_prefix) &&
        (command.size() < shortest_command || command.size() > longest_command)) {
        return nullptr;
    }
    for (const auto& spec : m_table) {
        if (spec.name.size() == command.size() && spec.name == command) return &spec;
    }
    return nullptr;
}

void Dispatcher::handle(shell::AppHandle& app, shell::CommandCall call, std::unique_ptr<shell::CommandReply> reply) {
    // At quit nothing new starts; the dropped reply answers the page that the call ended.
    if (m_stopped.load()) return;
    const CommandSpec* spec = find(call.command);
    if (spec == nullptr) {
        reply->reject(common::reply_json_string(shell::command_not_found(call.command)));
        return;
    }
    if (spec->runs_on == RunsOn::MainThread) {
        Invocation invocation(app, std::move(call), std::move(reply));
        spec->run(invocation);
        return;
    }
    // The call moves into a job of its own; nothing waits for it, and the page's call stays
    // pending until the job answers.
    auto invocation = std::make_shared<Invocation>(app, std::move(call), std::move(reply));
    auto job = [spec, invocation] { run_job(*spec, *invocation); };
    if (spec->runs_on == RunsOn::Lane) {
        m_lane.post(std::move(job));
    } else {
        app.blocking_pool().spawn(std::move(job));
    }
}

void Dispatcher::stop() {
    m_stopped.store(true);
    m_lane.stop();
}

namespace {

// Sorted by name, so the table reads like the page contract's list. A row of the system's own
// is one name of the page contract; the shell's own rows are named as the page sends them.
constexpr CommandSpec commands[] = {
    {"active_experience", RunsOn::MainThread, &serve<&active_experience, "state">, ""},
    {"app_experience_bindings", RunsOn::MainThread, &serve<&app_experience_bindings, "state">, ""},
    {"begin_codex_profile_login", RunsOn::Lane, &begin_codex_profile_login, commands::runtime_unavailable_text},
    {"cancel_codex_profile_login", RunsOn::Lane, &cancel_codex_profile_login, commands::runtime_unavailable_text},
    {"capture_app_experience", RunsOn::MainThread, &serve<&capture_app_experience, "state">, ""},
    {"clear_screenshot_candidate_folder", RunsOn::Async, &serve<&clear_screenshot_candidate_folder>,
     screenshot_detection_unavailable_text},
    {"close_control_center_window", RunsOn::MainThread, &serve<&close_control_center_window>, ""},
    {"codex_desktop_projects", RunsOn::Async, &list_codex_desktop_projects, desktop_activity_unavailable_text},
    {"codex_desktop_run_controls", RunsOn::Async, &codex_desktop_run_controls, followup_runtime_unavailable_text},
    {"codex_hook_status", RunsOn::MainThread, &serve<&codex_hook_status, "state">, ""},
    {"codex_lifecycle_latest", RunsOn::MainThread, &serve<&codex_lifecycle_latest, "state">, ""},
    {"configure_codex_hooks", RunsOn::MainThread, &serve<&configure_codex_hooks, "state">, ""},
    {"configure_screenshot_candidate_folder", RunsOn::Async, &serve<&configure_screenshot_candidate_folder>,
     screenshot_detection_unavailable_text},
    {"delete_codex_profile", RunsOn::Lane, &delete_codex_profile, commands::runtime_unavailable_text},
    {"drain_codex_desktop_followups", RunsOn::Async, &drain_codex_desktop_followups, followup_runtime_unavailable_text},
    {"hide_widget_window", RunsOn::MainThread, &serve<&hide_widget_window>, ""},
    {"inspect_codex_desktop_external_approval", RunsOn::Async, &inspect_codex_desktop_external_approval,
     followup_runtime_unavailable_text},
    {"interrupt_codex_desktop_followup", RunsOn::Lane, &interrupt_codex_desktop_followup,
     followup_runtime_unavailable_text},
    {"list_codex_desktop_project_tasks", RunsOn::Async, &list_codex_desktop_project_tasks,
     desktop_activity_unavailable_text},
    {"list_codex_desktop_projects", RunsOn::Async, &list_codex_desktop_projects, desktop_activity_unavailable_text},
    {"list_codex_desktop_skills", RunsOn::Lane, &list_codex_desktop_skills, followup_runtime_unavailable_text},
    {"list_screenshot_candidates", RunsOn::Async, &serve<&list_screenshot_candidates>,
     screenshot_detection_unavailable_text},
    {"load_codex_desktop_conversation_image", RunsOn::Async, &load_codex_desktop_conversation_image,
     desktop_activity_unavailable_text},
    {"managed_codex_archive_thread", RunsOn::Lane, &managed_codex_archive_thread, commands::runtime_unavailable_text},
    {"managed_codex_drain_events", RunsOn::Lane, &managed_codex_drain_events, commands::runtime_unavailable_text},
    {"managed_codex_fork_thread", RunsOn::Lane, &managed_codex_fork_thread, commands::runtime_unavailable_text},
    {"managed_codex_interrupt_turn", RunsOn::Lane, &managed_codex_interrupt_turn, commands::runtime_unavailable_text},
    {"managed_codex_list_models", RunsOn::Lane, &managed_codex_list_models, commands::runtime_unavailable_text},
    {"managed_codex_list_skills", RunsOn::Lane, &managed_codex_list_skills, commands::runtime_unavailable_text},
    {"managed_codex_respond_approval", RunsOn::Lane, &managed_codex_respond_approval,
     commands::runtime_unavailable_text},
    {"managed_codex_start_named_skill_turn", RunsOn::Lane, &managed_codex_start_named_skill_turn,
     commands::runtime_unavailable_text},
    {"managed_codex_start_realtime_voice", RunsOn::Lane, &managed_codex_start_realtime_voice,
     commands::runtime_unavailable_text},
    {"managed_codex_start_review", RunsOn::Lane, &managed_codex_start_review, commands::runtime_unavailable_text},
    {"managed_codex_start_skill_turn", RunsOn::Lane, &managed_codex_start_skill_turn,
     commands::runtime_unavailable_text},
    {"managed_codex_start_thread", RunsOn::Lane, &managed_codex_start_thread, commands::runtime_unavailable_text},
    {"managed_codex_start_turn", RunsOn::Lane, &managed_codex_start_turn, commands::runtime_unavailable_text},
    {"managed_codex_steer_turn", RunsOn::Lane, &managed_codex_steer_turn, commands::runtime_unavailable_text},
    {"managed_codex_stop_realtime_voice", RunsOn::Lane, &managed_codex_stop_realtime_voice,
     commands::runtime_unavailable_text},
    {"native_speech_cancel", RunsOn::MainThread, &serve<&native_speech_cancel>, ""},
    {"native_speech_start", RunsOn::MainThread, &serve<&native_speech_start>, ""},
    {"native_speech_stop", RunsOn::MainThread, &serve<&native_speech_stop>, ""},
    {"open_codex_project_terminal", RunsOn::Lane, &open_codex_project_terminal, desktop_activity_unavailable_text},
    {"open_codex_thread", RunsOn::Lane, &open_codex_thread, desktop_activity_unavailable_text},
    {"open_control_center_window", RunsOn::MainThread, &serve<&open_control_center_window>, ""},
    {"open_input_monitoring_settings", RunsOn::MainThread, &serve<&open_input_monitoring_settings>, ""},
    {"play_widget_status_sound", RunsOn::Async, &serve<&play_widget_status_sound, "player">,
     status_sound_job_failure_text},
    {"plugin:deep-link|get_current", RunsOn::MainThread, &deep_link_get_current, ""},
    {"plugin:dialog|message", RunsOn::MainThread, &dialog_message, ""},
    {"plugin:dialog|open", RunsOn::MainThread, &dialog_open, ""},
    {"plugin:event|listen", RunsOn::MainThread, &event_listen, ""},
    {"plugin:event|unlisten", RunsOn::MainThread, &event_unlisten, ""},
    {"plugin:global-shortcut|is_registered", RunsOn::MainThread, &global_shortcut_is_registered, ""},
    {"plugin:global-shortcut|register", RunsOn::MainThread, &global_shortcut_register, ""},
    {"plugin:global-shortcut|unregister", RunsOn::MainThread, &global_shortcut_unregister, ""},
    {"plugin:global-shortcut|unregister_all", RunsOn::MainThread, &global_shortcut_unregister_all, ""},
    {"plugin:opener|open_url", RunsOn::MainThread, &opener_open_url, ""},
    {"plugin:path|resolve_directory", RunsOn::MainThread, &path_resolve_directory, ""},
    {"plugin:window|internal_toggle_maximize", RunsOn::MainThread, &window_internal_toggle_maximize, ""},
    {"plugin:window|scale_factor", RunsOn::MainThread, &window_scale_factor, ""},
    {"plugin:window|start_dragging", RunsOn::MainThread, &window_start_dragging, ""},
    {"poll_codex_profile_login", RunsOn::Lane, &poll_codex_profile_login, commands::runtime_unavailable_text},
    {"present_widget_attention", RunsOn::MainThread, &serve<&present_widget_attention>, ""},
    {"provider_contract", RunsOn::MainThread, &provider_contract, ""},
    {"provider_snapshot", RunsOn::MainThread, &provider_snapshot, ""},
    {"refresh_provider_usage", RunsOn::Async, &refresh_provider_usage, "", usage_refresh_failure_json},
    {"relaunch_codex_desktop_for_account", RunsOn::Lane, &relaunch_codex_desktop_for_account,
     commands::runtime_unavailable_text},
    {"remove_app_experience", RunsOn::MainThread, &serve<&remove_app_experience, "state">, ""},
    {"remove_codex_hooks", RunsOn::MainThread, &serve<&remove_codex_hooks, "state">, ""},
    {"request_microphone_access", RunsOn::Async, &serve<&request_microphone_access>, microphone_unavailable_text},
    {"request_native_speech_access", RunsOn::Async, &serve<&request_native_speech_access>,
     native_speech_unavailable_text},
    {"respond_codex_desktop_external_approval", RunsOn::Async, &respond_codex_desktop_external_approval,
     followup_runtime_unavailable_text},
    {"respond_codex_desktop_followup_approval", RunsOn::Lane, &respond_codex_desktop_followup_approval,
     followup_runtime_unavailable_text},
    {"search_codex_desktop_files", RunsOn::Lane, &search_codex_desktop_files, followup_runtime_unavailable_text},
    {"send_codex_desktop_followup", RunsOn::Lane, &send_codex_desktop_followup, followup_runtime_unavailable_text},
    {"set_widget_all_tasks_rows", RunsOn::MainThread, &serve<&set_widget_all_tasks_rows>, ""},
    {"set_widget_always_on_top", RunsOn::MainThread, &serve<&set_widget_always_on_top>, ""},
    {"set_widget_detail_expanded", RunsOn::MainThread, &serve<&set_widget_detail_expanded>, ""},
    {"show_widget_window", RunsOn::MainThread, &serve<&show_widget_window>, ""},
    {"start_codex_desktop_realtime_voice", RunsOn::Lane, &start_codex_desktop_realtime_voice,
     followup_runtime_unavailable_text},
    {"stop_codex_desktop_realtime_voice", RunsOn::Lane, &stop_codex_desktop_realtime_voice,
     followup_runtime_unavailable_text},
    {"switch_codex_account", RunsOn::Lane, &switch_codex_account, commands::runtime_unavailable_text},
    {"workflow_cancel", RunsOn::Lane, &workflow_cancel, workflow_job_failure_text},
    {"workflow_delete", RunsOn::Lane, &workflow_delete, workflow_job_failure_text},
    {"workflow_list", RunsOn::Lane, &workflow_list, workflow_job_failure_text},
    {"workflow_migrate_legacy", RunsOn::MainThread, &workflow_migrate_legacy, ""},
    {"workflow_respond_approval", RunsOn::Lane, &workflow_respond_approval, workflow_job_failure_text},
    {"workflow_resume", RunsOn::Lane, &workflow_resume, workflow_job_failure_text},
    {"workflow_save", RunsOn::Lane, &workflow_save, workflow_job_failure_text},
    {"workflow_start", RunsOn::Lane, &workflow_start, workflow_job_failure_text},
    {"workflow_status", RunsOn::Lane, &workflow_status, workflow_job_failure_text},
    {"workflow_validate", RunsOn::MainThread, &workflow_validate, ""},

};

constexpr bool rows_sorted_and_in_contract() {
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        const auto name = commands[i].name;
        if (i > 0 && !(commands[i - 1].name < name)) return false;
        if (!name.starts_with(shell_command_prefix) && !shell::in_page_contract(name)) return false;
    }
    return true;
}
static_assert(rows_sorted_and_in_contract(),
              "the rows are sorted by name, and each row of the system's own names a command of the page contract");

}  // namespace

std::span<const CommandSpec> command_table() { return commands; }

}  // namespace wrenfold::command_dispatch
