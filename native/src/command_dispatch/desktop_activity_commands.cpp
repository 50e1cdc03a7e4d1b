#include "command_dispatch/desktop_activity_commands.h"

#include "shell/paths.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include <string_view>
#include <utility>

namespace wrenfold::command_dispatch {

using codex_desktop_activity::CodexDesktopActivityError;
using codex_desktop_activity::CodexDesktopActivityState;
using codex_desktop_followup::CodexDesktopFollowupState;

namespace {

// The only window that shows conversations, and so the only one that loads their images.
constexpr std::string_view conversation_window = "main";

// The scheme the Codex desktop app registers for its tasks.
constexpr std::string_view codex_thread_url_prefix = "codex://threads/";

// Sent to the pages when a session started without a window on it, with the command that attaches
// one: without it the user would never see the session, which waits for them.
constexpr std::string_view session_without_window_event = "wrenfold://cli-session-without-window";

}  // namespace

bool read(common::CallArguments& arguments, ProjectTasksRequest& request) {
    return arguments.text("rootThreadId", request.root_thread_id);
}

bool read(common::CallArguments& arguments, ConversationImageRequest& request) {
    return arguments.text("rootThreadId", request.root_thread_id) && arguments.text("imageId", request.image_id);
}

bool read(common::CallArguments& arguments, OpenTaskRequest& request) {
    return arguments.text("threadId", request.thread_id);
}

Result<ConversationWindow, DecodeError> ConversationWindow::inject(Invocation& call) {
    // The calling window is the call's own label, read off the main thread without asking the
    // shell for the window.
    if (call.window_label() != conversation_window) {
        return fail(std::string(display_text(CodexDesktopActivityError::ImageUnavailable)));
    }
    return ConversationWindow{};
}

void list_codex_desktop_projects(Invocation& call, CodexDesktopActivityState& state) {
    auto projects = state.projects();
    if (!projects) return call.reject_text(display_text(projects.error()));
    call.resolve_json_text(codex_desktop_activity::projects_json(*projects));
}

void list_codex_desktop_project_tasks(Invocation& call, CodexDesktopActivityState& state,
                                      const ProjectTasksRequest& request) {
    auto tasks = state.project_tasks(request.root_thread_id);
    if (!tasks) return call.reject_text(display_text(tasks.error()));
    call.resolve_json_text(codex_desktop_activity::project_tasks_json(*tasks));
}

void load_codex_desktop_conversation_image(Invocation& call, ConversationWindow /*window*/,
                                           CodexDesktopActivityState& state, const ConversationImageRequest& request) {
    auto bytes = state.load_conversation_image(request.root_thread_id, request.image_id);
    if (!bytes) return call.reject_text(display_text(bytes.error()));
    call.resolve_bytes(std::move(*bytes));
}

namespace {

// The answer of an open command: nothing for null, else the text to refuse it with.
using OpenAnswer = std::optional<std::string>;

OpenAnswer open_thread(shell::AppHandle& app, const CodexDesktopActivityState& activity,
                       const CodexDesktopFollowupState& followups, const std::string& thread_id) {
    // Held while the task changes hands, so that no follow-up or account switch starts on it.
    auto reservation = followups.reserve_handoff(thread_id);
    if (!reservation) return reservation.error();
    // Only a task the listings show is opened; the check also proves the id has a thread's shape,
    // so the address is exactly the scheme and the id.
    if (auto known = activity.known_observed_thread_cwd(thread_id); !known) {
        return std::string(display_text(known.error()));
    }
    if (!app.open_url(std::string(codex_thread_url_prefix) + thread_id)) {
        return std::string(display_text(CodexDesktopActivityError::OpenFailed));
    }
    return std::nullopt;
}

OpenAnswer open_terminal(shell::AppHandle& app, const CodexDesktopActivityState& activity,
                         const CodexDesktopFollowupState& followups, commands::ProviderRuntimeState& providers,
                         const codex_cli_sessions::CodexCliSessionRegistry& sessions, const std::string& thread_id) {
    const std::string directory_unavailable(display_text(CodexDesktopActivityError::ProjectDirectoryUnavailable));
    auto cwd = activity.known_observed_thread_cwd(thread_id);
    if (!cwd) return std::string(display_text(cwd.error()));
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::canonical(*cwd, error);
    if (error || !std::filesystem::is_directory(directory, error) || error) return directory_unavailable;

    auto reserved = followups.reserve_cli_session(thread_id, directory, /*as_task_handoff=*/true,
                                                  /*for_account_switch=*/false);
    if (!reserved) return reserved.error();
    auto home = shell::home_dir();
    if (!home) return directory_unavailable;
    auto paths = providers.active_codex_paths(std::filesystem::path(*home) / ".codex");
    if (!paths) return std::string(paths.error().message);
    auto launched = codex_cli_sessions::launch_resume_with_options(sessions, directory, thread_id, paths->first,
                                                                   paths->second, reserved->yolo);
    if (!launched) return std::string(display_text(CodexDesktopActivityError::TerminalFailed));
    if (!launched->opened) {
        nlohmann::ordered_json payload = {{"threadId", thread_id}, {"attachCommand", launched->attach_command}};
        app.post_to_main(
            [&app, text = payload.dump()]() mutable { app.emit(session_without_window_event, std::move(text)); });
    }
    return std::nullopt;
}

// The reservation went with the body, so that a call made once this answer arrives finds the
// task free again.
void answer_open(Invocation& call, const OpenAnswer& refusal) {
    if (refusal) return call.reject_text(*refusal);
    call.resolve_null();
}

}  // namespace

void open_codex_thread(Invocation& call, CodexDesktopActivityState& activity, CodexDesktopFollowupState& followups,
                       const OpenTaskRequest& request) {
    answer_open(call, open_thread(call.app(), activity, followups, request.thread_id));
}

void open_codex_project_terminal(Invocation& call, CodexDesktopActivityState& activity,
                                 CodexDesktopFollowupState& followups, commands::ProviderRuntimeState& providers,
                                 codex_cli_sessions::CodexCliSessionRegistry& sessions,
                                 const OpenTaskRequest& request) {
    answer_open(call, open_terminal(call.app(), activity, followups, providers, sessions, request.thread_id));
}

}  // namespace wrenfold::command_dispatch
