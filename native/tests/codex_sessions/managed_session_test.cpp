/*
 * Drives a managed session against a scripted fake server and checks both sides of every step: the
 * exact JSON lines the fake received and the ledger the session keeps of its state, owned threads,
 * active turns and approvals. The fixture opens the session, usually with thread `thr-1` running
 * `turn-1`, and tables of rows then try operations, refusals, bad answers and queued messages from
 * that same start. Server messages reach the session in two steps: a catalog synchronisation makes
 * the fake send them so that they are queued, and a drain then applies them in order. Request ids
 * run on through a whole session, so the expected lines depend on how many requests came before.
 */
#include "codex_sessions/managed_session.h"

#include "codex_app_server/fake_codex_fixture.h"
#include "fakes/fake_codex_scenario.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::FakeCodexTest;
using codex_protocol::CodexApprovalKind;
using namespace std::chrono_literals;
using nlohmann::json;
using tests::PrintTo;
namespace fake = tests::fake_codex;

// Answers the account reading that open_managed_session() makes before it hands over a session.
json signed_in_account() { return json{{"account", {{"type", "chatgpt"}, {"email", "user@example.com"}}}}; }

// A started thread or turn needs no more than its id in the answer; the helpers give just that, so
// the tests show which id the ledger takes over.
json thread_result(std::string id) { return json{{"thread", {{"id", std::move(id)}}}}; }
json turn_result(std::string id) { return json{{"turn", {{"id", std::move(id)}}}}; }

// A managed session on the fake, whose requests are answered from `requests` (method -> list of
// entries). The account reading is answered for it. "thread/list" carries the notifications a
// test wants drained: they are sent before its empty result, so they are queued once the
// catalog synchronisation returns.
class SessionTest : public FakeCodexTest {
protected:
    // The scenario has to be set before the session opens, because opening sends the two account
    // requests at once. The function must stay void: googletest's ASSERT macros return from the
    // function they stand in without a value.
    void open(json requests = json::object()) {
        // Each account method is answered from a list with one entry, enough for the single
        // reading that opening makes. A test that read the account again would need more entries.
        requests["account/read"] = json::array({fake::result(signed_in_account())});
        requests["account/rateLimits/read"] = json::array({fake::result(json{{"rateLimits", json::object()}})});
        scenario(json{{"requests", std::move(requests)}});
        CodexProfileSpec spec = CodexProfileSpec::current_companion();
        spec.account_id = *domain::AccountId::create("acct-1");
        spec.label = "Work";
        spec.mode = domain::ProviderMode::CodexManaged;
        spec.codex_home = m_codex_home;
        auto opened = open_managed_session(client(), spec, 0);
        ASSERT_TRUE(opened) << display_text(opened.error());
        // emplace() builds the session in place by moving it out of the result, so the fixture
        // owns it until the test ends.
        m_session.emplace(std::move(opened->session));
    }
    // Opens a session that already owns thread "thr-1" with the running turn "turn-1".
    void open_running(json requests = json::object()) {
        // A row's own answers list these first.
        if (!requests.contains("thread/start"))
            requests["thread/start"] = json::array({fake::result(thread_result("thr-1"))});
        // A scripted `turn/start` list replaces this one as a whole, so a row that starts a second
        // turn has to put the answer for `turn-1` in front. Without it the opening turn would take
        // the row's answer.
        if (!requests.contains("turn/start"))
            requests["turn/start"] = json::array({fake::result(turn_result("turn-1"))});
        open(std::move(requests));
        // The thread comes first because a turn is refused on a thread the session does not own.
        // After both calls ids 4 and 5 are used up, the state is Running and the ledger maps
        // `thr-1` to `turn-1`.
        ASSERT_TRUE(session().start_thread("/work"));
        ASSERT_TRUE(session().start_turn("thr-1", "hello", std::nullopt));
    }
    // Queues `messages` (sent by the fake before the answer to a catalog synchronisation).
    static json delivering(std::vector<json> messages) {
        // Builds one answer made of several messages. For two messages A and B the result is
        // `[[send A, send B, result {}]]`: the outer array lists the answers for successive calls,
        // the inner one holds what is sent for one call. The result has to come last, since the
        // session stops reading when its response arrives and would not have queued what follows.
        json entry = json::array();
        for (json& message : messages) entry.push_back(fake::send(std::move(message)));
        entry.push_back(fake::result(json::object()));
        return json::array({entry});
    }
    // Only fills the queue. The messages change neither the state nor the ledger until
    // drain_lifecycle_events() is called.
    void deliver() { ASSERT_TRUE(session().synchronize_shared_thread_catalog()); }
    CodexManagedSession& session() { return *m_session; }
    // The lines written after the handshake and the account reading.
    [[nodiscard]] std::vector<std::string> written(std::size_t at_least = 0) const {
        // Drops `account/read` and `account/rateLimits/read`, so after open_running() the first
        // two lines left are the thread start and the turn start, and a test's own first request
        // is at index 2. With fewer than two lines the result is empty and no iterator runs past
        // the end.
        auto lines = received_after_handshake(at_least + 2);
        lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
        return lines;
    }

    // Empty until open() succeeds, so session() may only be used after it.
    std::optional<CodexManagedSession> m_session;
};

// ---- operations: the exact request and what the ledger keeps ----

struct OperationRow {
    // One call on the running session, with everything it may change. The expected values describe
    // the whole ledger after the call and not just the difference, so a row must also list `thr-1`
    // and `turn-1` where they survive.
    const char* name;
    json requests;  // answers beyond the running thread's
    // Returns whether the call succeeded and, where the result carries ids, whether they are the
    // expected ones.
    std::function<bool(CodexManagedSession&)> call;
    // Compared as text. nlohmann::json writes object keys in alphabetical order, so `effort` comes
    // before `input` and `threadId` last whatever order the code sets them in.
    const char* line;  // the request written by the call
    CodexManagedState state;
    std::map<std::string, std::string> active_turns;
    std::set<std::string> owned_threads;
};

class SessionOperationTest : public SessionTest, public testing::WithParamInterface<OperationRow> {};

