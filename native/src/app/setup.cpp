#include "app/setup.h"

#include "app_sense/app_sense.h"
#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "codex_hook_bridge/codex_hook_bridge.h"
#include "commands/commands.h"
#include "screenshot_candidates/screenshot_candidates.h"
#include "shell/asset_scope.h"
#include "shell/blocking_pool.h"
#include "shell/paths.h"
#include "shell/state_registry.h"
#include "widget_shell/widget_shell.h"
#include "widget_status_sound/widget_status_sound.h"
#include "workflow_service/desktop_executor.h"
#include "workflow_service/workflow_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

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
namespace {

// Every store's private folder is made inside the configuration directory, and none of them
// creates its parent, so on a first start the directory itself is made here, owner-only.
std::optional<std::string> ensure_config_dir(const std::string& config_dir) {
    const std::filesystem::path directory(config_dir);
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) return "cannot create " + directory.parent_path().string() + ": " + error.message();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create " + config_dir + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> manage_states(shell::AppHandle& app, const SetupPaths& paths, ComposerWarmUp warm_up) {
    if (auto error = ensure_config_dir(paths.config_dir)) return error;

    // Probes every account before the loop runs; it never fails.
    auto provider_runtime = commands::ProviderRuntimeState::from_app_paths(paths.config_dir, paths.home_dir);
    // The desktop follow-up state follows the active account's Codex home, or the system one
    // when the runtime cannot name it.
    const std::filesystem::path followup_codex_home =
        provider_runtime->active_codex_home(paths.default_codex_home).value_or(paths.default_codex_home);
    app.states().manage(std::move(provider_runtime));

    auto sessions = codex_cli_sessions::CodexCliSessionRegistry::from_root(paths.sessions_dir);
    if (!sessions) return std::string(codex_cli_sessions::display_text(sessions.error()));
    // The follow-up state shares the registry's folder and lock as its reconciliation store.
    const codex_cli_sessions::CodexCliSessionRegistry reconciliation_store = *sessions;
    app.states().manage(std::make_unique<codex_cli_sessions::CodexCliSessionRegistry>(std::move(*sessions)));

    auto hook_bridge = codex_hook_bridge::CodexHookBridgeState::from_paths(paths.executable, paths.default_codex_home,
                                                                           paths.hooks_dir);
    if (!hook_bridge) return std::string(codex_hooks::display_text(hook_bridge.error()));
    app.states().manage(std::make_unique<codex_hook_bridge::CodexHookBridgeState>(std::move(*hook_bridge)));

    // Opens nothing: each listing reads the Codex app's files afresh, and the first one takes what
    // the last process learned of the rollouts that did not change since.
    app.states().manage(std::make_unique<codex_desktop_activity::CodexDesktopActivityState>(
        codex_desktop_activity::CodexDesktopActivityState::from_codex_home(
            paths.default_codex_home, std::filesystem::path(paths.config_dir) / "desktop-activity" / "rollout-tails")));

    // Opens nothing either; the desktop app's database and router live in the system home.
    app.states().manage(std::make_unique<codex_desktop_followup::CodexDesktopFollowupState>(
        codex_desktop_followup::CodexDesktopFollowupState::from_codex_homes_with_reconciliation_store(
            followup_codex_home, paths.default_codex_home, reconciliation_store)));
    if (warm_up == ComposerWarmUp::Queued) {
        // Starting Codex takes seconds; the composer's first request then finds the companion and
        // its model list ready. Queued only once the state is managed, so the job always finds it;
        // its answer is of no use to anyone.
        app.blocking_pool().spawn([&app] {
            if (const auto* followups = app.states().find<codex_desktop_followup::CodexDesktopFollowupState>()) {
                (void)followups->warm_composer_runtime();
            }
        });
    }

    app.states().manage(std::make_unique<codex_desktop_followup::CodexSystemUsageState>(
        codex_desktop_followup::CodexSystemUsageState::from_codex_home(paths.default_codex_home)));

    auto screenshots = screenshot_candidates::ScreenshotCandidateState::from_config_dir(paths.config_dir);
    if (!screenshots) return screenshots.error();
    // The page may load the files directly in the chosen screenshot folder, none in its
    // subfolders.
    if (const auto folder = (*screenshots)->configured_root()) {
        if (auto refused = app.asset_scope().allow_directory(folder->native(), shell::Recursive::No)) return refused;
    }
    app.states().manage(std::move(*screenshots));

    auto app_sense = app_sense::AppSenseState::from_root(paths.app_sense_dir);
    if (!app_sense) return std::string(app_sense::display_text(app_sense.error()));
    app.states().manage(std::move(*app_sense));

    app.states().manage(widget_shell::WidgetShellState::from_root(paths.widget_dir));

    auto status_sound = widget_status_sound::WidgetStatusSoundState::create();
    if (!status_sound) return status_sound.error().display_text();
    app.states().manage(std::move(*status_sound));

    // One executor serves every run; it reaches the windows through the application.
    auto executor = std::make_shared<const workflow_service::DesktopWorkflowActionExecutor>(
        app, [](shell::AppHandle& handle) { return widget_shell::open_control_center_window(handle, std::nullopt); });
    auto workflows = workflow_service::WorkflowService::create(paths.workflow_dir, std::move(executor));
    if (!workflows) return workflows.error().display_text();
    app.states().manage(std::make_unique<workflow_service::DesktopWorkflowState>(std::move(*workflows)));

    return std::nullopt;
}

std::optional<std::string> setup(shell::AppHandle& app, ComposerWarmUp warm_up) {
    auto paths = derive_setup_paths(app.context().product.identifier);
    if (!paths) return paths.error();
    if (auto error = manage_states(app, *paths, warm_up)) return error;
    return widget_shell::initialize(app);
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
