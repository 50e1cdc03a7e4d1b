/*
 * Follows a desktop app thread over a router connection, picks the pending approval out of the
 * snapshot that comes back, and can send a decision on it. `open_snapshot_session` does the shared
 * part: handshake, follow broadcast, then a frame loop that hands matching broadcasts to
 * `approval_from_snapshot`. `inspect_external_approval` stops following there and returns what it
 * found. `respond_external_approval` takes a fresh snapshot of its own, compares it with the
 * approval the caller decided on, and only then builds, sends and awaits the answer. Nothing is
 * kept between calls, so that comparison is what ties a decision to the request still pending.
 */
#include "codex_desktop_ipc/approvals.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "codex_desktop_ipc/router.h"
#include "common/json_members.h"
#include "domain/domain.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using common::member;
using common::text_member;
using common::text_member_is;
using nlohmann::json;

// Sent both to start and to stop following; the "following" flag in the parameters tells the two
// apart.
constexpr std::string_view following_method = "thread-stream-following-changed";
constexpr std::string_view snapshot_method = "thread-stream-state-changed";
// The only host this system follows threads on.
constexpr std::string_view local_host = "local";

// The compact JSON of a value, keys sorted; none when it cannot be written.
[[nodiscard]] std::optional<std::string> compact_json(const json& value) {
    // `dump` throws on a string that is not valid UTF-8. That and running out of memory both
    // become an empty result, which the callers treat as a refusal.
    try {
        return value.dump();
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For "é",
// bytes C3 A9, C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1.
[[nodiscard]] std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// The approval one element of "requests" asks for, or none when the element does not qualify.
[[nodiscard]] std::optional<CodexDesktopIpcApproval> qualifying_approval(const json& element,
                                                                         std::string_view conversation_id) {
    // A failed check yields none instead of an error, so a request of an unfamiliar kind or shape
    // does not spoil the snapshot: the caller goes on to the one before it.
    const std::string* method = text_member(element, "method");
    if (method == nullptr) return std::nullopt;
    const std::optional<CodexApprovalKind> kind = codex_protocol::approval_kind_for_method(*method);
    if (!kind) return std::nullopt;
    const json* id = member(element, "id");
    if (id == nullptr) return std::nullopt;
    auto request_id = codex_protocol::parse_request_id(*id);
    if (!request_id) return std::nullopt;
    // The request names its own thread, which must agree with the conversation asked for;
    // otherwise the answer would be sent under the wrong conversation.
    const json* params = member(element, "params");
    if (params == nullptr || !text_member_is(*params, "threadId", conversation_id)) return std::nullopt;
    const json* turn_id = member(*params, "turnId");
    const json* item_id = member(*params, "itemId");
    if (turn_id == nullptr || item_id == nullptr || !holds_router_identifier(*turn_id) ||
        !holds_router_identifier(*item_id)) {
        return std::nullopt;
    }
    std::optional<json> permissions;
    if (*kind == CodexApprovalKind::Permissions) {
        const json* asked = member(*params, "permissions");
        if (asked == nullptr || !asked->is_object()) return std::nullopt;
        // The limit applies to the compact text, not to the spacing received, and is inclusive:
        // 32768 bytes pass, 32769 do not. The text only measures the object; what is kept is the
        // parsed value.
        const std::optional<std::string> written = compact_json(*asked);
        if (!written || written->size() > max_approval_permissions_bytes) return std::nullopt;
        permissions = *asked;
    }
    std::optional<std::string> reason;
    // An unusable reason is dropped while the approval still qualifies, since the reason takes no
    // part in matching or answering.
    if (const std::string* text = text_member(*params, "reason")) reason = safe_approval_reason(*text);
    return CodexDesktopIpcApproval{
        .conversation_id = std::string(conversation_id),
        .turn_id = turn_id->get<std::string>(),
        .item_id = item_id->get<std::string>(),
        .request_id = std::move(*request_id),
        .reason = std::move(reason),
        .permissions = std::move(permissions),
        .kind = *kind,
    };
}

[[nodiscard]] json following_broadcast(std::string_view own_client_id, std::string_view conversation_id,
                                       bool following) {
    return {
        {"type", "broadcast"},
        {"sourceClientId", own_client_id},
        {"version", 1},
        {"method", following_method},
        {"params", {{"conversationId", conversation_id}, {"hostId", local_host}, {"following", following}}},
    };
}

// Whether the fresh snapshot's approval is still the one the user decided on. The reason may
// change under the same request without changing what is granted; a permission set may not, or
// accepting would grant what nobody was shown.
[[nodiscard]] bool same_approval(const CodexDesktopIpcApproval& fresh, const CodexDesktopIpcApproval& decided,
                                 CodexApprovalDecision decision) {
    if (fresh.request_id != decided.request_id || fresh.conversation_id != decided.conversation_id ||
        fresh.turn_id != decided.turn_id || fresh.item_id != decided.item_id || fresh.kind != decided.kind) {
        return false;
    }
    // A declined permissions request is answered with an empty set whatever was asked, so a
    // changed set matters only on acceptance. The other kinds carry no set to compare.
    if (fresh.kind != CodexApprovalKind::Permissions || decision != CodexApprovalDecision::Accept) return true;
    if (!fresh.permissions || !decided.permissions) return false;
    // Sorted keys make {"b":1,"a":2} and {"a":2,"b":1} equal, while array order still counts. The
    // text is stricter than comparing the values, where 1 equals 1.0. A set that cannot be written
    // counts as changed.
    const std::optional<std::string> fresh_text = compact_json(*fresh.permissions);
    const std::optional<std::string> decided_text = compact_json(*decided.permissions);
    return fresh_text && decided_text && *fresh_text == *decided_text;
}

// The parameters of the answer, from the fresh snapshot's approval.
[[nodiscard]] Result<json, CodexDesktopIpcError> answer_params(const CodexDesktopIpcApproval& pending,
                                                               CodexApprovalDecision decision) {
    // Whatever is not Accept takes the declining branch, so Cancel and Decline produce the same
    // message.
    const bool accept = decision == CodexApprovalDecision::Accept;
    json params = {{"conversationId", pending.conversation_id}, {"requestId", pending.request_id.to_json()}};
    if (pending.kind != CodexApprovalKind::Permissions) {
        params["decision"] = accept ? "accept" : "decline";
        return params;
    }
    // Has to precede the dereference below, which happens only on acceptance. A decline needs no
    // stored set and answers with {}.
    if (accept && !pending.permissions) return fail(CodexDesktopIpcError::ExternalApprovalRequestInvalid);
    params["response"] = {{"permissions", accept ? *pending.permissions : json::object()}, {"scope", "turn"}};
    return params;
}

// The client that handled the answer must be the one that sent the snapshot, so a success from
// another client confirms nothing. "ok" must be the boolean true: a missing value, 1 or "true" all
// count as not confirmed.
[[nodiscard]] bool owner_confirmed(const json& response, std::string_view owner_client_id) {
    if (!text_member_is(response, "resultType", "success") ||
        !text_member_is(response, "handledByClientId", owner_client_id)) {
        return false;
    }
    const json* result = member(response, "result");
    const json* ok = result == nullptr ? nullptr : member(*result, "ok");
    return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

std::string_view approval_answer_method(CodexApprovalKind kind) {
    switch (kind) {
        case CodexApprovalKind::Command: return "thread-follower-command-approval-decision";
        case CodexApprovalKind::FileChange: return "thread-follower-file-approval-decision";
        case CodexApprovalKind::Permissions: return "thread-follower-permissions-request-approval-response";
    }
    // Reached only for a value that matches no case above; the caller then gets an empty name.
    return {};
}

std::optional<std::string> safe_approval_reason(std::string_view text) {
    // Trimming comes first, so surrounding white space neither uses up the limit nor counts as
    // content: "  ok " gives "ok", and blanks alone give none. The limit is in characters, so 2000
    // times "é" passes at 4000 bytes. Longer text is dropped whole, not cut.
    const std::string_view trimmed = domain::trim_white_space(text);
    if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
        character_count(trimmed) > max_approval_reason_characters) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

Result<std::optional<DesktopSnapshot>, CodexDesktopIpcError> approval_from_snapshot(const json& message,
                                                                                    std::string_view own_client_id,
                                                                                    std::string_view conversation_id) {
    const json* targets = member(message, "targetClientIds");
    // Without an array of targets it cannot be told whom the broadcast addresses, so this is an
    // error and not a skip. An empty array, or one without this client's id, is a skip.
    if (targets == nullptr || !targets->is_array()) return fail(CodexDesktopIpcError::InvalidDesktopSnapshot);
    const bool addressed = std::any_of(targets->begin(), targets->end(), [&](const json& target) {
        return target.is_string() && target.get_ref<const std::string&>() == own_client_id;
    });
    if (!addressed) return std::nullopt;

    const json* params = member(message, "params");
    if (params == nullptr) return fail(CodexDesktopIpcError::InvalidDesktopSnapshot);
    const json* change = member(*params, "change");
    const json* state = change == nullptr ? nullptr : member(*change, "conversationState");
    // The null checks on `change` and `state` stand before the dereferences they protect, so the
    // order inside the condition matters. A change of another type than "snapshot" is skipped as
    // well, which leaves the caller waiting for a full state.
    if (!text_member_is(*params, "conversationId", conversation_id) || !text_member_is(*params, "hostId", local_host) ||
        change == nullptr || !text_member_is(*change, "type", "snapshot") || state == nullptr ||
        !text_member_is(*state, "id", conversation_id)) {
        return std::nullopt;
    }

    // From here on the broadcast is known to be this thread's snapshot, so a missing or malformed
    // part is an error that ends the wait and no longer a skip.
    const json* owner = member(message, "sourceClientId");
    if (owner == nullptr || !holds_router_identifier(*owner)) return fail(CodexDesktopIpcError::InvalidDesktopSnapshot);
    const json* requests = member(*state, "requests");
    if (requests == nullptr || !requests->is_array()) return fail(CodexDesktopIpcError::InvalidDesktopSnapshot);

    DesktopSnapshot snapshot{.owner_client_id = owner->get<std::string>(), .pending_approval = std::nullopt};
    // The request nearest the end is the one the thread waits for now.
    for (auto element = requests->rbegin(); element != requests->rend(); ++element) {
        // With requests [A, B, C] where C has an unsupported method, C gives none, B qualifies and
        // ends the loop, and A is not looked at. When nothing qualifies, or the array is empty,
        // the snapshot is still returned, without an approval.
        snapshot.pending_approval = qualifying_approval(*element, conversation_id);
        if (snapshot.pending_approval) break;
    }
    return snapshot;
}

Result<DesktopSnapshotSession, CodexDesktopIpcError> open_snapshot_session(const std::filesystem::path& home,
                                                                           std::string_view conversation_id) {
    if (!is_router_identifier(conversation_id)) return fail(CodexDesktopIpcError::InvalidConversationId);
    auto session = connect_and_handshake(home, CodexDesktopIpcError::SocketWriteFailed);
    if (!session) return fail(session.error());
    const DesktopIpcConnection& connection = session->connection;
    const std::string& own_client_id = session->own_client_id;
    // The announcement has to go out before the loop, which waits for the snapshot that follows
    // from it.
    if (auto sent = send_message(connection, following_broadcast(own_client_id, conversation_id, true),
                                 CodexDesktopIpcError::SocketWriteFailed);
        !sent) {
        return fail(sent.error());
    }

    // A frame uses up one unit of the budget whatever it holds, also when it is skipped with
    // `continue`, so a long run of unrelated broadcasts ends in `DesktopSnapshotUnavailable`
    // instead of an endless loop.
    for (std::size_t frames = 0; frames < router_frame_budget; ++frames) {
        auto message = read_frame(connection);
        if (!message) return fail(message.error());
        const std::string* type = text_member(*message, "type");
        if (type == nullptr) return fail(CodexDesktopIpcError::InvalidRouterMessage);
        if (*type == "request") {
            // The router's own requests are replied to while waiting. A reply that succeeds leads
            // on to the next frame; one that fails ends the session.
            if (auto refused = reject_forwarded_request(connection, *message, own_client_id); !refused) {
                return fail(refused.error());
            }
        } else if (*type == "client-discovery-request") {
            if (auto answered = respond_to_discovery(connection, *message); !answered) return fail(answered.error());
        } else if (*type == "broadcast") {
            if (!text_member_is(*message, "method", snapshot_method)) continue;
            auto snapshot = approval_from_snapshot(*message, own_client_id, conversation_id);
            if (!snapshot) return fail(snapshot.error());
            if (!*snapshot) continue;
            // Hands the open connection to the caller. The references `connection` and
            // `own_client_id` name moved-from parts afterwards, so nothing may use them past this
            // point. The other returns leave the connection in `session`, whose destruction closes
            // it.
            return DesktopSnapshotSession{
                .own_client_id = std::move(session->own_client_id),
                .owner_client_id = std::move((*snapshot)->owner_client_id),
                .pending_approval = std::move((*snapshot)->pending_approval),
                .connection = std::move(session->connection),
            };
        } else if (*type != "response") {
            // A "response" is passed over, because nothing sent since the handshake waits for one
            // here. A type unknown to this loop ends the session.
            return fail(CodexDesktopIpcError::InvalidRouterMessage);
        }
    }
    return fail(CodexDesktopIpcError::DesktopSnapshotUnavailable);
}

void stop_following(const DesktopIpcConnection& connection, std::string_view own_client_id,
                    std::string_view conversation_id) {
    // The connection closes right after; a follower that vanishes is the router's concern.
    (void)send_message(connection, following_broadcast(own_client_id, conversation_id, false),
                       CodexDesktopIpcError::SocketWriteFailed);
}

Result<std::optional<CodexDesktopIpcApproval>, CodexDesktopIpcError> inspect_external_approval(
    const std::filesystem::path& home, std::string_view conversation_id) {
    auto session = open_snapshot_session(home, conversation_id);
    if (!session) return fail(session.error());
    // The broadcast needs the open connection, so it goes before `close`. The approval was already
    // read into the session and is unaffected by either step.
    stop_following(session->connection, session->own_client_id, conversation_id);
    session->connection.close();
    return std::move(session->pending_approval);
}

Result<void, CodexDesktopIpcError> respond_external_approval(const std::filesystem::path& home,
                                                             const CodexDesktopIpcApproval& approval,
                                                             CodexApprovalDecision decision) {
    auto session = open_snapshot_session(home, approval.conversation_id);
    if (!session) return fail(session.error());
    const DesktopIpcConnection& connection = session->connection;
    // A request that is gone from the fresh snapshot is treated like one that changed: the call
    // ends before any answer is written.
    if (!session->pending_approval || !same_approval(*session->pending_approval, approval, decision)) {
        return fail(CodexDesktopIpcError::ExternalApprovalChanged);
    }
    const CodexDesktopIpcApproval& pending = *session->pending_approval;
    auto params = answer_params(pending, decision);
    if (!params) return fail(params.error());
    const std::string_view method = approval_answer_method(pending.kind);
    std::optional<RouterRequest> request = router_request(session->own_client_id, method, std::move(*params));
    if (!request) return fail(CodexDesktopIpcError::RequestIdGenerationFailed);
    // Addresses the answer to the sender of the fresh snapshot, the same id that `owner_confirmed`
    // later requires as the handler.
    request->message["targetClientId"] = session->owner_client_id;
    if (auto sent = send_message(connection, request->message, CodexDesktopIpcError::SocketWriteFailed); !sent) {
        return fail(sent.error());
    }
    auto response = wait_for_response(connection, request->request_id, method, session->own_client_id);
    if (!response) return fail(response.error());
    // Sent before the verdict is examined, so a rejected answer ends the following too. The
    // earlier error returns skip it and just drop the connection.
    stop_following(connection, session->own_client_id, approval.conversation_id);
    if (!owner_confirmed(*response, session->owner_client_id)) {
        return fail(CodexDesktopIpcError::ExternalApprovalResponseRejected);
    }
    return {};
}

}  // namespace wrenfold::codex_desktop_ipc
