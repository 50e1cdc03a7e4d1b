#pragma once

// The managed tasks the page started on managed Codex accounts: one record per task, the
// summary the page receives of it, and the look-ups the controller runs over its queue of
// records. Every function here runs under the controller lock, together with the session
// request of the command that calls it, so a record and its session never disagree inside one
// command; nothing here locks or talks to an app-server.

#include "codex_protocol/codex_protocol.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/errors.h"
#include "common/json_writer.h"
#include "domain/domain.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::commands {

// The controller keeps at most this many records across all accounts: each record pins an
// app-server thread and its bookkeeping, and the page lists every record.
inline constexpr std::size_t max_managed_tasks = 32;
// A record holds at most this many approvals waiting for an answer; a session that asks for
// more is misbehaving, and the drain refuses it rather than grow without end.
inline constexpr std::size_t max_pending_approvals = 256;
// A record remembers this many answered request ids, so that a repeated approval request or a
// second answer is refused; an id older than the newest 256 is simply unknown again.
inline constexpr std::size_t max_resolved_approvals = 256;

// The refusal of an operation that would add a record beyond `max_managed_tasks`.
inline constexpr CommandError managed_task_limit_error{
    CommandErrorCode::RouteRejected,
    "Wrenfold's managed task limit was reached. Archive a managed task before starting another one."};
// The refusal of the drain when one record would hold more than `max_pending_approvals`.
inline constexpr CommandError approval_queue_bound_error{CommandErrorCode::RuntimeUnavailable,
                                                         "The managed Codex approval queue exceeded its safe bound."};

// One approval request that waits for the user's answer, as the page sees it.
struct ManagedCodexPendingApprovalDto {
    // Kept in the form the app-server sent it, number or string, and written back that way.
    codex_protocol::CodexRequestId request_id;
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    codex_protocol::CodexApprovalKind kind = codex_protocol::CodexApprovalKind::Command;
    // What the request asks to allow, shown before the user answers: keys of their own in the
    // page's record, each left out when the request did not say.
    std::optional<std::string> reason = std::nullopt;
    codex_protocol::CodexApprovalDetail detail = {};

    bool operator==(const ManagedCodexPendingApprovalDto&) const = default;
};

// The "approval" member of a drained lifecycle event.
struct ManagedCodexApprovalSummaryDto {
    codex_protocol::CodexApprovalKind kind = codex_protocol::CodexApprovalKind::Command;

    bool operator==(const ManagedCodexApprovalSummaryDto&) const = default;
};

// What the page receives of one task.
struct ManagedCodexTaskSummaryDto {
    domain::TaskId task_id;
    domain::EventIdentity identity;
    std::string thread_id;
    std::optional<std::string> active_turn_id;
    codex_sessions::CodexManagedState state = codex_sessions::CodexManagedState::Idle;
    std::optional<ManagedCodexPendingApprovalDto> pending_approval;

    bool operator==(const ManagedCodexTaskSummaryDto&) const = default;
};

// A request id in the JSON form it arrived in: a number or a string.
[[nodiscard]] nlohmann::ordered_json request_id_json(const codex_protocol::CodexRequestId& id);

// {"requestId", "threadId", "turnId", "itemId", "kind"}, "requestId" a number or a string as
// received.
void to_json(nlohmann::ordered_json& json, const ManagedCodexPendingApprovalDto& approval);
// {"kind"}.
void to_json(nlohmann::ordered_json& json, const ManagedCodexApprovalSummaryDto& approval);
// {"taskId", "identity", "threadId", "activeTurnId", "state", "pendingApproval"}, the absent
// turn and approval written as null.
void to_json(nlohmann::ordered_json& json, const ManagedCodexTaskSummaryDto& summary);

// The reply of a command that answers with one task: {"task": summary}.
[[nodiscard]] nlohmann::ordered_json task_reply_json(const ManagedCodexTaskSummaryDto& summary);

