#pragma once

#include "common/result.h"
#include "shell/shell.h"

#include <string>

namespace wrenfold::app {

inline constexpr const char* desktop_module_name = "libwrenfold-desktop.so";

// Loads the desktop module and finds its entry point. The module runs with our rights, so one
// that somebody else could have written is refused: it must be a regular file (not a symbolic
// link), owned by root or by the owner of `executable`, and writable by nobody else.
[[nodiscard]] Result<shell::DesktopEntry, std::string> load_desktop_module(const std::string& module_path,
                                                                           const std::string& executable);

// The module beside the executable.
[[nodiscard]] std::string desktop_module_path(const std::string& executable);

}  // namespace wrenfold::app
