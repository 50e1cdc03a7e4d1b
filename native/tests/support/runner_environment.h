#pragma once

#include "common/child_process.h"

#include <filesystem>

namespace wrenfold::tests {

// The command runner's environment: this process's, with the home and its folders at `home` and
// no Codex program to be found.
[[nodiscard]] inline common::Environment runner_environment(const std::filesystem::path& home) {
    common::Environment environment = common::current_environment();
    environment["HOME"] = home.string();
    environment["XDG_CONFIG_HOME"] = (home / ".config").string();
    environment["XDG_DATA_HOME"] = (home / ".local" / "share").string();
    environment["PATH"] = "/usr/bin:/bin";
    environment.erase("XDG_RUNTIME_DIR");
    environment.erase("CODEX_HOME");
    environment.erase("CODEX_SQLITE_HOME");
    return environment;
}

}  // namespace wrenfold::tests
