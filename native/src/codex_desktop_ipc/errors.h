#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace wrenfold::codex_desktop_ipc {

// The one failure of every exchange with the Codex desktop app's router. Each kind is written as a
// fixed lowercase code, the whole contract with the callers: no operating-system error, peer text
// or path ever leaves the module.
enum class CodexDesktopIpcError : std::uint8_t {
    // The socket and its folder.
    IpcDirectoryMissing,
    InsecureIpcDirectory,
    DesktopIpcUnavailable,
    InsecureIpcSocket,
    SocketConnectFailed,
    SocketTimeoutSetupFailed,
    SocketPeerOwnerMismatch,
    RequestIdGenerationFailed,
    // Frames.
    SocketWriteFailed,
    InitializeWriteFailed,
    SocketReadFailed,
    FrameSizeInvalid,
    MalformedJsonFrame,
    FrameSerializationFailed,
    // The router's messages.
    InvalidRouterMessage,
    RouterFrameLimitExceeded,
    UnexpectedForwardedRequest,
    UnexpectedClientDiscovery,
    UncorrelatedRouterResponse,
    InvalidForwardedRequest,
    InvalidDiscoveryRequest,
    InitializeRejected,
    InvalidInitializeResponse,
    // Following a thread and answering its approval.
    InvalidConversationId,
    DesktopSnapshotUnavailable,
    InvalidDesktopSnapshot,
    ExternalApprovalChanged,
    ExternalApprovalRequestInvalid,
    ExternalApprovalResponseRejected,
    // Starting a turn.
    InvalidTurnStartParams,
    StartWriteFailed,
    StartRequestRejected,
    InvalidStartSuccessResponse,
    InvalidStartResponse,
    DesktopOwnerUnavailable,
};

// The kind's code, such as "ipc-directory-missing".
[[nodiscard]] std::string_view display_text(CodexDesktopIpcError error);

std::ostream& operator<<(std::ostream& out, CodexDesktopIpcError error);

}  // namespace wrenfold::codex_desktop_ipc
