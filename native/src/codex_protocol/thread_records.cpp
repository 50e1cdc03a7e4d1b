/*
 * Turns the JSON results of thread and turn requests into ids and states that a caller can record,
 * refusing anything malformed or unexpected. Data passes through two layers: the `read_*`
 * functions check only the shape and copy strings out, then the handle and validate functions
 * check ids, statuses, order and directories on those copies. Helpers signal refusal with an empty
 * optional, which the public readers turn into `Protocol`. `RejectedInput` is kept for well-formed
 * answers that do not match what the caller expected, and for an expected path that cannot be
 * used. No state is kept between calls, but resume checks consult the file system to compare
 * directories.
 */
#include "codex_protocol/thread_records.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "codex_protocol/text_checks.h"
#include "codex_protocol/wire_record.h"

namespace wrenfold::codex_protocol {

using nlohmann::json;

namespace {

using wire::absent;
using wire::record_members;
using wire::required_string;

// Reads the one-member record that thread, turn and review answers nest. A null pointer, a wrong
// shape and an unusable "id" all give the same empty result, so the calling reader needs a single
// test.
std::optional<ControlIdWire> read_control_id(const json* member) {
    if (member == nullptr) return std::nullopt;
    static constexpr std::array<std::string_view, 1> keys{"id"};
    const auto members = record_members(*member, keys);
    if (!members) return std::nullopt;
    auto id = required_string((*members)[0]);
    if (!id) return std::nullopt;
    return ControlIdWire{std::move(*id)};
}

std::optional<ForkedTurnControlWire> read_turn(const json& value) {
    // The order of the keys matters twice: the indexes 0 to 3 below follow it, and so does the
    // array form of a record. For example ["t1", "completed", [], null] reads as id "t1", status
    // "completed", no items and no view. Moving a key means changing both.
    static constexpr std::array<std::string_view, 4> keys{"id", "status", "items", "itemsView"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    auto id = required_string((*members)[0]);
    auto status = required_string((*members)[1]);
    if (!id || !status) return std::nullopt;
    // The zero count and the empty view are what an absent "items" or "itemsView" leaves behind,
    // so later code cannot tell absent items from an empty array.
    ForkedTurnControlWire turn{std::move(*id), std::move(*status), 0, std::nullopt};
    if (const json* items = (*members)[2]; !absent(items)) {
        // Optional means it may be absent, not that it may have another type: an object or a
        // string here refuses the turn, and with it the whole list.
        if (!items->is_array()) return std::nullopt;
        // Only the length is taken; the entries themselves are not examined, so an unfamiliar kind
        // of item cannot refuse a turn.
        turn.item_count = items->size();
    }
    if (const json* view = (*members)[3]; !absent(view)) {
        if (!view->is_string()) return std::nullopt;
        turn.items_view = view->get<std::string>();
    }
    return turn;
}

// All or nothing: one unreadable turn refuses the list, so a caller never acts on a partial
// history. An empty array is accepted and gives an empty vector, whereas a missing or non-array
// value is refused.
std::optional<std::vector<ForkedTurnControlWire>> read_turns(const json* member) {
    if (member == nullptr || !member->is_array()) return std::nullopt;
    std::vector<ForkedTurnControlWire> turns;
    turns.reserve(member->size());
    for (const json& entry : *member) {
        auto turn = read_turn(entry);
        if (!turn) return std::nullopt;
        turns.push_back(std::move(*turn));
    }
    return turns;
}

std::optional<ForkedThreadControlWire> read_forked_thread(const json* member) {
    if (member == nullptr) return std::nullopt;
    static constexpr std::array<std::string_view, 2> keys{"id", "turns"};
    const auto members = record_members(*member, keys);
    if (!members) return std::nullopt;
    auto id = required_string((*members)[0]);
    auto turns = read_turns((*members)[1]);
    if (!id || !turns) return std::nullopt;
    return ForkedThreadControlWire{std::move(*id), std::move(*turns)};
}

// The status of a thread is a nested record with a "type", unlike the status of a turn, which is a
// plain string. The type is carried unchanged; the resume validators decide which values they
// accept.
std::optional<ThreadStatusControlWire> read_status(const json* member) {
    if (member == nullptr) return std::nullopt;
    static constexpr std::array<std::string_view, 1> keys{"type"};
    const auto members = record_members(*member, keys);
    if (!members) return std::nullopt;
    auto type = required_string((*members)[0]);
    if (!type) return std::nullopt;
    return ThreadStatusControlWire{std::move(*type)};
}

// All four members are required. The "cwd" read here belongs to the thread and is separate from
// the one at the top of the resume result; both are compared with the expected directory later.
std::optional<ResumedThreadControlWire> read_resumed_thread(const json* member) {
    if (member == nullptr) return std::nullopt;
    static constexpr std::array<std::string_view, 4> keys{"id", "status", "cwd", "turns"};
    const auto members = record_members(*member, keys);
    if (!members) return std::nullopt;
    auto id = required_string((*members)[0]);
    auto status = read_status((*members)[1]);
    auto cwd = required_string((*members)[2]);
    auto turns = read_turns((*members)[3]);
    if (!id || !status || !cwd || !turns) return std::nullopt;
    return ResumedThreadControlWire{std::move(*id), std::move(*status), std::move(*cwd), std::move(*turns)};
}

// The identifier check applied to an id taken from a result: a refusal there is the server's
// fault, so it is `Protocol`.
Result<std::string, CodexAppServerError> server_identifier(std::string_view id) {
    // The bound is inclusive and counts bytes, not characters: an id of 256 bytes passes and one
    // of 257 is refused. The mapping drops the original error because the caller did not supply
    // this text.
    return control_value(id, app_server_identifier_bytes).map_error([](CodexAppServerError) {
        return CodexAppServerError::Protocol;
    });
}

template <typename T>
Result<T, CodexAppServerError> protocol_unless(std::optional<T> record) {
    if (!record) return fail(CodexAppServerError::Protocol);
    return std::move(*record);
}

// True only for the three final states. "inProgress" and unknown words are both false, so callers
// that tolerate a running turn must test for it first. The error is left to them: `Protocol` when
// scanning a fork, `RejectedInput` when accepting a resume.
bool has_ended(std::string_view status) {
    return status == "completed" || status == "failed" || status == "interrupted";
}

// The thread id and both directories, checked as every resume acceptance needs them.
Result<std::string, CodexAppServerError> accepted_thread_and_directories(const ThreadResumeControlWire& record,
                                                                         std::string_view expected_thread_id,
                                                                         std::string_view expected_directory) {
    auto thread_id = server_identifier(record.thread.id);
    if (!thread_id) return fail(thread_id.error());
    // The id is already known to be well formed, so a mismatch means an answer about another
    // thread and not a malformed one, hence the different error.
    if (*thread_id != expected_thread_id) return fail(CodexAppServerError::RejectedInput);
    // Both directories must match, the result's own first. Pointers are used so that the loop does
    // not copy the strings. An error from the comparison is passed on unchanged, while a plain
    // "different" becomes `RejectedInput`.
    for (const std::string* cwd : {&record.cwd, &record.thread.cwd}) {
        const auto same = same_canonical_response_path(*cwd, expected_directory);
        if (!same) return fail(same.error());
        if (!*same) return fail(CodexAppServerError::RejectedInput);
    }
    return thread_id;
}

}  // namespace

// --- Answer records -------------------------------------------------------------------------

Result<ThreadStartControlWire, CodexAppServerError> read_thread_start_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 1> keys{"thread"};
    const auto members = record_members(result, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    // Only presence and type are settled here. The length and character checks on the id follow in
    // `thread_start_handle`, so code that uses this reader directly has an unchecked id.
    auto thread = read_control_id((*members)[0]);
    if (!thread) return fail(CodexAppServerError::Protocol);
    return ThreadStartControlWire{std::move(*thread)};
}

Result<TurnStartControlWire, CodexAppServerError> read_turn_start_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 1> keys{"turn"};
    const auto members = record_members(result, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    auto turn = read_control_id((*members)[0]);
    if (!turn) return fail(CodexAppServerError::Protocol);
    return TurnStartControlWire{std::move(*turn)};
}

// Here the id sits directly on the result as "turnId", not inside a nested "turn" record, so
// `read_control_id` does not apply.
Result<TurnSteerControlWire, CodexAppServerError> read_turn_steer_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 1> keys{"turnId"};
    const auto members = record_members(result, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    auto turn_id = required_string((*members)[0]);
    if (!turn_id) return fail(CodexAppServerError::Protocol);
    return TurnSteerControlWire{std::move(*turn_id)};
}

Result<ThreadForkControlWire, CodexAppServerError> read_thread_fork_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 1> keys{"thread"};
    const auto members = record_members(result, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    auto thread = read_forked_thread((*members)[0]);
    if (!thread) return fail(CodexAppServerError::Protocol);
    return ThreadForkControlWire{std::move(*thread)};
}

// Both members are required: the review's thread id is a plain string, while its turn is a nested
// record with an "id".
Result<ReviewStartControlWire, CodexAppServerError> read_review_start_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 2> keys{"reviewThreadId", "turn"};
    const auto members = record_members(result, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    auto review_thread_id = required_string((*members)[0]);
    auto turn = read_control_id((*members)[1]);
    if (!review_thread_id || !turn) return fail(CodexAppServerError::Protocol);
    return ReviewStartControlWire{std::move(*review_thread_id), std::move(*turn)};
}

Result<ThreadResumeControlWire, CodexAppServerError> read_thread_resume_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 3> keys{"thread", "cwd", "initialTurnsPage"};
    const auto members = record_members(result, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    auto thread = read_resumed_thread((*members)[0]);
    auto cwd = required_string((*members)[1]);
    if (!thread || !cwd) return fail(CodexAppServerError::Protocol);
    ThreadResumeControlWire record{std::move(*thread), std::move(*cwd), std::nullopt};
    // A missing or null page leaves the field empty, which the follow-up check takes as "use the
    // thread's own turns". A page that is present must be readable, even for a caller that ignores
    // it, since a bad one refuses the whole result.
    if (const json* page = (*members)[2]; !absent(page)) {
        static constexpr std::array<std::string_view, 1> page_keys{"data"};
        const auto page_members = record_members(*page, page_keys);
        if (!page_members) return fail(CodexAppServerError::Protocol);
        auto data = read_turns((*page_members)[0]);
        if (!data) return fail(CodexAppServerError::Protocol);
        record.initial_turns_page = ThreadResumeInitialTurnsPageControlWire{std::move(*data)};
    }
    return record;
}

// --- Checked answers ------------------------------------------------------------------------

Result<CodexThreadHandle, CodexAppServerError> thread_start_handle(const json& result) {
    auto record = read_thread_start_control_wire(result);
    if (!record) return fail(record.error());
    auto id = server_identifier(record->thread.id);
    if (!id) return fail(id.error());
    return CodexThreadHandle{std::move(*id)};
}

Result<CodexTurnHandle, CodexAppServerError> turn_start_handle(const json& result) {
    auto record = read_turn_start_control_wire(result);
    if (!record) return fail(record.error());
    auto id = server_identifier(record->turn.id);
    if (!id) return fail(id.error());
    return CodexTurnHandle{std::move(*id)};
}

// The id is checked for form before it is compared, though both failures give `Protocol`. The
// comparison is exact, so a difference in case or surrounding white space counts as another turn.
Result<CodexTurnHandle, CodexAppServerError> turn_steer_handle(const json& result, std::string_view expected_turn_id) {
    auto record = read_turn_steer_control_wire(result);
    if (!record) return fail(record.error());
    auto id = server_identifier(record->turn_id);
    if (!id) return fail(id.error());
    // A steer that landed on another turn than the one we meant is a broken answer, not ours.
    if (*id != expected_turn_id) return fail(CodexAppServerError::Protocol);
    return CodexTurnHandle{std::move(*id)};
}

Result<CodexReviewHandle, CodexAppServerError> review_start_handle(const json& result) {
    auto record = read_review_start_control_wire(result);
    if (!record) return fail(record.error());
    auto review_thread_id = server_identifier(record->review_thread_id);
    if (!review_thread_id) return fail(review_thread_id.error());
    auto turn_id = server_identifier(record->turn.id);
    if (!turn_id) return fail(turn_id.error());
    return CodexReviewHandle{std::move(*review_thread_id), std::move(*turn_id)};
}

// Stops at the first turn that breaks a rule and returns nothing of what was gathered so far. An
// empty list succeeds with no ids and no active turn.
Result<CodexForkTurns, CodexAppServerError> scan_fork_turns(const std::vector<ForkedTurnControlWire>& turns) {
    CodexForkTurns scanned;
    std::set<std::string, std::less<>> seen;
    for (const ForkedTurnControlWire& turn : turns) {
        auto id = server_identifier(turn.id);
        if (!id) return fail(id.error());
        // The set takes a copy because the id is still needed below. With ids "a", "b", "a" the
        // third insertion reports false and the scan fails.
        if (!seen.insert(*id).second) return fail(CodexAppServerError::Protocol);
        if (turn.status == "inProgress") {
            // One thread runs at most one turn; a second is a broken answer.
            if (scanned.active_turn_id) return fail(CodexAppServerError::Protocol);
            // Copied, not moved: the same id is also appended to `turn_ids` below, so the active
            // turn appears in both places.
            scanned.active_turn_id = *id;
        } else if (!has_ended(turn.status)) {
            return fail(CodexAppServerError::Protocol);
        }
        scanned.turn_ids.push_back(std::move(*id));
    }
    return scanned;
}

// A fork is accepted only as a whole: the thread id and each of its turns must pass before a
// handle exists. The scanned ids are moved into it, keeping their order.
Result<CodexForkHandle, CodexAppServerError> fork_handle(const json& result) {
    auto record = read_thread_fork_control_wire(result);
    if (!record) return fail(record.error());
    auto thread_id = server_identifier(record->thread.id);
    if (!thread_id) return fail(thread_id.error());
    auto turns = scan_fork_turns(record->thread.turns);
    if (!turns) return fail(turns.error());
    return CodexForkHandle{std::move(*thread_id), std::move(turns->turn_ids), std::move(turns->active_turn_id)};
}

// --- Policy records -------------------------------------------------------------------------

Result<bool, CodexAppServerError> same_canonical_response_path(std::string_view response_path,
                                                               std::string_view expected_path) {
    // The response is examined before the expected path at both stages, so when both are unusable
    // at the same stage the answer is `Protocol`.
    auto response = control_path(response_path);
    if (!response) return fail(CodexAppServerError::Protocol);
    auto expected = control_path(expected_path);
    if (!expected) return fail(expected.error());
    std::error_code error;
    // The overload with an error code reports a missing or unreadable path without throwing. A
    // successful call clears the code, which is why one variable can serve both calls. As links
    // are resolved, "/tmp/link" pointing to "/data/work" equals "/data/work".
    const auto response_canonical = std::filesystem::canonical(std::filesystem::path(*response), error);
    if (error) return fail(CodexAppServerError::Protocol);
    const auto expected_canonical = std::filesystem::canonical(std::filesystem::path(*expected), error);
    if (error) return fail(CodexAppServerError::RejectedInput);
    // `path` equality compares element by element, never the raw text.
    return response_canonical == expected_canonical;
}

Result<std::string, CodexAppServerError> validate_companion_resume_response(const json& result,
                                                                            std::string_view expected_thread_id,
                                                                            std::string_view expected_directory) {
    auto record = read_thread_resume_control_wire(result);
    if (!record) return fail(record.error());
    auto thread_id = accepted_thread_and_directories(*record, expected_thread_id, expected_directory);
    if (!thread_id) return fail(thread_id.error());
    // Only a thread that nothing runs on may move, or its running turn would be lost.
    if (record->thread.status.type != "idle") return fail(CodexAppServerError::RejectedInput);
    // Statuses are checked for all turns before any id is. If one turn has a malformed id and a
    // later one is "inProgress", the result is therefore `RejectedInput`, not `Protocol`.
    for (const ForkedTurnControlWire& turn : record->thread.turns) {
        if (!has_ended(turn.status)) return fail(CodexAppServerError::RejectedInput);
    }
    for (const ForkedTurnControlWire& turn : record->thread.turns) {
        if (!server_identifier(turn.id)) return fail(CodexAppServerError::Protocol);
    }
    return thread_id;
}

Result<CodexFollowupResumeAcceptance, CodexAppServerError> validate_companion_followup_resume_response(
    const json& result, std::string_view expected_thread_id, std::string_view expected_directory) {
    auto record = read_thread_resume_control_wire(result);
    if (!record) return fail(record.error());
    auto thread_id = accepted_thread_and_directories(*record, expected_thread_id, expected_directory);
    if (!thread_id) return fail(thread_id.error());

    // Points into `record`, which lives until the function returns, so the turns are examined
    // without a copy. The pointer is redirected when a page came.
    const std::vector<ForkedTurnControlWire>* turns = &record->thread.turns;
    if (record->initial_turns_page) {
        // We asked for the thread without turns and one turn without items; anything more means
        // the server did not do what the request said.
        const auto& page = record->initial_turns_page->data;
        if (!record->thread.turns.empty() || page.size() > 1) return fail(CodexAppServerError::Protocol);
        for (const ForkedTurnControlWire& turn : page) {
            // An absent view also fails, because an empty optional differs from any string. The
            // count adds a second condition: a turn marked "notLoaded" that still carries items is
            // refused.
            if (turn.items_view != "notLoaded" || turn.item_count != 0) return fail(CodexAppServerError::Protocol);
        }
        turns = &page;
    }

    std::optional<std::string> active_turn_id;
    for (const ForkedTurnControlWire& turn : *turns) {
        auto id = server_identifier(turn.id);
        if (!id) return fail(id.error());
        if (turn.status == "inProgress") {
            // Unlike in `scan_fork_turns`, a second running turn is `RejectedInput` here. The id
            // may be moved below since no list of ids is kept.
            if (active_turn_id) return fail(CodexAppServerError::RejectedInput);
            active_turn_id = std::move(*id);
        } else if (!has_ended(turn.status)) {
            return fail(CodexAppServerError::RejectedInput);
        }
    }

    // The thread's status and its turns must tell the same story. "active" with a running turn and
    // "idle" without one pass; "active" with an empty page, "idle" with a running turn and any
    // other status word are refused.
    const std::string& status = record->thread.status.type;
    const bool running = status == "active" && active_turn_id.has_value();
    const bool idle = status == "idle" && !active_turn_id.has_value();
    if (!running && !idle) return fail(CodexAppServerError::RejectedInput);
    return CodexFollowupResumeAcceptance{std::move(*thread_id), std::move(active_turn_id)};
}

}  // namespace wrenfold::codex_protocol