// Each row must send exactly one request. It gets id 6, the third line after the account reading,
// and leaves 7 as the next id.
TEST_P(SessionOperationTest, WritesTheExactRequestAndUpdatesTheLedger) {
    const OperationRow& row = GetParam();
    open_running(row.requests);
    ASSERT_TRUE(row.call(session()));
    const auto lines = written(3);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[2], row.line);
    EXPECT_EQ(session().state(), row.state);
    EXPECT_EQ(session().active_turns(), row.active_turns);
    EXPECT_EQ(session().owned_threads(), row.owned_threads);
    EXPECT_EQ(session().next_request_id(), 7);
}

// The state is not simply worked out from the active turns. Starting `thr-9` makes the session
// Idle though `turn-1` is still recorded for `thr-1`, and an interrupt leaves Running and the turn
// in place until the server reports its end. Archiving removes the thread from both the owned set
// and the turn map, and with no turn left the session is Idle.
INSTANTIATE_TEST_SUITE_P(
    Rows, SessionOperationTest,
    testing::Values(
        OperationRow{
            "TurnWithFastTierAndEffort",
            json{{"turn/start",
                  json::array({fake::result(turn_result("turn-1")), fake::result(turn_result("turn-2"))})}},
            [](CodexManagedSession& s) {
                // A managed session accepts a second turn on a running thread: `turn-2` takes the
                // place of `turn-1` in the ledger, as the map holds one turn for each thread.
                return s.start_turn_with_options("thr-1", "again", {"high", CodexServiceTier::Fast}).has_value();
            },
            R"({"id":6,"method":"turn/start","params":{"effort":"high","input":[{"text":"again","text_elements":[],"type":"text"}],"serviceTier":"fast","threadId":"thr-1"}})",
            CodexManagedState::Running,
            {{"thr-1", "turn-2"}},
            {"thr-1"}},
        OperationRow{
            "SkillTurnPutsTheSkillFirst",
            json{{"turn/start",
                  json::array({fake::result(turn_result("turn-1")), fake::result(turn_result("turn-3"))})}},
            [](CodexManagedSession& s) {
                // Empty options leave `effort` and `serviceTier` out of the request altogether.
                // The skill goes ahead of the text in the input array, an order the exact line
                // fixes.
                return s.start_skill_turn_with_options("thr-1", "do it", "lint", "/skills/lint/SKILL.md", {})
                    .has_value();
            },
            R"({"id":6,"method":"turn/start","params":{"input":[{"name":"lint","path":"/skills/lint/SKILL.md","type":"skill"},{"text":"do it","text_elements":[],"type":"text"}],"threadId":"thr-1"}})",
            CodexManagedState::Running,
            {{"thr-1", "turn-3"}},
            {"thr-1"}},
        OperationRow{
            "SteerKeepsTheTurn",
            json{{"turn/steer", json::array({fake::result(json{{"turnId", "turn-1"}})})}},
            [](CodexManagedSession& s) { return s.steer_turn("thr-1", "turn-1", "more").has_value(); },
            R"({"id":6,"method":"turn/steer","params":{"expectedTurnId":"turn-1","input":[{"text":"more","text_elements":[],"type":"text"}],"threadId":"thr-1"}})",
            CodexManagedState::Running,
            {{"thr-1", "turn-1"}},
            {"thr-1"}},
        OperationRow{"InterruptLeavesTheTurnUntilItEnds",
                     json::object(),
                     [](CodexManagedSession& s) { return s.interrupt_turn("thr-1", "turn-1").has_value(); },
                     R"({"id":6,"method":"turn/interrupt","params":{"threadId":"thr-1","turnId":"turn-1"}})",
                     CodexManagedState::Running,
                     {{"thr-1", "turn-1"}},
                     {"thr-1"}},
        OperationRow{
            "ForkWithARunningTurn",
            json{{"thread/fork", json::array({fake::result(json{
                                     {"thread",
                                      {{"id", "thr-2"},
                                       {"turns", json::array({json{{"id", "f-1"}, {"status", "completed"}},
                                                              json{{"id", "f-2"}, {"status", "inProgress"}}})}}}})})}},
            [](CodexManagedSession& s) {
                // The fork reports all turns of the new thread in order, and the one `inProgress`
                // turn becomes its active turn. `turn-1` keeps running on the source, so the
                // ledger ends with a turn for each of the two threads.
                auto fork = s.fork_thread("thr-1", "turn-1");
                return fork && fork->turn_ids == std::vector<std::string>{"f-1", "f-2"} &&
                       fork->active_turn_id == "f-2";
            },
            R"({"id":6,"method":"thread/fork","params":{"lastTurnId":"turn-1","threadId":"thr-1"}})",
            CodexManagedState::Running,
            {{"thr-1", "turn-1"}, {"thr-2", "f-2"}},
            {"thr-1", "thr-2"}},
        OperationRow{"ArchiveTheLastRunningThread",
                     json::object(),
                     [](CodexManagedSession& s) { return s.archive_thread("thr-1").has_value(); },
                     R"({"id":6,"method":"thread/archive","params":{"threadId":"thr-1"}})",
                     CodexManagedState::Idle,
                     {},
                     {}},
        OperationRow{
            "ReviewOwnsItsThread",
            json{{"review/start",
                  json::array({fake::result(json{{"reviewThreadId", "rev-1"}, {"turn", {{"id", "rt-1"}}}})})}},
            [](CodexManagedSession& s) {
                // The answer names a thread of its own for the review. The session takes ownership
                // of `rev-1` and records `rt-1` for it, which lets later messages about the review
                // pass the ownership checks, while `thr-1` keeps its turn.
                auto review = s.start_uncommitted_changes_review("thr-1");
                return review && review->review_thread_id == "rev-1" && review->turn_id == "rt-1";
            },
            R"({"id":6,"method":"review/start","params":{"target":{"type":"uncommittedChanges"},"threadId":"thr-1"}})",
            CodexManagedState::Running,
            {{"thr-1", "turn-1"}, {"rev-1", "rt-1"}},
            {"rev-1", "thr-1"}},
        OperationRow{
            "StartThreadMakesTheSessionIdle",
            json{{"thread/start",
                  json::array({fake::result(thread_result("thr-1")), fake::result(thread_result("thr-9"))})}},
            [](CodexManagedSession& s) { return s.start_thread("/work/b", "gpt-x", "fast").has_value(); },
            R"({"id":6,"method":"thread/start","params":{"cwd":"/work/b","model":"gpt-x","serviceTier":"fast"}})",
            CodexManagedState::Idle,
            {{"thr-1", "turn-1"}},
            {"thr-1", "thr-9"}},
        OperationRow{"SynchronizeTouchesNothing",
                     json::object(),
                     [](CodexManagedSession& s) { return s.synchronize_shared_thread_catalog().has_value(); },
                     R"({"id":6,"method":"thread/list","params":{"limit":1}})",
                     CodexManagedState::Running,
                     {{"thr-1", "turn-1"}},
                     {"thr-1"}}),
    tests::RowName{});

