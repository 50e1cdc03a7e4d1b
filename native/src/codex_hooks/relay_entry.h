#pragma once

#include "common/clock.h"

#include <optional>
#include <span>

namespace wrenfold::codex_hooks {

// The relay's exit codes, which Codex reads.
inline constexpr int relay_exit_stored = 0;
inline constexpr int relay_exit_failure = 1;
inline constexpr int relay_exit_bad_arguments = 2;

// Decides from the process's own arguments whether this process is a hook relay started by
// Codex. Nothing when it is not; otherwise the exit code the process must end with at once.
// The event is stamped with the time `clock` gives when the relay starts.
// Codex waits for the relay on every tool call, so nothing here may load the desktop libraries.
[[nodiscard]] std::optional<int> run_codex_hook_relay_from_process(
    std::span<char* const> arguments, const common::WallClock& clock = common::real_wall_clock());

}  // namespace wrenfold::codex_hooks
