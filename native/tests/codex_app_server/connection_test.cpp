/*
 * Exercises a connection over plain pipes, where the test plays the server and controls bytes and
 * clocks, and then against a fake program run as a child. Over pipes, a test writes JSON lines,
 * takes what the connection's reader delivers, and checks the pending queue, the result and the
 * lines written back. Because request blocks until its response or the deadline, replies sent
 * during one come from a second thread. The child tests add the handshake, the child's arguments
 * and environment, and its end after a failure.
 */
#include "codex_app_server/connection.h"

#include "codex_app_server/fake_codex_fixture.h"
#include "fakes/fake_codex_scenario.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::codex_app_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::PrintTo;

// ---- a connection over pipes, with the test as the peer ----

struct PipePeer {
    AppServerConnection connection;
    // Non-blocking, so that heard() can empty it and return.
    UniqueFd from_client;  // what the connection writes
    // Resetting it closes the write end, which the connection meets as the end of the server's
    // output.
    UniqueFd to_client;  // what the connection's reader reads

    // write may take fewer bytes than it was offered, so the loop goes on with the rest until
    // nothing is left.
    void say(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(to_client.get(), bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Joins the messages into one run of bytes, one JSON document a line.
    void say_lines(const std::vector<json>& messages) const {
        std::string bytes;
        for (const json& message : messages) {
            bytes += message.dump() + "\n";
        }
        say(bytes);
    }
    // Every complete line the connection has written so far.
    [[nodiscard]] std::vector<std::string> heard() {
        std::string bytes;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(from_client.get(), chunk, sizeof chunk);
            // Nothing to read at the moment, an error and a closed pipe all end the loop; none of
            // them counts as a failure here.
            if (n <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        // The text read so far is kept across calls and split anew each time, so the result starts
        // with the connection's first line. After "a\nb\nc" it is a and b; c follows once its
        // newline has come. Nothing locks m_heard, so two threads must not call this at once.
        m_heard += bytes;
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (auto end = m_heard.find('\n'); end != std::string::npos; end = m_heard.find('\n', start)) {
            lines.push_back(m_heard.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    // Takes what the reader delivers into the pending queue until it holds `count` messages, or
    // until a take fails; the outcome of the last take.
    Result<void, CodexAppServerError> take_delivered(std::size_t count) {
        // The reader delivers at its own pace, hence the polling. If the time for polling runs out
        // without a failed take, the outcome is a success although fewer than `count` messages are
        // queued.
        Result<void, CodexAppServerError> taken;
        (void)tests::eventually([&] {
            taken = connection.buffer_available();
            return !taken || connection.pending().size() >= count;
        });
        return taken;
    }
    // Takes what the reader delivers until a take fails, for the tests of failures.
    Result<void, CodexAppServerError> take_until_failure() {
        // No queue can reach this count, so only a failed take ends the polling early.
        return take_delivered(std::numeric_limits<std::size_t>::max());
    }

    std::string m_heard;
};

// Makes one pipe for each direction. The connection gets the write end of the first and the read
// end of the second, and the test keeps the opposite ends.
PipePeer pipe_peer(std::chrono::milliseconds timeout = 2000ms, common::Clocks clocks = {}) {
    auto to_server = make_pipe();
    auto from_server = make_pipe();
    EXPECT_TRUE(to_server && from_server);
    // A helper that returns a value cannot use ASSERT; `value()` throws without one, which
    // fails the test.
    EXPECT_EQ(::fcntl(to_server.value().read_end.get(), F_SETFL, O_NONBLOCK), 0);
    (void)from_server.value();
    // The ends are moved, so each descriptor has one owner. Closing to_client could not end the
    // connection's input if a second copy of it stayed open.
    return PipePeer{AppServerConnection::over_pipes(std::move(to_server->write_end), std::move(from_server->read_end),
                                                    timeout, clocks),
                    std::move(to_server->read_end),
                    std::move(from_server->write_end),
                    {}};
}

// The number tells notifications of the same method apart, so that a test can check their order.
json notification(std::string method, int n = 0) { return json{{"method", std::move(method)}, {"params", {{"n", n}}}}; }

TEST(AppServerConnection, RequestKeepsEverythingElseQueuedInArrivalOrder) {
    PipePeer peer = pipe_peer();
    // Both are queued before the request goes out, and neither answers it: one has no id, the
    // other has id 3 while the request uses 4. They must stay at the head of the queue.
    peer.say_lines({notification("turn/started", 1), json{{"id", 3}, {"result", "late"}}});
    ASSERT_TRUE(peer.take_delivered(2));
    std::thread answer([&] {
        ASSERT_TRUE(tests::eventually([&] { return !peer.heard().empty(); }));  // the request is out
        // The answer comes last, so the request has to get past a notification and a request of
        // the server's own, and keep both.
        peer.say_lines({notification("item/started", 2),
                        json{{"id", 9}, {"method", "item/commandExecution/requestApproval"}},
                        json{{"id", 4}, {"result", {{"ok", true}}}}});
    });
    const auto result = peer.connection.request(4, "thread/list", json{{"limit", 1}});
    // Joined before the test thread calls heard() itself, since both threads would otherwise
    // change m_heard.
    answer.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, json({{"ok", true}}));
    EXPECT_EQ(peer.heard(), std::vector<std::string>{R"({"id":4,"method":"thread/list","params":{"limit":1}})"});
    // The answer with id 4 is missing here because the request took it out; the rest stand in the
    // order they were sent.
    const std::vector<json> expected{notification("turn/started", 1), json{{"id", 3}, {"result", "late"}},
                                     notification("item/started", 2),
                                     json{{"id", 9}, {"method", "item/commandExecution/requestApproval"}}};
    EXPECT_EQ(std::vector<json>(peer.connection.pending().begin(), peer.connection.pending().end()), expected);
}

// A row without a result expects `error`, which is Protocol unless the row names another.
struct MatchRow {
    const char* name;
    std::vector<json> replies;
    std::optional<json> result;  // the answer of request 5, or the failure below
    CodexAppServerError error = CodexAppServerError::Protocol;
};

class ResponseMatchingTest : public testing::TestWithParam<MatchRow> {};

TEST_P(ResponseMatchingTest, AnswersRequestFive) {
    // Rows that expect Timeout wait this long in full, so the time is kept short.
    PipePeer peer = pipe_peer(300ms);
    peer.say_lines(GetParam().replies);
    // Both replies of TwoResponses must be queued before the request looks for its answer;
    // otherwise the first could be returned before the second has arrived.
    ASSERT_TRUE(peer.take_delivered(GetParam().replies.size()));  // found in the first pass of the wait
    const auto result = peer.connection.request(5, "x", json::object());
    if (GetParam().result) {
        ASSERT_TRUE(result) << display_text(result.error());
        EXPECT_EQ(*result, *GetParam().result);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), GetParam().error);
    }
}

// An id matches by type as well as by value, so the text "5" does not answer request 5. A member
// named error means a rejection even if it is null and a result is there too. An id with neither
// is Protocol, and so is a second response to the same request. A message with a method is not a
// response whatever else it holds, so the wait runs on until the timeout.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResponseMatchingTest,
    testing::Values(MatchRow{"NullResult", {json::parse(R"({"id":5,"result":null})")}, json(nullptr)},
                    MatchRow{"TextIdDoesNotMatch",
                             {json::parse(R"({"id":"5","result":{}})")},
                             std::nullopt,
                             CodexAppServerError::Timeout},
                    MatchRow{"ErrorBeforeResult",
                             {json::parse(R"({"id":5,"error":null,"result":{}})")},
                             std::nullopt,
                             CodexAppServerError::Rejected},
                    MatchRow{"NoResult", {json::parse(R"({"id":5})")}, std::nullopt, CodexAppServerError::Protocol},
                    MatchRow{"TwoResponses",
                             {json::parse(R"({"id":5,"result":1})"), json::parse(R"({"id":5,"result":2})")},
                             std::nullopt,
                             CodexAppServerError::Protocol},
                    MatchRow{"MethodMeansNotAResponse",
                             {json::parse(R"({"id":5,"method":"m","result":1})")},
                             std::nullopt,
                             CodexAppServerError::Timeout}),
    tests::RowName());

TEST(AppServerConnection, CurrentTimeIsAnsweredDuringAWaitAndNeverQueued) {
    // Whole seconds of the connection's wall clock, the fraction dropped.
    const tests::ManualWallClock clock(
        std::chrono::system_clock::time_point{std::chrono::milliseconds{1'765'000'000'999}});
    PipePeer peer = pipe_peer(2000ms, {.wall = &clock});
    std::thread server([&] {
        ASSERT_TRUE(tests::eventually([&] { return !peer.heard().empty(); }));  // the request is out
        // The time request is sent ahead of the answer, so the connection has to deal with it
        // while it still waits for id 6.
        peer.say_lines({json{{"id", "t-1"}, {"method", "currentTime/read"}, {"params", {{"threadId", "th"}}}},
                        json{{"id", 6}, {"result", json::object()}}});
    });
    ASSERT_TRUE(peer.connection.request(6, "x", json::object()));
    server.join();
    const auto lines = peer.heard();
    ASSERT_EQ(lines.size(), 2U);
    const json answer = json::parse(lines[1]);
    EXPECT_EQ(answer["id"], json("t-1"));
    // 1,765,000,000,999 ms are 1,765,000,000 s and 999 ms; rounding would have given a second
    // more.
    EXPECT_EQ(answer["result"]["currentTimeAt"], 1'765'000'000);
    EXPECT_TRUE(peer.connection.pending().empty());
}

// The connection's steady clock decides when a wait has run out: once it has passed the
// deadline, the answer that follows is too late, however little real time went by.
TEST(AppServerConnection, TheDeadlineIsKeptOnTheConnectionsClock) {
    tests::ManualSteadyClock clock;
    PipePeer peer = pipe_peer(10s, {.steady = &clock});
    std::thread server([&] {
        ASSERT_TRUE(tests::eventually([&] { return !peer.heard().empty(); }));  // the request is out
        peer.say_lines({notification("turn/started", 1)});
        // Moves the clock by exactly the timeout, so a deadline that has just been reached already
        // counts as passed. The answer is sent after this step, which means the connection cannot
        // see it before the time is up.
        clock.advance(10s);
        peer.say_lines({notification("turn/started", 2), json{{"id", 4}, {"result", json::object()}}});
    });
    const auto result = peer.connection.request(4, "thread/list", json::object());
    server.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CodexAppServerError::Timeout);
    // The notification sent before the deadline stays in the queue although the request failed.
    ASSERT_FALSE(peer.connection.pending().empty());
    EXPECT_EQ(peer.connection.pending().front(), notification("turn/started", 1));
    // The late answer is queued like any other message.
    ASSERT_TRUE(
        tests::eventually([&] { return peer.connection.buffer_available() && peer.connection.pending().size() >= 3; }));
    const std::vector<json> expected{notification("turn/started", 1), notification("turn/started", 2),
                                     json{{"id", 4}, {"result", json::object()}}};
    EXPECT_EQ(std::vector<json>(peer.connection.pending().begin(), peer.connection.pending().end()), expected);
}

TEST(AppServerConnection, CurrentTimeWithoutAValidThreadIsProtocolAndUnanswered) {
    // The thread id is in turn an empty text, absent and null. Each case gets a connection of its
    // own, since the one before has already failed.
    for (const json& params : {json{{"threadId", ""}}, json::object(), json{{"threadId", nullptr}}}) {
        SCOPED_TRACE(params.dump());
        PipePeer peer = pipe_peer();
        peer.say_lines({json{{"id", 17}, {"method", "currentTime/read"}, {"params", params}}});
        const auto taken = peer.take_until_failure();
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), CodexAppServerError::Protocol);
        // The message is neither answered nor left in the queue; the failed take is its only
        // effect.
        EXPECT_TRUE(peer.heard().empty());
        EXPECT_TRUE(peer.connection.pending().empty());
    }
}

