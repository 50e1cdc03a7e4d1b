/*
 * Checks the step that turns raw hook text and an observation time into a normalised record,
 * without touching a file. Accepted input is followed into its event, state, rank and hashed
 * session and turn keys; refused input is matched to an error and its display text. Expected
 * digests are constants, so the hashing is not compared with itself. The last test takes a good
 * record, spoils one field at a time and checks that validation notices.
 */
#include "codex_hooks/lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codex_hooks/digest_fixtures.h"
#include "support/row_name.h"

namespace wrenfold::codex_hooks {
namespace {

using fixtures::session_s1;
using fixtures::turn_t1;
using tests::PrintTo;

// More digests computed outside the code under test: printf 'vellumgate.codex.turn\0s1' | sha256sum,
// and likewise.
constexpr std::string_view turn_s1 = "06bbf2a82884a76417224c56d34518c5f7a2c0654bd8e313c678df5849a005f2";
// The digest for an identifier of one accented letter followed by "-id". Two tests reach it by
// different routes, raw UTF-8 bytes and a JSON escape, so both must be hashed as the same bytes.
constexpr std::string_view session_e_acute = "121e84ba623b7b80b250b0a348a07ebf0c721c46faaf3dd1d11e09072607ff83";

struct EventRow {
    const char* name;
    const char* wire;
    CodexLifecycleEvent event;
    // Decides between two events of the same turn in the same millisecond; the higher one is kept.
    std::uint32_t rank;
    CodexAgentState state;
    const char* state_wire;
};

class NormaliseEvent : public testing::TestWithParam<EventRow> {};

TEST_P(NormaliseEvent, GivesItsStateRankAndDigests) {
    const auto& row = GetParam();
    // The cwd key is not part of the record and is accepted without effect. Hook input may carry
    // further keys, whereas a stored record with an extra key is refused.
    const std::string input = std::string(R"({"hook_event_name":")") + row.wire +
                              R"(","session_id":"s1","turn_id":"t1","cwd":"/x"})";
    const auto record = normalize_codex_hook(input, 1234);
    ASSERT_TRUE(record) << debug_text(record.error());
    EXPECT_EQ(record->schema_version, 1u);
    EXPECT_EQ(record->event_type, row.event);
    EXPECT_EQ(record->state, row.state);
    // The wire names are checked from the enum back to text as well, since the stored file uses
    // the same spellings that arrive in the hook.
    EXPECT_EQ(wire_name(record->state), row.state_wire);
    EXPECT_EQ(wire_name(record->event_type), row.wire);
    EXPECT_EQ(rank(row.event), row.rank);
    EXPECT_EQ(record->session_key, session_s1);
    EXPECT_EQ(record->turn_key, std::optional<std::string>(turn_t1));
    EXPECT_EQ(record->observed_at_unix_ms, 1234u);
    EXPECT_TRUE(validate_envelope(*record));
}

// The ranks do not follow the order in which a turn runs. PermissionRequest has 50, above
// PostToolUse with 30, so a tool result in the same millisecond does not hide that input is
// required. Stop has 100, above the rest. SubagentStop leaves the state running, because the turn
// itself goes on.
INSTANTIATE_TEST_SUITE_P(
    Events, NormaliseEvent,
    testing::Values(
        EventRow{"SessionStart", "SessionStart", CodexLifecycleEvent::SessionStart, 0, CodexAgentState::Idle, "idle"},
        EventRow{"UserPromptSubmit", "UserPromptSubmit", CodexLifecycleEvent::UserPromptSubmit, 10,
                 CodexAgentState::Running, "running"},
        EventRow{"PreToolUse", "PreToolUse", CodexLifecycleEvent::PreToolUse, 20, CodexAgentState::Running, "running"},
        EventRow{"PermissionRequest", "PermissionRequest", CodexLifecycleEvent::PermissionRequest, 50,
                 CodexAgentState::RequiresInput, "requires_input"},
        EventRow{"PostToolUse", "PostToolUse", CodexLifecycleEvent::PostToolUse, 30, CodexAgentState::Running,
                 "running"},
        EventRow{"SubagentStop", "SubagentStop", CodexLifecycleEvent::SubagentStop, 40, CodexAgentState::Running,
                 "running"},
        EventRow{"Stop", "Stop", CodexLifecycleEvent::Stop, 100, CodexAgentState::Complete, "complete"}),
    tests::RowName{});

