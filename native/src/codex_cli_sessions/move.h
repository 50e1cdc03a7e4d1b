#pragma once

// Moving the owned Codex command-line sessions to another account's homes: each is replaced by
// a new session resuming the same thread under the new homes, the old one is stopped, and the new
// one must be seen to take over. Any failure undoes what was done and reopens what was stopped
// under its old homes; the error says how far the undo got. The caller holds the registry lock
// for the whole move.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codex_cli_sessions/errors.h"
#include "codex_cli_sessions/registry.h"
#include "common/result.h"

namespace wrenfold::codex_cli_sessions {

struct CodexCliResumeTarget {
    std::string session_id;
    std::string thread_id;
    std::filesystem::path cwd;
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;

    friend bool operator==(const CodexCliResumeTarget&, const CodexCliResumeTarget&) = default;
};

struct CodexCliYoloResolution {
    std::string session_id;
    std::string thread_id;
    std::filesystem::path cwd;
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;
    bool yolo = false;

    // The target's five values and the flag the caller chose for it.
    [[nodiscard]] static CodexCliYoloResolution for_target(const CodexCliResumeTarget& target, bool yolo);

    friend bool operator==(const CodexCliYoloResolution&, const CodexCliYoloResolution&) = default;
};

// Session id to whether its resumed Codex runs with "--yolo".
using YoloMap = std::map<std::string, bool, std::less<>>;

struct OwnedReceiptPartition {
    std::vector<CodexCliSessionReceipt> owned;
    std::vector<CodexCliSessionReceipt> stale;
};

// `Owned` receipts and stale (`Exited`, `Reused`) ones, in order; the first `Unverified` one
// ends the call with `OwnershipUnverified`.
[[nodiscard]] Result<OwnedReceiptPartition, CodexCliSessionError> partition_owned_receipts(
    std::vector<CodexCliSessionReceipt> receipts);

// One target per receipt; `RelaunchIncomplete` for a receipt without a thread or a thread named
// twice.
[[nodiscard]] Result<std::vector<CodexCliResumeTarget>, CodexCliSessionError> resume_targets_for_owned(
    const std::vector<CodexCliSessionReceipt>& owned);

// Resolutions matched to receipts by session id, thread and paths (compared as paths, so
// repeated or trailing separators do not matter); every receipt must get exactly one.
[[nodiscard]] Result<YoloMap, CodexCliSessionError> resolved_yolo_by_session(
    const std::vector<CodexCliSessionReceipt>& owned, const std::vector<CodexCliYoloResolution>& resolutions);

// The whole replacement; the number of sessions moved.
[[nodiscard]] Result<std::uint64_t, CodexCliSessionError> replace_owned_sessions(
    const std::vector<CodexCliSessionReceipt>& owned, const std::filesystem::path& codex_home,
    const std::filesystem::path& sqlite_home, const YoloMap& replacement_yolo, const YoloMap& restore_yolo,
    const CodexCliSessionRegistry& registry);

// Reopens stopped sessions under their own old homes; true when every one was reopened, seen to
// take over, and had its old receipt removed.
[[nodiscard]] bool restore_stopped_sessions(const std::vector<CodexCliSessionReceipt>& stopped,
                                            const YoloMap& restore_yolo, const CodexCliSessionRegistry& registry);

}  // namespace wrenfold::codex_cli_sessions
