#pragma once

#include <string_view>

namespace wrenfold::codex_cli_sessions {

// The one error of the CLI session code. The display texts are shown to the user.
enum class CodexCliSessionError {
    RegistryUnavailable,
    TerminalLaunchFailed,
    InvalidTerminalReceipt,
    ProcessUnverified,
    OwnershipUnverified,
    TerminationFailed,
    RelaunchIncomplete,
    RecoveryIncomplete,
    UnsupportedPlatform,
};

[[nodiscard]] std::string_view display_text(CodexCliSessionError error) noexcept;
// The variant's name.
[[nodiscard]] std::string_view debug_text(CodexCliSessionError error) noexcept;

}  // namespace wrenfold::codex_cli_sessions