// Options that were not given are absent from the line and not sent as null. This also pins the
// two requests that the other tests skip over.
TEST_F(SessionTest, ThreadAndTurnStartLinesWithoutOptions) {
    open_running();
    const std::vector<std::string> expected{
        R"({"id":4,"method":"thread/start","params":{"cwd":"/work"}})",
        R"({"id":5,"method":"turn/start","params":{"input":[{"text":"hello","text_elements":[],"type":"text"}],"threadId":"thr-1"}})"};
    EXPECT_EQ(written(2), expected);
    EXPECT_EQ(session().state(), CodexManagedState::Running);
}

// ---- refusals: nothing is written and nothing changes ----

struct RefusalRow {
    // A call the session must turn down by itself, before anything is sent. The input may be
    // malformed, such as a blank id or a relative path, or well formed but at odds with the
    // ledger, such as a thread it does not own.
    const char* name;
    std::function<CodexAppServerError(CodexManagedSession&)> call;
    CodexAppServerError error = CodexAppServerError::RejectedInput;
};

// Turns a success into Launch, an error that no row expects, so a call that wrongly succeeds fails
// the comparison instead of reading an error that is not there. A row that expected Launch would
// defeat this.
CodexAppServerError error_of(const auto& result) { return result ? CodexAppServerError::Launch : result.error(); }

class SessionRefusalTest : public SessionTest, public testing::WithParamInterface<RefusalRow> {};

// Compares the session before and after the refused call. The debug text covers the state and the
// counts but shows no ids, so the active turns are compared separately.
TEST_P(SessionRefusalTest, SendsNothing) {
    open_running();
    const std::string before = debug_text(session());
    const auto turns = session().active_turns();
    EXPECT_EQ(GetParam().call(session()), GetParam().error);
    EXPECT_EQ(debug_text(session()), before);
    EXPECT_EQ(session().active_turns(), turns);
    // The fake reads in order, so once it has answered a request made after the refusal it has
    // read whatever the refusal wrote, and that must be nothing.
    ASSERT_TRUE(session().synchronize_shared_thread_catalog());
    const auto lines = written();
    ASSERT_EQ(lines.size(), 3U);
    // The synchronisation gets id 6, the first one free after open_running(), so the refused call
    // did not use up a request id either.
    EXPECT_EQ(lines[2], R"({"id":6,"method":"thread/list","params":{"limit":1}})");
}

// The steer and interrupt rows name `turn-0` while `turn-1` runs: the turn must be the recorded
// one and not merely a well-formed id. The too long text has 4,194,305 bytes, one more than the
// largest text that the next test sends. A transfer needs both an owned thread and no running
// turn, hence its two rows.
INSTANTIATE_TEST_SUITE_P(
    Rows, SessionRefusalTest,
    testing::Values(
        RefusalRow{"UnownedThread", [](auto& s) { return error_of(s.start_turn("thr-2", "x", std::nullopt)); }},
        RefusalRow{"LongThreadId",
                   [](auto& s) { return error_of(s.start_turn(std::string(257, 'a'), "x", std::nullopt)); }},
        RefusalRow{"BlankThreadId", [](auto& s) { return error_of(s.start_turn("  ", "x", std::nullopt)); }},
        RefusalRow{"TabInThreadId", [](auto& s) { return error_of(s.start_turn("thr\t1", "x", std::nullopt)); }},
        RefusalRow{"LongEffort", [](auto& s) { return error_of(s.start_turn("thr-1", "x", std::string(513, 'e'))); }},
        RefusalRow{"BlankEffort", [](auto& s) { return error_of(s.start_turn("thr-1", "x", " ")); }},
        RefusalRow{"BlankText", [](auto& s) { return error_of(s.start_turn("thr-1", "   ", std::nullopt)); }},
        RefusalRow{"TextOneByteTooLong",
                   [](auto& s) { return error_of(s.start_turn("thr-1", std::string(4'194'305, 'x'), std::nullopt)); }},
        RefusalRow{
            "RelativeSkillPath",
            [](auto& s) { return error_of(s.start_skill_turn_with_options("thr-1", "x", "lint", "skills/l", {})); }},
        RefusalRow{"SteerAnotherTurn", [](auto& s) { return error_of(s.steer_turn("thr-1", "turn-0", "x")); }},
        RefusalRow{"InterruptAnotherTurn", [](auto& s) { return error_of(s.interrupt_turn("thr-1", "turn-0")); }},
        RefusalRow{"ForkUnowned", [](auto& s) { return error_of(s.fork_thread("thr-2")); }},
        RefusalRow{"RelativeWorkingDirectory", [](auto& s) { return error_of(s.start_thread("work")); }},
        RefusalRow{"TransferWithARunningTurn",
                   [](auto& s) { return error_of(s.validate_idle_managed_thread_transfer_source("thr-1")); }},
        RefusalRow{"TransferOfAnUnownedThread",
                   [](auto& s) { return error_of(s.validate_idle_managed_thread_transfer_source("thr-2")); }}),
    tests::RowName{});

// The accepted side of the size limit. The first `turn/start` answer goes to the opening turn, the
// second to the large one.
TEST_F(SessionTest, TextOfTheLargestSizeIsSent) {
    open_running(
        json{{"turn/start", json::array({fake::result(turn_result("turn-1")), fake::result(turn_result("turn-2"))})}});
    // 1,048,576 four-byte characters: the most bytes and the most characters at once.
    std::string largest;
    for (int i = 0; i < 1'048'576; ++i) largest += "\U0001F600";
    // U+1F600 takes four bytes in UTF-8, so 1,048,576 of them make 4,194,304 bytes. The check
    // guards the test itself: with another literal encoding the text would no longer sit on the
    // limit.
    ASSERT_EQ(largest.size(), 4'194'304U);
    const auto turn = session().start_turn("thr-1", largest, std::nullopt);
    EXPECT_TRUE(turn) << (turn ? "" : std::string(display_text(turn.error())));
}

// ---- answers that cannot be trusted: Protocol, the ledger as it was ----

