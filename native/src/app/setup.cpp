#include "app/setup.h"

#include "shell/paths.h"
#include "widget_shell/widget_shell.h"

namespace wrenfold::app {

Result<SetupPaths, std::string> derive_setup_paths(const std::string& identifier) {
    SetupPaths paths;
    auto config = shell::app_config_dir(identifier);
    if (!config) return fail(config.error());
    auto home = shell::home_dir();
    if (!home) return fail(home.error());
    auto executable = shell::executable_path();
    if (!executable) return fail(executable.error());
    paths.config_dir = *config;
    paths.home_dir = *home;
    paths.executable = *executable;
    paths.default_codex_home = *home + "/.codex";
    paths.sessions_dir = *config + "/codex-cli-sessions";
    paths.hooks_dir = *config + "/codex-hooks";
    paths.app_sense_dir = *config + "/app-sense";
    paths.widget_dir = *config + "/widget-shell";
    paths.workflow_dir = *config + "/workflow-engine";
    return paths;
}

// The order is part of the contract: later states are built from earlier ones, and a failure
// leaves exactly the states before it under management. Each owner adds its state at its
// place: the provider runtime, the CLI session registry, the hook bridge, the desktop activity,
// the desktop follow-ups (and then the composer warm-up job), the system usage, the screenshot
// candidates (and then the asset scope), app experiences, the widget shell, status sounds and
// the workflow state.
std::optional<std::string> manage_states(shell::AppHandle& /*app*/, const SetupPaths& /*paths*/) {
    return std::nullopt;
}

std::optional<std::string> setup(shell::AppHandle& app) {
    auto paths = derive_setup_paths(app.context().product.identifier);
    if (!paths) return paths.error();
    return manage_states(app, *paths);
}

void handle_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
    widget_shell::handle_window_event(app, window, event);
    if (event.kind != shell::WindowEventKind::CloseRequested) return;
    // Neither window is ever destroyed by its close button; quitting is an explicit action.
    if (window.label() == widget_shell::main_window_label) {
        event.prevent_close();
        (void)widget_shell::hide_widget_window(app);
    } else if (window.label() == widget_shell::control_center_label) {
        event.prevent_close();
        (void)widget_shell::close_control_center_window(app);
    }
}

}  // namespace wrenfold::app
