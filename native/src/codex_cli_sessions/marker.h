#pragma once

// The reconciliation marker: a recovery checkpoint in the registry's folder, written before an
// account switch moves anything and cleared once the switch is verified, so that a crash in
// between is noticed after a restart. Callers hold the registry lock.

#include <filesystem>
#include <string_view>

#include "codex_cli_sessions/errors.h"
#include "common/result.h"

namespace wrenfold::codex_cli_sessions {

inline constexpr std::string_view reconciliation_marker_name = "reconciliation-required";
inline constexpr std::string_view pending_reconciliation_marker_name = ".reconciliation-required.pending";
inline constexpr std::string_view reconciliation_marker_content = "vellumgate-codex-cli-reconciliation-v1\n";

enum class ReconciliationMarkerState { Absent, PendingOnly, Present };

[[nodiscard]] Result<ReconciliationMarkerState, CodexCliSessionError> reconciliation_marker_state(
    const std::filesystem::path& root);
[[nodiscard]] Result<void, CodexCliSessionError> validate_reconciliation_marker(const std::filesystem::path& path);
// Brings the folder to `Present` (completing a pending marker left by an interrupted write).
[[nodiscard]] Result<void, CodexCliSessionError> write_reconciliation_marker(const std::filesystem::path& root);
// Brings the folder to `Absent`; both files present cannot be cleared.
[[nodiscard]] Result<void, CodexCliSessionError> clear_reconciliation_marker(const std::filesystem::path& root);

}  // namespace wrenfold::codex_cli_sessions
