/*
 * Removes a managed account from the live runtime and the profile registry in steps whose order
 * matters. First come checks that the account is known, not active and free of unfinished work,
 * and that its task records agree with the router. Then a router without the account is built to
 * one side and the registry drops the profile, and both of these may still refuse. Only after that
 * do the task records, sessions, specs and routes in memory change, by steps that return no error.
 */
#include "commands/managed_commands.h"
#include "commands/profile_commands.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_sessions::CodexManagedState;

constexpr CommandError unfinished_work{
    CommandErrorCode::RouteRejected,
    "Finish active, approval-bound, realtime, or failed managed work before removing this account."};
constexpr CommandError claim_changed{CommandErrorCode::RouteRejected,
                                     "A managed task claim changed before this profile could be removed."};

// Just these two states let a removal go ahead, for a task record and for the account's session
// alike.
bool settled(CodexManagedState state) {
    return state == CodexManagedState::Idle || state == CodexManagedState::Complete;
}

// The generation counts as well: a route made under other credentials of the same account is not
// the same owner.
bool same_owner(const domain::EventIdentity& left, const domain::EventIdentity& right) {
    return left.account_id == right.account_id && left.credential_generation == right.credential_generation;
}

// Every check before anything changes; the session requests are the only effect a refusal may
// leave, and they only confirm that the session lets its threads go.
Result<void, CommandError> check_removable(ProviderRuntimeController& controller, const domain::AccountId& account) {
    const ProviderRuntimeService& service = controller.service;
    if (service.data_mode != DataMode::Live) {
        return fail(command_error(CommandErrorCode::RuntimeUnavailable,
                                  "Codex profile removal is only available for a live managed profile."));
    }
    // A pending profile is not stored in the registry yet, so without this check the caller would
    // be told that the account is unknown.
    if (controller.pending_login && controller.pending_login->prepared_record.account_id == account.value()) {
        return fail(command_error(CommandErrorCode::LoginInProgress,
                                  "Cancel the in-progress Codex sign-in before removing this account."));
    }
    if (service.router.active_identity().account_id == account) {
        return fail(command_error(CommandErrorCode::RouteRejected,
                                  "Switch to another Codex account before removing this profile."));
    }
    if (!controller.registry)
        return fail(command_error(CommandErrorCode::RuntimeUnavailable, registry_unavailable_text));
    const auto& records = controller.registry->profiles();
    const bool registered = std::any_of(records.begin(), records.end(), [&](const auto& record) {
        return controller.registry->spec_for(record).account_id == account;
    });
    if (!registered) {
        return fail(command_error(CommandErrorCode::UnknownAccount, "The managed Codex profile is unavailable."));
    }

    std::vector<const ManagedCodexTaskRecord*> tasks;
    for (const auto& record : controller.managed_tasks) {
        if (record.owner.account_id != account) continue;
        // A settled state is not enough; a turn, an approval or a realtime thread still listed in
        // the record also blocks the removal.
        if (!settled(record.state) || !record.active_turns.empty() || !record.pending_approvals.empty() ||
            !record.realtime_threads.empty()) {
            return fail(unfinished_work);
        }
        tasks.push_back(&record);
    }
    // The records and the router must agree both ways: each recorded task is routed to the same
    // owner, and the account owns no route without a record. With records {t1} and routes {t1, t2}
    // the sets differ and the removal is refused, as t2 would otherwise lose its route unnoticed.
    std::set<domain::TaskId> collected;
    for (const auto* record : tasks) {
        const auto owner = service.router.task_owner(record->task_id);
        if (!owner || !same_owner(*owner, record->owner)) return fail(claim_changed);
        collected.insert(record->task_id);
    }
    std::set<domain::TaskId> routed;
    for (const auto& [task, owner] : service.router.task_owners()) {
        if (owner.account_id == account) routed.insert(task);
    }
    if (routed != collected) return fail(claim_changed);

    const auto found = service.sessions.find(account_key(account));
    // An account without a session may go only when it has no tasks, as there is no session to ask
    // about their threads.
    if (found == service.sessions.end()) {
        if (!tasks.empty()) return fail(missing_session_refusal);
        return {};
    }
    ManagedCodexControl& session = *found->second;
    if (!settled(session.current_state())) return fail(unfinished_work);
    for (const auto* record : tasks) {
        for (const auto& thread : record->thread_ids) {
            if (auto idle = session.validate_idle_thread_transfer_source(thread); !idle) {
                return fail(control_failure_error(idle.error()));
            }
            if (auto resumed = session.resume_idle_thread_for_transfer(thread, record->cwd); !resumed) {
                return fail(control_failure_error(resumed.error()));
            }
        }
    }
    return {};
}

}  // namespace

Result<void, CommandError> delete_codex_profile(ProviderRuntimeState& state, const domain::AccountId& account) {
    auto coordinator = state.lock_coordinator();
    if (!coordinator) return fail(coordinator.error());
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    ProviderRuntimeController& controller = **guard;

    if (auto removable = check_removable(controller, account); !removable) return fail(removable.error());
    // Built while the current router stays in use, so a route that cannot be carried over refuses
    // the removal before the registry is touched.
    auto remaining = controller.service.router_without_managed_profile(account);
    if (!remaining) return fail(remaining.error());
    if (auto removed = controller.registry->remove_profile(account.value()); !removed) {
        return fail(registry_command_error(removed.error()));
    }

    ProviderRuntimeService& service = controller.service;
    std::erase_if(controller.managed_tasks,
                  [&](const ManagedCodexTaskRecord& record) { return record.owner.account_id == account; });
    const domain::AccountKey key = account_key(account);
    service.sessions.erase(key);
    service.usage_sessions.erase(key);
    // With no account left the service becomes the placeholder, which looks up a Codex client of
    // its own, so the client in use is put back afterwards.
    if (!*remaining) {
        CodexAppServerClient client = service.client;
        service = ProviderRuntimeService::unavailable(common::unix_ms_now(state.clock()));
        service.client = std::move(client);
        return {};
    }
    service.router = std::move(**remaining);
    service.profile_specs.erase(key);
    service.usage_stream_generations.erase(key);
    // Runs once the new router is in place, as the modes are read from the router's accounts.
    service.retain_connected_account_modes();
    return {};
}

}  // namespace wrenfold::commands
