/*
 * Turns the error codes of the router client into fixed, hyphenated texts. `display_text` holds
 * the mapping and the stream operator prints its result, so both give the same wording.
 * `DesktopDeliveryFailure` is printed through that operator too, after its own prefix, as in "not
 * delivered: invalid-conversation-id".
 */
#include "codex_desktop_ipc/errors.h"

namespace wrenfold::codex_desktop_ipc {

// The returned view refers to a string literal, so it stays valid for the whole run and needs no
// copy. The texts are plain names of the codes and carry no details of the single failure, such as
// a path or a system error number.
std::string_view display_text(CodexDesktopIpcError error) {
    using enum CodexDesktopIpcError;
    // There is no default case, which lets a compiler that checks switches over enumerations warn
    // when a code is added without a text.
    switch (error) {
        case IpcDirectoryMissing: return "ipc-directory-missing";
        case InsecureIpcDirectory: return "insecure-ipc-directory";
        case DesktopIpcUnavailable: return "desktop-ipc-unavailable";
        case InsecureIpcSocket: return "insecure-ipc-socket";
        case SocketConnectFailed: return "socket-connect-failed";
        case SocketTimeoutSetupFailed: return "socket-timeout-setup-failed";
        case SocketPeerOwnerMismatch: return "socket-peer-owner-mismatch";
        case RequestIdGenerationFailed: return "request-id-generation-failed";
        case SocketWriteFailed: return "socket-write-failed";
        case InitializeWriteFailed: return "initialize-write-failed";
        case SocketReadFailed: return "socket-read-failed";
        case FrameSizeInvalid: return "frame-size-invalid";
        case MalformedJsonFrame: return "malformed-json-frame";
        case FrameSerializationFailed: return "frame-serialization-failed";
        case InvalidRouterMessage: return "invalid-router-message";
        case RouterFrameLimitExceeded: return "router-frame-limit-exceeded";
        case UnexpectedForwardedRequest: return "unexpected-forwarded-request";
        case UnexpectedClientDiscovery: return "unexpected-client-discovery";
        case UncorrelatedRouterResponse: return "uncorrelated-router-response";
        case InvalidForwardedRequest: return "invalid-forwarded-request";
        case InvalidDiscoveryRequest: return "invalid-discovery-request";
        case InitializeRejected: return "initialize-rejected";
        case InvalidInitializeResponse: return "invalid-initialize-response";
        case InvalidConversationId: return "invalid-conversation-id";
        case DesktopSnapshotUnavailable: return "desktop-snapshot-unavailable";
        case InvalidDesktopSnapshot: return "invalid-desktop-snapshot";
        case ExternalApprovalChanged: return "external-approval-changed";
        case ExternalApprovalRequestInvalid: return "external-approval-request-invalid";
        case ExternalApprovalResponseRejected: return "external-approval-response-rejected";
        case InvalidTurnStartParams: return "invalid-turn-start-params";
        case StartWriteFailed: return "start-write-failed";
        case StartRequestRejected: return "start-request-rejected";
        case InvalidStartSuccessResponse: return "invalid-start-success-response";
        case InvalidStartResponse: return "invalid-start-response";
        case DesktopOwnerUnavailable: return "desktop-owner-unavailable";
    }
    // Reached only by a value that matches no case, for example one cast from an integer. The
    // empty view makes the stream operator print nothing for it.
    return {};
}

std::ostream& operator<<(std::ostream& out, CodexDesktopIpcError error) { return out << display_text(error); }

}  // namespace wrenfold::codex_desktop_ipc
