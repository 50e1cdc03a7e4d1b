#pragma once

// The approvals a Codex app-server asks the user for, and the answers we write back to it.
//
// A session keeps its pending approvals and the ring of recently resolved request ids; the
// functions here check an answer against them and build the reply without touching either, so
// the session can answer in three steps: `prepare_approval_answer`, write the prepared message on
// the connection, `commit_approval_answer`. A refused answer changes nothing; a committed one is
// refused the next time with `ApprovalResolved`, before anything is written.

#include "codex_protocol/messages.h"
#include "codex_protocol/errors.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::codex_protocol {

// The user's answer to an approval.
enum class CodexApprovalDecision : std::uint8_t { Accept, Decline, Cancel };

// What an approval is about; each kind is asked for by one server request method.
enum class CodexApprovalKind : std::uint8_t { Command, FileChange, Permissions };

inline constexpr std::string_view command_approval_method = "item/commandExecution/requestApproval";
inline constexpr std::string_view file_change_approval_method = "item/fileChange/requestApproval";
inline constexpr std::string_view permissions_approval_method = "item/permissions/requestApproval";

// "accept", "decline", "cancel".
[[nodiscard]] std::string_view approval_decision_text(CodexApprovalDecision decision);
// "command", "file_change", "permissions".
[[nodiscard]] std::string_view approval_kind_text(CodexApprovalKind kind);
// The server request method that asks for an approval of this kind.
[[nodiscard]] std::string_view approval_kind_method(CodexApprovalKind kind);
// The kind a server request method asks for; none for a method that asks for no approval.
[[nodiscard]] std::optional<CodexApprovalKind> approval_kind_for_method(std::string_view method);

// Reads a decision or a kind from a page record: exactly one of the texts above
// (case-sensitive), or an object whose one member is named by one of them and holds null. The
// error is the text the page is shown; an unknown name lists the accepted ones in order.
[[nodiscard]] Result<CodexApprovalDecision, std::string> read_approval_decision(const nlohmann::json& value);
[[nodiscard]] Result<CodexApprovalKind, std::string> read_approval_kind(const nlohmann::json& value);

// A kind is always written as its text, in app-server lines and page records alike.
void to_json(nlohmann::json& out, CodexApprovalKind kind);
void to_json(nlohmann::ordered_json& out, CodexApprovalKind kind);

// What an approval request asks to allow, as the user reads it before answering; each text is
// bounded for display (`bounded_block`), and none where the request does not say.
struct CodexApprovalDetail {
    // A command approval's command line and the folder it runs in.
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    // The files a file change writes, as its item reported them.
    std::vector<std::string> paths;
    // What a permissions request asks for: its "permissions" object as JSON text.
    std::optional<std::string> permissions;

    bool operator==(const CodexApprovalDetail&) const = default;
};

// The bounds of those texts, in characters, and of the files listed; a longer text ends in "…",
// and a list cut short ends in an entry "…".
inline constexpr std::size_t approval_command_characters = 8192;
inline constexpr std::size_t approval_path_characters = 4096;
inline constexpr std::size_t approval_permissions_characters = 4096;
inline constexpr std::size_t approval_paths = 64;

// Reads a command approval's "command" and "cwd" and a permissions request's "permissions" from
// the request's params: absent, null or blank gives none; "command" or "cwd" of another type is
// `Protocol`. File changes name no files in the request: their paths come from the item.
[[nodiscard]] Result<CodexApprovalDetail, CodexAppServerError> read_approval_detail(CodexApprovalKind kind,
                                                                                    const nlohmann::json& params);

// The paths of a "fileChange" item's "changes", bounded as an approval shows them; none for any
// other item, or for changes that are not objects with a string "path".
[[nodiscard]] std::vector<std::string> file_change_paths(const nlohmann::json& item);

