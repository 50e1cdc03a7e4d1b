#pragma once

// What every managed command's body shares: the locks and the checked identity it holds for its
// whole run, and the comparisons of owners. Only the command files of this folder include it.

#include "commands/managed_commands.h"
#include "commands/runtime_state.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wrenfold::commands {

// Holds the switch coordinator (for the commands that take it) and the controller, in that order,
// and the key of the active account once the request's identity was found to be its exact live
// identity. Going away releases the controller first, then the coordinator.
class ManagedCommandScope {
public:
    // The coordinator, the controller, then the identity check; the first refusal is the answer.
    [[nodiscard]] static Result<ManagedCommandScope, CommandError> coordinated(
        ProviderRuntimeState& state, const ManagedCodexIdentityRequest& identity) {
        auto coordinator = state.lock_coordinator();
        if (!coordinator) return fail(coordinator.error());
        return with_controller(state, identity, std::move(*coordinator));
    }

    // The controller and the identity check, for the listings, which never wait for a switch.
    [[nodiscard]] static Result<ManagedCommandScope, CommandError> controller_only(
        ProviderRuntimeState& state, const ManagedCodexIdentityRequest& identity) {
        return with_controller(state, identity, std::nullopt);
    }

    [[nodiscard]] ProviderRuntimeController& controller() const noexcept { return *m_controller; }
    [[nodiscard]] const domain::AccountKey& active_key() const noexcept { return m_active; }

    // The live session of `account`, or null.
    [[nodiscard]] ManagedCodexControl* session(const domain::AccountKey& account) const {
        const auto& sessions = m_controller->service.sessions;
        const auto found = sessions.find(account);
        return found == sessions.end() ? nullptr : found->second.get();
    }

private:
    ManagedCommandScope(std::optional<CoordinatorGuard> coordinator, ControllerGuard controller,
                        domain::AccountKey active)
        : m_coordinator(std::move(coordinator)), m_controller(std::move(controller)), m_active(std::move(active)) {}

    static Result<ManagedCommandScope, CommandError> with_controller(ProviderRuntimeState& state,
                                                                     const ManagedCodexIdentityRequest& identity,
                                                                     std::optional<CoordinatorGuard> coordinator) {
        auto controller = state.lock();
        if (!controller) return fail(controller.error());
        auto active = (*controller)->validate_managed_codex_identity(identity);
        if (!active) return fail(active.error());
        return ManagedCommandScope(std::move(coordinator), std::move(*controller), std::move(*active));
    }

    // Declared in lock order, so that they are released in reverse.
    std::optional<CoordinatorGuard> m_coordinator;
    ControllerGuard m_controller;
    domain::AccountKey m_active;
};

// The same account and credential generation.
[[nodiscard]] inline bool same_identity(const domain::EventIdentity& left, const domain::EventIdentity& right) {
    return left.account_id == right.account_id && left.credential_generation == right.credential_generation;
}

// Whether the router routes the task to exactly `identity`.
[[nodiscard]] inline bool routed_to(const router::AccountSessionRouter& router, const domain::TaskId& task,
                                    const domain::EventIdentity& identity) {
    const auto owner = router.task_owner(task);
    return owner && same_identity(*owner, identity);
}

// The position of the record of a task that the router routes to exactly `identity` and that
// owns `thread_id`; the binding refusal when either is not so.
[[nodiscard]] inline Result<std::size_t, CommandError> bound_task(const ProviderRuntimeController& controller,
                                                                  const domain::TaskId& task,
                                                                  const domain::EventIdentity& identity,
                                                                  std::string_view thread_id) {
    if (!routed_to(controller.service.router, task, identity)) return fail(binding_refusal);
    const auto found = find_managed_task(controller.managed_tasks, task, identity, thread_id);
    if (!found) return fail(binding_refusal);
    return *found;
}

// Whether an approval waits for an answer on the thread.
[[nodiscard]] inline bool approval_waits_on(const ManagedCodexTaskRecord& record, std::string_view thread_id) {
    return std::any_of(
        record.pending_approvals.begin(), record.pending_approvals.end(),
        [thread_id](const ManagedCodexPendingApprovalDto& approval) { return approval.thread_id == thread_id; });
}

// A turn the session started on one of the record's threads: that thread becomes current with
// the turn in progress, and the record takes the session's state.
inline void record_started_turn(ManagedCodexTaskRecord& record, const std::string& thread_id, std::string turn_id,
                                codex_sessions::CodexManagedState session_state) {
    record.current_thread_id = thread_id;
    record.active_turns.insert_or_assign(thread_id, std::move(turn_id));
    record.state = session_state;
}

}  // namespace wrenfold::commands
