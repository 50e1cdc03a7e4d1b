/*
 * Moves the app from one active Codex account to another, or relaunches Codex Desktop under the
 * current one, and works back when the runtime does not follow. A switch reserves the desktop
 * side, checks the expected identity under the controller lock and runs the controller's switch,
 * which verifies the account first and commits second. In live mode the new account's runtime
 * target is then applied with the controller released. If that application fails, the controller
 * is switched back, the runtime is recovered, and after_recovery chooses the error for the page.
 */
#include "commands/account_switch.h"

#include "codex_sessions/codex_sessions.h"
#include "commands/managed_scope.h"

#include <algorithm>
#include <utility>

namespace wrenfold::commands {
namespace {

using domain::ProviderMode;
using router::RouterError;

constexpr std::string_view switch_in_progress_text = "A Codex account switch is already in progress.";
constexpr std::string_view stale_active_text =
    "The active Codex account changed before this switch was confirmed. Refresh and try again.";
constexpr std::string_view switch_unrecovered_text =
    "The Codex account switch failed and automatic recovery was incomplete. Refresh account state before sending "
    "more work.";
constexpr std::string_view switch_checkpoint_kept_text =
    "The Codex account switch was recovered, but its recovery checkpoint could not be cleared. Refresh account "
    "state before sending more work.";
constexpr std::string_view relaunch_unrecovered_text =
    "The Codex relaunch failed and automatic recovery was incomplete. Refresh account state before sending more "
    "work.";
constexpr std::string_view relaunch_checkpoint_kept_text =
    "The Codex relaunch was recovered, but its recovery checkpoint could not be cleared. Refresh account state "
    "before sending more work.";

CommandError error_of(CommandErrorCode code, std::string_view text) { return command_error(code, text); }

// What the page is told after a failed application: its own error once recovery is complete and
// the checkpoint (when one was written) is cleared again; otherwise the marker is written (again),
// so that the follow-up state keeps treating Codex as needing reconciliation, and the caller's
// text of incomplete recovery or of a checkpoint that could not be cleared.
CommandError after_recovery(const RuntimeTargetFailure& failure, bool recovered, RuntimeDesktopSide& desktop,
                            std::string_view unrecovered_text, std::string_view checkpoint_kept_text) {
    // Incomplete recovery hides the failure's own error, and the marker is set even when no
    // checkpoint was attempted. The result of the marking is ignored, since an error is returned
    // either way.
    if (!recovered) {
        (void)desktop.mark_reconciliation_required();
        return error_of(CommandErrorCode::RuntimeUnavailable, unrecovered_text);
    }
    // The && skips the clearing when no checkpoint was attempted. With an attempted checkpoint and
    // a successful clear, control falls through to the original error.
    if (failure.checkpoint_attempted && !desktop.clear_reconciliation_after_verified_switch()) {
        (void)desktop.mark_reconciliation_required();
        return error_of(CommandErrorCode::RuntimeUnavailable, checkpoint_kept_text);
    }
    return failure.error;
}

// The live part of a switch, with the controller held on entry: the previous selection and
// target, the controller switch and the new target; then the controller is released for the
// runtime application.
Result<router::SwitchReceipt, CommandError> live_switch(ProviderRuntimeState& state, ControllerGuard controller,
                                                        RuntimeDesktopSide& desktop, RuntimeCliSide& cli,
                                                        const AccountSelectionRequest& selection,
                                                        const std::filesystem::path& system_home) {
    // The way back is worked out before anything changes. If the previous account cannot be
    // expressed as a selection or has no target, the switch ends here with nothing to undo.
    auto previous = controller->selection_request_for_identity(controller->service.router.active_identity());
    if (!previous) return fail(previous.error());
    // This must be computed before the switch, because codex_desktop_relaunch_target refuses a
    // selection that is not the router's active identity. For the same reason the new account's
    // target can only be asked for afterwards.
    auto previous_target = controller->codex_desktop_relaunch_target(*previous, system_home);
    if (!previous_target) return fail(previous_target.error());
    const UnixMillis now = common::unix_ms_now(state.clock());
    auto receipt = controller->switch_codex_account(selection, now);
    if (!receipt) return fail(receipt.error());
    auto next_target = controller->codex_desktop_relaunch_target(selection, system_home);
    // The controller has switched, but the desktop and the CLI sessions have not been touched yet.
    // Switching back under the same lock is therefore the whole undo, and no runtime recovery is
    // run. Its result is ignored so that the target's error reaches the page.
    if (!next_target) {
        (void)controller->switch_codex_account(*previous, now);
        return fail(next_target.error());
    }
    { [[maybe_unused]] auto released = std::move(controller); }

    // The guard was moved into a scope that has already ended, so the controller is unlocked and
    // the local guard must not be used from here on.
    auto applied = apply_codex_runtime_target(desktop, cli, *previous_target, *next_target);
    if (applied) return receipt;
    const RuntimeTargetFailure& failure = applied.error();
    // Becomes Yes only when both the relock and the switch back succeed. If either fails it stays
    // No, so recovery is not told that the previous account is active when it may not be.
    SwitchedBack switched_back = SwitchedBack::No;
    // The new guard lives only as long as this if statement, so the controller is free again
    // before recovery runs. The clock is read anew because the runtime application came in
    // between.
    if (auto relocked = state.lock()) {
        if ((*relocked)->switch_codex_account(*previous, common::unix_ms_now(state.clock()))) {
            switched_back = SwitchedBack::Yes;
        }
    }
    const bool recovered = recover_failed_runtime_target(failure, switched_back, desktop, *previous_target);
    return fail(after_recovery(failure, recovered, desktop, switch_unrecovered_text, switch_checkpoint_kept_text));
}

}  // namespace

// ---- Usage ----

Result<void, CommandError> ingest_live_usage(usage::UsageSnapshotStore& store, const domain::EventIdentity& identity,
                                             usage::RawUsageSnapshot snapshot, UnixMillis now,
                                             std::uint64_t generation) {
    const CommandError refused = error_of(CommandErrorCode::RuntimeUnavailable,
                                          "The provider usage response could not be normalized.");
    // Zero is not a usable generation; commit_codex_switch starts an account without a stored one
    // at 1.
    if (generation == 0) return fail(refused);
    // The sequence can stay fixed at 1 because the generation does the ordering:
    // commit_codex_switch raises it after each commit, so each snapshot it ingests opens a stream
    // of its own.
    const usage::UsageIngestRequest request{
        .identity = identity,
        .snapshot = std::move(snapshot),
        .cursor = usage::EventCursor{.stream_generation = generation, .sequence = 1, .observed_at_ms = now},
    };
    if (!store.ingest(request, now)) return fail(refused);
    return {};
}

// ---- Selections and targets ----

Result<AccountSelectionRequest, CommandError> ProviderRuntimeController::selection_request_for_identity(
    const domain::EventIdentity& identity) const {
    const domain::AccountProfile* profile = service.router.account(identity.account_id);
    // Matching the id alone is not enough. A profile whose identity has changed under the same id
    // is treated as unavailable, so it is not restored in place of the account that was active.
    if (profile == nullptr || !same_identity(profile->identity(), identity)) {
        return fail(error_of(CommandErrorCode::UnknownAccount, "The active Codex account is unavailable."));
    }
    std::string_view scope;
    switch (profile->mode()) {
        case ProviderMode::CodexManaged: scope = managed_profile_scope; break;
        case ProviderMode::CodexSystemCompanion: scope = observed_profile_scope; break;
        // This mode has no scope to switch back with. Since live_switch asks for the previous
        // selection first, a live switch away from such an account is refused before it starts.
        case ProviderMode::CodexDesktopCompanion:
            return fail(error_of(CommandErrorCode::UnsupportedSelectionScope,
                                 "The active Codex account cannot be restored automatically."));
    }
    return AccountSelectionRequest{
        .account_id = identity.account_id,
        .credential_generation = identity.credential_generation,
        .selection_scope = std::string(scope),
    };
}

// Finds the pair of directories the runtime is to use for a selection, without changing anything.
// It answers only for the account that is active at the moment of the call. The first check that
// fails decides the error, so an outdated revision is reported as stale even when the account is
// not active either.
Result<CodexRuntimeTarget, CommandError> ProviderRuntimeController::codex_desktop_relaunch_target(
    const AccountSelectionRequest& selection, const std::filesystem::path& system_home) const {
    if (service.data_mode != DataMode::Live) {
        return fail(error_of(CommandErrorCode::RuntimeUnavailable,
                             "Codex Desktop restart requires the live provider runtime."));
    }
    const domain::AccountProfile* profile = service.router.account(selection.account_id);
    if (profile == nullptr) {
        return fail(error_of(CommandErrorCode::UnknownAccount, "The selected Codex account is unavailable."));
    }
    if (profile->credential_generation() != selection.credential_generation) {
        return fail(error_of(CommandErrorCode::StaleIdentity, "The selected Codex account revision is stale."));
    }
    if (!same_identity(service.router.active_identity(), profile->identity())) {
        return fail(error_of(CommandErrorCode::RouteRejected,
                             "Switch Wrenfold to this account before restarting Codex Desktop."));
    }
    if (!selection_scope_fits(selection.selection_scope, profile->mode())) {
        return fail(error_of(CommandErrorCode::UnsupportedSelectionScope,
                             "The account selection scope does not match the active Codex account."));
    }
    // A system companion account runs from the system home itself, so no profile spec is needed;
    // only the second directory can be overridden.
    if (profile->mode() == ProviderMode::CodexSystemCompanion) {
        return CodexRuntimeTarget{system_home, system_codex_home_dir.value_or(system_home)};
    }
    const auto spec = service.profile_specs.find(account_key(profile->id()));
    if (spec == service.profile_specs.end() || !spec->second.codex_home) {
        return fail(
            error_of(CommandErrorCode::RuntimeUnavailable, "The selected managed Codex profile is unavailable."));
    }
    // The second directory is the first one available of system_codex_home_dir, the spec's
    // sqlite_home and system_home. With codex_home /b, system_home /a and neither of the others
    // set, the target is {/b, /a}; setting sqlite_home to /c makes it {/b, /c}.
    return CodexRuntimeTarget{
        *spec->second.codex_home,
        system_codex_home_dir.value_or(spec->second.sqlite_home.value_or(system_home)),
    };
}

// ---- Verify and commit ----

Result<VerifiedCodexSwitch, CommandError> ProviderRuntimeService::verify_codex_switch(
    const AccountSelectionRequest& selection, UnixMillis now) {
    // None of the returns below has changed the router, the session map or the usage store. What
    // was found travels in VerifiedCodexSwitch until the commit, so a failed verification needs no
    // undoing.
    const domain::AccountProfile* profile = router.account(selection.account_id);
    if (profile == nullptr) {
        return fail(error_of(CommandErrorCode::UnknownAccount, "The selected managed profile is unavailable."));
    }
    if (profile->credential_generation() != selection.credential_generation) {
        return fail(error_of(CommandErrorCode::StaleIdentity, "The selected profile revision is stale."));
    }
    if (!selection_scope_fits(selection.selection_scope, profile->mode())) {
        return fail(error_of(CommandErrorCode::UnsupportedSelectionScope,
                             "The selection scope does not match the selected Codex account."));
    }
    // A null session and empty usage tell the commit that it has nothing to install. The identity
    // kept here is the one an opened session must match and the one the router is later asked to
    // switch to.
    VerifiedCodexSwitch verified{
        .session = nullptr,
        .account = account_key(profile->id()),
        .identity = profile->identity(),
        .usage = std::nullopt,
    };
    // For these accounts no session is opened, so the revision and scope checks above are the
    // whole verification.
    if (data_mode != DataMode::Live || profile->mode() == ProviderMode::CodexSystemCompanion) return verified;
    // The account's own session is out with a usage refresh, which puts it back; a second one
    // would know none of the account's threads.
    if (sessions_out_for_refresh.contains(verified.account)) return verified;
    // A session already held is reused and no profile is fetched, which leaves usage empty. The
    // result of the catalog synchronization is ignored, so it cannot block the switch.
    if (const auto existing = sessions.find(verified.account); existing != sessions.end()) {
        (void)existing->second->synchronize_shared_thread_catalog();
        return verified;
    }
    const auto spec = profile_specs.find(verified.account);
    if (spec == profile_specs.end()) {
        return fail(error_of(CommandErrorCode::RuntimeUnavailable, "The managed Codex runtime is unavailable."));
    }
    auto opened = codex_sessions::open_managed_session(client, spec->second, now);
    if (!opened) {
        return fail(error_of(CommandErrorCode::RouteRejected, "The managed Codex runtime could not be verified."));
    }
    // Only the session is moved out of opened; its profile is still read below. Until the session
    // is moved into verified it belongs to this function, so a failing return lets it go.
    auto session = codex_sessions::managed_codex_control(std::move(opened->session));
    (void)session->synchronize_shared_thread_catalog();
    // Compares what the opened runtime reports with the router's profile. Without this, a home
    // that now holds another account or revision would be committed under the selected identity.
    if (!same_identity(opened->profile.account.identity(), verified.identity)) {
        return fail(
            error_of(CommandErrorCode::StaleIdentity, "The selected profile revision changed during verification."));
    }
    if (opened->profile.usage) {
        // Normalizing serves only as a check here: the result is dropped and the raw snapshot is
        // kept, because that is what the store ingests. Bad usage thus fails before the registry
        // or the router changes, while missing usage is no failure.
        if (!opened->profile.usage->normalize(verified.identity, now)) {
            return fail(
                error_of(CommandErrorCode::RuntimeUnavailable, "The Codex usage response could not be normalized."));
        }
        verified.usage = VerifiedUsage{std::move(*opened->profile.usage), now};
    }
    verified.session = std::move(session);
    return verified;
}

Result<router::SwitchReceipt, CommandError> ProviderRuntimeService::commit_codex_switch(VerifiedCodexSwitch verified) {
    // Usage goes into a copy first. A refused ingest or a refused router switch then drops the
    // copy and leaves the live store as it was.
    auto staged = usage->clone();
    const auto stored = usage_stream_generations.find(verified.account);
    const std::uint64_t generation = stored == usage_stream_generations.end() ? 1 : stored->second;
    if (verified.usage) {
        auto ingested = ingest_live_usage(*staged, verified.identity, verified.usage->snapshot,
                                          verified.usage->fetched_at, generation);
        if (!ingested) return fail(ingested.error());
    }
    // This is the last step that can return an error. What follows only assigns and inserts, so
    // the caller does not get an error from a commit whose router has already switched.
    auto receipt = router.switch_active(verified.account.account_id, verified.identity);
    if (!receipt) {
        constexpr std::string_view refused = "The managed profile selection could not be changed.";
        // The text is the same for each kind, so the code alone tells the page whether the mode,
        // the account or the route was the problem.
        switch (receipt.error().kind()) {
            case RouterError::Kind::UnsupportedMode:
                return fail(error_of(CommandErrorCode::UnsupportedProvider, refused));
            case RouterError::Kind::UnknownAccount: return fail(error_of(CommandErrorCode::UnknownAccount, refused));
            default: return fail(error_of(CommandErrorCode::RouteRejected, refused));
        }
    }
    usage = std::move(staged);
    // The clock moves only when usage was fetched; a switch without any keeps the earlier time.
    if (verified.usage) usage_clock_unix_ms = verified.usage->fetched_at;
    // A session that appeared meanwhile is kept; the one opened here then ends.
    if (verified.session) sessions.try_emplace(verified.account, std::move(verified.session));
    // The map holds the next generation to use, not the last one used. An account without an entry
    // commits with 1 and stores 2, and its next commit uses 2 and stores 3, whether or not usage
    // came along.
    usage_stream_generations.insert_or_assign(verified.account, generation + 1);
    return *receipt;
}

// ---- The controller's switch ----

Result<router::SwitchReceipt, CommandError> ProviderRuntimeController::switch_codex_account(
    AccountSelectionRequest selection, UnixMillis now) {
    const domain::AccountKey key = account_key(selection.account_id);
    // Has to be read before the commit, which may add a session and make the answer true. A
    // session out for a refresh counts as present because it will be put back.
    const bool had_session = service.sessions.contains(key) || service.sessions_out_for_refresh.contains(key);
    auto verified = service.verify_codex_switch(selection, now);
    if (!verified) return fail(verified.error());
    if (service.data_mode != DataMode::Live) return service.commit_codex_switch(std::move(*verified));
    if (!registry) return fail(error_of(CommandErrorCode::RuntimeUnavailable, registry_unavailable_text));
    const domain::AccountProfile* profile = service.router.account(key);
    std::optional<std::string> next_active;
    // For any other mode next_active stays empty, so the registry is not left naming a managed
    // account that is no longer active.
    if (profile != nullptr && profile->mode() == ProviderMode::CodexManaged) next_active = key.account_id.value();
    const std::optional<std::string> kept = registry->active_account_id();
    // The registry is set before the commit, so its failure leaves the router and the usage store
    // untouched. In the reverse order, a registry failure would require undoing a router switch.
    // If the commit fails instead, the kept id is written back and the commit's error is returned.
    if (auto set = registry->set_active_account(next_active); !set) return fail(registry_command_error(set.error()));
    auto receipt = service.commit_codex_switch(std::move(*verified));
    if (!receipt) {
        (void)registry->set_active_account(kept);
        return fail(receipt.error());
    }
    // Reached only after a successful commit. An account that already had a session keeps its task
    // records.
    if (!had_session) {
        // Records of the identity from before it had a live session cannot be resumed by it.
        std::erase_if(managed_tasks, [&receipt](const ManagedCodexTaskRecord& record) {
            return same_identity(record.owner, receipt->current);
        });
    }
    return receipt;
}

// ---- The transaction and the commands ----

Result<router::SwitchReceipt, CommandError> switch_codex_account_transaction(
    ProviderRuntimeState& state, const CoordinatorGuard& /*coordinator*/, RuntimeDesktopSide& desktop,
    RuntimeCliSide& cli, const AccountSwitchCommandRequest& request,
    const std::optional<std::filesystem::path>& home_dir) {
    // Dropped on every return, which clears the switch flag again.
    auto reservation = desktop.begin_account_switch();
    // The reservation is declared before the controller guard, so on an early return the lock is
    // released first and the reservation last.
    if (!reservation) return fail(error_of(CommandErrorCode::RouteRejected, switch_in_progress_text));
    auto system_home = system_codex_home(home_dir);
    if (!system_home) return fail(system_home.error());
    auto controller = state.lock();
    if (!controller) return fail(controller.error());
    // Compared under the same lock that the controller switch then runs with, so the active
    // account cannot change between the check and the switch.
    if (!same_identity((*controller)->service.router.active_identity(), request.expected_active_identity)) {
        return fail(error_of(CommandErrorCode::StaleIdentity, stale_active_text));
    }
    // Without the live runtime there is no target to apply, and codex_desktop_relaunch_target
    // would refuse to give one, so the controller's switch is the whole job.
    if ((*controller)->service.data_mode != DataMode::Live) {
        return (*controller)->switch_codex_account(request.selection, common::unix_ms_now(state.clock()));
    }
    // Ownership of the guard passes along. If it stayed in this frame, live_switch could not
    // release the controller before applying the target.
    return live_switch(state, std::move(*controller), desktop, cli, request.selection, *system_home);
}

Result<router::SwitchReceipt, CommandError> switch_codex_account(ProviderRuntimeState& state,
                                                                 RuntimeDesktopSide& desktop, RuntimeCliSide& cli,
                                                                 const AccountSwitchCommandRequest& request,
                                                                 const std::optional<std::filesystem::path>& home_dir) {
    // The guard stays in this frame until the transaction returns, so switching back and recovery
    // are covered too.
    auto coordinator = state.lock_coordinator();
    if (!coordinator) return fail(coordinator.error());
    return switch_codex_account_transaction(state, *coordinator, desktop, cli, request, home_dir);
}

Result<void, CommandError> relaunch_codex_desktop_for_account(ProviderRuntimeState& state, RuntimeDesktopSide& desktop,
                                                              RuntimeCliSide& cli,
                                                              const AccountSelectionRequest& selection,
                                                              const std::optional<std::filesystem::path>& home_dir) {
    auto coordinator = state.lock_coordinator();
    if (!coordinator) return fail(coordinator.error());
    auto reservation = desktop.begin_account_switch();
    if (!reservation) return fail(error_of(CommandErrorCode::RouteRejected, switch_in_progress_text));
    auto system_home = system_codex_home(home_dir);
    if (!system_home) return fail(system_home.error());
    // Declared outside the block so that it outlives the controller guard, which must be gone
    // before the runtime application starts.
    CodexRuntimeTarget target;
    {
        auto controller = state.lock();
        if (!controller) return fail(controller.error());
        // The selection itself supplies the expected identity, so a relaunch requested for an
        // account that has since been replaced stops here.
        if (!same_identity((*controller)->service.router.active_identity(), selection.identity())) {
            return fail(error_of(CommandErrorCode::StaleIdentity, stale_active_text));
        }
        auto found = (*controller)->codex_desktop_relaunch_target(selection, *system_home);
        if (!found) return fail(found.error());
        target = std::move(*found);
    }
    // The same target serves as previous and next, since the account does not change. A failure
    // therefore recovers to the target just tried, and with no controller switch to undo, recovery
    // is called without a SwitchedBack value.
    auto applied = apply_codex_runtime_target(desktop, cli, target, target);
    if (applied) return {};
    const bool recovered = recover_failed_runtime_target(applied.error(), desktop, target);
    return fail(
        after_recovery(applied.error(), recovered, desktop, relaunch_unrecovered_text, relaunch_checkpoint_kept_text));
}

}  // namespace wrenfold::commands
