// Managed threads and turns: a new thread as a new task, a turn on a task's thread (moving an
// idle thread from another account of the same SQLite home first), steering and interrupting.

#include "commands/managed_commands.h"

#include "commands/managed_scope.h"

#include <algorithm>
#include <utility>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexAppServerError;
using codex_sessions::CodexManagedState;
using router::RouterError;

constexpr CommandError owner_changed_error{CommandErrorCode::StaleIdentity,
                                           "The managed Codex task owner changed before it was registered."};

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The router's refusal to route or move a task, as the page is told it.
CommandError routing_refusal(const RouterError& error) {
    return error.kind() == RouterError::Kind::AccountUnavailable ? missing_session_refusal : binding_refusal;
}

// Whether the thread may take a new turn: nothing in progress on it and nothing waiting.
bool thread_is_idle(const ManagedCodexTaskRecord& record, const std::string& thread_id) {
    return !record.active_turns.contains(thread_id) && !approval_waits_on(record, thread_id) &&
           !record.realtime_threads.contains(thread_id);
}

// Whether the account's launch settings keep Codex's state in the system Codex home, where every
// managed account sees the same threads.
bool shares_system_sqlite_home(const ProviderRuntimeController& controller, const domain::AccountKey& account) {
    const auto spec = controller.service.profile_specs.find(account);
    return spec != controller.service.profile_specs.end() && spec->second.sqlite_home &&
           codex_protocol::same_path_components(*spec->second.sqlite_home, *controller.system_codex_home_dir);
}

// Moves the task's one idle thread from the session of its owner to the active account's, and the
// task with it. On success `route` names the previous owner; every refusal leaves the record, the
// router and both sessions as they were.
Result<void, CommandError> transfer_idle_thread(const ManagedCommandScope& scope, ManagedCodexTaskRecord& record,
                                                const ManagedCodexStartTurnRequest& request, ManagedTurnRoute& route) {
    ProviderRuntimeController& controller = scope.controller();
    const domain::AccountKey source_key = account_key(record.owner.account_id);
    if (!controller.system_codex_home_dir || !shares_system_sqlite_home(controller, source_key) ||
        !shares_system_sqlite_home(controller, scope.active_key())) {
        return fail(binding_refusal);
    }
    if (record.state != CodexManagedState::Idle && record.state != CodexManagedState::Complete) {
        return fail(binding_refusal);
    }
    if (!record.active_turns.empty() || !record.pending_approvals.empty() || !record.realtime_threads.empty()) {
        return fail(binding_refusal);
    }
    if (record.thread_ids.size() != 1 || record.current_thread_id != request.thread_id) return fail(binding_refusal);

    ManagedCodexControl* source = scope.session(source_key);
    if (source == nullptr) return fail(missing_session_refusal);
    if (auto idle = source->validate_idle_thread_transfer_source(request.thread_id); !idle) {
        return fail(control_failure_error(idle.error()));
    }
    ManagedCodexControl* target = scope.session(scope.active_key());
    if (target == nullptr) return fail(missing_session_refusal);
    if (auto resumed = target->resume_idle_thread_for_transfer(request.thread_id, route.cwd); !resumed) {
        return fail(control_failure_error(resumed.error()));
    }
    const domain::EventIdentity new_owner = request.identity.identity();
    if (auto rebound = controller.service.router.rebind_task_owner(request.task_id, record.owner, new_owner);
        !rebound) {
        // Only the target's bookkeeping changed; it forgets the thread again.
        (void)target->release_idle_thread_after_transfer(request.thread_id);
        return fail(routing_refusal(rebound.error()));
    }
    route.previous_owner = std::exchange(record.owner, new_owner);
    return {};
}