// SessionStart is accepted without a turn, while Stop is refused without one. The spaces around
// the object are deliberate: white space outside the JSON value is allowed.
TEST(NormaliseCodexHook, SessionStartWithoutTurnIsIdleWithNullTurn) {
    const auto record = normalize_codex_hook(R"(  {"hook_event_name":"SessionStart","session_id":"s1"} )", 7);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->turn_key, std::nullopt);
    EXPECT_EQ(record->state, CodexAgentState::Idle);
    EXPECT_EQ(record->session_key, session_s1);
}

TEST(HashIdentifier, IsDomainSeparatedSha256) {
    EXPECT_EQ(hash_identifier(session_key_domain, "s1").value(), session_s1);
    // The same text as a turn id gets another key, because the domains differ.
    EXPECT_EQ(hash_identifier(turn_key_domain, "s1").value(), turn_s1);
    // The hex escape ends at the hyphen, which is not a hex digit. A letter from a to f in its
    // place would be read as part of the escape.
    EXPECT_EQ(hash_identifier(session_key_domain, "\xc3\xa9-id").value(), session_e_acute);
    // The sizes include the zero byte that ends each domain: "vellumgate.codex.turn" has 21
    // characters, which makes 22. Building the domain from a plain C string would stop at that
    // byte, and the digests would change.
    EXPECT_EQ(session_key_domain.size(), 25u);
    EXPECT_EQ(turn_key_domain.size(), 22u);
}

TEST(NormaliseCodexHook, IdentifiersAreUsedAsReceived) {
    // Not trimmed and not case-folded: each spelling is another session.
    const auto plain = normalize_codex_hook(R"({"hook_event_name":"SessionStart","session_id":"s1"})", 1);
    const auto spaced = normalize_codex_hook(R"({"hook_event_name":"SessionStart","session_id":" s1"})", 1);
    const auto upper = normalize_codex_hook(R"({"hook_event_name":"SessionStart","session_id":"S1"})", 1);
    ASSERT_TRUE(plain && spaced && upper);
    EXPECT_NE(plain->session_key, spaced->session_key);
    EXPECT_NE(plain->session_key, upper->session_key);
}

struct LifecycleRefusalRow {
    const char* name;
    std::string input;
    std::uint64_t observed_at;
    CodexHookError error;
    const char* text;
};

class RefuseHookInput : public testing::TestWithParam<LifecycleRefusalRow> {};

TEST_P(RefuseHookInput, WithItsError) {
    const auto& row = GetParam();
    const auto record = normalize_codex_hook(row.input, row.observed_at);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), row.error) << debug_text(record.error());
    EXPECT_EQ(display_text(record.error()), row.text);
}

// Takes a piece of JSON, not plain text, so the caller supplies the quotes. That is how
// with_session("12") can produce a number where a string is expected.
std::string with_session(const std::string& session_json) {
    return R"({"hook_event_name":"SessionStart","session_id":)" + session_json + "}";
}

constexpr const char* invalid_input = "Codex hook input is invalid";
constexpr const char* invalid_identity = "Codex hook identity is invalid";