TEST(AppServerConnection, StreamingDeltasAreNotQueued) {
    PipePeer peer = pipe_peer();
    peer.say_lines({notification("item/agentMessage/delta"), notification("item/commandExecution/outputDelta"),
                    notification("item/completed"), json{{"id", 8}, {"method", "item/tool/outputDelta"}}});
    // Two of the four messages are to remain. The last one sent is among them, so once two are
    // queued the deltas before it have been handled as well.
    ASSERT_TRUE(peer.take_delivered(2));
    ASSERT_EQ(peer.connection.pending().size(), 2U);
    EXPECT_EQ(peer.connection.pending()[0]["method"], "item/completed");
    EXPECT_EQ(peer.connection.pending()[1]["id"], 8);  // a server request always waits for its answer
}

TEST(AppServerConnection, QueueHoldsAtMost4096Messages) {
    PipePeer peer = pipe_peer();
    // Thousands of lines can be more than a pipe holds, so this write may block until the
    // connection's reader has taken some.
    std::thread server([&] {
        std::vector<json> lines;
        // Fills the queue to its limit with notifications numbered 0 to 4095.
        for (std::size_t i = 0; i < max_pending_messages; ++i) {
            lines.push_back(notification("item/started", static_cast<int>(i)));
        }
        // Comes when the queue is already full. It needs no place there, so it is answered as
        // usual; the notification after it is the one too many.
        lines.push_back(json{{"id", 1}, {"method", "currentTime/read"}, {"params", {{"threadId", "th"}}}});
        lines.push_back(notification("one/more"));
        peer.say_lines(lines);
    });
    // Joining before the first take relies on the connection's reader emptying the pipe by itself,
    // without waiting for buffer_available.
    server.join();
    const auto taken = peer.take_until_failure();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), CodexAppServerError::Protocol);
    EXPECT_EQ(peer.connection.pending().size(), max_pending_messages);
    // The newest message kept is number 4095: the one over the limit was refused and pushed no
    // earlier message out.
    EXPECT_EQ(peer.connection.pending().back()["params"]["n"], 4095);
    EXPECT_EQ(peer.heard().size(), 1U);  // the time request was still answered
}