struct AnswerRow {
    // A well-formed request whose answer does not fit. All rows expect Protocol, so the error is
    // fixed in the test and not in the row.
    const char* name;
    json requests;
    std::function<CodexAppServerError(CodexManagedSession&)> call;
};

class SessionAnswerTest : public SessionTest, public testing::WithParamInterface<AnswerRow> {};

// The ledger is read before the call and must be identical afterwards, so an answer has to be
// checked in full before any of it is recorded. A fork with one good and one bad turn, for
// instance, must not leave the new thread owned.
TEST_P(SessionAnswerTest, IsProtocolAndChangesNothing) {
    open_running(GetParam().requests);
    const auto owned = session().owned_threads();
    const auto turns = session().active_turns();
    const auto state = session().state();
    EXPECT_EQ(GetParam().call(session()), CodexAppServerError::Protocol);
    EXPECT_EQ(session().owned_threads(), owned);
    EXPECT_EQ(session().active_turns(), turns);
    EXPECT_EQ(session().state(), state);
    // Unlike a refusal, the request was sent here. Giving its id out again could match a late
    // response to the wrong call.
    EXPECT_EQ(session().next_request_id(), 7);  // the id is used up all the same
}

// Scripts a single `thread/fork` answer with the given turns. The id defaults to a thread the
// session does not own yet; passing `thr-1` makes the fork claim to be an existing one.
json fork_of(json turns, std::string id = "thr-2") {
    return json{{"thread/fork",
                 json::array({fake::result(json{{"thread", {{"id", std::move(id)}, {"turns", std::move(turns)}}}})})}};
}

// An interrupt has to be answered with an object; null and an array are both refused. A steer must
// confirm the turn it was sent for. A fork may have at most one `inProgress` turn, since the
// ledger holds one for each thread, its turn ids must not repeat, and `queued` is not an accepted
// turn status.
INSTANTIATE_TEST_SUITE_P(
    Rows, SessionAnswerTest,
    testing::Values(
        AnswerRow{"BlankTurnId",
                  json{{"turn/start", json::array({fake::result(turn_result("turn-1")),
                                                   fake::result(json{{"turn", {{"id", "  "}}}})})}},
                  [](auto& s) { return error_of(s.start_turn("thr-1", "x", std::nullopt)); }},
        AnswerRow{"SteeredAnotherTurn", json{{"turn/steer", json::array({fake::result(json{{"turnId", "turn-9"}})})}},
                  [](auto& s) { return error_of(s.steer_turn("thr-1", "turn-1", "x")); }},
        AnswerRow{"InterruptAnsweredWithNull", json{{"turn/interrupt", json::array({fake::result(nullptr)})}},
                  [](auto& s) { return error_of(s.interrupt_turn("thr-1", "turn-1")); }},
        AnswerRow{"InterruptAnsweredWithAnArray", json{{"turn/interrupt", json::array({fake::result(json::array())})}},
                  [](auto& s) { return error_of(s.interrupt_turn("thr-1", "turn-1")); }},
        AnswerRow{"ForkWithTwoRunningTurns",
                  fork_of(json::array({json{{"id", "a"}, {"status", "inProgress"}},
                                       json{{"id", "b"}, {"status", "inProgress"}}})),
                  [](auto& s) { return error_of(s.fork_thread("thr-1")); }},
        AnswerRow{
            "ForkWithARepeatedTurn",
            fork_of(json::array({json{{"id", "a"}, {"status", "completed"}}, json{{"id", "a"}, {"status", "failed"}}})),
            [](auto& s) { return error_of(s.fork_thread("thr-1")); }},
        AnswerRow{"ForkWithAQueuedTurn", fork_of(json::array({json{{"id", "a"}, {"status", "queued"}}})),
                  [](auto& s) { return error_of(s.fork_thread("thr-1")); }},
        AnswerRow{"ForkNamingAnOwnedThread", fork_of(json::array(), "thr-1"),
                  [](auto& s) { return error_of(s.fork_thread("thr-1")); }},
        AnswerRow{"ArchiveAnsweredWithText", json{{"thread/archive", json::array({fake::result("ok")})}},
                  [](auto& s) { return error_of(s.archive_thread("thr-1")); }}),
    tests::RowName{});

// A fork whose turn list is empty is valid and has no active turn. Its effect on the state differs
// from that of start_thread(), which sets Idle even while another thread runs.
TEST_F(SessionTest, AForkWithoutTurnsIsIdleOnlyWhenNothingRuns) {
    open_running(fork_of(json::array()));
    const auto fork = session().fork_thread("thr-1");
    ASSERT_TRUE(fork) << display_text(fork.error());
    EXPECT_TRUE(fork->turn_ids.empty());
    EXPECT_EQ(fork->active_turn_id, std::nullopt);
    EXPECT_EQ(session().state(), CodexManagedState::Running);  // thr-1 still runs its turn
}

