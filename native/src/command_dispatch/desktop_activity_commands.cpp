#include "command_dispatch/desktop_activity_commands.h"

#include "codex_desktop_activity/codex_desktop_activity.h"

namespace wrenfold::command_dispatch {

using codex_desktop_activity::CodexDesktopActivityState;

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

}  // namespace wrenfold::command_dispatch
