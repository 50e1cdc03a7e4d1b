#pragma once

#include "common/clock.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace wrenfold::codex_hooks {

// The relay's exit codes, which Codex reads.
inline constexpr int relay_exit_stored = 0;
inline constexpr int relay_exit_failure = 1;
inline constexpr int relay_exit_bad_arguments = 2;

// What a relay's options name: the owner token and the store and receipt paths.
struct CodexHookRelayInvocation {
    std::string owner;
    std::filesystem::path store;
    std::filesystem::path receipt;
};

// The options after "codex-hook-relay": each of the three exactly once, valid UTF-8, a
// well-formed owner token and two different absolute paths; nothing otherwise.
[[nodiscard]] std::optional<CodexHookRelayInvocation> parse_codex_hook_relay_options(std::span<char* const> arguments);

// The invocation must belong to the installation its receipt records, made for `executable`,
// and the hooks configuration must still hold exactly the system's entries; only then is input
// read. The canonical store path when it does, nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> bind_codex_hook_relay(const CodexHookRelayInvocation& invocation,
                                                                         const std::filesystem::path& executable);

// Decides from the process's own arguments whether this process is a hook relay started by
// Codex. Nothing when it is not; otherwise the exit code the process must end with at once.
// The event is stamped with the time `clock` gives when the relay starts.
// Codex waits for the relay on every tool call, so nothing here may load the desktop libraries.
[[nodiscard]] std::optional<int> run_codex_hook_relay_from_process(
    std::span<char* const> arguments, const common::WallClock& clock = common::real_wall_clock());

}  // namespace wrenfold::codex_hooks
