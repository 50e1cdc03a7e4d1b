#pragma once

// Following one of the desktop app's threads on its router to see the approval it waits for, and
// answering that approval in the name of the user. Both operations announce that this system
// follows the thread, wait for the router's snapshot of it, and stop following again; an answer
// goes to the client that owns the thread (the snapshot's sender) and counts only once that
// client confirms it.

#include "codex_desktop_ipc/errors.h"
#include "codex_desktop_ipc/framing.h"
#include "codex_protocol/approvals.h"
#include "codex_protocol/messages.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::codex_desktop_ipc {

using codex_protocol::CodexApprovalDecision;
using codex_protocol::CodexApprovalKind;
using codex_protocol::CodexRequestId;

// The longest reason an approval keeps, in characters, and the largest permissions object a
// permissions request may ask for, as compact JSON.
inline constexpr std::size_t max_approval_reason_characters = 2000;
inline constexpr std::size_t max_approval_permissions_bytes = 32'768;

// One pending approval request of a thread, as a snapshot shows it.
struct CodexDesktopIpcApproval {
    // The thread id the caller asked for.
    std::string conversation_id;
    // Router identifiers.
    std::string turn_id;
    std::string item_id;
    // In the form it was received, number or text.
    CodexRequestId request_id;
    // After `safe_approval_reason`.
    std::optional<std::string> reason;
    // The object a permissions request asks for; none for the other kinds.
    std::optional<nlohmann::json> permissions;
    CodexApprovalKind kind;

    friend bool operator==(const CodexDesktopIpcApproval&, const CodexDesktopIpcApproval&) = default;
};

// What a snapshot addressed to this system holds.
struct DesktopSnapshot {
    // The "sourceClientId": the client that owns the thread.
    std::string owner_client_id;
    // The last qualifying request of the snapshot; none when no request qualifies.
    std::optional<CodexDesktopIpcApproval> pending_approval;
};

// An open connection that follows one thread and has received its snapshot. Lives only inside
// one call; dropping it closes the connection without a stop-following broadcast.
struct DesktopSnapshotSession {
    std::string own_client_id;
    std::string owner_client_id;
    std::optional<CodexDesktopIpcApproval> pending_approval;
    DesktopIpcConnection connection;
};

// The reason an approval shows: the text trimmed of white space when that leaves 1 to
// `max_approval_reason_characters` characters and no U+0000; otherwise none.
[[nodiscard]] std::optional<std::string> safe_approval_reason(std::string_view text);

// Reads a "thread-stream-state-changed" broadcast. None: the broadcast is not this thread's
// snapshot for this system and is to be skipped. `InvalidDesktopSnapshot` for a snapshot
// addressed to this system that is malformed.
[[nodiscard]] Result<std::optional<DesktopSnapshot>, CodexDesktopIpcError> approval_from_snapshot(
    const nlohmann::json& message, std::string_view own_client_id, std::string_view conversation_id);

// Connects, passes the handshake, follows the thread and waits at most `router_frame_budget`
// frames for its snapshot, refusing forwarded requests and answering discovery meanwhile. On a
// failure the connection is closed without a stop-following broadcast.
[[nodiscard]] Result<DesktopSnapshotSession, CodexDesktopIpcError> open_snapshot_session(
    const std::filesystem::path& home, std::string_view conversation_id);

// The stop-following broadcast, written once; a failure to write it is of no consequence, since
// the connection is closed right after.
void stop_following(const DesktopIpcConnection& connection, std::string_view own_client_id,
                    std::string_view conversation_id);

// The approval the thread waits for now, or none; the thread is no longer followed and the
// connection is closed when it returns.
[[nodiscard]] Result<std::optional<CodexDesktopIpcApproval>, CodexDesktopIpcError> inspect_external_approval(
    const std::filesystem::path& home, std::string_view conversation_id);

// Answers `approval` with `decision` when a fresh snapshot still shows it as the thread's pending
// approval (the same request id in the same form, turn, item and kind, and for an accepted
// permissions request the same permissions), then waits for the owner's confirmation. Cancel is
// answered as decline. A wait that fails after the answer was written is reported as it is: the
// owner may or may not have the answer, and is not asked again.
[[nodiscard]] Result<void, CodexDesktopIpcError> respond_external_approval(const std::filesystem::path& home,
                                                                           const CodexDesktopIpcApproval& approval,
                                                                           CodexApprovalDecision decision);

// The router method that answers an approval of this kind.
[[nodiscard]] std::string_view approval_answer_method(CodexApprovalKind kind);

}  // namespace wrenfold::codex_desktop_ipc