// A missing field or one of the wrong type is InvalidInput; a string with unacceptable contents is
// InvalidIdentifier. The empty string differs by field: InvalidInput for the session,
// InvalidIdentifier for the turn. Control characters are written as JSON escapes, so the JSON
// itself is valid and the decoded text is what gets refused. The lengths 65537 and 4097 are one
// above the largest accepted sizes.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefuseHookInput,
    testing::Values(
        LifecycleRefusalRow{"Empty", "", 1, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"ZeroTime", with_session(R"("s1")"), 0, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"TooLarge", std::string(65537, ' '), 1, CodexHookError::InputTooLarge,
                            "Codex hook input is too large"},
        // The length is tested before the time.
        LifecycleRefusalRow{"TooLargeAtTimeZero", std::string(65537, ' '), 0, CodexHookError::InputTooLarge,
                            "Codex hook input is too large"},
        LifecycleRefusalRow{"BadJson", R"({"hook_event_name":)", 1, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"TwoValues", with_session(R"("s1")") + " {}", 1, CodexHookError::InvalidInput,
                            invalid_input},
        LifecycleRefusalRow{"Array", R"(["SessionStart"])", 1, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"EmptyObject", "{}", 1, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"NoEventName", R"({"session_id":"s1"})", 1, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"EventNameNotString", R"({"hook_event_name":3,"session_id":"s1"})", 1,
                            CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"EventNameEmpty", R"({"hook_event_name":"","session_id":"s1"})", 1,
                            CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"LowerCaseStop", R"({"hook_event_name":"stop","session_id":"s1","turn_id":"t"})", 1,
                            CodexHookError::UnknownEvent, "Codex hook event is unsupported"},
        LifecycleRefusalRow{"UnknownEvent", R"({"hook_event_name":"Notification","session_id":"s1"})", 1,
                            CodexHookError::UnknownEvent, "Codex hook event is unsupported"},
        LifecycleRefusalRow{"NoSession", R"({"hook_event_name":"SessionStart"})", 1, CodexHookError::InvalidInput,
                            invalid_input},
        LifecycleRefusalRow{"SessionNotString", with_session("12"), 1, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"SessionEmpty", with_session(R"("")"), 1, CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"SessionTab", with_session(R"("s\t1")"), 1, CodexHookError::InvalidIdentifier,
                            invalid_identity},
        LifecycleRefusalRow{"SessionNextLine", with_session(R"("s\u00851")"), 1, CodexHookError::InvalidIdentifier,
                            invalid_identity},
        LifecycleRefusalRow{"SessionDelete", with_session(R"("s\u007f")"), 1, CodexHookError::InvalidIdentifier,
                            invalid_identity},
        LifecycleRefusalRow{"SessionTooLong", with_session('"' + std::string(4097, 'a') + '"'), 1,
                            CodexHookError::InvalidIdentifier, invalid_identity},
        LifecycleRefusalRow{"StopWithoutTurn", R"({"hook_event_name":"Stop","session_id":"s1"})", 1,
                            CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"StopWithNullTurn", R"({"hook_event_name":"Stop","session_id":"s1","turn_id":null})", 1,
                            CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"TurnNumber", R"({"hook_event_name":"Stop","session_id":"s1","turn_id":7})", 1,
                            CodexHookError::InvalidInput, invalid_input},
        LifecycleRefusalRow{"TurnEmpty", R"({"hook_event_name":"Stop","session_id":"s1","turn_id":""})", 1,
                            CodexHookError::InvalidIdentifier, invalid_identity},
        LifecycleRefusalRow{"TurnControl", R"({"hook_event_name":"Stop","session_id":"s1","turn_id":"t\u0000"})", 1,
                            CodexHookError::InvalidIdentifier, invalid_identity},
        LifecycleRefusalRow{
            "TurnTooLong",
            R"({"hook_event_name":"Stop","session_id":"s1","turn_id":")" + std::string(4097, 't') + "\"}", 1,
            CodexHookError::InvalidIdentifier, invalid_identity}),
    tests::RowName{});

TEST(NormaliseCodexHook, AcceptsBoundarySizes) {
    const auto longest_id = normalize_codex_hook(with_session('"' + std::string(4096, 'a') + '"'), 1);
    EXPECT_TRUE(longest_id);
    std::string padded = with_session(R"("s1")");
    // Fills up with trailing spaces to exactly 65536 bytes, the largest accepted input. Together
    // with the refusal at 65537 this fixes the limit from both sides, as 4096 and 4097 do for
    // identifiers.
    padded.append(65536 - padded.size(), ' ');
    ASSERT_EQ(padded.size(), 65536u);
    EXPECT_TRUE(normalize_codex_hook(padded, 1));
    // A non-ASCII character that is not a control is part of an identifier like any other.
    EXPECT_EQ(normalize_codex_hook(with_session(R"("\u00e9-id")"), 1).value().session_key, session_e_acute);
}

TEST(ValidateEnvelope, RefusesRecordsBreakingTheirRules) {
    const auto good = normalize_codex_hook(R"({"hook_event_name":"Stop","session_id":"s1","turn_id":"t1"})", 9).value();
    ASSERT_TRUE(validate_envelope(good));
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing and convert to it.
        void (*edit)(NormalizedCodexHook&);
    };
    // Each edit breaks one rule and leaves the rest intact. The upper-case key keeps its full
    // length, so only the case of its digits is wrong, and Running is a real state that does not
    // belong to Stop.
    const std::vector<Case> cases{
        {"schema 2", [](NormalizedCodexHook& r) { r.schema_version = 2; }},
        {"upper-case session key", [](NormalizedCodexHook& r) { r.session_key = std::string(session_s1.size(), 'A'); }},
        {"short session key", [](NormalizedCodexHook& r) { r.session_key.pop_back(); }},
        {"short turn key", [](NormalizedCodexHook& r) { r.turn_key->pop_back(); }},
        {"time 0", [](NormalizedCodexHook& r) { r.observed_at_unix_ms = 0; }},
        {"wrong state", [](NormalizedCodexHook& r) { r.state = CodexAgentState::Running; }},
        {"no turn for Stop", [](NormalizedCodexHook& r) { r.turn_key.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case; editing the shared record would carry one fault into the
        // next case and hide which rule refused it.
        auto record = good;
        c.edit(record);
        const auto valid = validate_envelope(record);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error(), CodexHookError::InvalidStore);
    }
}

}  // namespace
}  // namespace wrenfold::codex_hooks
