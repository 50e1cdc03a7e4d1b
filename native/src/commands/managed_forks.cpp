// Acting on one thread of a managed task: forking it into a new task, archiving it, reviewing the
// changes in its working directory.

#include "commands/managed_commands.h"

#include "commands/managed_scope.h"

#include <algorithm>
#include <utility>

namespace wrenfold::commands {
namespace {

using codex_sessions::CodexManagedState;
using router::RouterError;

// Reported when the router gives the new task to an identity other than the request's. At that
// point Codex has not been asked to fork and no record exists.
constexpr CommandError fork_owner_changed_error{CommandErrorCode::StaleIdentity,
                                                "The managed Codex task owner changed before the fork was registered."};

}  // namespace

// The order is checks, route, Codex, record. Refusals before `start_task` have nothing to undo,
// while the two failures after it hand the route back with `finish_task`. The source task's record
// is only read, for its working directory.
CommandReply managed_codex_fork_thread(ProviderRuntimeState& state, const ManagedCodexForkThreadRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    ProviderRuntimeController& controller = scope->controller();
    ManagedTaskQueue& tasks = controller.managed_tasks;
    router::AccountSessionRouter& router = controller.service.router;
    auto index = bound_task(controller, request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    // The fork works in the source task's directory. The text is copied, so the `push_back` below
    // does not depend on a reference into the queue it changes.
    const std::string cwd = tasks[*index].cwd;

    // The new id must be free in the queue and in the router, since the two can differ: archiving
    // erases a record before it finishes the route, and that last step can fail.
    const bool taken = std::any_of(tasks.begin(), tasks.end(),
                                   [&](const ManagedCodexTaskRecord& record) {
                                       return record.task_id == request.new_task_id;
                                   }) ||
                       router.task_owner(request.new_task_id);
    if (taken) return fail(binding_refusal);
    // With `max_managed_tasks` records the fork is refused; with one fewer it takes the last
    // place.
    if (tasks.size() >= max_managed_tasks) return fail(managed_task_limit_error);
    // Looked up before `start_task`, so that a missing session leaves no route to take back.
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);

    // The new task is routed before Codex is asked, and the route goes again when the fork fails,
    // so a failed fork leaves neither a route nor a record behind.
    auto owner = router.start_task(request.new_task_id);
    // No route was made here, so nothing is finished. An unavailable account is answered like a
    // missing session, every other kind as a binding refusal.
    if (!owner) {
        return fail(owner.error().kind() == RouterError::Kind::AccountUnavailable ? missing_session_refusal
                                                                                  : binding_refusal);
    }
    // `start_task` is given only the task id, so the identity it returns has to be compared with
    // the request's. The route is finished under the returned owner, not under the identity the
    // request named.
    if (!same_identity(*owner, request.identity.identity())) {
        (void)router.finish_task(request.new_task_id, *owner);
        return fail(fork_owner_changed_error);
    }
    // The view borrows the request's own string, which outlives the call. Without a last turn id
    // it stays empty.
    const auto last_turn = request.last_turn_id ? std::optional<std::string_view>(*request.last_turn_id) : std::nullopt;
    auto fork = session->fork_thread(request.thread_id, last_turn);
    if (!fork) {
        (void)router.finish_task(request.new_task_id, *owner);
        return fail(control_failure_error(fork.error()));
    }
    // A fork that comes back with an active turn starts as Running, any other as Idle. This is
    // read before the fork's members are moved into the record.
    const CodexManagedState fork_state = fork->active_turn_id ? CodexManagedState::Running : CodexManagedState::Idle;
    tasks.push_back(ManagedCodexTaskRecord::create(request.new_task_id, std::move(*owner), cwd,
                                                   std::move(fork->thread_id), std::move(fork->active_turn_id),
                                                   fork_state));
    return task_reply_json(tasks.back().summary());
}

// Codex archives first, so its refusal leaves record and route as they were. A task lives as long
// as it has threads: with threads a and b, archiving a keeps the task and moves it to the back,
// and archiving b then erases the record and finishes the route. Both replies are null.
CommandReply managed_codex_archive_thread(ProviderRuntimeState& state, const ManagedCodexThreadRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    ProviderRuntimeController& controller = scope->controller();
    ManagedTaskQueue& tasks = controller.managed_tasks;
    auto index = bound_task(controller, request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    if (auto archived = session->archive_thread(request.thread_id); !archived) {
        return fail(control_failure_error(archived.error()));
    }

    // This reference must not be used once the queue is reordered or erased from below.
    ManagedCodexTaskRecord& record = tasks[*index];
    record.remove_thread(request.thread_id);
    if (!record.thread_ids.empty()) {
        move_managed_task_to_back(tasks, *index);
        return nlohmann::ordered_json(nullptr);
    }
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(*index));
    // Codex has archived the thread by now; a route that cannot be finished is all that is left
    // to report.
    if (!controller.service.router.finish_task(request.task_id, request.identity.identity())) {
        return fail(binding_refusal);
    }
    return nlohmann::ordered_json(nullptr);
}

CommandReply managed_codex_start_review(ProviderRuntimeState& state, const ManagedCodexThreadRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    ProviderRuntimeController& controller = scope->controller();
    auto index = bound_task(controller, request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    auto review = session->start_uncommitted_changes_review(request.thread_id);
    if (!review) return fail(control_failure_error(review.error()));
    // Read after the review has started, so that the record takes on the state the session has
    // with that turn.
    const CodexManagedState session_state = session->current_state();

    ManagedCodexTaskRecord& record = controller.managed_tasks[*index];
    // The review may run on a thread the task does not hold yet. Adding the id only then keeps
    // `thread_ids` free of duplicates, and archiving relies on that list becoming empty to end the
    // task.
    if (!record.owns_thread(review->review_thread_id)) record.thread_ids.push_back(review->review_thread_id);
    record_started_turn(record, review->review_thread_id, std::move(review->turn_id), session_state);
    return task_reply_json(touch_managed_task(controller.managed_tasks, *index));
}

}  // namespace wrenfold::commands