TEST(AppServerConnection, FailuresOfTheChannel) {
    // `bytes` goes out exactly as written, with no newline added; `queued` is the number of good
    // messages ahead of the failure.
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t queued;
    };
    // The first text holds one good line and then one that is not JSON. The second is a line with
    // nothing in it. The third stops after a second {} that has no newline, so that one is not a
    // message although it would parse.
    for (const Case& c :
         {Case{"NotJson", "{}\n{\n", 1}, Case{"EmptyLine", "\n", 0}, Case{"FailureMarker", "{}\n{}", 1}}) {
        SCOPED_TRACE(c.name);
        PipePeer peer = pipe_peer();
        peer.say(c.bytes);
        peer.to_client.reset();  // the output ends after these bytes
        const auto taken = peer.take_until_failure();
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), CodexAppServerError::Protocol);
        // Messages taken before the failure stay available.
        EXPECT_EQ(peer.connection.pending().size(), c.queued);
    }
    PipePeer peer = pipe_peer();
    // An end between two lines, with nothing cut off, is a failure as well.
    peer.to_client.reset();  // the output ends cleanly
    const auto taken = peer.take_until_failure();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), CodexAppServerError::Protocol);
}

TEST(AppServerConnection, NegativeIdIsProtocolAndNothingIsWritten) {
    PipePeer peer = pipe_peer();
    const auto result = peer.connection.request(-1, "x", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CodexAppServerError::Protocol);
    // The request has already returned, so an empty list means that nothing was written, not that
    // it is still on its way.
    EXPECT_TRUE(peer.heard().empty());
}

