/*
 * Turns each CLI session error into fixed text, once as a sentence for the user and once as the
 * bare name of the variant. Both functions are plain lookups over the same enum, without state,
 * and a new variant needs a case in each.
 */
#include "codex_cli_sessions/errors.h"

namespace wrenfold::codex_cli_sessions {

// The views point at string literals, which live as long as the program, so callers may keep them
// without copying.
std::string_view display_text(CodexCliSessionError error) noexcept {
    switch (error) {
        case CodexCliSessionError::RegistryUnavailable: return "the Wrenfold CLI session registry is unavailable";
        case CodexCliSessionError::TerminalLaunchFailed: return "the Codex CLI could not be opened in Terminal";
        case CodexCliSessionError::InvalidTerminalReceipt: return "Terminal returned an invalid session receipt";
        case CodexCliSessionError::ProcessUnverified: return "the owned Codex CLI process could not be verified";
        case CodexCliSessionError::OwnershipUnverified:
            return "one or more saved CLI sessions could not be safely verified and were left running";
        case CodexCliSessionError::TerminationFailed: return "an owned Codex CLI session did not terminate cleanly";
        case CodexCliSessionError::RelaunchIncomplete:
            return "an owned Codex CLI session stopped but could not be reopened with the selected account";
        case CodexCliSessionError::RecoveryIncomplete:
            return "an owned Codex CLI account switch failed and automatic session recovery was incomplete";
        case CodexCliSessionError::UnsupportedPlatform:
            return "owned Codex CLI session switching is unsupported on this platform";
    }
    // Reached only by a value outside the listed variants, such as one cast from an integer; the
    // result is then an empty view. With no default case, a compiler that checks switches can
    // report a variant left out.
    return {};
}

// Stays separate from the display text, so that the wording shown to users can change without
// altering these names.
std::string_view debug_text(CodexCliSessionError error) noexcept {
    switch (error) {
        case CodexCliSessionError::RegistryUnavailable: return "RegistryUnavailable";
        case CodexCliSessionError::TerminalLaunchFailed: return "TerminalLaunchFailed";
        case CodexCliSessionError::InvalidTerminalReceipt: return "InvalidTerminalReceipt";
        case CodexCliSessionError::ProcessUnverified: return "ProcessUnverified";
        case CodexCliSessionError::OwnershipUnverified: return "OwnershipUnverified";
        case CodexCliSessionError::TerminationFailed: return "TerminationFailed";
        case CodexCliSessionError::RelaunchIncomplete: return "RelaunchIncomplete";
        case CodexCliSessionError::RecoveryIncomplete: return "RecoveryIncomplete";
        case CodexCliSessionError::UnsupportedPlatform: return "UnsupportedPlatform";
    }
    return {};
}

}  // namespace wrenfold::codex_cli_sessions
