#include "widget_shell/widget_shell.h"

namespace wrenfold::widget_shell {

std::optional<std::string> hide_widget_window(shell::AppHandle& app) {
    shell::Window* window = app.window(main_window_label);
    if (window == nullptr) return std::string("the configured main widget window is missing");
    window->hide();
    return std::nullopt;
}

std::optional<std::string> close_control_center_window(shell::AppHandle& app) {
    if (shell::Window* window = app.window(control_center_label)) window->hide();
    return std::nullopt;
}

void handle_window_event(shell::AppHandle& /*app*/, shell::Window& /*window*/, const shell::WindowEvent& /*event*/) {}

}  // namespace wrenfold::widget_shell