// ---- children ----

ChildProcess sleeping_child() {
    // Thirty seconds are far more than the test takes, so a child found gone was ended by the code
    // under test and not by running out.
    ChildCommand command("/bin/sleep", current_environment());
    command.add_argument("30");
    auto child = ChildProcess::start(command, ChildInput::Pipe);
    EXPECT_TRUE(child);
    return std::move(child).value();  // throws, failing the test, without a child
}

TEST(ChildGuard, DropAndApplicationExitEndAndReapTheChild) {
    const std::size_t before = running_app_server_children();
    // Kept outside the block, because the guard is gone when the pid is checked.
    pid_t first = -1;
    {
        ChildGuard guard(sleeping_child());
        first = guard.pid();
        EXPECT_EQ(running_app_server_children(), before + 1);
    }
    EXPECT_TRUE(reaped(first));
    EXPECT_EQ(running_app_server_children(), before);

    ChildGuard kept(sleeping_child());
    // Read before the children are ended, so that the check does not depend on what the guard
    // reports afterwards.
    const pid_t second = kept.pid();
    // Works across the process and not on one guard, which is why the count after it is compared
    // with 0 and not with `before`.
    end_all_app_server_children();
    EXPECT_TRUE(reaped(second));
    EXPECT_EQ(running_app_server_children(), 0U);
    kept.end();  // harmless after the exit ended it
}

