// The drain of a managed session: what the app-server reported while nobody waited, turned into
// lifecycle events, with the session's ledger kept current on the way.

#include "codex_sessions/managed_session.h"

#include "codex_protocol/codex_protocol.h"

#include <limits>

namespace wrenfold::codex_sessions {

using codex_protocol::app_server_identifier_bytes;
using codex_protocol::app_server_name_bytes;
using codex_protocol::approval_kind_for_method;
using codex_protocol::CodexApprovalKind;
using codex_protocol::control_path;
using codex_protocol::control_value;
using codex_protocol::parse_request_id;
using codex_protocol::PendingApproval;
using codex_protocol::read_approval_reason;
using codex_protocol::validate_permission_profile;
using nlohmann::json;

namespace {

// In companion mode the session answers these two requests itself. In another mode they fall
// through to the unsupported requests and wait for the user.
constexpr std::string_view user_input_request = "item/tool/requestUserInput";
constexpr std::string_view elicitation_request = "mcpServer/elicitation/request";

// Takes the place of missing params, so the code below can hold a reference either way. Lookups in
// it find nothing, since `member` returns null for a value that is not an object.
const json null_value;

// File changes under way at once in one session; more is far beyond what a turn runs.
constexpr std::size_t max_file_changes = 32;

// An id from a message: a string passing the identifier check, anything else `Protocol`.
Result<std::string, CodexAppServerError> reported_id(const json& value) {
    if (!value.is_string()) return fail(CodexAppServerError::Protocol);
    auto checked = control_value(value.get_ref<const std::string&>(), app_server_identifier_bytes);
    if (!checked) return fail(CodexAppServerError::Protocol);
    return checked;
}

// Accepting a value that is not an object lets callers chain lookups without testing each level.
// The pointer leads into `object` and is valid only as long as that is neither changed nor
// destroyed.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// `key` in `params`, else, with a fallback, the "id" inside `fallback`; null and absence give none.
Result<std::optional<std::string>, CodexAppServerError> event_id(const json& params, std::string_view key,
                                                                 std::string_view fallback) {
    // The fallback is used only when the key is missing. With "turn" as fallback, {"turn": {"id":
    // "t1"}} gives t1, but {"turnId": null, "turn": {"id": "t1"}} gives none, because a null key
    // is already an answer.
    const json* value = member(params, key);
    if (value == nullptr && !fallback.empty()) {
        if (const json* holder = member(params, fallback)) value = member(*holder, "id");
    }
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    auto id = reported_id(*value);
    if (!id) return fail(id.error());
    return std::optional<std::string>{std::move(*id)};
}

Result<std::optional<std::string>, CodexAppServerError> thread_id_of(const json& params) {
    const json* value = member(params, "threadId");
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    auto id = reported_id(*value);
    if (!id) return fail(id.error());
    return std::optional<std::string>{std::move(*id)};
}

// An interrupted turn ends as idle, not as an error. An unknown status is refused rather than
// mapped to a default, so the session does not settle in a state the server did not report.
Result<CodexManagedState, CodexAppServerError> state_of_turn_status(std::string_view status) {
    if (status == "completed") return CodexManagedState::Complete;
    if (status == "interrupted") return CodexManagedState::Idle;
    if (status == "failed") return CodexManagedState::Error;
    if (status == "inProgress") return CodexManagedState::Running;
    return fail(CodexAppServerError::Protocol);
}

// A missing list or one of another type holds nothing, and entries that are not strings are passed
// over.
bool holds_string(const json* array, std::string_view text) {
    if (array == nullptr || !array->is_array()) return false;
    for (const json& entry : *array) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == text) return true;
    }
    return false;
}

}  // namespace

// The drain's steps, with the access to the session's ledger they need.
class LifecycleDrainer {
public:
    explicit LifecycleDrainer(CodexManagedSession& session) : m_session(session) {}

