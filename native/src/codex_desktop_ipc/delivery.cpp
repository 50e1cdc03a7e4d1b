/*
 * Asks a thread's owner to start a turn and sorts each failure by whether a turn may already be
 * running. `deliver` checks its arguments, connects, builds and encodes the request, writes it and
 * waits for the matching response, which `parse_start_response` turns into a turn id or a failure.
 * The write is the dividing line: failures before it are NotDelivered, and from the write on they
 * are Unconfirmed unless the router names one of the `no_owner_errors`.
 */
#include "codex_desktop_ipc/delivery.h"

#include <array>
#include <optional>
#include <utility>

#include "codex_desktop_ipc/router.h"
#include "common/json_members.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using common::member;
using common::text_member;
using nlohmann::json;
using Kind = DesktopDeliveryFailure::Kind;

constexpr std::string_view start_turn_method = "thread-follower-start-turn";
// The router's answers when no client can take the request.
constexpr std::array<std::string_view, 3> no_owner_errors = {"no-handler", "request-version-mismatch",
                                                             "no-client-found"};

// Callers may start the turn another way after this, so using it where the request could have
// arrived risks starting the turn twice.
[[nodiscard]] Unexpected<DesktopDeliveryFailure> not_delivered(CodexDesktopIpcError code) {
    return fail(DesktopDeliveryFailure{Kind::NotDelivered, code});
}

[[nodiscard]] Unexpected<DesktopDeliveryFailure> unconfirmed(CodexDesktopIpcError code) {
    return fail(DesktopDeliveryFailure{Kind::Unconfirmed, code});
}

// The thread is named by "conversationId" in the request, so parameters that bring their own
// "threadId" are refused. An empty "input" array passes; only its type is checked.
[[nodiscard]] bool usable_turn_start_params(const json& params) {
    if (!params.is_object() || params.empty() || params.contains("threadId")) return false;
    const json* input = member(params, "input");
    return input != nullptr && input->is_array();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DesktopDeliveryFailure& failure) {
    return out << (failure.kind == Kind::NotDelivered ? "not delivered: " : "unconfirmed: ") << failure.code;
}

Result<std::string, DesktopDeliveryFailure> parse_start_response(const json& response) {
    const std::string* result_type = text_member(response, "resultType");
    if (result_type == nullptr) return unconfirmed(CodexDesktopIpcError::InvalidStartResponse);
    if (*result_type == "error") {
        const std::string* error = text_member(response, "error");
        for (const std::string_view no_owner : no_owner_errors) {
            if (error != nullptr && *error == no_owner)
                return not_delivered(CodexDesktopIpcError::DesktopOwnerUnavailable);
        }
        // An error that is absent, not text or not in the list proves nothing about whether a turn
        // started.
        return unconfirmed(CodexDesktopIpcError::StartRequestRejected);
    }
    if (*result_type != "success") return unconfirmed(CodexDesktopIpcError::InvalidStartResponse);
    const json* handler = member(response, "handledByClientId");
    const json* turn_id = nullptr;
    // The id sits at result.result.turn.id. A gap at any level leaves `turn_id` null, which the
    // check below reports.
    if (const json* result = member(response, "result")) {
        if (const json* inner = member(*result, "result")) {
            if (const json* turn = member(*inner, "turn")) turn_id = member(*turn, "id");
        }
    }
    // The handler is not returned, yet a success without a valid one is not accepted as proof of a
    // started turn.
    if (handler == nullptr || turn_id == nullptr || !holds_router_identifier(*handler) ||
        !holds_router_identifier(*turn_id)) {
        return unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse);
    }
    return turn_id->get<std::string>();
}

Result<std::string, DesktopDeliveryFailure> deliver(const std::filesystem::path& home, std::string_view conversation_id,
                                                    json turn_start_params) {
    if (!is_router_identifier(conversation_id)) return not_delivered(CodexDesktopIpcError::InvalidConversationId);
    if (!usable_turn_start_params(turn_start_params))
        return not_delivered(CodexDesktopIpcError::InvalidTurnStartParams);

    auto session = connect_and_handshake(home, CodexDesktopIpcError::InitializeWriteFailed);
    if (!session) return not_delivered(session.error());
    std::optional<RouterRequest> request = router_request(
        session->own_client_id, start_turn_method,
        {{"conversationId", conversation_id}, {"turnStartParams", std::move(turn_start_params)}});
    if (!request) return not_delivered(CodexDesktopIpcError::RequestIdGenerationFailed);
    // Encoding is kept apart from writing so that a request that cannot be encoded still counts as
    // not delivered.
    auto frame = encode_frame(request->message);
    if (!frame) return not_delivered(frame.error());
    // A failed write may have passed on part or all of the frame, so it is already unconfirmed.
    if (!write_encoded_frame(session->connection, *frame)) return unconfirmed(CodexDesktopIpcError::StartWriteFailed);
    auto response = wait_for_response(session->connection, request->request_id, start_turn_method,
                                      session->own_client_id);
    if (!response) return unconfirmed(response.error());
    return parse_start_response(*response);
}

}  // namespace wrenfold::codex_desktop_ipc