// ---- the fake Codex program ----

TEST_F(FakeCodexTest, HandshakeWritesTheExactLinesAndRecordsTheHome) {
    // An empty scenario changes nothing in how the fake answers, so the handshake goes through.
    scenario(json::object());
    auto connection = connect();
    ASSERT_TRUE(connection) << display_text(connection.error());
    EXPECT_EQ(connection->codex_home(), std::filesystem::canonical(m_codex_home));
    // The handshake has used id 1, so the first request of the test takes 2.
    const auto account = connection->request(2, "account/read", json{{"refreshToken", false}});
    ASSERT_TRUE(account);
    // The whole text of each line is compared, so a change to the client's name, title, version or
    // capabilities has to be made here too. The second line has no id: it is a notification, and
    // no answer to it is awaited.
    const std::vector<std::string> expected{
        R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true,"requestAttestation":false},"clientInfo":{"name":"wrenfold","title":"Wrenfold","version":"0.1.0"}}})",
        R"({"method":"initialized"})", R"({"id":2,"method":"account/read","params":{"refreshToken":false}})"};
    EXPECT_EQ(received(), expected);
    // Read while the connection exists; the next line drops it.
    const pid_t pid = connection->child_pid();
    connection = fail(CodexAppServerError::Launch);  // drops the connection
    EXPECT_TRUE(reaped(pid));
}