// The approval part of a drained lifecycle event.
struct CodexApprovalSummary {
    CodexApprovalKind kind;
    // The request's "reason", bounded for display; none when absent, null or blank.
    std::optional<std::string> reason;
    CodexApprovalDetail detail = {};
};

// The longest reason an approval event carries, in characters.
inline constexpr std::size_t approval_reason_characters = 160;

// Reads "reason" of an approval request's params: absent or null gives none; a string is
// collapsed and cut to `approval_reason_characters`, and a blank one gives none; any other type
// is `Protocol`.
[[nodiscard]] Result<std::optional<std::string>, CodexAppServerError> read_approval_reason(
    const nlohmann::json& params);

// One approval waiting for the user's answer, as the event drain recorded it.
struct PendingApproval {
    // The server request's method, which tells the kind.
    std::string method;
    // The request's ids; each passed `control_value` with 256 bytes when recorded.
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    // A permissions request's "permissions" object exactly as received; none for other kinds.
    std::optional<nlohmann::json> requested_permissions;

    friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

// The approvals of a session that wait for an answer, by the id of the request that asked.
using PendingApprovals = std::map<CodexRequestId, PendingApproval>;

// How many resolved request ids a session remembers.
inline constexpr std::size_t resolved_approval_capacity = 256;

// The ids of the most recently resolved approvals, oldest first, each at most once. Held so that
// an answer or a request that repeats a resolved id is refused instead of reaching Codex twice;
// bounded because a long session resolves without end, and an id older than the last 256 is
// simply unknown again.
class ResolvedApprovalRing {
public:
    // Adds the id as the newest, dropping the oldest when the ring is full; an id already held
    // changes nothing, and keeps its place.
    void remember_resolved_approval(CodexRequestId id);

    [[nodiscard]] bool contains(const CodexRequestId& id) const;
    [[nodiscard]] std::size_t size() const noexcept { return m_ids.size(); }
    [[nodiscard]] const std::deque<CodexRequestId>& ids() const noexcept { return m_ids; }

private:
    std::deque<CodexRequestId> m_ids;
};

// A checked answer, not yet written: the request id as it arrived and the whole reply message
// {"id": the id, "result": ...}, to be written with `AppServerConnection::send`.
struct PreparedApprovalAnswer {
    CodexRequestId request_id;
    nlohmann::json message;
};

// The reply's result object for an approval and a decision: {"decision": text} for a command or
// file change; for permissions, accept grants the requested object unchanged and decline grants
// the empty object, both for the turn. Cancel on permissions is `RejectedInput` (Codex has no
// cancelled permission grant); accept without recorded permissions is `Protocol`; a method that
// asks for no approval is `ApprovalBindingMismatch`.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> approval_result(const PendingApproval& approval,
                                                                          CodexApprovalDecision decision);

// Checks an answer and builds its reply, in this order: a text id must pass `control_value` with
// 256 bytes (`RejectedInput`; a numeric id is not checked); an id in `resolved` is
// `ApprovalResolved`; an id not in `pending` is `ApprovalNotPending`; the thread, turn and item
// ids must equal the approval's byte for byte (`ApprovalBindingMismatch`); then
// `approval_result`. Neither `pending` nor `resolved` is changed.
[[nodiscard]] Result<PreparedApprovalAnswer, CodexAppServerError> prepare_approval_answer(
    const PendingApprovals& pending, const ResolvedApprovalRing& resolved, CodexRequestId request_id,
    std::string_view thread_id, std::string_view turn_id, std::string_view item_id, CodexApprovalDecision decision);

// Resolves a prepared answer: the approval leaves `pending` and its id joins `resolved`. The
// session commits whether or not the write succeeded, since a failed write may still have put
// part of the answer in front of Codex and a second answer to the same request must not follow.
// The session's state then becomes requires_input while `pending` is not empty, else running.
void commit_approval_answer(PendingApprovals& pending, ResolvedApprovalRing& resolved,
                            const PreparedApprovalAnswer& answer);

}  // namespace wrenfold::codex_protocol
