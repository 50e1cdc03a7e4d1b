/*
 * Keeps the records of managed tasks and writes them out as JSON. A record tracks its threads,
 * their active turns and the approvals waiting or already resolved; a summary shows the current
 * thread's turn and the latest waiting approval. Summaries leave by two routes, an ordered JSON
 * value built from a summary copy and a streaming writer that reads the record directly, and both
 * give the same keys in the same order. A touched record moves to the back of its queue, so an
 * index found earlier may name another record afterwards.
 */
#include "commands/task_records.h"

#include "commands/runtime_service.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <variant>

namespace wrenfold::commands {
// The protocol's own writer fills only a sorted `nlohmann::json`, so the page's ordered form is
// made here from the same two alternatives.
nlohmann::ordered_json request_id_json(const codex_protocol::CodexRequestId& id) {
    if (const auto* number = std::get_if<std::int64_t>(&id.value())) {
        return *number;
    }
    return std::get<std::string>(id.value());
}

// The first five keys are always written, while an absent detail or reason leaves its key out
// altogether instead of writing null; an empty path list counts as absent.
void to_json(nlohmann::ordered_json& out, const ManagedCodexPendingApprovalDto& approval) {
    out = nlohmann::ordered_json::object();
    out["requestId"] = request_id_json(approval.request_id);
    out["threadId"] = approval.thread_id;
    out["turnId"] = approval.turn_id;
    out["itemId"] = approval.item_id;
    out["kind"] = approval.kind;
    const auto& detail = approval.detail;
    if (detail.command) out["command"] = *detail.command;
    if (detail.cwd) out["cwd"] = *detail.cwd;
    if (!detail.paths.empty()) out["paths"] = detail.paths;
    if (detail.permissions) out["permissions"] = *detail.permissions;
    if (approval.reason) out["reason"] = *approval.reason;
}

void to_json(nlohmann::ordered_json& out, const ManagedCodexApprovalSummaryDto& approval) {
    out = nlohmann::ordered_json::object();
    out["kind"] = approval.kind;
}

void to_json(nlohmann::ordered_json& out, const ManagedCodexTaskSummaryDto& summary) {
    out = nlohmann::ordered_json::object();
    out["taskId"] = summary.task_id;
    out["identity"] = summary.identity;
    out["threadId"] = summary.thread_id;
    // Unlike an approval's optional keys, this one and "pendingApproval" stay present and hold
    // null when there is nothing to show.
    out["activeTurnId"] = summary.active_turn_id ? nlohmann::ordered_json(*summary.active_turn_id) : nullptr;
    out["state"] = std::string(codex_sessions::managed_state_text(summary.state));
    out["pendingApproval"] = summary.pending_approval ? nlohmann::ordered_json(*summary.pending_approval)
                                                      : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json task_reply_json(const ManagedCodexTaskSummaryDto& summary) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["task"] = summary;
    return reply;
}

// `thread_id` is copied into the turn map and the thread list before its last use moves it into
// `current_thread_id`; moving it sooner would leave those copies without the id. A new record's
// current thread is therefore also in `thread_ids`.
ManagedCodexTaskRecord ManagedCodexTaskRecord::create(domain::TaskId task_id, domain::EventIdentity owner,
                                                      std::string cwd, std::string thread_id,
                                                      std::optional<std::string> active_turn_id,
                                                      codex_sessions::CodexManagedState state) {
    std::map<std::string, std::string> active_turns;
    if (active_turn_id) {
        active_turns.emplace(thread_id, std::move(*active_turn_id));
    }
    std::vector<std::string> thread_ids{thread_id};
    return ManagedCodexTaskRecord{
        .task_id = std::move(task_id),
        .owner = std::move(owner),
        .cwd = std::move(cwd),
        .current_thread_id = std::move(thread_id),
        .thread_ids = std::move(thread_ids),
        .active_turns = std::move(active_turns),
        .realtime_threads = {},
        .pending_approvals = {},
        .resolved_approvals = {},
        .state = state,
    };
}

// Exchanges the records field by field, which the queue's reordering relies on. A field left out
// would stay at its old position and end up attached to another task's record.
void swap(ManagedCodexTaskRecord& left, ManagedCodexTaskRecord& right) noexcept {
    using std::swap;
    swap(left.task_id, right.task_id);
    swap(left.owner, right.owner);
    swap(left.cwd, right.cwd);
    swap(left.current_thread_id, right.current_thread_id);
    swap(left.thread_ids, right.thread_ids);
    swap(left.active_turns, right.active_turns);
    swap(left.realtime_threads, right.realtime_threads);
    swap(left.pending_approvals, right.pending_approvals);
    swap(left.resolved_approvals, right.resolved_approvals);
    swap(left.state, right.state);
}

bool ManagedCodexTaskRecord::owns_thread(std::string_view thread_id) const {
    return std::find(thread_ids.begin(), thread_ids.end(), thread_id) != thread_ids.end();
}

// Forgets the thread along with its turn, its realtime entry and its waiting approvals. Resolved
// approvals stay, as they hold request ids without a thread, and the task's state is not changed.
void ManagedCodexTaskRecord::remove_thread(std::string_view thread_id) {
    // A copy, since `thread_id` may view one of the texts erased below.
    const std::string removed(thread_id);
    std::erase(thread_ids, removed);
    active_turns.erase(removed);
    realtime_threads.erase(removed);
    std::erase_if(pending_approvals,
                  [&removed](const ManagedCodexPendingApprovalDto& approval) { return approval.thread_id == removed; });
    // When the current thread goes, the last one left in the list takes over: from a, b, c with c
    // current, removing c makes b current, while removing a leaves c. With no thread left the
    // current id becomes empty.
    if (current_thread_id == removed) {
        current_thread_id = thread_ids.empty() ? std::string() : thread_ids.back();
    }
}

// Keeps the ids of the latest resolved approvals up to a fixed limit. An id already held keeps its
// old place rather than becoming the newest.
void ManagedCodexTaskRecord::remember_resolved_approval(codex_protocol::CodexRequestId request_id) {
    // The variant's equality compares the alternative first, so 7 and "7" stay apart.
    if (std::find(resolved_approvals.begin(), resolved_approvals.end(), request_id) != resolved_approvals.end()) {
        return;
    }
    // Making room before the push keeps the size within the limit: if it were 3, adding 4 to 1, 2,
    // 3 would give 2, 3, 4.
    if (resolved_approvals.size() >= max_resolved_approvals) {
        resolved_approvals.pop_front();
    }
    resolved_approvals.push_back(std::move(request_id));
}

ManagedCodexTaskSummaryDto ManagedCodexTaskRecord::summary() const {
    const auto turn = active_turns.find(current_thread_id);
    return ManagedCodexTaskSummaryDto{
        .task_id = task_id,
        .identity = owner,
        .thread_id = current_thread_id,
        .active_turn_id = turn == active_turns.end() ? std::nullopt : std::optional<std::string>(turn->second),
        .state = state,
        .pending_approval = pending_approvals.empty()
                                ? std::nullopt
                                : std::optional<ManagedCodexPendingApprovalDto>(pending_approvals.back()),
    };
}

// An owner matches by account id and credential generation, so a task recorded under another
// generation is not found. Passing no thread skips the ownership test. The index holds only until
// the queue is reordered or changed.
std::optional<std::size_t> find_managed_task(const ManagedTaskQueue& tasks, const domain::TaskId& task_id,
                                             const domain::EventIdentity& validated,
                                             std::optional<std::string_view> thread_id) {
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        const auto& record = tasks[index];
        if (record.task_id == task_id && record.owner.account_id == validated.account_id &&
            record.owner.credential_generation == validated.credential_generation &&
            (!thread_id || record.owns_thread(*thread_id))) {
            return index;
        }
    }
    return std::nullopt;
}

