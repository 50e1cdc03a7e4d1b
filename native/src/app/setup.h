#pragma once

#include "shell/shell.h"

#include <optional>
#include <string>

namespace wrenfold::app {

// The setup hook: runs once on the main thread before the loop handles any other event.
[[nodiscard]] std::optional<std::string> setup(shell::AppHandle& app);

// The window-event hook: receives every event of every window.
void handle_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace wrenfold::app
