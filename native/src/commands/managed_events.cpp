// The event drain, which brings the task records up to date with what the active session
// reported, and the answers to the approvals Codex waits for.

#include "commands/managed_commands.h"

#include "commands/managed_scope.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexRequestId;
using codex_sessions::CodexManagedLifecycleEvent;
using codex_sessions::CodexManagedState;

constexpr std::string_view turn_completed_method = "turn/completed";

constexpr CommandError already_observed_error{CommandErrorCode::RouteRejected,
                                              "The managed Codex approval was already observed."};
constexpr CommandError already_resolved_error{CommandErrorCode::RouteRejected,
                                              "The managed Codex approval was already resolved."};
constexpr CommandError approval_binding_error{CommandErrorCode::RouteRejected,
                                              "The managed Codex approval binding is unavailable or does not match."};

bool holds_request(const std::deque<ManagedCodexPendingApprovalDto>& pending, const CodexRequestId& id) {
    return std::any_of(pending.begin(), pending.end(),
                       [&id](const ManagedCodexPendingApprovalDto& approval) { return approval.request_id == id; });
}

// The record an event belongs to, among those of the drained account: the first that owns the
// event's thread, else the first holding its request as pending.
std::optional<std::size_t> event_record(const ManagedTaskQueue& tasks, const domain::EventIdentity& owner,
                                        const CodexManagedLifecycleEvent& event) {
    const auto owned = [&owner](const ManagedCodexTaskRecord& record) { return same_identity(record.owner, owner); };
    if (event.thread_id) {
        for (std::size_t index = 0; index < tasks.size(); ++index) {
            if (owned(tasks[index]) && tasks[index].owns_thread(*event.thread_id)) return index;
        }
    }
    if (event.request_id) {
        for (std::size_t index = 0; index < tasks.size(); ++index) {
            if (owned(tasks[index]) && holds_request(tasks[index].pending_approvals, *event.request_id)) return index;
        }
    }
    return std::nullopt;
}

// A turn becomes the thread's when the session saw it start, or asks to approve something of it
// (it checked the turn runs); any other event leaves the thread's turn, since Codex can report a
// turn's items after its end. A state at rest ends the turn the event names, or whichever one the
// thread had when it names none. The end of a turn ends it whatever the session's state: while
// another approval of the session waits, that state still says requires_input, and the finished
// turn would otherwise stay on its thread for good.
void follow_turn(ManagedCodexTaskRecord& record, const CodexManagedLifecycleEvent& event) {
    const std::string& thread = *event.thread_id;
    record.current_thread_id = thread;
    const bool running = event.state == CodexManagedState::Running || event.state == CodexManagedState::RequiresInput;
    if (running && event.method != turn_completed_method) {
        if (event.turn_id && (event.starts_turn || event.approval)) {
            record.active_turns.insert_or_assign(thread, *event.turn_id);
        }
        return;
    }
    const auto turn = record.active_turns.find(thread);
    if (turn != record.active_turns.end() && (!event.turn_id || turn->second == *event.turn_id)) {
        record.active_turns.erase(turn);
    }
}

// Queues the approval an event asks for; a request id the record already knows, or a full
// queue, refuses it and the record's approvals stay as they were.
Result<void, CommandError> queue_approval(ManagedCodexTaskRecord& record, const CodexManagedLifecycleEvent& event) {
    const CodexRequestId& id = *event.request_id;
    const auto& resolved = record.resolved_approvals;
    if (std::find(resolved.begin(), resolved.end(), id) != resolved.end() ||
        holds_request(record.pending_approvals, id)) {
        return fail(already_observed_error);
    }
    if (record.pending_approvals.size() >= max_pending_approvals) return fail(approval_queue_bound_error);
    record.pending_approvals.push_back(ManagedCodexPendingApprovalDto{
        .request_id = id,
        .thread_id = *event.thread_id,
        .turn_id = *event.turn_id,
        .item_id = *event.item_id,
        .kind = event.approval->kind,
        .reason = event.approval->reason,
        .detail = event.approval->detail,
    });
    return {};
}

void resolve_approval(ManagedCodexTaskRecord& record, const CodexRequestId& id) {
    auto& pending = record.pending_approvals;
    const auto found = std::find_if(
        pending.begin(), pending.end(),
        [&id](const ManagedCodexPendingApprovalDto& approval) { return approval.request_id == id; });
    if (found != pending.end()) pending.erase(found);
    record.remember_resolved_approval(id);
}