    // One message taken from the queue: its event, none (a response put back), or the failure.
    Result<std::optional<CodexManagedLifecycleEvent>, CodexAppServerError> take(json message) {
        const json* method_member = member(message, "method");
        // A message without a method is a response. It goes back to the queue for whoever waits on
        // its id, and the drain reports no event for it.
        if (method_member == nullptr) {
            if (auto kept = m_session.m_connection.push_pending(std::move(message)); !kept) return fail(kept.error());
            return std::optional<CodexManagedLifecycleEvent>{};
        }
        if (!method_member->is_string()) return fail(CodexAppServerError::Protocol);
        auto method = control_value(method_member->get_ref<const std::string&>(), app_server_name_bytes);
        if (!method) return fail(CodexAppServerError::Protocol);
        const json* params_member = member(message, "params");
        const json& params = params_member != nullptr ? *params_member : null_value;

        // Approvals branch off before the general parsing because they are stricter: they must
        // have a request id, thread, turn and item, all of which are optional below.
        if (approval_kind_for_method(*method)) return approval_request(*method, message, params);

        std::optional<CodexRequestId> request_id;
        if (const json* id = member(message, "id")) {
            auto parsed = parse_request_id(*id);
            if (!parsed) return fail(CodexAppServerError::Protocol);
            request_id = std::move(*parsed);
        }
        auto thread_id = thread_id_of(params);
        if (!thread_id) return fail(thread_id.error());
        auto turn_id = event_id(params, "turnId", "turn");
        if (!turn_id) return fail(turn_id.error());
        auto item_id = event_id(params, "itemId", "item");
        if (!item_id) return fail(item_id.error());
        // An event for a thread the session does not own skips the branches that test this. If it
        // is not a request, it is still reported, but without a status and without touching the
        // ledger.
        const bool owned = *thread_id && m_session.m_owned_threads.contains(**thread_id);

        // The state given here is provisional; it is replaced just before the event is returned,
        // once the branches have updated the session.
        CodexManagedLifecycleEvent event{*method,      *thread_id, *turn_id,     *item_id,
                                         std::nullopt, request_id, std::nullopt, m_session.m_state};
        auto& state = m_session.m_state;
        // Codex can report a turn's items, its errors or even its start after the turn ended, and
        // an older turn's after a newer one began: only the events of the thread's running turn
        // change the state. An event that names no turn is about whatever the thread runs.
        const auto active = owned ? m_session.m_active_turns.find(**thread_id) : m_session.m_active_turns.end();
        const bool running_turn = active != m_session.m_active_turns.end() &&
                                  (!*turn_id || active->second == **turn_id);
        if (owned && *method == "turn/started") {
            if (!*turn_id) return fail(CodexAppServerError::Protocol);
            // A start that arrives after the same turn's end must not revive it. Such an event is
            // still reported as "inProgress", but `starts_turn` keeps its default and the ledger
            // stays as it is.
            if (!m_session.turn_finished(**thread_id, **turn_id)) {
                m_session.m_active_turns[**thread_id] = **turn_id;
                state = CodexManagedState::Running;
                event.starts_turn = true;
            }
            event.status = "inProgress";
        } else if (owned && (*method == "item/started" || *method == "item/completed")) {
            if (running_turn) state = CodexManagedState::Running;
            // File changes are followed even when the item's turn is not the running one, since
            // this only keeps paths and does not affect the state.
            if (*item_id) follow_file_change(*method, **item_id, params);
            event.status = *method == "item/started" ? "started" : "completed";
        } else if (owned && *method == "turn/completed") {
            const json* turn = member(params, "turn");
            const json* status = turn != nullptr ? member(*turn, "status") : nullptr;
            if (status == nullptr || !status->is_string() || !*turn_id) return fail(CodexAppServerError::Protocol);
            auto next = state_of_turn_status(status->get_ref<const std::string&>());
            if (!next) return fail(next.error());
            // The end of the running turn, or of a turn the session never saw start while the
            // thread runs nothing; a second report of an ended turn changes nothing.
            const bool ends_running = active != m_session.m_active_turns.end() && active->second == **turn_id;
            // Suppose t2 runs and the end of t1 arrives: the ids differ and the thread is busy, so
            // the state stays and t2 remains recorded. If the thread runs nothing and t1 has not
            // been seen to end, its result is taken.
            const bool applies = ends_running || (active == m_session.m_active_turns.end() &&
                                                  !m_session.turn_finished(**thread_id, **turn_id));
            // Erasing makes `active` invalid, so what depends on it is worked out above.
            if (ends_running) m_session.m_active_turns.erase(active);
            // Must follow the computation of `applies`, which asks whether this same turn has
            // already finished; remembered earlier, the first report of an end would look like a
            // repeat.
            m_session.remember_finished_turn(**thread_id, **turn_id);
            if (applies) {
                state = *next;
                // The settled state is what the session returns to when its last request is
                // resolved and no turn runs.
                m_session.m_settled_state = *next;
            }
            event.status = status->get<std::string>();
        } else if (owned && *method == "error") {
            const json* retry = member(params, "willRetry");
            if (retry == nullptr || !retry->is_boolean()) return fail(CodexAppServerError::Protocol);
            const bool retrying = retry->get<bool>();
            // An error that names no turn also counts when the thread runs nothing, so a failure
            // outside a turn is not missed. One that names a turn other than the running one is
            // reported but leaves the state alone.
            if (running_turn || (!*turn_id && active == m_session.m_active_turns.end())) {
                state = retrying ? CodexManagedState::Running : CodexManagedState::Error;
                // An error that will be retried is not an outcome, so it leaves the settled state
                // as it was.
                if (!retrying) m_session.m_settled_state = CodexManagedState::Error;
            }
            event.status = retrying ? "retrying" : "failed";
        } else if (owned && *method == "thread/status/changed") {
            auto applied = thread_status(params, **thread_id);
            if (!applied) return fail(applied.error());
            event.status = std::move(*applied);
        } else if (*method == "serverRequest/resolved") {
            auto resolved = resolution(params, *thread_id);
            if (!resolved) return fail(resolved.error());
            event.request_id = std::move(*resolved);
            event.status = "resolved";
        } else if ((*method == user_input_request || *method == elicitation_request) &&
                   m_session.m_profile.mode == domain::ProviderMode::CodexSystemCompanion) {
            // Without an id there is nothing to address the answer to, so a mere notification with
            // this method is refused.
            if (!request_id) return fail(CodexAppServerError::Protocol);
            auto answered = m_session.auto_resolve_unsupported_companion_input(*method, std::move(*request_id),
                                                                               *thread_id, *turn_id, *item_id);
            if (!answered) return fail(answered.error());
            // Returned at once because answering has already recomputed the state and put it in
            // the event.
            return std::optional<CodexManagedLifecycleEvent>{std::move(*answered)};
        } else if (request_id) {
            // A server request we cannot serve is never answered: the user has to look at it.
            state = CodexManagedState::RequiresInput;
            event.status = "unsupported_request";
        }
        // A waiting approval outranks whatever the branches set. A turn that completes while one
        // is pending therefore shows as requiring input, while the settled state keeps the turn's
        // real outcome.
        if (!m_session.m_pending_approvals.empty()) state = CodexManagedState::RequiresInput;
        event.state = state;
        return std::optional<CodexManagedLifecycleEvent>{std::move(event)};
    }

private:
    // Keeps the files of a file change from its start to its end, for its approval.
    void follow_file_change(const std::string& method, const std::string& item_id, const json& params) {
        auto& changes = m_session.m_file_changes;
        // The old entry goes first in both cases: a completed item no longer needs its paths, and
        // a repeated start replaces them instead of adding a second entry for the same id.
        std::erase_if(changes, [&item_id](const auto& entry) { return entry.first == item_id; });
        if (method != "item/started") return;
        const json* item = member(params, "item");
        if (item == nullptr) return;
        auto paths = codex_protocol::file_change_paths(*item);
        if (paths.empty()) return;
        // At 32 entries the oldest makes room for the new one. An approval that later asks for the
        // dropped item gets an empty list of paths.
        if (changes.size() == max_file_changes) changes.pop_front();
        changes.emplace_back(item_id, std::move(paths));
    }

