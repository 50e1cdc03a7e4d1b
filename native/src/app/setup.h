#pragma once

#include "common/result.h"
#include "shell/shell.h"

#include <optional>
#include <string>

namespace wrenfold::app {

// The paths every subsystem's state is built from, all absolute. Setup makes sure the
// configuration folder exists; each state prepares its own folder below it.
struct SetupPaths {
    std::string config_dir;
    std::string home_dir;
    std::string executable;
    std::string default_codex_home;
    std::string sessions_dir;
    std::string hooks_dir;
    std::string app_sense_dir;
    std::string widget_dir;
    std::string workflow_dir;
};

[[nodiscard]] Result<SetupPaths, std::string> derive_setup_paths(const std::string& identifier);

// Whether setup queues the composer's warm-up job. The command runner leaves it out: its callers
// count what a fake Codex program was sent, and the warm-up's own child would be among it.
enum class ComposerWarmUp { Queued, Skipped };

// Builds the states in their fixed order and puts each under management right after it is
// built. The first failure stops the rest; what was built but not yet managed is dropped.
[[nodiscard]] std::optional<std::string> manage_states(shell::AppHandle& app, const SetupPaths& paths,
                                                       ComposerWarmUp warm_up = ComposerWarmUp::Queued);

// The setup hook: runs once on the main thread before the loop handles any other event.
[[nodiscard]] std::optional<std::string> setup(shell::AppHandle& app, ComposerWarmUp warm_up = ComposerWarmUp::Queued);

// The window-event hook: receives every event of every window.
void handle_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace wrenfold::app