// After the first turn on a moved thread failed to start: the target makes sure no turn of the
// thread runs there and forgets it, and the task goes back to its previous owner. When any step
// fails nobody can say whether the turn runs, so the task stays with the active account in state
// error, and the previous owner's session forgets the thread so that two sessions never both
// drive it.
CommandError recover_transferred_start(const ManagedCommandScope& scope, ManagedCodexTaskRecord& record,
                                       const ManagedCodexStartTurnRequest& request, const ManagedTurnRoute& route,
                                       CodexAppServerError start_failure) {
    ProviderRuntimeController& controller = scope.controller();
    const domain::EventIdentity previous = *route.previous_owner;
    const auto recovered = [&] {
        ManagedCodexControl* target = scope.session(route.account);
        return target != nullptr && target->recover_failed_thread_transfer_start(request.thread_id, route.cwd) &&
               target->release_idle_thread_after_transfer(request.thread_id) &&
               controller.service.router.rebind_task_owner(request.task_id, record.owner, previous);
    }();
    if (recovered) {
        record.owner = previous;
        record.state = route.state_before;
        return control_failure_error(start_failure);
    }
    record.state = CodexManagedState::Error;
    if (ManagedCodexControl* source = scope.session(account_key(previous.account_id))) {
        (void)source->release_idle_thread_after_transfer(request.thread_id);
    }
    return unconfirmed_transfer_error;
}

// The record of the task that the router routes to the request's identity and whose running turn
// on the thread is `turn_id`; the binding refusal otherwise.
template <typename Request>
Result<std::size_t, CommandError> running_turn_task(const ManagedCommandScope& scope, const Request& request,
                                                    const std::string& turn_id) {
    auto index = bound_task(scope.controller(), request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return index;
    const auto& turns = scope.controller().managed_tasks[*index].active_turns;
    const auto turn = turns.find(request.thread_id);
    if (turn == turns.end() || turn->second != turn_id) return fail(binding_refusal);
    return index;
}

// Steering and interrupting leave the running turn as it is: the drain sees it end.
CommandReply answer_turn_control(const ManagedCommandScope& scope, std::size_t index, const std::string& thread_id,
                                 CodexManagedState session_state) {
    auto& record = scope.controller().managed_tasks[index];
    record.current_thread_id = thread_id;
    record.state = session_state;
    return task_reply_json(touch_managed_task(scope.controller().managed_tasks, index));
}

}  // namespace

CommandError control_failure_error(CodexAppServerError kind) {
    static constexpr std::string_view rejected = "The managed Codex control request was rejected.";
    switch (kind) {
        case CodexAppServerError::Launch:
        case CodexAppServerError::Timeout:
        case CodexAppServerError::Protocol:
        case CodexAppServerError::NoAccount: return missing_session_refusal;
        case CodexAppServerError::Rejected: return command_error(CommandErrorCode::RouteRejected, rejected);
        case CodexAppServerError::ProfileMismatch:
            return command_error(CommandErrorCode::StaleIdentity,
                                 "The managed Codex profile revision changed during the request.");
        case CodexAppServerError::RejectedInput:
        case CodexAppServerError::ApprovalNotPending:
        case CodexAppServerError::ApprovalBindingMismatch:
            return command_error(CommandErrorCode::RouteRejected, rejected);
        case CodexAppServerError::ApprovalResolved:
            return command_error(CommandErrorCode::RouteRejected, "The managed Codex approval was already resolved.");
    }
    return missing_session_refusal;
}