    // An item that was never seen to start, has ended or was dropped gives an empty list, which
    // the approval passes on without failing.
    std::vector<std::string> file_change_paths_of(const std::string& item_id) const {
        for (const auto& [id, paths] : m_session.m_file_changes) {
            if (id == item_id) return paths;
        }
        return {};
    }

    // Applies a thread's reported status to the session and returns its name for the event. An
    // unknown name is refused before anything changes.
    Result<std::string, CodexAppServerError> thread_status(const json& params, const std::string& thread_id) {
        const json* status = member(params, "status");
        const json* type = status != nullptr ? member(*status, "type") : nullptr;
        if (type == nullptr || !type->is_string()) return fail(CodexAppServerError::Protocol);
        const auto& name = type->get_ref<const std::string&>();
        auto& state = m_session.m_state;
        if (name == "idle" || name == "notLoaded") {
            // A thread at rest runs no turn. Codex can report a review's turn under two ids, so
            // the one recorded would otherwise never be seen to end.
            m_session.m_active_turns.erase(thread_id);
            state = CodexManagedState::Idle;
            m_session.m_settled_state = CodexManagedState::Idle;
        } else if (name == "active") {
            // A report that arrives after the thread's turn ended says nothing of a turn that runs.
            if (m_session.m_active_turns.contains(thread_id)) {
                // Missing or malformed flags count as not waiting, so an active thread then shows
                // as running.
                const json* flags = member(*status, "activeFlags");
                const bool waiting = holds_string(flags, "waitingOnApproval") ||
                                     holds_string(flags, "waitingOnUserInput");
                state = waiting ? CodexManagedState::RequiresInput : CodexManagedState::Running;
            }
        } else if (name == "systemError") {
            // The recorded turn is kept here, unlike at rest, so a later end of that turn still
            // matches it.
            state = CodexManagedState::Error;
            m_session.m_settled_state = CodexManagedState::Error;
        } else {
            return fail(CodexAppServerError::Protocol);
        }
        return name;
    }