// One managed task: the threads bound to one task id and one owner account, with what is in
// progress on them. The fields are open to the commands, which keep them in step with the
// session; the operations below hold the orders and bounds that several commands rely on.
struct ManagedCodexTaskRecord {
    // Unique among the controller's records.
    domain::TaskId task_id;
    // The account and credential generation the task was bound to when it was created.
    domain::EventIdentity owner;
    // The working directory the task was started in; a forked task takes its source's.
    std::string cwd;
    // The thread the task presents; empty once its last thread was removed.
    std::string current_thread_id;
    // Every thread the task owns in the order added, the one it was created with first.
    std::vector<std::string> thread_ids;
    // Thread id to the turn in progress on it.
    std::map<std::string, std::string> active_turns;
    // Threads with a realtime voice session in progress.
    std::set<std::string> realtime_threads;
    // Oldest first; at most `max_pending_approvals`, a bound the drain enforces as it appends.
    std::deque<ManagedCodexPendingApprovalDto> pending_approvals;
    // Oldest first; at most `max_resolved_approvals`, each once: change it only through
    // `remember_resolved_approval`.
    std::deque<codex_protocol::CodexRequestId> resolved_approvals;
    // As last reported by the session.
    codex_sessions::CodexManagedState state = codex_sessions::CodexManagedState::Idle;

    // A record owning the one thread `thread_id`, which is current and, when `active_turn_id` is
    // given, has that turn in progress; no realtime session, no approvals.
    [[nodiscard]] static ManagedCodexTaskRecord create(domain::TaskId task_id, domain::EventIdentity owner,
                                                       std::string cwd, std::string thread_id,
                                                       std::optional<std::string> active_turn_id,
                                                       codex_sessions::CodexManagedState state);

    // Whether `thread_id` is one of `thread_ids`, byte for byte.
    [[nodiscard]] bool owns_thread(std::string_view thread_id) const;

    // Forgets the thread: every occurrence in `thread_ids`, its turn and realtime session, and
    // its pending approvals (without remembering them as resolved); when it was current, the
    // last remaining thread becomes current, or none. The resolved ids and the state stay.
    void remove_thread(std::string_view thread_id);

    // Adds `request_id` as the newest resolved id, dropping the oldest when the ring is full. An
    // id already held changes nothing and keeps its place. A number and a string never match,
    // whatever their digits.
    void remember_resolved_approval(codex_protocol::CodexRequestId request_id);

    // The page's view of the record: its current thread with that thread's turn, and the newest
    // pending approval.
    [[nodiscard]] ManagedCodexTaskSummaryDto summary() const;

    // Member by member, without allocating: a record's queues allocate when they are moved.
    friend void swap(ManagedCodexTaskRecord& left, ManagedCodexTaskRecord& right) noexcept;
};

// The controller's records, the least recently touched at the front, the newest at the back.
using ManagedTaskQueue = std::deque<ManagedCodexTaskRecord>;

// The index of the first record from the front with this task id whose owner has the account id
// and the credential generation of `validated` and, when `thread_id` is given, that owns the
// thread; none when no record matches.
[[nodiscard]] std::optional<std::size_t> find_managed_task(const ManagedTaskQueue& tasks, const domain::TaskId& task_id,
                                                           const domain::EventIdentity& validated,
                                                           std::optional<std::string_view> thread_id);

// Moves the record at `index` to the back, the most recently touched place, and answers its
// summary. The index comes from `find_managed_task` in the same critical section; one out of
// range is a fault of the caller and throws `std::out_of_range` before anything moves.
[[nodiscard]] ManagedCodexTaskSummaryDto touch_managed_task(ManagedTaskQueue& tasks, std::size_t index);
// The same move, for a caller that has no use for the summary.
void move_managed_task_to_back(ManagedTaskQueue& tasks, std::size_t index);

// The record's summary written straight as JSON text, as `to_json` writes it, for the replies the
// page polls.
void write_task_summary(common::JsonWriter& out, const ManagedCodexTaskRecord& record);
// A request id as it arrived: a number or a string.
void write_request_id(common::JsonWriter& out, const codex_protocol::CodexRequestId& id);

// The index of the first pending approval from the front whose request id (same kind and value)
// and thread, turn and item ids all equal the given ones; none when no approval matches.
[[nodiscard]] std::optional<std::size_t> find_pending_approval(const ManagedCodexTaskRecord& record,
                                                               const codex_protocol::CodexRequestId& request_id,
                                                               std::string_view thread_id, std::string_view turn_id,
                                                               std::string_view item_id);

}  // namespace wrenfold::commands
