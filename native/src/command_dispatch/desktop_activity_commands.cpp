#include "command_dispatch/desktop_activity_commands.h"

#include "codex_desktop_activity/codex_desktop_activity.h"

#include <string_view>
#include <utility>

namespace wrenfold::command_dispatch {

using codex_desktop_activity::CodexDesktopActivityError;
using codex_desktop_activity::CodexDesktopActivityState;

namespace {

// The only window that shows conversations, and so the only one that loads their images.
constexpr std::string_view conversation_window = "main";

}  // namespace

void list_codex_desktop_projects(Invocation& call) {
    auto state = call.state<CodexDesktopActivityState>("state");
    if (!state) return call.reject_text(state.error());
    auto projects = (*state)->projects();
    if (!projects) return call.reject_text(display_text(projects.error()));
    call.resolve_json_text(codex_desktop_activity::projects_json(*projects));
}

void list_codex_desktop_project_tasks(Invocation& call) {
    auto state = call.state<CodexDesktopActivityState>("state");
    if (!state) return call.reject_text(state.error());
    auto root_thread_id = call.text("rootThreadId");
    if (!root_thread_id) return call.reject_text(root_thread_id.error());
    auto tasks = (*state)->project_tasks(*root_thread_id);
    if (!tasks) return call.reject_text(display_text(tasks.error()));
    call.resolve_json_text(codex_desktop_activity::project_tasks_json(*tasks));
}

void load_codex_desktop_conversation_image(Invocation& call) {
    // The calling window is the call's own label, read here off the main thread without asking
    // the shell for the window.
    if (call.window_label() != conversation_window) {
        return call.reject_text(display_text(CodexDesktopActivityError::ImageUnavailable));
    }
    auto state = call.state<CodexDesktopActivityState>("state");
    if (!state) return call.reject_text(state.error());
    auto root_thread_id = call.text("rootThreadId");
    if (!root_thread_id) return call.reject_text(root_thread_id.error());
    auto image_id = call.text("imageId");
    if (!image_id) return call.reject_text(image_id.error());
    auto bytes = (*state)->load_conversation_image(*root_thread_id, *image_id);
    if (!bytes) return call.reject_text(display_text(bytes.error()));
    call.resolve_bytes(std::move(*bytes));
}

}  // namespace wrenfold::command_dispatch