    // Takes a request off the pending list and works out which state is left. An id that was not
    // pending is accepted as well, since requests that never became approvals can also be
    // resolved.
    Result<CodexRequestId, CodexAppServerError> resolution(const json& params,
                                                           const std::optional<std::string>& thread_id) {
        const json* id_member = member(params, "requestId");
        if (id_member == nullptr) return fail(CodexAppServerError::Protocol);
        auto id = parse_request_id(*id_member);
        if (!id) return fail(CodexAppServerError::Protocol);
        auto& pending = m_session.m_pending_approvals;
        if (const auto found = pending.find(*id); found != pending.end()) {
            // The thread is compared before the erase, so a resolution naming another thread, or
            // none, leaves the approval pending.
            if (!thread_id || *thread_id != found->second.thread_id) {
                return fail(CodexAppServerError::ApprovalBindingMismatch);
            }
            pending.erase(found);
        }
        // Remembered whether or not it was pending, because a repeated request is checked against
        // the resolved ids as well as the pending ones.
        m_session.remember_resolved_approval(*id);
        // Codex can resolve a request after its turn ended: then nothing runs any more.
        if (!pending.empty()) {
            m_session.m_state = CodexManagedState::RequiresInput;
        } else if (!m_session.m_active_turns.empty()) {
            m_session.m_state = CodexManagedState::Running;
        } else {
            m_session.m_state = m_session.m_settled_state;
        }
        return id;
    }

