/*
 * Moves a running Codex Desktop and the owned CLI sessions from one pair of Codex and SQLite homes
 * to another, and brings Desktop back when that fails. The apply step collects resume targets from
 * the receipts under the CLI lock, reserves their threads, records a checkpoint, relaunches and
 * rebinds Desktop, verifies the threads twice, then retakes the CLI lock to move the sessions and
 * clears the checkpoint. The lock is free between those two phases, so the second reads and
 * partitions the receipts afresh. A failure carries flags telling how far the run got, and
 * recovery acts on them.
 */
#include "commands/runtime_target.h"

#include <system_error>
#include <utility>
#include <variant>

namespace wrenfold::commands {
namespace {

namespace cli = codex_cli_sessions;
using cli::CodexCliSessionError;
using codex_protocol::CodexCompanionNamedApprovalPolicy;

constexpr std::string_view cli_update_text =
    "Codex Desktop switched, but Wrenfold could not update its owned CLI sessions.";
constexpr std::string_view foreign_cli_text =
    "An owned CLI belongs to a different Codex runtime profile; no app or CLI process was changed.";
constexpr std::string_view reservation_text =
    "The account switch stopped because an owned CLI task could not be verified through Codex app-server.";
constexpr std::string_view checkpoint_text = "The Codex account switch could not record its recovery checkpoint.";
constexpr std::string_view rebind_text = "Codex Desktop restarted, but its control profile could not be rebound.";
constexpr std::string_view verification_text =
    "The selected Codex account could not load an owned CLI task; the existing CLI was left running.";
constexpr std::string_view passes_differ_text =
    "The selected Codex account task state changed during verification; the existing CLI was left running.";
constexpr std::string_view verified_state_text =
    "The Codex account switch completed, but its verified runtime state could not be recorded.";

// For failures before the checkpoint is attempted: with no flag set, recovery leaves Desktop
// alone. Stale receipts may already have been removed by then.
RuntimeTargetFailure untouched(CommandError error) { return RuntimeTargetFailure{error, false, false, false}; }
// For failures from the relaunch up to the move of the sessions, when Desktop may already have
// quit or reopened, so recovery has to relaunch and rebind it.
RuntimeTargetFailure after_checkpoint(CommandError error) { return RuntimeTargetFailure{error, true, false, true}; }

// Paths compared as canonical paths where they resolve (a receipt keeps its homes canonical, a
// target as configured, such as a home behind a symbolic link), as written otherwise; component
// by component either way, so "/a//b/" and "/a/b" agree.
bool same_home(const std::filesystem::path& left, const std::filesystem::path& right) {
    const auto resolved = [](const std::filesystem::path& path) {
        // canonical() needs the path to exist; the error_code overload turns a missing home into
        // the fallback below instead of an exception.
        std::error_code error;
        auto canonical = std::filesystem::canonical(path, error);
        std::vector<std::filesystem::path> parts;
        for (const auto& part : error ? path : canonical) {
            // A trailing slash yields an empty last component: "/a/b/" walks as "/", "a", "b", "".
            // Dropping it leaves the same three parts as "/a/b".
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    return resolved(left) == resolved(right);
}

// The receipts phase, under the CLI lock: stale receipts removed, the owned ones' resume targets.
Result<std::vector<cli::CodexCliResumeTarget>, CodexCliSessionError> owned_resume_targets(RuntimeCliSide& cli) {
    auto loaded = cli.load_receipts();
    // One rejected receipt stops the whole switch, because the session behind it can be neither
    // moved nor ruled out.
    if (loaded.rejected > 0) return fail(CodexCliSessionError::OwnershipUnverified);
    auto partition = cli.partition(std::move(loaded.receipts));
    if (!partition) return fail(partition.error());
    // Removal goes one receipt at a time; a failure ends the phase and the receipts removed before
    // it stay removed.
    for (const auto& stale : partition->stale) {
        if (auto removed = cli.remove_receipt(stale.session_id); !removed) return fail(removed.error());
    }
    return cli::resume_targets_for_owned(partition->owned);
}

// The move, under the CLI lock, with the yolo resolutions of the verification and of the
// reservations.
Result<void, CodexCliSessionError> move_owned_sessions(RuntimeCliSide& cli, const CodexRuntimeTarget& next,
                                                       const std::vector<cli::CodexCliYoloResolution>& verified,
                                                       const std::vector<cli::CodexCliYoloResolution>& reserved) {
    // Both homes are resolved before any receipt is read or removed, so a home that does not
    // resolve fails here with the registry as it was.
    const auto codex_home = cli::canonical_directory(next.codex_home);
    const auto sqlite_home = cli::canonical_directory(next.sqlite_home);
    if (!codex_home || !sqlite_home) return fail(CodexCliSessionError::RegistryUnavailable);
    // The CLI lock was free while Desktop relaunched and the threads were verified, so the
    // receipts of the first phase may be out of date and are loaded again.
    auto loaded = cli.load_receipts();
    if (loaded.rejected > 0) return fail(CodexCliSessionError::OwnershipUnverified);
    auto partition = cli.partition(std::move(loaded.receipts));
    if (!partition) return fail(partition.error());
    // The targets are built only to validate the receipts again.
    if (auto targets = cli::resume_targets_for_owned(partition->owned); !targets) return fail(targets.error());
    // Two maps over the same owned sessions: the replacement one comes from what verification saw
    // after the relaunch, the restore one from what the reservations saw before it. Both are
    // resolved before the stale receipts go, so a mismatch changes nothing.
    auto replacement_yolo = cli::resolved_yolo_by_session(partition->owned, verified);
    if (!replacement_yolo) return fail(replacement_yolo.error());
    auto restore_yolo = cli::resolved_yolo_by_session(partition->owned, reserved);
    if (!restore_yolo) return fail(restore_yolo.error());
    for (const auto& stale : partition->stale) {
        if (auto removed = cli.remove_receipt(stale.session_id); !removed) return fail(removed.error());
    }
    // Exactly the maximum is still accepted; one more is refused before any session is replaced.
    if (partition->owned.size() > max_moved_cli_sessions) return fail(CodexCliSessionError::RegistryUnavailable);
    return cli.replace_owned_sessions(partition->owned, *codex_home, *sqlite_home, *replacement_yolo, *restore_yolo);
}

// One pass over the targets; the first failing item ends it.
Result<std::vector<VerifiedCliRestartResolution>, CommandError> verification_pass(
    RuntimeDesktopSide& desktop, const std::vector<cli::CodexCliResumeTarget>& targets) {
    std::vector<VerifiedCliRestartResolution> pass;
    pass.reserve(targets.size());
    for (const auto& target : targets) {
        auto checked = desktop.verify_cli_thread(target.thread_id, target.cwd);
        if (!checked) return fail(command_error(CommandErrorCode::RouteRejected, verification_text));
        // The mode is kept beside the yolo flag because the flag is coarser: Ask and Inherit both
        // give false, so a change between them would show up in the mode alone.
        const CodexAccessMode mode = access_mode_of(checked->settings);
        // These fields are what the comparison of the two passes works on; a field added here must
        // be stable between two reads of an unchanged thread.
        pass.push_back(VerifiedCliRestartResolution{
            .yolo = cli::CodexCliYoloResolution::for_target(target, mode == CodexAccessMode::FullAccess),
            .thread_key = std::move(checked->thread_key),
            .bound_value = std::move(checked->bound_value),
            .cwd = target.cwd,
            .access_mode = mode,
        });
    }
    return pass;
}

// Owns the reservation holds for one application. Copying is deleted, so the holds have a single
// owner and a single release.
struct HeldReservations {
    HeldReservations() = default;
    HeldReservations(const HeldReservations&) = delete;
    HeldReservations& operator=(const HeldReservations&) = delete;
    // The order in which a vector destroys its elements is not fixed by the standard, so the holds
    // are popped explicitly: taken as A, B, C, they go as C, B, A.
    ~HeldReservations() {
        while (!holds.empty()) holds.pop_back();
    }
    std::vector<std::unique_ptr<RuntimeHold>> holds;
};

// What the CLI production side adds to the registry: its root for the static operations and its
// lock's guard as a hold.
class RegistryLockHold final : public RuntimeHold {
public:
    explicit RegistryLockHold(cli::RegistryLock::Guard guard) : m_guard(std::move(guard)) {}

private:
    // The lock lasts as long as this member, so destroying the hold is what releases it.
    cli::RegistryLock::Guard m_guard;
};

// Adapts the session registry to the interface the switch works through. Apart from lock(), its
// methods take no lock here: the caller keeps the hold from lock() alive around them.
class RegistryCliSide final : public RuntimeCliSide {
public:
    explicit RegistryCliSide(cli::CodexCliSessionRegistry registry) : m_registry(std::move(registry)) {}

    Result<std::unique_ptr<RuntimeHold>, CodexCliSessionError> lock() override {
        auto guard = m_registry.lock().acquire();
        if (!guard) return fail(guard.error());
        return std::unique_ptr<RuntimeHold>(std::make_unique<RegistryLockHold>(std::move(*guard)));
    }
    cli::LoadedReceipts load_receipts() override {
        return cli::CodexCliSessionRegistry::load_receipts(m_registry.root());
    }
    Result<cli::OwnedReceiptPartition, CodexCliSessionError> partition(
        std::vector<cli::CodexCliSessionReceipt> receipts) override {
        return cli::partition_owned_receipts(std::move(receipts));
    }
    Result<void, CodexCliSessionError> remove_receipt(std::string_view session_id) override {
        return cli::CodexCliSessionRegistry::remove_receipt(m_registry.root(), session_id);
    }
    Result<void, CodexCliSessionError> replace_owned_sessions(const std::vector<cli::CodexCliSessionReceipt>& owned,
                                                              const std::filesystem::path& codex_home,
                                                              const std::filesystem::path& sqlite_home,
                                                              const cli::YoloMap& replacement_yolo,
                                                              const cli::YoloMap& restore_yolo) override {
        // The registry itself is passed along with both yolo maps; the value of a successful move
        // is dropped, since callers need just success or the error.
        auto moved = cli::replace_owned_sessions(owned, codex_home, sqlite_home, replacement_yolo, restore_yolo,
                                                 m_registry);
        if (!moved) return fail(moved.error());
        return {};
    }

private:
    cli::CodexCliSessionRegistry m_registry;
};

}  // namespace

std::string_view access_mode_text(CodexAccessMode mode) {
    switch (mode) {
        case CodexAccessMode::Inherit: return "inherit";
        case CodexAccessMode::Ask: return "ask";
        case CodexAccessMode::FullAccess: return "full-access";
    }
    // Reached only by a value outside the enumerators.
    return "inherit";
}

// Reduces the run settings to one of three modes. FullAccess and Ask each need an exact
// combination; whatever fits neither is Inherit, so an unfamiliar mix is never reported as full
// access.
CodexAccessMode access_mode_of(const codex_protocol::CodexCompanionRunSettings& settings) {
    const auto* named = std::get_if<CodexCompanionNamedApprovalPolicy>(&settings.approval_policy);
    // get_if gives null when the policy is held as another alternative of the variant, which has
    // no matching mode.
    if (named == nullptr) return CodexAccessMode::Inherit;
    // The policy alone is not enough: Never with a workspace-write sandbox falls through to
    // Inherit. The reviewer plays no part in this case.
    if (*named == CodexCompanionNamedApprovalPolicy::Never &&
        std::holds_alternative<codex_protocol::CodexCompanionDangerFullAccess>(settings.sandbox)) {
        return CodexAccessMode::FullAccess;
    }
    // Three conditions together: OnRequest with a user reviewer but a full-access sandbox is
    // Inherit, not Ask.
    if (*named == CodexCompanionNamedApprovalPolicy::OnRequest &&
        settings.approvals_reviewer == codex_protocol::CodexCompanionApprovalsReviewer::User &&
        std::holds_alternative<codex_protocol::CodexCompanionWorkspaceWrite>(settings.sandbox)) {
        return CodexAccessMode::Ask;
    }
    return CodexAccessMode::Inherit;
}

std::unique_ptr<RuntimeCliSide> registry_cli_side(cli::CodexCliSessionRegistry registry) {
    return std::make_unique<RegistryCliSide>(std::move(registry));
}

// Turns a session error into its fixed sentence. Unverified ownership or processes and a CLI that
// did not quit are RouteRejected; the other errors are RuntimeUnavailable.
CommandError cli_session_command_error(CodexCliSessionError error) {
    switch (error) {
        case CodexCliSessionError::RegistryUnavailable:
        case CodexCliSessionError::TerminalLaunchFailed:
        case CodexCliSessionError::InvalidTerminalReceipt:
            return command_error(CommandErrorCode::RuntimeUnavailable, cli_update_text);
        case CodexCliSessionError::ProcessUnverified:
        case CodexCliSessionError::OwnershipUnverified:
            return command_error(CommandErrorCode::RouteRejected,
                                 "Codex Desktop switched, but an app-owned CLI receipt could not be verified; no "
                                 "uncertain CLI was terminated.");
        case CodexCliSessionError::TerminationFailed:
            return command_error(CommandErrorCode::RouteRejected,
                                 "Codex Desktop switched, but an owned CLI did not quit; it was not force-terminated.");
        case CodexCliSessionError::RelaunchIncomplete:
            return command_error(CommandErrorCode::RuntimeUnavailable,
                                 "Wrenfold could not safely resume every owned CLI task with the selected account.");
        case CodexCliSessionError::RecoveryIncomplete:
            return command_error(CommandErrorCode::RuntimeUnavailable,
                                 "The Codex CLI account switch failed and one or more previous CLI tasks could not be "
                                 "restored automatically.");
        case CodexCliSessionError::UnsupportedPlatform:
            return command_error(CommandErrorCode::RuntimeUnavailable,
                                 "Owned Codex CLI session switching is unavailable on this platform.");
    }
    return command_error(CommandErrorCode::RuntimeUnavailable, cli_update_text);
}

CommandError relaunch_command_error(DesktopRelaunchOutcome outcome) {
    switch (outcome) {
        case DesktopRelaunchOutcome::HomeUnverified:
            return command_error(CommandErrorCode::RouteRejected,
                                 "The selected Codex profile could not be verified for Desktop restart.");
        case DesktopRelaunchOutcome::AppNotFound:
            return command_error(CommandErrorCode::RuntimeUnavailable,
                                 "Codex Desktop is not installed or cannot be found.");
        case DesktopRelaunchOutcome::QuitDeclined:
            return command_error(CommandErrorCode::RouteRejected, "Codex Desktop declined the graceful quit request.");
        case DesktopRelaunchOutcome::QuitTimedOut:
            return command_error(CommandErrorCode::RouteRejected,
                                 "Codex Desktop did not quit in time; it was not force-terminated.");
        case DesktopRelaunchOutcome::ReopenFailed:
            return command_error(CommandErrorCode::RuntimeUnavailable,
                                 "Codex Desktop could not be reopened with the selected account.");
        case DesktopRelaunchOutcome::Unsupported:
            return command_error(CommandErrorCode::RuntimeUnavailable,
                                 "Codex Desktop restart is unavailable on this platform.");
        // Success has no error of its own; the case is listed to keep the switch complete and
        // falls to the general sentence below.
        case DesktopRelaunchOutcome::Relaunched: break;
    }
    return command_error(CommandErrorCode::RuntimeUnavailable,
                         "Codex Desktop restart is unavailable on this platform.");
}

// A missing Desktop counts as done: there is no app to move, and the owned CLI sessions can still
// follow the account. Apply and recovery share this test, so they agree on what a finished
// relaunch is.
bool relaunch_done(DesktopRelaunchOutcome outcome) {
    return outcome == DesktopRelaunchOutcome::Relaunched || outcome == DesktopRelaunchOutcome::AppNotFound;
}

// `previous` serves to check that the owned sessions belong to the profile being left. Nothing is
// rolled back to it here; on failure the caller passes the result to
// recover_failed_runtime_target.
Result<void, RuntimeTargetFailure> apply_codex_runtime_target(RuntimeDesktopSide& desktop, RuntimeCliSide& cli,
                                                              const CodexRuntimeTarget& previous,
                                                              const CodexRuntimeTarget& next) {
    std::vector<cli::CodexCliResumeTarget> targets;
    {
        // The scope ends the lock before the calls to Desktop; the targets are moved out because
        // they are needed until the verification.
        auto held = cli.lock();
        if (!held) return fail(untouched(command_error(CommandErrorCode::RuntimeUnavailable, cli_update_text)));
        auto owned = owned_resume_targets(cli);
        if (!owned) return fail(untouched(cli_session_command_error(owned.error())));
        targets = std::move(*owned);
    }
    // All targets are compared before the first reservation. With two sessions under the previous
    // homes and a third under another, the switch is refused with none reserved.
    for (const auto& target : targets) {
        if (!same_home(target.codex_home, previous.codex_home) ||
            !same_home(target.sqlite_home, previous.sqlite_home)) {
            return fail(untouched(command_error(CommandErrorCode::RouteRejected, foreign_cli_text)));
        }
    }
    // Held until the application returns, whatever it returns, and released newest first.
    HeldReservations reservations;
    // Full access as it stood before the switch, kept so that a failed move can restore sessions
    // with the setting they had.
    std::vector<cli::CodexCliYoloResolution> reserved_yolo;
    for (const auto& target : targets) {
        auto reservation = desktop.reserve_cli_session_for_switch(target.thread_id, target.cwd);
        if (!reservation) return fail(untouched(command_error(CommandErrorCode::RouteRejected, reservation_text)));
        // The hold is stored at once, so if a later target cannot be reserved, the early return
        // still releases this one.
        reservations.holds.push_back(std::move(reservation->hold));
        reserved_yolo.push_back(cli::CodexCliYoloResolution::for_target(target, reservation->full_access));
    }
    // The checkpoint comes before the first step that disturbs Desktop, so a run that breaks off
    // later leaves its mark. If recording fails, Desktop has not been relaunched.
    if (auto marked = desktop.mark_reconciliation_required(); !marked) {
        return fail(RuntimeTargetFailure{command_error(CommandErrorCode::RuntimeUnavailable, checkpoint_text), false,
                                         false, true});
    }
    const auto relaunched = desktop.relaunch_codex_desktop(next.codex_home, next.sqlite_home);
    if (!relaunch_done(relaunched)) return fail(after_checkpoint(relaunch_command_error(relaunched)));
    // Rebinding follows the relaunch and precedes verification, which has to read the threads
    // through the new homes.
    if (auto rebound = desktop.rebind_codex_homes(next.codex_home, next.sqlite_home); !rebound) {
        return fail(after_checkpoint(command_error(CommandErrorCode::RuntimeUnavailable, rebind_text)));
    }
    auto first = verification_pass(desktop, targets);
    if (!first) return fail(after_checkpoint(first.error()));
    auto second = verification_pass(desktop, targets);
    if (!second) return fail(after_checkpoint(second.error()));
    // Two equal passes show that the task state held still. A changed thread key, bound value or
    // access mode stops the switch before a CLI session is moved.
    if (*first != *second) {
        return fail(after_checkpoint(command_error(CommandErrorCode::RouteRejected, passes_differ_text)));
    }
    std::vector<cli::CodexCliYoloResolution> verified_yolo;
    verified_yolo.reserve(second->size());
    for (const auto& resolution : *second) verified_yolo.push_back(resolution.yolo);
    {
        auto held = cli.lock();
        if (!held) return fail(after_checkpoint(command_error(CommandErrorCode::RuntimeUnavailable, cli_update_text)));
        if (auto moved = move_owned_sessions(cli, next, verified_yolo, reserved_yolo); !moved) {
            auto failure = after_checkpoint(cli_session_command_error(moved.error()));
            // Only RecoveryIncomplete means that previous CLI tasks were lost for good; after
            // other move errors, recovery may still report success.
            failure.cli_unrecoverable = moved.error() == CodexCliSessionError::RecoveryIncomplete;
            return fail(failure);
        }
    }
    // Cleared last, after the sessions have moved. A failure here is the one case that also sets
    // the second flag, as the move itself is complete.
    if (auto cleared = desktop.clear_reconciliation_after_verified_switch(); !cleared) {
        return fail(RuntimeTargetFailure{command_error(CommandErrorCode::RuntimeUnavailable, verified_state_text), true,
                                         true, true});
    }
    return {};
}

bool recover_failed_runtime_target(const RuntimeTargetFailure& failure, SwitchedBack switched_back,
                                   RuntimeDesktopSide& desktop, const CodexRuntimeTarget& previous) {
    // When the account was not switched back, Desktop is left alone: relaunching it on the
    // previous homes would set it against the active account.
    if (switched_back == SwitchedBack::No) return false;
    return recover_failed_runtime_target(failure, desktop, previous);
}

// True when Desktop is back on `target`, or was never touched, and no CLI task was lost.
bool recover_failed_runtime_target(const RuntimeTargetFailure& failure, RuntimeDesktopSide& desktop,
                                   const CodexRuntimeTarget& target) {
    if (failure.desktop_touched) {
        if (!relaunch_done(desktop.relaunch_codex_desktop(target.codex_home, target.sqlite_home))) return false;
        // A rebind is needed even after a successful relaunch, since the failed run may have bound
        // the control profile to the new homes.
        if (!desktop.rebind_codex_homes(target.codex_home, target.sqlite_home)) return false;
    }
    // Checked last, so Desktop is brought back even when the CLI sessions cannot be; the result is
    // then still false.
    return !failure.cli_unrecoverable;
}

}  // namespace wrenfold::commands