// The child gets the profile's homes and nothing of the parent's injection or credential variables,
// whatever the parent holds.
TEST_F(FakeCodexTest, ChildArgumentsAndEnvironmentComeFromTheSpecAlone) {
    // Differs from the value put into the parent's environment, so the check can tell which of the
    // two reached the child.
    const std::filesystem::path sqlite_home = m_home.path() / "sqlite-home";
    std::filesystem::create_directories(sqlite_home);
    ::setenv("CODEX_HOME", (m_home.path() / "parents-home").c_str(), 1);
    ::setenv("CODEX_SQLITE_HOME", (m_home.path() / "parents-sqlite").c_str(), 1);
    ::setenv("OPENAI_API_KEY", "sk-parent-secret", 1);
    ::setenv("NODE_OPTIONS", "--require /tmp/inject.js", 1);
    m_spec.sqlite_home = sqlite_home;
    m_spec.force_file_credentials_store = true;
    scenario(json::object());
    // The variables must be in place before this call, as it starts the child. The lines that
    // unset three of them come straight after it, ahead of the first ASSERT, so that an early
    // return does not leave them to later tests.
    auto connection = connect();
    ::unsetenv("CODEX_SQLITE_HOME");
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("NODE_OPTIONS");
    ASSERT_TRUE(connection) << display_text(connection.error());

    std::optional<json> argv;
    std::optional<json> environment;
    for (const auto& record : tests::fake_codex::read_log(m_log)) {
        // The log also holds the version probe's run; the app-server run is the one with "--stdio".
        if (record.contains("argv") && record["argv"].dump().find("--stdio") != std::string::npos)
            argv = record["argv"];
        // Taken only once the app-server run's arguments have been seen, so the environment of a
        // run logged earlier is passed over. Arguments and environment may also share a record,
        // because the arguments are looked at first.
        if (record.contains("env") && argv && !environment) environment = record["env"];
    }
    ASSERT_TRUE(argv && environment);
    const json expected_arguments = json::array({"-c", "cli_auth_credentials_store=\"file\"", "app-server", "--stdio"});
    // The first argument is the program itself and is left out. The "-c" pair is there because the
    // spec asked for the file credentials store.
    EXPECT_EQ(json(std::vector<json>(argv->begin() + 1, argv->end())), expected_arguments);
    // The empty default turns a missing variable into a plain mismatch instead of an exception.
    EXPECT_EQ(environment->value("CODEX_HOME", ""), m_codex_home.string());
    EXPECT_EQ(environment->value("CODEX_SQLITE_HOME", ""), sqlite_home.string());
    EXPECT_FALSE(environment->contains("OPENAI_API_KEY"));
    EXPECT_FALSE(environment->contains("NODE_OPTIONS"));
}

struct HandshakeRow {
    const char* name;
    json scenario;
    CodexAppServerError error;
};

class HandshakeFailureTest : public FakeCodexTest, public testing::WithParamInterface<HandshakeRow> {};

TEST_P(HandshakeFailureTest, FailsAndEndsTheChild) {
    scenario(GetParam().scenario);
    const std::size_t before = running_app_server_children();
    const auto connection = connect(wait_expecting(GetParam().error));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), GetParam().error);
    // The count is back where it was, so a handshake that fails leaves no child running.
    EXPECT_EQ(running_app_server_children(), before);
}

// Builds a scenario whose one entry answers an initialize request with the given result.
json initialize_answer(json result) {
    return json{{"requests", {{"initialize", json::array({tests::fake_codex::result(std::move(result))})}}}};
}

// The agent's version must match, so 0.144.4 is refused where 0.144.6 passes. The home must be
// absolute and free of parent steps, or it is Protocol; "/" meets both rules but is not the
// profile's home, hence ProfileMismatch. An empty list of actions sends nothing, so the wait runs
// out. VersionNotPinned changes the version the program reports and leaves the initialize answer
// alone.
INSTANTIATE_TEST_SUITE_P(
    Answers, HandshakeFailureTest,
    testing::Values(
        HandshakeRow{"OtherVersion",
                     initialize_answer({{"userAgent", "codex/0.144.4 (linux)"}, {"codexHome", "${CODEX_HOME}"}}),
                     CodexAppServerError::Protocol},
        HandshakeRow{"RelativeHome", initialize_answer({{"userAgent", "codex/0.144.6"}, {"codexHome", "codex-home"}}),
                     CodexAppServerError::Protocol},
        HandshakeRow{"ParentStepInHome",
                     initialize_answer({{"userAgent", "codex/0.144.6"}, {"codexHome", "${CODEX_HOME}/../codex-home"}}),
                     CodexAppServerError::Protocol},
        HandshakeRow{"OtherHome", initialize_answer({{"userAgent", "codex/0.144.6"}, {"codexHome", "/"}}),
                     CodexAppServerError::ProfileMismatch},
        HandshakeRow{"UserAgentNotText", initialize_answer({{"userAgent", 6}, {"codexHome", "${CODEX_HOME}"}}),
                     CodexAppServerError::Protocol},
        HandshakeRow{"ErrorAnswer",
                     json{{"requests", {{"initialize", json::array({tests::fake_codex::error({{"code", 1}})})}}}},
                     CodexAppServerError::Rejected},
        HandshakeRow{"Silence", json{{"requests", {{"initialize", json::array({json::array()})}}}},
                     CodexAppServerError::Timeout},
        HandshakeRow{"VersionNotPinned", json{{"version", "codex-cli 0.145.0"}}, CodexAppServerError::Protocol}),
    tests::RowName());