    // Checks the whole request before touching the ledger, so a refused one leaves no pending
    // approval and no changed state. The request is only recorded here; no answer is sent.
    Result<std::optional<CodexManagedLifecycleEvent>, CodexAppServerError> approval_request(const std::string& method,
                                                                                            const json& message,
                                                                                            const json& params) {
        const json* id_member = member(message, "id");
        if (id_member == nullptr) return fail(CodexAppServerError::Protocol);
        auto request_id = parse_request_id(*id_member);
        if (!request_id) return fail(CodexAppServerError::Protocol);
        // An id already pending or resolved is refused, as a second request under it could
        // otherwise overwrite what the user is being asked about.
        if (m_session.m_pending_approvals.contains(*request_id) ||
            m_session.m_resolved_approvals.contains(*request_id)) {
            return fail(CodexAppServerError::ApprovalResolved);
        }
        const json* thread_member = member(params, "threadId");
        if (thread_member == nullptr) return fail(CodexAppServerError::Protocol);
        auto thread_id = reported_id(*thread_member);
        if (!thread_id) return fail(thread_id.error());
        // No fallback is given, so an id inside a nested "turn" or "item" object does not count
        // for an approval.
        auto turn_id = event_id(params, "turnId", {});
        auto item_id = event_id(params, "itemId", {});
        if (!turn_id || !item_id || !*turn_id || !*item_id) return fail(CodexAppServerError::Protocol);
        // The approval must belong to the turn that this owned thread is running now. A request
        // from an ended turn, or for a thread of someone else, is a binding mismatch.
        const auto active = m_session.m_active_turns.find(*thread_id);
        if (!m_session.m_owned_threads.contains(*thread_id) || active == m_session.m_active_turns.end() ||
            active->second != **turn_id) {
            return fail(CodexAppServerError::ApprovalBindingMismatch);
        }
        // Dereferenced without a test because `take` comes here only for methods that have a kind.
        const CodexApprovalKind kind = *approval_kind_for_method(method);
        std::optional<json> permissions;
        if (kind == CodexApprovalKind::Permissions) {
            const json* cwd = member(params, "cwd");
            if (cwd == nullptr || !cwd->is_string() || !control_path(cwd->get_ref<const std::string&>())) {
                return fail(CodexAppServerError::Protocol);
            }
            // The library's integer test also accepts unsigned values, so those need the upper
            // bound: 2^63 - 1 passes and 2^63 is refused, as are fractions.
            const json* started = member(params, "startedAtMs");
            // Any integer of the signed 64-bit range; its value is not used.
            const bool fits = started != nullptr && started->is_number_integer() &&
                              (!started->is_number_unsigned() ||
                               started->get<std::uint64_t>() <=
                                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
            if (!fits) return fail(CodexAppServerError::Protocol);
            const json* requested = member(params, "permissions");
            if (requested == nullptr) return fail(CodexAppServerError::Protocol);
            if (auto valid = validate_permission_profile(*requested); !valid) return fail(valid.error());
            // The validated request is stored with the pending approval, so what was asked for is
            // still at hand after this message is gone.
            permissions = *requested;
        }
        auto reason = read_approval_reason(params);
        if (!reason) return fail(reason.error());
        auto detail = codex_protocol::read_approval_detail(kind, params);
        if (!detail) return fail(detail.error());
        // The paths come from the item's earlier start event, replacing any in the detail read
        // from the request.
        if (kind == CodexApprovalKind::FileChange) detail->paths = file_change_paths_of(**item_id);
        // Copies the ids, since the event built below still needs them, and runs after the last
        // check that can fail.
        m_session.m_pending_approvals.insert_or_assign(
            *request_id, PendingApproval{method, *thread_id, **turn_id, **item_id, std::move(permissions)});
        m_session.m_state = CodexManagedState::RequiresInput;
        return std::optional<CodexManagedLifecycleEvent>{CodexManagedLifecycleEvent{
            method, *thread_id, *turn_id, *item_id, "pending", std::move(*request_id),
            CodexApprovalSummary{kind, std::move(*reason), std::move(*detail)}, CodexManagedState::RequiresInput}};
    }

    CodexManagedSession& m_session;
};

// Takes in what the connection has available and works through it in order. On a failure the
// result holds both the events gathered so far and the error, so callers should look at both: the
// ledger already reflects those events. The failing message has left the queue, and the ones
// behind it stay for the next drain.
CodexLifecycleDrain CodexManagedSession::drain_lifecycle_events() {
    CodexLifecycleDrain drain;
    if (auto buffered = m_connection.buffer_available(); !buffered) {
        drain.failure = buffered.error();
        return drain;
    }
    LifecycleDrainer drainer(*this);
    // Only what was queued when the drain began: responses put back go to the end of the queue
    // and must not be taken twice.
    const std::size_t queued = m_connection.pending().size();
    for (std::size_t i = 0; i < queued; ++i) {
        json message = std::move(m_connection.pending().front());
        // The message is taken off before it is handled because a response is appended to this
        // same queue again. With a response and a notification queued, two rounds handle each once
        // and leave the response at the back.
        m_connection.pending().pop_front();
        auto event = drainer.take(std::move(message));
        if (!event) {
            drain.failure = event.error();
            return drain;
        }
        if (*event) drain.events.push_back(std::move(**event));
    }
    return drain;
}

// Answers a request the companion cannot show, so that the desktop thread is not left waiting for
// it. Input gets an empty set of answers and an elicitation is declined. The id, thread and turn
// are checked first, and a refusal sends nothing.
Result<CodexManagedLifecycleEvent, CodexAppServerError> CodexManagedSession::auto_resolve_unsupported_companion_input(
    std::string_view method, CodexRequestId request_id, std::optional<std::string> thread_id,
    std::optional<std::string> turn_id, std::optional<std::string> item_id) {
    if (m_pending_approvals.contains(request_id) || m_resolved_approvals.contains(request_id)) {
        return fail(CodexAppServerError::ApprovalResolved);
    }
    if (!thread_id) return fail(CodexAppServerError::Protocol);
    if (!m_owned_threads.contains(*thread_id)) return fail(CodexAppServerError::ApprovalBindingMismatch);
    const auto active = m_active_turns.find(*thread_id);
    // A request without a turn is not active, which the two branches treat differently: user input
    // must name the running turn and an item, while an elicitation may name no turn at all.
    const bool turn_is_active = turn_id && active != m_active_turns.end() && active->second == *turn_id;
    json result;
    std::string status;
    if (method == user_input_request) {
        if (!turn_id) return fail(CodexAppServerError::Protocol);
        if (!item_id || !turn_is_active) return fail(CodexAppServerError::ApprovalBindingMismatch);
        result = json{{"answers", json::object()}};
        status = "auto_resolved_empty_input";
    } else if (method == elicitation_request) {
        // Only a turn that is named and is not the running one is refused.
        if (turn_id && !turn_is_active) return fail(CodexAppServerError::ApprovalBindingMismatch);
        result = json{{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}};
        status = "auto_declined_unsupported_elicitation";
    } else {
        return fail(CodexAppServerError::RejectedInput);
    }
    // Sent before the id is remembered, so a failed send does not leave the request marked as
    // resolved.
    if (auto sent = m_connection.send(json{{"id", request_id}, {"result", std::move(result)}}); !sent) {
        return fail(sent.error());
    }
    remember_resolved_approval(request_id);
    // Recomputed before the event is built, because the event carries the resulting state.
    recompute_state();
    return CodexManagedLifecycleEvent{
        std::string(method), std::move(thread_id),  std::move(turn_id), std::move(item_id),
        std::move(status),   std::move(request_id), std::nullopt,       m_state};
}

}  // namespace wrenfold::codex_sessions