CommandReply managed_codex_start_thread(ProviderRuntimeState& state, const ManagedCodexStartThreadRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    ProviderRuntimeController& controller = scope->controller();
    ManagedTaskQueue& tasks = controller.managed_tasks;
    const bool taken = std::any_of(
                           tasks.begin(), tasks.end(),
                           [&](const ManagedCodexTaskRecord& record) { return record.task_id == request.task_id; }) ||
                       controller.service.router.task_owner(request.task_id);
    if (taken) return fail(binding_refusal);
    if (tasks.size() >= max_managed_tasks) return fail(managed_task_limit_error);
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);

    auto thread = session->start_thread(request.cwd, view_of(request.model), view_of(request.service_tier));
    if (!thread) return fail(control_failure_error(thread.error()));
    // A first turn that fails leaves the new thread with the session and no task: the page asks
    // again with a new task id.
    std::optional<std::string> turn_id;
    if (request.initial_turn) {
        auto turn = session->start_turn(thread->thread_id, request.initial_turn->text, request.initial_turn->effort);
        if (!turn) return fail(control_failure_error(turn.error()));
        turn_id = std::move(turn->turn_id);
    }
    const CodexManagedState session_state = session->current_state();

    auto owner = controller.service.router.start_task(request.task_id);
    if (!owner) return fail(routing_refusal(owner.error()));
    if (!same_identity(*owner, request.identity.identity())) return fail(owner_changed_error);
    tasks.push_back(ManagedCodexTaskRecord::create(request.task_id, std::move(*owner), request.cwd,
                                                   std::move(thread->thread_id), std::move(turn_id), session_state));
    return task_reply_json(tasks.back().summary());
}

CommandReply managed_codex_start_turn(ProviderRuntimeState& state, const ManagedCodexStartTurnRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    ProviderRuntimeController& controller = scope->controller();
    ManagedTaskQueue& tasks = controller.managed_tasks;

    // Whoever owns it: a task of another account may be moved below.
    const auto found = std::find_if(tasks.begin(), tasks.end(), [&](const ManagedCodexTaskRecord& record) {
        return record.task_id == request.task_id && record.owns_thread(request.thread_id);
    });
    if (found == tasks.end()) return fail(binding_refusal);
    ManagedCodexTaskRecord& record = *found;
    if (!routed_to(controller.service.router, record.task_id, record.owner)) return fail(binding_refusal);
    if (!thread_is_idle(record, request.thread_id)) return fail(binding_refusal);

    ManagedTurnRoute route{
        .account = scope->active_key(),
        .cwd = record.cwd,
        .previous_owner = std::nullopt,
        .record = static_cast<std::size_t>(found - tasks.begin()),
        .state_before = record.state,
    };
    if (!same_identity(record.owner, request.identity.identity())) {
        if (auto moved = transfer_idle_thread(*scope, record, request, route); !moved) return fail(moved.error());
    }
    ManagedCodexControl* session = scope->session(route.account);
    if (session == nullptr) return fail(missing_session_refusal);

    auto turn = session->start_turn_with_options(
        request.thread_id, request.text,
        codex_sessions::CodexTurnOptions{.effort = request.effort, .service_tier = request.service_tier});
    if (!turn) {
        if (!route.previous_owner) return fail(control_failure_error(turn.error()));
        return fail(recover_transferred_start(*scope, record, request, route, turn.error()));
    }
    const CodexManagedState session_state = session->current_state();
    if (route.previous_owner) {
        if (ManagedCodexControl* source = scope->session(account_key(route.previous_owner->account_id))) {
            (void)source->release_idle_thread_after_transfer(request.thread_id);
        }
    }
    record_started_turn(record, request.thread_id, std::move(turn->turn_id), session_state);
    return task_reply_json(touch_managed_task(tasks, route.record));
}

CommandReply managed_codex_steer_turn(ProviderRuntimeState& state, const ManagedCodexSteerTurnRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    auto index = running_turn_task(*scope, request, request.expected_turn_id);
    if (!index) return fail(index.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    if (auto steered = session->steer_turn(request.thread_id, request.expected_turn_id, request.text); !steered) {
        return fail(control_failure_error(steered.error()));
    }
    return answer_turn_control(*scope, *index, request.thread_id, session->current_state());
}

CommandReply managed_codex_interrupt_turn(ProviderRuntimeState& state,
                                          const ManagedCodexInterruptTurnRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    auto index = running_turn_task(*scope, request, request.turn_id);
    if (!index) return fail(index.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    if (auto interrupted = session->interrupt_turn(request.thread_id, request.turn_id); !interrupted) {
        return fail(control_failure_error(interrupted.error()));
    }
    return answer_turn_control(*scope, *index, request.thread_id, session->current_state());
}

}  // namespace wrenfold::commands
