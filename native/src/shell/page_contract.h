#pragma once

// The page contract: the names of the system's own commands that the page may call. It is the
// one list they stand in. The gate's own manifest grants exactly these names, the dispatcher's
// rows of the system's own commands must each name one of them, and the dispatcher refuses a
// name outside their lengths unread. A name here whose owner has not landed passes the gate and
// is answered "Command {name} not found".

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace wrenfold::shell {

// Sorted by name, each name once.
inline constexpr std::string_view page_contract[] = {
    "active_experience",
    "app_experience_bindings",
    "begin_codex_profile_login",
    "cancel_codex_profile_login",
    "capture_app_experience",
    "clear_screenshot_candidate_folder",
    "close_control_center_window",
    "codex_desktop_projects",
    "codex_desktop_run_controls",
    "codex_hook_status",
    "codex_lifecycle_latest",
    "configure_codex_hooks",
    "configure_screenshot_candidate_folder",
    "delete_codex_profile",
    "drain_codex_desktop_followups",
    "hide_widget_window",
    "inspect_codex_desktop_external_approval",
    "interrupt_codex_desktop_followup",
    "list_codex_desktop_project_tasks",
    "list_codex_desktop_projects",
    "list_codex_desktop_skills",
    "list_screenshot_candidates",
    "load_codex_desktop_conversation_image",
    "managed_codex_archive_thread",
    "managed_codex_drain_events",
    "managed_codex_fork_thread",
    "managed_codex_interrupt_turn",
    "managed_codex_list_models",
    "managed_codex_list_skills",
    "managed_codex_respond_approval",
    "managed_codex_start_named_skill_turn",
    "managed_codex_start_realtime_voice",
    "managed_codex_start_review",
    "managed_codex_start_skill_turn",
    "managed_codex_start_thread",
    "managed_codex_start_turn",
    "managed_codex_steer_turn",
    "managed_codex_stop_realtime_voice",
    "native_speech_cancel",
    "native_speech_start",
    "native_speech_stop",
    "open_codex_project_terminal",
    "open_codex_thread",
    "open_control_center_window",
    "open_input_monitoring_settings",
    "play_widget_status_sound",
    "poll_codex_profile_login",
    "present_widget_attention",
    "provider_contract",
    "provider_snapshot",
    "refresh_provider_usage",
    "relaunch_codex_desktop_for_account",
    "remove_app_experience",
    "remove_codex_hooks",
    "request_microphone_access",
    "request_native_speech_access",
    "respond_codex_desktop_external_approval",
    "respond_codex_desktop_followup_approval",
    "search_codex_desktop_files",
    "send_codex_desktop_followup",
    "set_widget_all_tasks_rows",
    "set_widget_always_on_top",
    "set_widget_detail_expanded",
    "show_widget_window",
    "start_codex_desktop_realtime_voice",
    "stop_codex_desktop_realtime_voice",
    "switch_codex_account",
    "workflow_cancel",
    "workflow_delete",
    "workflow_list",
    "workflow_migrate_legacy",
    "workflow_respond_approval",
    "workflow_resume",
    "workflow_save",
    "workflow_start",
    "workflow_status",
    "workflow_validate",
};

static_assert(std::ranges::is_sorted(page_contract), "the page contract is kept sorted by name");
static_assert(std::ranges::adjacent_find(page_contract) == std::ranges::end(page_contract),
              "the page contract names each command once");

[[nodiscard]] constexpr std::size_t name_length(std::string_view name) { return name.size(); }

// The shortest and the longest name of the contract.
inline constexpr std::size_t shortest_page_command = std::ranges::min(page_contract, {}, &name_length).size();
inline constexpr std::size_t longest_page_command = std::ranges::max(page_contract, {}, &name_length).size();

[[nodiscard]] constexpr bool in_page_contract(std::string_view command) {
    return std::ranges::binary_search(page_contract, command);
}

// "Command {command} not found": the answer to a name that passed the gate but that nothing
// serves, wherever the call came from.
[[nodiscard]] inline std::string command_not_found(std::string_view command) {
    std::string text = "Command ";
    text.append(command).append(" not found");
    return text;
}

}  // namespace wrenfold::shell