struct RequestRow {
    const char* name;
    json answer;  // the actions answering "thread/list"
    CodexAppServerError error;
};

class RequestFailureTest : public FakeCodexTest, public testing::WithParamInterface<RequestRow> {};

TEST_P(RequestFailureTest, FailsWithoutCrashOrHang) {
    // Only thread/list is changed, so the handshake succeeds and the failure comes from the
    // request under test.
    scenario(json{{"requests", {{"thread/list", json::array({GetParam().answer})}}}});
    auto connection = connect(wait_expecting(GetParam().error));
    ASSERT_TRUE(connection) << display_text(connection.error());
    const auto result = connection->request(4, "thread/list", json{{"limit", 1}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().error);
}

// Output that breaks a limit or cannot be read is Protocol, and so is the death of the child,
// which ends the output without an answer. Only a child that stays alive and says nothing leads to
// Timeout. The overlong line is a single byte over the bound, which pins the limit exactly.
INSTANTIATE_TEST_SUITE_P(
    Answers, RequestFailureTest,
    testing::Values(RequestRow{"OverlongLine", json{{"raw_repeat", {{"text", "a"}, {"count", max_line_bytes + 1}}}},
                               CodexAppServerError::Protocol},
                    RequestRow{"InvalidUtf8", json{{"raw_hex", "7b22223a22ff227d0a"}}, CodexAppServerError::Protocol},
                    // Deeper than any reader of outside JSON takes, yet well under the line bound.
                    RequestRow{"NestedTooDeep",
                               json{{"raw", "{\"id\":${id},\"result\":" + std::string(65581, '[') +
                                                std::string(65581, ']') + "}\n"}},
                               CodexAppServerError::Protocol},
                    RequestRow{"ChildDies", json{{"kill", true}}, CodexAppServerError::Protocol},
                    RequestRow{"Silence", json::array(), CodexAppServerError::Timeout}),
    tests::RowName());

TEST_F(FakeCodexTest, NotificationsAndTimeRequestsDuringARequest) {
    // The actions run in order with the answer last, so the other three messages arrive while
    // request 4 waits. The notification is queued, the time request answered and the delta
    // dropped, which leaves one message pending.
    scenario(
        json{{"requests",
              {{"thread/list",
                json::array({json::array(
                    {json{{"send", notification("turn/started", 1)}},
                     json{{"send", json{{"id", 77}, {"method", "currentTime/read"}, {"params", {{"threadId", "t"}}}}}},
                     json{{"send", notification("item/agentMessage/delta")}}, json{{"answer", "default"}}})})}}}});
    auto connection = connect();
    ASSERT_TRUE(connection) << display_text(connection.error());
    ASSERT_TRUE(connection->request(4, "thread/list", json{{"limit", 1}}));
    ASSERT_EQ(connection->pending().size(), 1U);
    EXPECT_EQ(connection->pending().front(), notification("turn/started", 1));
    // The fake logs the answer once it has read it.
    std::vector<std::string> lines;
    // The request can return before the fake has logged the time answer, hence the polling. The
    // four lines are initialize, initialized, thread/list and that answer.
    EXPECT_TRUE(tests::eventually([&] {
        lines = received();
        return lines.size() >= 4;
    }));
    ASSERT_EQ(lines.size(), 4U);
    const json answer = json::parse(lines[3]);
    EXPECT_EQ(answer["id"], 77);
    // Only the type is checked here; the test with the manual wall clock pins the value.
    EXPECT_TRUE(answer["result"]["currentTimeAt"].is_number_integer());
}

}  // namespace
}  // namespace wrenfold::codex_app_server