ManagedCodexTaskSummaryDto touch_managed_task(ManagedTaskQueue& tasks, std::size_t index) {
    move_managed_task_to_back(tasks, index);
    return tasks.back().summary();
}

// Records after `index` each move one place forward and keep their order: with A, B, C, D and
// index 1, swapping B with C and then with D gives A, C, D, B. The last index changes nothing, and
// an empty queue always throws.
void move_managed_task_to_back(ManagedTaskQueue& tasks, std::size_t index) {
    if (index >= tasks.size()) {
        throw std::out_of_range("managed task index out of range");
    }
    // Swapped along rather than moved out and back: moving a record's queues allocates, and the
    // drain touches a record for every event.
    for (std::size_t next = index + 1; next < tasks.size(); ++next) swap(tasks[next - 1], tasks[next]);
}

void write_request_id(common::JsonWriter& out, const codex_protocol::CodexRequestId& id) {
    if (const auto* number = std::get_if<std::int64_t>(&id.value())) {
        out.signed_number(*number);
    } else {
        out.string(std::get<std::string>(id.value()));
    }
}

// Streams what the summary's to_json builds, without first copying the record into a summary. The
// two must change together, key for key, or the JSON would differ depending on the route.
void write_task_summary(common::JsonWriter& out, const ManagedCodexTaskRecord& record) {
    out.begin_object();
    out.key("taskId");
    out.string(record.task_id.value());
    out.key("identity");
    write_event_identity(out, record.owner);
    out.key("threadId");
    out.string(record.current_thread_id);
    out.key("activeTurnId");
    if (const auto turn = record.active_turns.find(record.current_thread_id); turn != record.active_turns.end()) {
        out.string(turn->second);
    } else {
        out.null();
    }
    out.key("state");
    out.string(codex_sessions::managed_state_text(record.state));
    out.key("pendingApproval");
    if (record.pending_approvals.empty()) {
        out.null();
    } else {
        const ManagedCodexPendingApprovalDto& approval = record.pending_approvals.back();
        out.begin_object();
        out.key("requestId");
        write_request_id(out, approval.request_id);
        out.key("threadId");
        out.string(approval.thread_id);
        out.key("turnId");
        out.string(approval.turn_id);
        out.key("itemId");
        out.string(approval.item_id);
        out.key("kind");
        out.string(codex_protocol::approval_kind_text(approval.kind));
        const auto& detail = approval.detail;
        // The key is written only once a value is known to follow, since a key without one would
        // be broken JSON.
        const auto optional_key = [&out](std::string_view key, const std::optional<std::string>& text) {
            if (!text) return;
            out.key(key);
            out.string(*text);
        };
        optional_key("command", detail.command);
        optional_key("cwd", detail.cwd);
        if (!detail.paths.empty()) {
            out.key("paths");
            out.begin_array();
            for (const std::string& path : detail.paths) out.string(path);
            out.end_array();
        }
        optional_key("permissions", detail.permissions);
        optional_key("reason", approval.reason);
        out.end_object();
    }
    out.end_object();
}

// All four ids have to match, so a known request id with another turn finds nothing. The position
// returned is good only until `pending_approvals` changes.
std::optional<std::size_t> find_pending_approval(const ManagedCodexTaskRecord& record,
                                                 const codex_protocol::CodexRequestId& request_id,
                                                 std::string_view thread_id, std::string_view turn_id,
                                                 std::string_view item_id) {
    for (std::size_t index = 0; index < record.pending_approvals.size(); ++index) {
        const auto& approval = record.pending_approvals[index];
        if (approval.request_id == request_id && approval.thread_id == thread_id && approval.turn_id == turn_id &&
            approval.item_id == item_id) {
            return index;
        }
    }
    return std::nullopt;
}

}  // namespace wrenfold::commands