// Checks both what must be in the text and what must not: the counts and the state are shown,
// while the thread id and the Codex home path stay out, so the text can be logged without them.
TEST_F(SessionTest, DebugTextShowsCountsNeverTheChildOrIds) {
    open_running();
    const std::string text = debug_text(session());
    EXPECT_NE(text.find("connection: [REDACTED LIVE PROCESS]"), std::string::npos) << text;
    EXPECT_NE(text.find("state: Running, owned_thread_count: 1, pending_approval_count: 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("thr-1"), std::string::npos) << text;
    EXPECT_EQ(text.find(m_codex_home.string()), std::string::npos) << text;
}

// ---- the drain ----

json approval_request(json id, std::string method = "item/commandExecution/requestApproval",
                      std::string turn = "turn-1", json extra = json::object()) {
    // The default request matches the turn that open_running() leaves active, so it is accepted as
    // it is. Passing another turn yields a request that does not belong to the running one.
    json params{{"threadId", "thr-1"}, {"turnId", std::move(turn)}, {"itemId", "item-1"}};
    // update() overwrites keys that are already there, which lets a caller replace `itemId` as
    // well as add fields such as `reason` or `cwd`.
    params.update(extra);
    return json{{"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// A notification: it has no `id`, so the server expects no answer to it. The requests in these
// tests are built with one.
json message(std::string method, json params) {
    return json{{"method", std::move(method)}, {"params", std::move(params)}};
}

// Eight messages go in and seven events come out, because the stray response is not a lifecycle
// message. Each event is checked with the state at that moment, which shows that the drain applies
// messages one by one and stamps each event before going on to the next.
TEST_F(SessionTest, DrainFollowsATurnThroughAnApprovalToItsEnd) {
    const json stray_response = json{{"id", 999}, {"result", json::object()}};
    open_running(json{
        {"thread/list",
         delivering(
             {message("turn/started", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}),
              message("item/started", {{"threadId", "thr-1"}, {"turnId", "turn-1"}, {"itemId", "item-1"}}),
              approval_request(12, "item/commandExecution/requestApproval", "turn-1",
                               json{{"reason", "  needs   network  "}}),
              stray_response, message("serverRequest/resolved", {{"threadId", "thr-1"}, {"requestId", 12}}),
              message("item/completed", {{"threadId", "thr-1"}, {"item", {{"id", "item-1"}}}}),
              message("turn/completed", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}),
              message("thread/started", {{"threadId", "thr-other"}})})}});
    deliver();
    const CodexLifecycleDrain drain = session().drain_lifecycle_events();
    ASSERT_EQ(drain.failure, std::nullopt) << display_text(*drain.failure);
    struct Seen {
        std::string method;
        std::optional<std::string> status;
        CodexManagedState state;
    };
    // The approval moves the session from Running to RequiresInput, its resolution moves it back,
    // and the end of the turn makes it Complete. The last message concerns a thread the session
    // did not start: it is still reported, but without a status and without touching the state.
    const std::vector<Seen> expected{
        {"turn/started", "inProgress", CodexManagedState::Running},
        {"item/started", "started", CodexManagedState::Running},
        {"item/commandExecution/requestApproval", "pending", CodexManagedState::RequiresInput},
        {"serverRequest/resolved", "resolved", CodexManagedState::Running},
        {"item/completed", "completed", CodexManagedState::Running},
        {"turn/completed", "completed", CodexManagedState::Complete},
        {"thread/started", std::nullopt, CodexManagedState::Complete},
    };
    // Stops the test on a wrong count, as the loop below indexes both lists by the same position.
    ASSERT_EQ(drain.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].method);
        EXPECT_EQ(drain.events[i].method, expected[i].method);
        EXPECT_EQ(drain.events[i].status, expected[i].status);
        EXPECT_EQ(drain.events[i].state, expected[i].state);
    }
    const auto& approval = drain.events[2];
    ASSERT_TRUE(approval.approval);
    EXPECT_EQ(approval.approval->kind, CodexApprovalKind::Command);
    // The reason arrived as `  needs   network  `: the ends are trimmed and each run of spaces is
    // reduced to one.
    EXPECT_EQ(approval.approval->reason, "needs network");
    EXPECT_EQ(approval.request_id, CodexRequestId{12});
    EXPECT_EQ(drain.events[0].turn_id, "turn-1");  // from the "turn" fallback
    EXPECT_EQ(drain.events[3].request_id, CodexRequestId{12});
    EXPECT_EQ(drain.events[4].item_id, "item-1");  // from the "item" fallback
    EXPECT_TRUE(session().active_turns().empty());
    EXPECT_TRUE(session().pending_approvals().empty());
    // The id is kept after the approval has left the pending set, so that a later answer or a
    // repeated request for it can be recognised as settled.
    EXPECT_TRUE(session().resolved_approvals().contains(CodexRequestId{12}));
    // The response nobody waited for stays queued, alone.
    ASSERT_EQ(session().connection().pending().size(), 1U);
    EXPECT_EQ(session().connection().pending().front(), stray_response);
    // A second drain finds only the stray response, reports nothing and leaves it where it is.
    EXPECT_TRUE(session().drain_lifecycle_events().events.empty());
}

// Messages for a session that runs `turn-1` on `thr-1`, and where they leave it. A row can contain
// several messages when the case depends on what came before, such as an item reported after its
// turn ended.
struct DrainRow {
    const char* name;
    std::vector<json> messages;
    std::optional<CodexAppServerError> failure;
    // The state after the whole drain. When a message fails, it is the state reached by the
    // messages before it: in `ApprovalTwice` the first request has already led to RequiresInput
    // when the second one fails.
    CodexManagedState state;
    // Checked on the last event, and only in rows without a failure. Left at nullopt in such a
    // row, it states that the last event carries no status, as for the token usage notification.
    std::optional<std::string> last_status = std::nullopt;
};

class DrainTest : public SessionTest, public testing::WithParamInterface<DrainRow> {};

// Checks the failure and the state for every row, and the last event only where the drain
// succeeded. Earlier events in a row are not compared, so a case that needs them belongs in a test
// of its own.
TEST_P(DrainTest, AppliesTheMessages) {
    const DrainRow& row = GetParam();
    open_running(json{{"thread/list", delivering(row.messages)}});
    deliver();
    const CodexLifecycleDrain drain = session().drain_lifecycle_events();
    EXPECT_EQ(drain.failure, row.failure);
    EXPECT_EQ(session().state(), row.state);
    if (!row.failure) {
        ASSERT_FALSE(drain.events.empty());
        EXPECT_EQ(drain.events.back().status, row.last_status);
        // The state stamped on the last event has to agree with the session's own, since no
        // message follows that could change it.
        EXPECT_EQ(drain.events.back().state, row.state);
    }
}

// The parameters shared by most rows. The rows extend it through with(), which works on a copy, so
// one row cannot alter the messages of another.
const json thr = json{{"threadId", "thr-1"}};
json with(json base, json extra) {
    base.update(extra);
    return base;
}

// A command approval carries its command and directory itself. A file change approval names only
// an item, so its paths have to come from the `item/started` message for `item-2` that was seen
// earlier. With those two messages swapped, the paths would not be known when the approval is
// read.
TEST_F(SessionTest, AnApprovalCarriesWhatItAsksToAllow) {
    const json changes = json::array({{{"path", "/work/a.txt"}, {"kind", {{"type", "add"}}}},
                                      {{"path", "/work/b.txt"}, {"kind", {{"type", "update"}}}}});
    open_running(json{
        {"thread/list",
         delivering({approval_request(1, "item/commandExecution/requestApproval", "turn-1",
                                      {{"command", "/bin/bash -lc 'touch approved-proof.txt'"}, {"cwd", "/work"}}),
                     message("item/started",
                             with(thr, {{"turnId", "turn-1"},
                                        {"item", {{"type", "fileChange"}, {"id", "item-2"}, {"changes", changes}}}})),
                     approval_request(2, "item/fileChange/requestApproval", "turn-1",
                                      {{"itemId", "item-2"}, {"reason", "Write two files"}})})}});
    deliver();
    const CodexLifecycleDrain drain = session().drain_lifecycle_events();
    ASSERT_EQ(drain.failure, std::nullopt) << display_text(*drain.failure);
    ASSERT_EQ(drain.events.size(), 3U);
    ASSERT_TRUE(drain.events[0].approval);
    EXPECT_EQ(drain.events[0].approval->detail.command, "/bin/bash -lc 'touch approved-proof.txt'");
    EXPECT_EQ(drain.events[0].approval->detail.cwd, "/work");
    ASSERT_TRUE(drain.events[2].approval);
    // The paths keep the order of the change list, and both added and updated files are included.
    EXPECT_EQ(drain.events[2].approval->detail.paths, (std::vector<std::string>{"/work/a.txt", "/work/b.txt"}));
    EXPECT_EQ(drain.events[2].approval->reason, "Write two files");
}

// After `turn-1` has ended, late messages about it are reported with their own status but the
// state stays Complete. Turn ends map `completed` to Complete and `interrupted` to Idle, and an
// unknown status is a Protocol failure. An error is final only with `willRetry` false, and the
// flag is required. Requests the session cannot serve leave it in RequiresInput. An approval for
// another turn, or a resolution naming another thread, is a binding mismatch and not a malformed
// message.
INSTANTIATE_TEST_SUITE_P(
    Rows, DrainTest,
    testing::Values(
        DrainRow{"TurnStartedFromTheTurnObject",
                 {message("turn/started", with(thr, {{"turn", {{"id", "t-new"}}}}))},
                 std::nullopt,
                 CodexManagedState::Running,
                 "inProgress"},
        DrainRow{"TurnStartedWithoutATurn",
                 {message("turn/started", thr)},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        // Codex reports some of a turn after its end, and an older turn's after a newer began.
        DrainRow{"AnotherTurnCompletedChangesNothing",
                 {message("turn/completed", with(thr, {{"turn", {{"id", "t-old"}, {"status", "failed"}}}}))},
                 std::nullopt,
                 CodexManagedState::Running,
                 "failed"},
        DrainRow{"AnItemAfterTheTurnEnded",
                 {message("turn/completed", with(thr, {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})),
                  message("item/completed", with(thr, {{"turnId", "turn-1"}, {"item", {{"id", "item-1"}}}}))},
                 std::nullopt,
                 CodexManagedState::Complete,
                 "completed"},
        DrainRow{"TheStartOfATurnThatEnded",
                 {message("turn/completed", with(thr, {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})),
                  message("turn/started", with(thr, {{"turn", {{"id", "turn-1"}}}}))},
                 std::nullopt,
                 CodexManagedState::Complete,
                 "inProgress"},
        DrainRow{"AnActiveThreadAfterItsTurnEnded",
                 {message("turn/completed", with(thr, {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})),
                  message("thread/status/changed", with(thr, {{"status", {{"type", "active"}}}}))},
                 std::nullopt,
                 CodexManagedState::Complete,
                 "active"},
        DrainRow{"AnErrorOfATurnThatEnded",
                 {message("turn/completed", with(thr, {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})),
                  message("error", with(thr, {{"turnId", "turn-1"}, {"willRetry", false}}))},
                 std::nullopt,
                 CodexManagedState::Complete,
                 "failed"},
        DrainRow{"AnApprovalResolvedAfterItsTurnEnded",
                 {approval_request(12),
                  message("turn/completed", with(thr, {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})),
                  message("serverRequest/resolved", with(thr, {{"requestId", 12}}))},
                 std::nullopt,
                 CodexManagedState::Complete,
                 "resolved"},
        // A review's turn can be reported under another id than the one its start answered with.
        DrainRow{"AReviewUnderASecondTurnId",
                 {message("turn/started", with(thr, {{"turn", {{"id", "turn-review"}}}})),
                  message("item/completed", with(thr, {{"turnId", "turn-review"}, {"item", {{"id", "i"}}}})),
                  message("turn/completed", with(thr, {{"turn", {{"id", "turn-review"}, {"status", "completed"}}}})),
                  message("item/completed", with(thr, {{"turnId", "turn-1"}, {"item", {{"id", "i"}}}}))},
                 std::nullopt,
                 CodexManagedState::Complete,
                 "completed"},
        DrainRow{"InterruptedTurnIsIdle",
                 {message("turn/completed", with(thr, {{"turn", {{"id", "turn-1"}, {"status", "interrupted"}}}}))},
                 std::nullopt,
                 CodexManagedState::Idle,
                 "interrupted"},
        DrainRow{"UnknownTurnStatus",
                 {message("turn/completed", with(thr, {{"turn", {{"id", "turn-1"}, {"status", "paused"}}}}))},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"RetryingError",
                 {message("error", with(thr, {{"willRetry", true}}))},
                 std::nullopt,
                 CodexManagedState::Running,
                 "retrying"},
        DrainRow{"FinalError",
                 {message("error", with(thr, {{"willRetry", false}}))},
                 std::nullopt,
                 CodexManagedState::Error,
                 "failed"},
        DrainRow{"ErrorWithoutRetryFlag",
                 {message("error", thr)},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"WaitingOnApproval",
                 {message("thread/status/changed",
                          with(thr, {{"status", {{"type", "active"}, {"activeFlags", {"waitingOnApproval"}}}}}))},
                 std::nullopt,
                 CodexManagedState::RequiresInput,
                 "active"},
        DrainRow{"ActiveWithoutFlags",
                 {message("thread/status/changed", with(thr, {{"status", {{"type", "active"}}}}))},
                 std::nullopt,
                 CodexManagedState::Running,
                 "active"},
        DrainRow{"SystemError",
                 {message("thread/status/changed", with(thr, {{"status", {{"type", "systemError"}}}}))},
                 std::nullopt,
                 CodexManagedState::Error,
                 "systemError"},
        DrainRow{"PausedThread",
                 {message("thread/status/changed", with(thr, {{"status", {{"type", "paused"}}}}))},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"UnsupportedRequest",
                 {json{{"id", 40}, {"method", "item/tool/call"}, {"params", thr}}},
                 std::nullopt,
                 CodexManagedState::RequiresInput,
                 "unsupported_request"},
        // A managed session cannot answer for the user: the request waits like any other.
        DrainRow{
            "UserInputInAManagedSession",
            {json{{"id", 41}, {"method", "item/tool/requestUserInput"}, {"params", with(thr, {{"turnId", "turn-1"}})}}},
            std::nullopt,
            CodexManagedState::RequiresInput,
            "unsupported_request"},
        DrainRow{"UnknownNotificationOfAnOwnedThread",
                 {message("thread/tokenUsage/updated", thr)},
                 std::nullopt,
                 CodexManagedState::Running},
        DrainRow{"ThreadIdNotText",
                 {message("item/started", {{"threadId", 5}})},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"MethodNotText", {json{{"method", 5}}}, CodexAppServerError::Protocol, CodexManagedState::Running},
        DrainRow{"ApprovalForAnotherTurn",
                 {approval_request(12, "item/fileChange/requestApproval", "turn-0")},
                 CodexAppServerError::ApprovalBindingMismatch,
                 CodexManagedState::Running},
        DrainRow{"ApprovalWithoutId",
                 {message("item/commandExecution/requestApproval", with(thr, {{"turnId", "turn-1"}, {"itemId", "i"}}))},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"ApprovalWithoutItem",
                 {json{{"id", 3},
                       {"method", "item/commandExecution/requestApproval"},
                       {"params", with(thr, {{"turnId", "turn-1"}})}}},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"ApprovalTwice",
                 {approval_request(12), approval_request(12)},
                 CodexAppServerError::ApprovalResolved,
                 CodexManagedState::RequiresInput},
        DrainRow{"ApprovalReasonNotText",
                 {approval_request(12, "item/commandExecution/requestApproval", "turn-1", {{"reason", 5}})},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"PermissionsWithARelativeDirectory",
                 {approval_request(7, "item/permissions/requestApproval", "turn-1",
                                   {{"cwd", "work"}, {"startedAtMs", 1}, {"permissions", json::object()}})},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"PermissionsStartedAtAFraction",
                 {approval_request(7, "item/permissions/requestApproval", "turn-1",
                                   {{"cwd", "/work"}, {"startedAtMs", 1.5}, {"permissions", json::object()}})},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{
            "PermissionsMissing",
            {approval_request(7, "item/permissions/requestApproval", "turn-1", {{"cwd", "/work"}, {"startedAtMs", 1}})},
            CodexAppServerError::Protocol,
            CodexManagedState::Running},
        DrainRow{"ResolvedForAnotherThread",
                 {approval_request(12), message("serverRequest/resolved", {{"threadId", "thr-2"}, {"requestId", 12}})},
                 CodexAppServerError::ApprovalBindingMismatch,
                 CodexManagedState::RequiresInput},
        DrainRow{"ResolvedWithoutRequestId",
                 {message("serverRequest/resolved", thr)},
                 CodexAppServerError::Protocol,
                 CodexManagedState::Running},
        DrainRow{"ResolvedUnknownRequestIsRemembered",
                 {message("serverRequest/resolved", with(thr, {{"requestId", "r-1"}}))},
                 std::nullopt,
                 CodexManagedState::Running,
                 "resolved"}),
    tests::RowName{});

// An idle thread runs no turn: Codex reports a review's turn under another id than the one its
// start answered with, so the recorded turn must go when the thread comes to rest.
TEST_F(SessionTest, AThreadAtRestLosesItsTurn) {
    // The start gives its id directly as `turnId`, without a `turn` object, and it differs from
    // the recorded `turn-1`. The idle status names no turn at all, so the ledger entry has to be
    // cleared by thread and not by comparing turn ids.
    open_running(json{
        {"thread/list", delivering({message("turn/started", with(thr, {{"turnId", "other-id"}})),
                                    message("thread/status/changed", with(thr, {{"status", {{"type", "idle"}}}}))})}});
    deliver();
    const auto drain = session().drain_lifecycle_events();
    ASSERT_EQ(drain.failure, std::nullopt);
    EXPECT_TRUE(session().active_turns().empty());
    EXPECT_EQ(session().state(), CodexManagedState::Idle);
    // The same check is refused while a turn is recorded, so a leftover entry would block the
    // transfer of a thread that is at rest.
    EXPECT_TRUE(session().validate_idle_managed_thread_transfer_source("thr-1"));
}

// The third of four messages is the broken one. The two before it come back as events, the broken
// one is used up, and the fourth stays queued for the next drain. A caller therefore has to handle
// the events even when a failure is set.
TEST_F(SessionTest, AFailedDrainHandsBackWhatCameBeforeAndKeepsWhatCameAfter) {
    const json later = message("item/started", thr);
    open_running(json{
        {"thread/list", delivering({message("item/completed", thr), message("error", with(thr, {{"willRetry", false}})),
                                    message("turn/started", thr),  // no turn id
                                    later})}});
    deliver();
    const auto drain = session().drain_lifecycle_events();
    EXPECT_EQ(drain.failure, CodexAppServerError::Protocol);
    ASSERT_EQ(drain.events.size(), 2U);
    EXPECT_EQ(drain.events[1].state, CodexManagedState::Error);
    EXPECT_EQ(session().state(), CodexManagedState::Error);  // the effects stay applied
    // One message is left and it is the later one, so the next drain does not meet the broken
    // message again.
    ASSERT_EQ(session().connection().pending().size(), 1U);
    EXPECT_EQ(session().connection().pending().front(), later);
}

// Adding ids 0 to 256 makes 257 entries, one more than the ring holds, so 0 is dropped. Adding 256
// again must not count as a new entry: if it did, 1 would be pushed out too, which the last check
// would catch.
TEST_F(SessionTest, TheResolvedRingForgetsTheOldestAfter256) {
    open_running();
    for (int id = 0; id < 257; ++id) session().remember_resolved_approval(CodexRequestId{id});
    session().remember_resolved_approval(CodexRequestId{256});  // already there: no change
    EXPECT_EQ(session().resolved_approvals().size(), 256U);
    EXPECT_FALSE(session().resolved_approvals().contains(CodexRequestId{0}));
    EXPECT_TRUE(session().resolved_approvals().contains(CodexRequestId{1}));
}

// ---- answering approvals ----

TEST_F(SessionTest, AnswersAreByteExactAndASecondAnswerWritesNothing) {
    // The permissions asked for are kept with the pending approval as they were received, so that
    // whoever decides can be shown the exact request.
    const json permissions = json{{"network", {{"enabled", true}}}};
    open_running(
        json{{"thread/list",
              delivering({approval_request(12),
                          approval_request("p-1", "item/permissions/requestApproval", "turn-1",
                                           {{"cwd", "/work"}, {"startedAtMs", 5}, {"permissions", permissions}})})}});
    deliver();
    const auto drain = session().drain_lifecycle_events();
    ASSERT_EQ(drain.failure, std::nullopt) << display_text(*drain.failure);
    // Request ids can be numbers or strings. 12 and `p-1` wait side by side in the same map, and
    // each is answered under the form it came in.
    ASSERT_EQ(session().pending_approvals().size(), 2U);
    EXPECT_EQ(session().pending_approvals().at(CodexRequestId{std::string("p-1")}).requested_permissions, permissions);

    // Another item than the one asked about changes nothing.
    const auto wrong = session().respond_to_approval(CodexRequestId{12}, "thr-1", "turn-1", "Item-1",
                                                     CodexApprovalDecision::Accept);
    // The item is given as `Item-1` and the request said `item-1`: the ids are compared exactly,
    // including case. The approval stays pending and can still be answered, as the next call
    // shows.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), CodexAppServerError::ApprovalBindingMismatch);

    ASSERT_TRUE(
        session().respond_to_approval(CodexRequestId{12}, "thr-1", "turn-1", "item-1", CodexApprovalDecision::Decline));
    // The state returns to Running only when the last pending approval is answered, not after each
    // one.
    EXPECT_EQ(session().state(), CodexManagedState::RequiresInput);  // one is still pending
    // The first answer stands even though this one decides differently. The id has moved to the
    // resolved ones, so the error is ApprovalResolved and not a mismatch.
    const auto again = session().respond_to_approval(CodexRequestId{12}, "thr-1", "turn-1", "item-1",
                                                     CodexApprovalDecision::Accept);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CodexAppServerError::ApprovalResolved);
    // A permissions request has no `decision` field in its answer. Declining it means granting an
    // empty set of permissions, limited to the turn.
    ASSERT_TRUE(session().respond_to_approval(CodexRequestId{std::string("p-1")}, "thr-1", "turn-1", "item-1",
                                              CodexApprovalDecision::Decline));
    EXPECT_EQ(session().state(), CodexManagedState::Running);

    // The five lines are the thread start, the turn start, the synchronisation and the two
    // answers. The mismatched answer would have appeared before the first of these and the
    // repeated one between them, so the exact positions prove that neither was written.
    const auto lines = written(5);
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[3], R"({"id":12,"result":{"decision":"decline"}})");
    EXPECT_EQ(lines[4], R"({"id":"p-1","result":{"permissions":{},"scope":"turn","strictAutoReview":false}})");
}

// Calls the automatic answer directly on a managed session, without going through the drain. An
// elicitation may come without a turn and an item, as here; the thread is still required and must
// be owned.
TEST_F(SessionTest, CompanionAnswersAreWrittenOnceAndRemembered) {
    open_running();
    const auto answered = session().auto_resolve_unsupported_companion_input(
        "mcpServer/elicitation/request", CodexRequestId{77}, "thr-1", std::nullopt, std::nullopt);
    ASSERT_TRUE(answered) << display_text(answered.error());
    EXPECT_EQ(answered->status, "auto_declined_unsupported_elicitation");
    EXPECT_EQ(answered->state, CodexManagedState::Running);
    // The id was remembered when the first answer was written, so the repeat is refused before
    // anything is sent.
    const auto again = session().auto_resolve_unsupported_companion_input(
        "mcpServer/elicitation/request", CodexRequestId{77}, "thr-1", std::nullopt, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CodexAppServerError::ApprovalResolved);

    // The three ids are optional because a server request may leave any of them out, and each
    // omission has its own error.
    struct Row {
        const char* name;
        const char* method;
        std::optional<std::string> thread, turn, item;
        CodexAppServerError error;
    };
    // A request for user input has to name its turn and its item: without the turn it is
    // malformed, without the item it cannot be bound. An elicitation may omit the turn, but a turn
    // it does name must be the running one. A method outside these two is refused as input.
    const std::vector<Row> refused{
        {"NoThread", "item/tool/requestUserInput", std::nullopt, "turn-1", "i", CodexAppServerError::Protocol},
        {"UnownedThread", "item/tool/requestUserInput", "thr-2", "turn-1", "i",
         CodexAppServerError::ApprovalBindingMismatch},
        {"NoTurn", "item/tool/requestUserInput", "thr-1", std::nullopt, "i", CodexAppServerError::Protocol},
        {"NoItem", "item/tool/requestUserInput", "thr-1", "turn-1", std::nullopt,
         CodexAppServerError::ApprovalBindingMismatch},
        {"ElicitationForAnotherTurn", "mcpServer/elicitation/request", "thr-1", "turn-0", std::nullopt,
         CodexAppServerError::ApprovalBindingMismatch},
        {"OtherMethod", "item/tool/call", "thr-1", "turn-1", "i", CodexAppServerError::RejectedInput},
    };
    // Each row gets an id of its own, from 100 to 105, so none can fail merely because its id was
    // settled earlier.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i].name);
        const auto result = session().auto_resolve_unsupported_companion_input(
            refused[i].method, CodexRequestId{static_cast<std::int64_t>(100 + i)}, refused[i].thread, refused[i].turn,
            refused[i].item);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), refused[i].error);
    }
    // A valid request sent after the refusals. Its answer being the very next line after the one
    // for 77 shows that none of the six refused calls wrote anything.
    ASSERT_TRUE(session().auto_resolve_unsupported_companion_input("item/tool/requestUserInput", CodexRequestId{78},
                                                                   "thr-1", "turn-1", "item-1"));
    const auto lines = written(4);
    ASSERT_EQ(lines.size(), 4U);
    // The two methods have different answers: an elicitation is declined with explicit null
    // fields, while a request for user input gets an empty set of answers. Both carry the server's
    // id and not one from the session's own count.
    EXPECT_EQ(lines[2], R"({"id":77,"result":{"_meta":null,"action":"decline","content":null}})");
    EXPECT_EQ(lines[3], R"({"id":78,"result":{"answers":{}}})");
}

}  // namespace
}  // namespace wrenfold::codex_sessions
