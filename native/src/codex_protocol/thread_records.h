#pragma once

// The records in which the app-server describes threads and turns (the results of "thread/start",
// "turn/start", "turn/steer", "thread/fork", "review/start" and "thread/resume") and the pure
// checks that turn those results into what a session may record. Nothing here touches a session
// or a connection; callers update their ledger only after these checks have passed.
//
// Reading rules shared by every record: a record is a JSON object read by key (unlisted keys are
// skipped), or a JSON array holding exactly the record's values in the listed order. A missing
// required key or a value of the wrong JSON type refuses the whole result; an optional member
// reads a missing key and null alike as absent. Strings are kept exactly as sent. Every refusal is
// `Protocol`, except where a function says `RejectedInput` (a result that is well formed but not
// what was asked for).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/errors.h"
#include "common/result.h"

namespace wrenfold::codex_protocol {

// --- Answer records -------------------------------------------------------------------------

struct ControlIdWire {
    std::string id;
};

struct ThreadStartControlWire {
    ControlIdWire thread;
};

struct TurnStartControlWire {
    ControlIdWire turn;
};

struct TurnSteerControlWire {
    std::string turn_id;  // "turnId"
};

// One turn of a thread, as forks, resumed threads and turn pages carry it.
struct ForkedTurnControlWire {
    std::string id;
    std::string status;  // carried unchanged, also when no user knows it
    std::size_t item_count = 0;  // "items": only their number is ever looked at
    std::optional<std::string> items_view;  // "itemsView"
};

struct ForkedThreadControlWire {
    std::string id;
    std::vector<ForkedTurnControlWire> turns;
};

struct ThreadForkControlWire {
    ForkedThreadControlWire thread;
};

struct ReviewStartControlWire {
    std::string review_thread_id;  // "reviewThreadId"
    ControlIdWire turn;
};

struct ThreadStatusControlWire {
    std::string type;
};

struct ResumedThreadControlWire {
    std::string id;
    ThreadStatusControlWire status;
    std::string cwd;
    std::vector<ForkedTurnControlWire> turns;
};

struct ThreadResumeInitialTurnsPageControlWire {
    std::vector<ForkedTurnControlWire> data;
};

struct ThreadResumeControlWire {
    ResumedThreadControlWire thread;
    std::string cwd;
    std::optional<ThreadResumeInitialTurnsPageControlWire> initial_turns_page;  // "initialTurnsPage"
};

[[nodiscard]] Result<ThreadStartControlWire, CodexAppServerError> read_thread_start_control_wire(
    const nlohmann::json& result);
[[nodiscard]] Result<TurnStartControlWire, CodexAppServerError> read_turn_start_control_wire(
    const nlohmann::json& result);
[[nodiscard]] Result<TurnSteerControlWire, CodexAppServerError> read_turn_steer_control_wire(
    const nlohmann::json& result);
[[nodiscard]] Result<ThreadForkControlWire, CodexAppServerError> read_thread_fork_control_wire(
    const nlohmann::json& result);
[[nodiscard]] Result<ReviewStartControlWire, CodexAppServerError> read_review_start_control_wire(
    const nlohmann::json& result);
[[nodiscard]] Result<ThreadResumeControlWire, CodexAppServerError> read_thread_resume_control_wire(
    const nlohmann::json& result);

// --- Checked answers ------------------------------------------------------------------------
// Each reads its record and passes every id through `control_value` with the identifier bound
// (256 bytes); any failure is `Protocol`.

struct CodexThreadHandle {
    std::string thread_id;
};

struct CodexTurnHandle {
    std::string turn_id;
};

struct CodexForkHandle {
    std::string thread_id;  // the new thread
    std::vector<std::string> turn_ids;  // every turn of the new thread, in answer order
    std::optional<std::string> active_turn_id;  // the turn still in progress, if any
};

struct CodexReviewHandle {
    std::string review_thread_id;
    std::string turn_id;
};

// "thread"."id" of a "thread/start" result.
[[nodiscard]] Result<CodexThreadHandle, CodexAppServerError> thread_start_handle(const nlohmann::json& result);

// "turn"."id" of a "turn/start" result.
[[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> turn_start_handle(const nlohmann::json& result);

// "turnId" of a "turn/steer" result, which must be `expected_turn_id` byte for byte.
[[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> turn_steer_handle(const nlohmann::json& result,
                                                                             std::string_view expected_turn_id);

// "reviewThreadId" and "turn"."id" of a "review/start" result.
[[nodiscard]] Result<CodexReviewHandle, CodexAppServerError> review_start_handle(const nlohmann::json& result);

// The ids of a fork's turns, in order, with at most one still in progress.
struct CodexForkTurns {
    std::vector<std::string> turn_ids;
    std::optional<std::string> active_turn_id;
};

// Walks the turns in order: every id must pass the identifier check and be unique; a status of
// "completed", "failed" or "interrupted" is accepted, "inProgress" only once, anything else fails.
// Every failure is `Protocol`.
[[nodiscard]] Result<CodexForkTurns, CodexAppServerError> scan_fork_turns(
    const std::vector<ForkedTurnControlWire>& turns);

// A "thread/fork" result: the new thread's id checked and its turns scanned. Whether the session
// already owns that id is the session's own check.
[[nodiscard]] Result<CodexForkHandle, CodexAppServerError> fork_handle(const nlohmann::json& result);

// --- Resume acceptance ----------------------------------------------------------------------

// Whether a directory from a result names the same file-system object as the expected one. The
// result's path must pass `control_path` and be canonicalised (symbolic links resolved, it must
// exist), else `Protocol`; the expected path failing `control_path` gives that check's kind, and
// failing canonicalisation `RejectedInput`. The canonical paths are compared component by
// component.
[[nodiscard]] Result<bool, CodexAppServerError> same_canonical_response_path(std::string_view response_path,
                                                                             std::string_view expected_path);

// Accepts a "thread/resume" result for moving an idle thread: the thread is the expected one
// (else `RejectedInput`), the result's and the thread's "cwd" are the expected directory, the
// thread is "idle" and all its turns have ended (else `RejectedInput`), and every turn id passes
// the identifier check (else `Protocol`). Returns the thread id as sent. "initialTurnsPage" is not
// looked at.
[[nodiscard]] Result<std::string, CodexAppServerError> validate_companion_resume_response(
    const nlohmann::json& result, std::string_view expected_thread_id, std::string_view expected_directory);

// What a follow-up resume found: the thread and the turn running on it, if any.
struct CodexFollowupResumeAcceptance {
    std::string thread_id;
    std::optional<std::string> active_turn_id;
    bool operator==(const CodexFollowupResumeAcceptance&) const = default;
};

// Accepts a "thread/resume" result for a follow-up. Thread and directory as for the transfer;
// the turns examined are the first page's when one came (then the thread's own turns must be
// empty and the page must hold at most one turn with "itemsView" "notLoaded" and no items, else
// `Protocol`), otherwise the thread's. At most one turn may be "inProgress"; an "active" thread
// must have that turn and an "idle" thread must not; anything else is `RejectedInput`.
[[nodiscard]] Result<CodexFollowupResumeAcceptance, CodexAppServerError> validate_companion_followup_resume_response(
    const nlohmann::json& result, std::string_view expected_thread_id, std::string_view expected_directory);

}  // namespace wrenfold::codex_protocol
