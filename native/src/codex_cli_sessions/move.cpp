/*
 * Moves sessions in three passes over the owned list: launch a replacement for each, then stop
 * each old session, then wait until each replacement is seen to run the resumed thread. Old
 * receipts stay on disk until the third pass has succeeded, so a failure in any pass still has the
 * records needed to go back. The helpers before it sort receipts by ownership, derive resume
 * targets from them and turn the caller's choices into the flag map the move reads. Undoing runs
 * in a fixed order: replacements are stopped first, and old sessions are reopened only if that
 * worked.
 */
#include "codex_cli_sessions/move.h"

#include <algorithm>
#include <optional>
#include <set>

#include "codex_cli_sessions/launch.h"
#include "codex_cli_sessions/ownership.h"

namespace wrenfold::codex_cli_sessions {

namespace {

// Component by component, so "/a//b/" and "/a/b" are the same path.
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right) {
    // A trailing separator yields an empty last part, which is dropped here. The comparison is
    // purely textual: "/a/./b" and "/a/b" differ, and links are not resolved.
    auto components = [](const std::filesystem::path& path) {
        std::vector<std::filesystem::path> parts;
        for (const auto& part : path) {
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    return components(left) == components(right);
}

// A missing entry stays distinct from false, so callers refuse to launch instead of picking a flag
// themselves.
std::optional<bool> mapped(const YoloMap& map, const std::string& session_id) {
    const auto found = map.find(session_id);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Stops each replacement, newest first, and removes its receipt; true when all of it worked.
bool undo_replacements(const std::vector<CodexCliSessionReceipt>& replacements,
                       const CodexCliSessionRegistry& registry) {
    bool complete = true;
    for (auto replacement = replacements.rbegin(); replacement != replacements.rend(); ++replacement) {
        if (!stop_or_confirm_exited(*replacement)) {
            // The receipt is kept when the stop is not confirmed, as it is the record of a process
            // that may still run. The loop goes on so that the other replacements are still
            // undone.
            complete = false;
            continue;
        }
        if (!CodexCliSessionRegistry::remove_receipt(registry.root(), replacement->session_id)) complete = false;
    }
    return complete;
}

}  // namespace

CodexCliYoloResolution CodexCliYoloResolution::for_target(const CodexCliResumeTarget& target, bool yolo) {
    // Filled by position: three neighbouring members are paths, so a swapped pair would still
    // compile.
    return {target.session_id, target.thread_id, target.cwd, target.codex_home, target.sqlite_home, yolo};
}

Result<OwnedReceiptPartition, CodexCliSessionError> partition_owned_receipts(
    std::vector<CodexCliSessionReceipt> receipts) {
    OwnedReceiptPartition partition;
    for (auto& receipt : receipts) {
        switch (classify_ownership(receipt, observe_receipt(receipt))) {
            case ReceiptOwnership::Owned: partition.owned.push_back(std::move(receipt)); break;
            case ReceiptOwnership::Exited:
            case ReceiptOwnership::Reused: partition.stale.push_back(std::move(receipt)); break;
            // One unproven receipt discards the whole partition, including receipts already
            // sorted.
            case ReceiptOwnership::Unverified: return fail(CodexCliSessionError::OwnershipUnverified);
        }
    }
    return partition;
}

Result<std::vector<CodexCliResumeTarget>, CodexCliSessionError> resume_targets_for_owned(
    const std::vector<CodexCliSessionReceipt>& owned) {
    std::vector<CodexCliResumeTarget> targets;
    std::set<std::string, std::less<>> threads;
    for (const auto& receipt : owned) {
        // The insert runs only when a thread exists, and its false result reveals a repeat:
        // threads T1, T2, T1 fail at the third receipt.
        if (!receipt.resume_thread_id || !threads.insert(*receipt.resume_thread_id).second) {
            return fail(CodexCliSessionError::RelaunchIncomplete);
        }
        targets.push_back(
            {receipt.session_id, *receipt.resume_thread_id, receipt.cwd, receipt.codex_home, receipt.sqlite_home});
    }
    return targets;
}

Result<YoloMap, CodexCliSessionError> resolved_yolo_by_session(const std::vector<CodexCliSessionReceipt>& owned,
                                                               const std::vector<CodexCliYoloResolution>& resolutions) {
    YoloMap map;
    for (const auto& resolution : resolutions) {
        const auto receipt = std::find_if(owned.begin(), owned.end(), [&](const CodexCliSessionReceipt& candidate) {
            return candidate.session_id == resolution.session_id;
        });
        // An empty optional is unequal to any string, so a receipt without a thread fails here
        // too.
        if (receipt == owned.end() || receipt->resume_thread_id != resolution.thread_id ||
            !same_path(receipt->cwd, resolution.cwd) || !same_path(receipt->codex_home, resolution.codex_home) ||
            !same_path(receipt->sqlite_home, resolution.sqlite_home)) {
            return fail(CodexCliSessionError::RelaunchIncomplete);
        }
        // A second resolution for the same session is refused, even if its flag agrees with the
        // first.
        if (!map.emplace(resolution.session_id, resolution.yolo).second) {
            return fail(CodexCliSessionError::RelaunchIncomplete);
        }
    }
    // The loop above proves that each resolution has a receipt; this one proves the reverse. With
    // A and B owned and only A resolved, the first loop passes and B fails here.
    for (const auto& receipt : owned) {
        if (!map.contains(receipt.session_id)) return fail(CodexCliSessionError::RelaunchIncomplete);
    }
    return map;
}

Result<std::uint64_t, CodexCliSessionError> replace_owned_sessions(const std::vector<CodexCliSessionReceipt>& owned,
                                                                   const std::filesystem::path& codex_home,
                                                                   const std::filesystem::path& sqlite_home,
                                                                   const YoloMap& replacement_yolo,
                                                                   const YoloMap& restore_yolo,
                                                                   const CodexCliSessionRegistry& registry) {
    if (owned.empty()) return 0;

    std::vector<CodexCliSessionReceipt> replacements;
    for (const auto& receipt : owned) {
        const auto yolo = mapped(replacement_yolo, receipt.session_id);
        std::optional<CodexCliSessionReceipt> replacement;
        if (receipt.resume_thread_id && yolo && receipt.pid >= platform::lowest_accepted_process_id) {
            auto launched = launch_and_register(registry, receipt.cwd, codex_home, sqlite_home,
                                                *receipt.resume_thread_id, *yolo, receipt.pid);
            if (launched) replacement = std::move(*launched);
        }
        if (!replacement) {
            // No old session has been stopped yet, so undoing the replacements is enough. If the
            // third of three launches fails, the second and then the first are stopped.
            return fail(undo_replacements(replacements, registry) ? CodexCliSessionError::RelaunchIncomplete
                                                                  : CodexCliSessionError::RecoveryIncomplete);
        }
        replacements.push_back(std::move(*replacement));
    }

    std::vector<CodexCliSessionReceipt> stopped;
    for (const auto& receipt : owned) {
        // Ownership is checked again at this moment, so a session that has exited since it was
        // partitioned also ends the move here.
        if (!terminate_owned(receipt)) {
            // A replacement and a reopened session would resume the same thread, so nothing is
            // reopened while a replacement may still be running.
            if (!undo_replacements(replacements, registry)) return fail(CodexCliSessionError::RecoveryIncomplete);
            return fail(restore_stopped_sessions(stopped, restore_yolo, registry)
                            ? CodexCliSessionError::TerminationFailed
                            : CodexCliSessionError::RecoveryIncomplete);
        }
        stopped.push_back(receipt);
    }

    // By now every owned session is in `stopped`, so one failed wait undoes all replacements, even
    // those already confirmed, and reopens the full list.
    for (const auto& replacement : replacements) {
        if (!wait_for_committed_resume(replacement)) {
            if (!undo_replacements(replacements, registry)) return fail(CodexCliSessionError::RecoveryIncomplete);
            return fail(restore_stopped_sessions(stopped, restore_yolo, registry)
                            ? CodexCliSessionError::RelaunchIncomplete
                            : CodexCliSessionError::RecoveryIncomplete);
        }
    }

    // The move has already succeeded, so a failed removal does not change the result; the old
    // process was seen gone or its id reused.
    for (const auto& receipt : owned)
        (void)CodexCliSessionRegistry::remove_receipt(registry.root(), receipt.session_id);
    return replacements.size();
}

bool restore_stopped_sessions(const std::vector<CodexCliSessionReceipt>& stopped, const YoloMap& restore_yolo,
                              const CodexCliSessionRegistry& registry) {
    bool complete = true;
    for (const auto& receipt : stopped) {
        const auto yolo = mapped(restore_yolo, receipt.session_id);
        // A session that cannot be relaunched is skipped, not fatal: the remaining ones still get
        // their chance to reopen.
        if (!receipt.resume_thread_id || !yolo || receipt.pid < platform::lowest_accepted_process_id) {
            complete = false;
            continue;
        }
        auto reopened = launch_and_register(registry, receipt.cwd, receipt.codex_home, receipt.sqlite_home,
                                            *receipt.resume_thread_id, *yolo, receipt.pid);
        if (!reopened) {
            complete = false;
            continue;
        }
        if (wait_for_committed_resume(*reopened)) {
            // The old receipt goes only after the reopened session has held; on the other paths it
            // stays as the record of what was not restored.
            if (!CodexCliSessionRegistry::remove_receipt(registry.root(), receipt.session_id)) complete = false;
        } else {
            (void)stop_or_confirm_exited(*reopened);
            (void)CodexCliSessionRegistry::remove_receipt(registry.root(), reopened->session_id);
            complete = false;
        }
    }
    return complete;
}

}  // namespace wrenfold::codex_cli_sessions
