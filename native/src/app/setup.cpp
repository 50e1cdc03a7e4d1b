#include "app/setup.h"

namespace wrenfold::app {

std::optional<std::string> setup(shell::AppHandle& /*app*/) { return std::nullopt; }

void handle_window_event(shell::AppHandle& /*app*/, shell::Window& /*window*/, shell::WindowEvent& /*event*/) {}

}  // namespace wrenfold::app
