#pragma once

#include "shell/shell.h"

#include <optional>
#include <string>

namespace wrenfold::widget_shell {

inline constexpr const char* main_window_label = "main";
inline constexpr const char* control_center_label = "control-center";

// Hides the widget. Nothing on success, the failure's text otherwise. Main thread.
[[nodiscard]] std::optional<std::string> hide_widget_window(shell::AppHandle& app);

// Hides the control centre when it exists. Main thread.
[[nodiscard]] std::optional<std::string> close_control_center_window(shell::AppHandle& app);

// Receives every event of every window before the close handling.
void handle_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event);

}  // namespace wrenfold::widget_shell