// {"taskId", "method", "requestId", "threadId", "turnId", "itemId", "status", "state", "approval"}.
void write_event(common::JsonWriter& out, const domain::TaskId& task, const CodexManagedLifecycleEvent& event) {
    out.begin_object();
    out.key("taskId");
    out.string(task.value());
    out.key("method");
    out.string(event.method);
    out.key("requestId");
    if (event.request_id) {
        write_request_id(out, *event.request_id);
    } else {
        out.null();
    }
    out.key("threadId");
    out.optional_string(event.thread_id);
    out.key("turnId");
    out.optional_string(event.turn_id);
    out.key("itemId");
    out.optional_string(event.item_id);
    out.key("status");
    out.optional_string(event.status);
    out.key("state");
    out.string(codex_sessions::managed_state_text(event.state));
    out.key("approval");
    if (event.approval) {
        out.begin_object();
        out.key("kind");
        out.string(codex_protocol::approval_kind_text(event.approval->kind));
        out.end_object();
    } else {
        out.null();
    }
    out.end_object();
}

}  // namespace

Result<std::string, CommandError> managed_codex_drain_events(ProviderRuntimeState& state,
                                                             const ManagedCodexDrainEventsRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    ManagedTaskQueue& tasks = scope->controller().managed_tasks;
    const domain::EventIdentity owner = request.identity.identity();

    // The session has applied every event it hands out, those before its own failure included,
    // and a drained event is never handed out again. So each is applied here as well, even past
    // a refused one; only the answer is the first failure met in event order.
    codex_sessions::CodexLifecycleDrain drain = session->drain_lifecycle_events();
    std::optional<CommandError> failure;
    // Written straight as text, since the page asks for it several times a second: about what an
    // event and a task take.
    common::JsonWriter out(64 + 320 * drain.events.size() + 400 * tasks.size());
    out.begin_object();
    out.key("events");
    out.begin_array();
    for (const CodexManagedLifecycleEvent& event : drain.events) {
        const auto index = event_record(tasks, owner, event);
        if (!index) continue;
        ManagedCodexTaskRecord& record = tasks[*index];
        if (event.thread_id) follow_turn(record, event);
        if (event.approval && event.thread_id && event.turn_id && event.item_id && event.request_id) {
            if (auto queued = queue_approval(record, event); !queued) {
                if (!failure) failure = queued.error();
                continue;
            }
        } else if (event.status == "resolved" && event.request_id) {
            resolve_approval(record, *event.request_id);
        }
        record.state = event.state;
        move_managed_task_to_back(tasks, *index);
        write_event(out, tasks.back().task_id, event);
    }
    if (drain.failure && !failure) failure = control_failure_error(*drain.failure);
    if (failure) return fail(*failure);
    out.end_array();

    out.key("tasks");
    out.begin_array();
    for (auto record = tasks.rbegin(); record != tasks.rend(); ++record) write_task_summary(out, *record);
    out.end_array();
    out.end_object();
    return std::move(out).take();
}

CommandReply managed_codex_respond_approval(ProviderRuntimeState& state,
                                            const ManagedCodexApprovalResponseRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    ProviderRuntimeController& controller = scope->controller();
    auto index = bound_task(controller, request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    ManagedCodexTaskRecord& record = controller.managed_tasks[*index];
    const auto& resolved = record.resolved_approvals;
    if (std::find(resolved.begin(), resolved.end(), request.request_id) != resolved.end()) {
        return fail(already_resolved_error);
    }
    const auto approval = find_pending_approval(record, request.request_id, request.thread_id, request.turn_id,
                                                request.item_id);
    if (!approval) return fail(approval_binding_error);
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    if (auto answered = session->respond_to_approval(request.request_id, request.thread_id, request.turn_id,
                                                     request.item_id, request.decision);
        !answered) {
        return fail(control_failure_error(answered.error()));
    }
    const CodexManagedState session_state = session->current_state();
    record.pending_approvals.erase(record.pending_approvals.begin() + static_cast<std::ptrdiff_t>(*approval));
    record.remember_resolved_approval(request.request_id);
    record.current_thread_id = request.thread_id;
    record.state = session_state;
    return task_reply_json(touch_managed_task(controller.managed_tasks, *index));
}

}  // namespace wrenfold::commands
