/*
 * Checks how a realtime voice start gets its session description back from the app-server. Plain
 * text goes through the description check and the request builders first, then hand-made queues go
 * through the search that takes the settling message of one thread. The last group runs the whole
 * wait over real pipes, with the test playing the server: what it writes is delivered to the
 * connection's pending queue, and the wait takes its answer from there. The tests also compare
 * what is left in that queue, since messages the wait does not use belong to other readers and
 * must keep their order.
 */
#include "codex_sessions/realtime.h"

#include "codex_app_server/codex_app_server.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::default_request_timeout;
using codex_app_server::make_pipe;
using common::UniqueFd;
using namespace std::chrono_literals;
using nlohmann::json;
using tests::PrintTo;

constexpr std::string_view thread_a = "thr_a";
constexpr std::string_view thread_b = "thr_b";

// The description is taken as JSON and not as a string, so that a row can also send a wrong type,
// such as the number 5.
json sdp_note(std::string_view thread_id, json sdp) {
    return json{{"method", "thread/realtime/sdp"}, {"params", {{"threadId", thread_id}, {"sdp", std::move(sdp)}}}};
}

json error_note(std::string_view thread_id) {
    return json{{"method", "thread/realtime/error"},
                {"params", {{"threadId", thread_id}, {"message", "realtime conversation is not enabled"}}}};
}

// The number tells otherwise equal notes apart, so a comparison of queues also proves their order.
// The note carries the id of the thread under test, which shows that a matching thread alone does
// not make a message an answer.
json turn_note(int n) { return json{{"method", "turn/started"}, {"params", {{"threadId", "thr_a"}, {"n", n}}}}; }

// ---- the session description check ----

struct SdpRow {
    const char* name;
    // A std::string, because two rows hold a zero byte that a C string would end at.
    std::string text;
    bool accepted;
};

class RealtimeSdpTest : public testing::TestWithParam<SdpRow> {};

// The same text is tried as the server's answer and as our own offer, so the two directions cannot
// drift apart in what they accept. Accepted text must come back byte for byte, with no trimming or
// change of line endings.
TEST_P(RealtimeSdpTest, ChecksAnswerAndOfferAlike) {
    const SdpRow& row = GetParam();
    const auto answer = realtime_sdp(row.text);
    const auto params = realtime_start_params(thread_a, row.text);
    if (!row.accepted) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), CodexAppServerError::RejectedInput);
        ASSERT_FALSE(params);
        EXPECT_EQ(params.error(), CodexAppServerError::RejectedInput);
        return;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, row.text);
    ASSERT_TRUE(params);
    EXPECT_EQ((*params)["transport"]["sdp"], row.text);
}

// The length counts the whole text, including the five bytes of the version line: 262,144 gives
// those five and 262,139 times 'a'. A length under five would cut into the version line.
std::string sdp_of_length(std::size_t bytes) {
    std::string text = "v=0\r\n";
    text.resize(bytes, 'a');
    return text;
}

// The length rows sit on both sides of the limit: 262,144 bytes (256 * 1024) pass and one more
// fails. The zero-byte rows give their lengths, 9 and 4, because a string built from the bare
// literal would stop at the zero and leave "v=0\r\n" or "v=0", which begins as an accepted text
// does.
INSTANTIATE_TEST_SUITE_P(
    Texts, RealtimeSdpTest,
    testing::Values(SdpRow{"VersionLineAlone", "v=0", true},
                    SdpRow{"TypicalOffer", "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", true},
                    SdpRow{"LongestAccepted", sdp_of_length(262'144), true},
                    SdpRow{"OneByteTooLong", sdp_of_length(262'145), false}, SdpRow{"TwoBytes", "v=", false},
                    SdpRow{"Empty", "", false}, SdpRow{"OtherVersion", "v=1\r\ns=-\r\n", false},
                    SdpRow{"BlankBeforeVersion", " v=0", false}, SdpRow{"LineBreakBeforeVersion", "\r\nv=0", false},
                    SdpRow{"ZeroByteInside", std::string("v=0\r\n\0s=-", 9), false},
                    SdpRow{"ZeroByteAtEnd", std::string("v=0\0", 4), false}),
    tests::RowName());

// ---- request params ----

TEST(RealtimeParams, StartCarriesTheOfferInAWebRtcTransport) {
    const auto params = realtime_start_params("thr_1", "v=0\r\ns=-\r\n");
    ASSERT_TRUE(params);
    // The whole text is compared, so an added, dropped or changed default fails here as well. The
    // order is stable because the JSON library sorts object keys by name. Inside the raw literal,
    // \r\n are the JSON escapes as sent, not real line breaks.
    EXPECT_EQ(params->dump(),
              R"({"clientManagedHandoffs":true,"flushTranscriptTailOnSessionEnd":false,"includeStartupContext":false,)"
              R"("outputModality":"text","prompt":"","threadId":"thr_1","transport":{"sdp":"v=0\r\ns=-\r\n",)"
              R"("type":"webrtc"},"version":"v1"})");
}

TEST(RealtimeParams, StopNamesTheThreadOnly) {
    EXPECT_EQ(realtime_stop_params("thr_1").dump(), R"({"threadId":"thr_1"})");
    EXPECT_EQ(realtime_stop_method, "thread/realtime/stop");
    EXPECT_EQ(realtime_start_method, "thread/realtime/start");
}

// ---- looking through the pending queue ----

struct SearchRow {
    const char* name;
    std::vector<json> queue;
    std::optional<std::string> answer;  // the answer returned
    std::optional<CodexAppServerError> error;  // or the failure; neither: nothing found
    std::vector<json> left;  // the queue afterwards
};

class TakeRealtimeAnswerTest : public testing::TestWithParam<SearchRow> {};

// Three outcomes are told apart: an error, a success holding an answer, and a success holding
// nothing, which means the caller may go on waiting.
TEST_P(TakeRealtimeAnswerTest, TakesOnlyTheFirstSettlingMessageOfTheThread) {
    const SearchRow& row = GetParam();
    std::deque<json> pending(row.queue.begin(), row.queue.end());
    const auto taken = take_realtime_answer(pending, thread_a);
    if (row.error) {
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), *row.error);
    } else {
        ASSERT_TRUE(taken);
        // Both sides are optional strings, so a row with neither answer nor error requires an
        // empty result here.
        EXPECT_EQ(*taken, row.answer);
    }
    // Compared after failures too: the message that caused the failure is gone, while the rest is
    // still queued in order.
    EXPECT_EQ(std::vector<json>(pending.begin(), pending.end()), row.left);
}

const json answer_a = sdp_note(thread_a, "v=0\r\ns=answer\r\n");
const json answer_b = sdp_note(thread_b, "v=0\r\ns=other\r\n");

// The first message that settles the matter wins, whatever follows: with an error and then an
// answer the result is Rejected and the answer stays queued; the other way round the answer is
// returned and the error stays. A malformed answer of the own thread settles it as well and is
// taken out, as Protocol when the text is missing or a number and as RejectedInput when it is a
// string that fails the description check. A thread id has to match in full, as a string and
// inside params, so "thr_a2", 7 and a top-level id are passed over.
INSTANTIATE_TEST_SUITE_P(
    Queues, TakeRealtimeAnswerTest,
    testing::Values(
        SearchRow{"Empty", {}, std::nullopt, std::nullopt, {}},
        SearchRow{"AnswerFirst",
                  {answer_a, turn_note(1), turn_note(2)},
                  "v=0\r\ns=answer\r\n",
                  std::nullopt,
                  {turn_note(1), turn_note(2)}},
        SearchRow{"AnswerBetween",
                  {turn_note(1), answer_a, turn_note(2)},
                  "v=0\r\ns=answer\r\n",
                  std::nullopt,
                  {turn_note(1), turn_note(2)}},
        SearchRow{"AnswerLast",
                  {turn_note(1), turn_note(2), answer_a},
                  "v=0\r\ns=answer\r\n",
                  std::nullopt,
                  {turn_note(1), turn_note(2)}},
        SearchRow{
            "OtherThreadLeftAlone", {answer_b, turn_note(1)}, std::nullopt, std::nullopt, {answer_b, turn_note(1)}},
        SearchRow{"OtherThreadBeforeOwn",
                  {answer_b, answer_a, turn_note(1)},
                  "v=0\r\ns=answer\r\n",
                  std::nullopt,
                  {answer_b, turn_note(1)}},
        SearchRow{"SecondAnswerStaysQueued",
                  {sdp_note(thread_a, "v=0 first"), turn_note(1), sdp_note(thread_a, "v=0 second")},
                  "v=0 first",
                  std::nullopt,
                  {turn_note(1), sdp_note(thread_a, "v=0 second")}},
        SearchRow{"ThreadIdOnlyAPrefix",
                  {sdp_note("thr_a2", "v=0")},
                  std::nullopt,
                  std::nullopt,
                  {sdp_note("thr_a2", "v=0")}},
        SearchRow{"ThreadIdNotAString",
                  {json{{"method", "thread/realtime/sdp"}, {"params", {{"threadId", 7}, {"sdp", "v=0"}}}}},
                  std::nullopt,
                  std::nullopt,
                  {json{{"method", "thread/realtime/sdp"}, {"params", {{"threadId", 7}, {"sdp", "v=0"}}}}}},
        SearchRow{"ThreadIdOutsideParams",
                  {json{{"method", "thread/realtime/sdp"}, {"threadId", "thr_a"}, {"params", {{"sdp", "v=0"}}}}},
                  std::nullopt,
                  std::nullopt,
                  {json{{"method", "thread/realtime/sdp"}, {"threadId", "thr_a"}, {"params", {{"sdp", "v=0"}}}}}},
        SearchRow{"ResponseIsNotTheNotification",
                  {json{{"id", 3}, {"result", {{"threadId", "thr_a"}, {"sdp", "v=0"}}}}},
                  std::nullopt,
                  std::nullopt,
                  {json{{"id", 3}, {"result", {{"threadId", "thr_a"}, {"sdp", "v=0"}}}}}},
        SearchRow{"NonObjectMessagesKept",
                  {json::array({1}), json(5), json("x"), answer_a},
                  "v=0\r\ns=answer\r\n",
                  std::nullopt,
                  {json::array({1}), json(5), json("x")}},
        SearchRow{"ErrorEndsWithRejected",
                  {turn_note(1), error_note(thread_a), turn_note(2)},
                  std::nullopt,
                  CodexAppServerError::Rejected,
                  {turn_note(1), turn_note(2)}},
        SearchRow{"ErrorWithoutMessage",
                  {json{{"method", "thread/realtime/error"}, {"params", {{"threadId", "thr_a"}}}}},
                  std::nullopt,
                  CodexAppServerError::Rejected,
                  {}},
        SearchRow{"ErrorBeforeAnswer",
                  {error_note(thread_a), answer_a},
                  std::nullopt,
                  CodexAppServerError::Rejected,
                  {answer_a}},
        SearchRow{"AnswerBeforeError",
                  {answer_a, error_note(thread_a)},
                  "v=0\r\ns=answer\r\n",
                  std::nullopt,
                  {error_note(thread_a)}},
        SearchRow{"OtherThreadErrorLeftAlone",
                  {error_note(thread_b), answer_a},
                  "v=0\r\ns=answer\r\n",
                  std::nullopt,
                  {error_note(thread_b)}},
        SearchRow{"AnswerSdpANumber",
                  {turn_note(1), sdp_note(thread_a, 5)},
                  std::nullopt,
                  CodexAppServerError::Protocol,
                  {turn_note(1)}},
        SearchRow{"AnswerSdpMissing",
                  {json{{"method", "thread/realtime/sdp"}, {"params", {{"threadId", "thr_a"}}}}, turn_note(1)},
                  std::nullopt,
                  CodexAppServerError::Protocol,
                  {turn_note(1)}},
        SearchRow{"AnswerSdpNotADescription",
                  {sdp_note(thread_a, "x"), turn_note(1)},
                  std::nullopt,
                  CodexAppServerError::RejectedInput,
                  {turn_note(1)}}),
    tests::RowName());

// ---- the wait, with the test as the app-server over pipes ----

struct PipePeer {
    // Declared first and so destroyed last: the test's write end has closed by then, and the
    // connection's reader meets the end of its input.
    AppServerConnection connection;
    UniqueFd from_client;  // what the connection writes
    UniqueFd to_client;  // what the connection's reader reads

    // Joins the messages into one buffer before writing, so they go out together as far as the
    // pipe takes them. A failed assertion leaves only this function, and the caller carries on.
    void say_lines(const std::vector<json>& messages) const {
        std::string bytes;
        for (const json& message : messages) {
            bytes += message.dump() + "\n";
        }
        std::string_view rest = bytes;
        while (!rest.empty()) {
            // A pipe may take just part of the bytes, so the loop moves on by what was written.
            const ssize_t n = ::write(to_client.get(), rest.data(), rest.size());
            ASSERT_GT(n, 0);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Every complete line the connection has written so far.
    [[nodiscard]] std::vector<json> heard() {
        // The read end is set non-blocking by pipe_peer, so an empty pipe gives -1 and ends the
        // loop instead of hanging the test. A closed pipe ends it with 0.
        char chunk[4096];
        for (ssize_t n = ::read(from_client.get(), chunk, sizeof chunk); n > 0;
             n = ::read(from_client.get(), chunk, sizeof chunk)) {
            m_heard.append(chunk, static_cast<std::size_t>(n));
        }
        std::vector<json> lines;
        // Starts from the first byte ever read, so each call returns the earlier lines again. A
        // last line without its line break is left out until the rest arrives: "{}\n{" gives one
        // message.
        for (std::size_t start = 0, end = m_heard.find('\n'); end != std::string::npos;
             start = end + 1, end = m_heard.find('\n', start)) {
            lines.push_back(json::parse(m_heard.substr(start, end - start)));
        }
        return lines;
    }
    [[nodiscard]] std::vector<json> pending() const {
        return {connection.pending().begin(), connection.pending().end()};
    }
    // Takes what the reader delivers into the pending queue until it holds `count` messages.
    [[nodiscard]] bool queued(std::size_t count) {
        // The count is a minimum, so a test that cares about the exact content compares the queue
        // afterwards.
        return tests::eventually([&] { return connection.buffer_available() && connection.pending().size() >= count; });
    }

    // All bytes read from the connection so far. There is no lock, so two threads must not call
    // heard() at the same time.
    std::string m_heard;
};

// Makes one pipe for each direction and gives the connection the write end of the first and the
// read end of the second; the test keeps the opposite ends. The clocks are replaced by tests that
// must know when the wait has looked.
PipePeer pipe_peer(common::Clocks clocks = {}) {
    auto to_server = make_pipe();
    auto from_server = make_pipe();
    EXPECT_TRUE(to_server && from_server);
    // A helper that returns a value cannot use ASSERT; `value()` throws without one, which
    // fails the test.
    EXPECT_EQ(::fcntl(to_server.value().read_end.get(), F_SETFL, O_NONBLOCK), 0);
    (void)from_server.value();
    return PipePeer{AppServerConnection::over_pipes(std::move(to_server->write_end), std::move(from_server->read_end),
                                                    default_request_timeout, clocks),
                    std::move(to_server->read_end),
                    std::move(from_server->write_end),
                    {}};
}

using Clock = std::chrono::steady_clock;

// The wait reads its clock only after a look that found nothing, so a server that counts the
// readings can answer while the wait is waiting.

TEST(WaitForRealtimeAnswer, AnswerArrivingLaterIsTakenAndTheRestStaysInOrder) {
    // Stands before the peer because the connection is given its address, and so has to be
    // destroyed first.
    const tests::CountingSteadyClock clock;
    PipePeer peer = pipe_peer({.steady = &clock});
    std::jthread server([&] {
        ASSERT_TRUE(tests::eventually([&] { return clock.reads() > 0; }));
        peer.say_lines({turn_note(1), answer_b});
        // Messages that settle nothing are sent first. A reading beyond this count shows that the
        // wait is still running after them, and only then does the answer follow.
        const auto looked = clock.reads();
        ASSERT_TRUE(tests::eventually([&] { return clock.reads() > looked; }));
        peer.say_lines({turn_note(2), answer_a, turn_note(3)});
    });
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, Clock::now() + 3s);
    // Joined before the checks, so that the server thread has finished with the peer when the test
    // reads it.
    server.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "v=0\r\ns=answer\r\n");
    // What came after the answer in the same write may still be on its way to the queue.
    ASSERT_TRUE(peer.queued(4));
    // Only the own thread's answer is missing. The other thread's answer and the note that
    // followed keep their places.
    EXPECT_EQ(peer.pending(), (std::vector<json>{turn_note(1), answer_b, turn_note(2), turn_note(3)}));
}

TEST(WaitForRealtimeAnswer, ErrorOfTheThreadEndsTheWaitAtOnce) {
    const tests::CountingSteadyClock clock;
    PipePeer peer = pipe_peer({.steady = &clock});
    std::jthread server([&] {
        ASSERT_TRUE(tests::eventually([&] { return clock.reads() > 0; }));
        // The own error comes last, so the two messages before it are already queued when the wait
        // ends, and the test needs no further waiting to compare them. The other thread's error
        // must not end the wait.
        peer.say_lines({error_note(thread_b), turn_note(1), error_note(thread_a)});
    });
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, Clock::now() + 5s);
    server.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CodexAppServerError::Rejected);
    EXPECT_EQ(peer.pending(), (std::vector<json>{error_note(thread_b), turn_note(1)}));
}

TEST(WaitForRealtimeAnswer, NoAnswerOfTheThreadIsTimeoutAtTheDeadline) {
    PipePeer peer = pipe_peer();
    peer.say_lines({answer_b, turn_note(1)});
    const auto started = Clock::now();
    // The deadline is built from the same reading that the elapsed time is measured from, so a
    // correct wait cannot come out below 300 ms.
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, started + 300ms);
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CodexAppServerError::Timeout);
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(peer.pending(), (std::vector<json>{answer_b, turn_note(1)}));
}

TEST(WaitForRealtimeAnswer, AnswerAlreadyDeliveredIsFoundEvenPastTheDeadline) {
    PipePeer peer = pipe_peer();
    peer.say_lines({turn_note(1), answer_a});
    ASSERT_TRUE(peer.queued(2));  // the reader has delivered both lines
    // The deadline passed a second ago, so this succeeds only if the queue is searched before the
    // time is checked. The messages had to be queued beforehand, as no time is left to receive
    // them.
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, Clock::now() - 1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "v=0\r\ns=answer\r\n");
    EXPECT_EQ(peer.pending(), std::vector<json>{turn_note(1)});
}

TEST(WaitForRealtimeAnswer, ClosedOutputIsProtocolAndKeepsWhatCameBefore) {
    PipePeer peer = pipe_peer();
    peer.say_lines({turn_note(1), answer_b});
    // Closes the server's end. Bytes already in the pipe can still be read before the end of input
    // shows, so both messages reach the queue. The error is Protocol and not Timeout, because no
    // answer can come any more.
    peer.to_client.reset();
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, Clock::now() + 3s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CodexAppServerError::Protocol);
    EXPECT_EQ(peer.pending(), (std::vector<json>{turn_note(1), answer_b}));
}

TEST(WaitForRealtimeAnswer, TimeRequestDuringTheWaitIsAnsweredNotQueued) {
    const tests::CountingSteadyClock clock;
    PipePeer peer = pipe_peer({.steady = &clock});
    std::jthread server([&] {
        ASSERT_TRUE(tests::eventually([&] { return clock.reads() > 0; }));
        // This is a request with an id, not a notification, so the server expects a reply while
        // the client is itself waiting.
        peer.say_lines({json{{"id", 17}, {"method", "currentTime/read"}, {"params", {{"threadId", "thr_a"}}}}});
        ASSERT_TRUE(tests::eventually([&] { return !peer.heard().empty(); }));  // answered by the wait
        peer.say_lines({answer_a});
    });
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, Clock::now() + 3s);
    server.join();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(peer.pending().empty());
    // The server thread has read this line already, but heard() keeps its bytes and returns it
    // again. Calling it here relies on the join above.
    const auto heard = peer.heard();
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0]["id"], 17);
    EXPECT_TRUE(heard[0]["result"]["currentTimeAt"].is_number_integer());
}

// The whole start as the session makes it: the request, then the wait from its response.
TEST(WaitForRealtimeAnswer, AnswerBeforeTheStartResponseIsFoundByTheFirstLook) {
    PipePeer peer = pipe_peer();
    // Everything is in the pipe before the request is made. The answer stands ahead of the
    // response with id 7, so the request has to put it in the pending queue on its way to that
    // response, or the wait would miss it.
    peer.say_lines({turn_note(1), answer_a, json{{"id", 7}, {"result", json::object()}}});
    auto params = realtime_start_params(thread_a, "v=0\r\n");
    ASSERT_TRUE(params);
    ASSERT_TRUE(peer.connection.request(7, realtime_start_method, *params));
    // The deadline is taken after the response, so the wait has a full timeout of its own,
    // whatever the request used up.
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, Clock::now() + peer.connection.timeout());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "v=0\r\ns=answer\r\n");
    EXPECT_EQ(peer.pending(), std::vector<json>{turn_note(1)});
    const auto heard = peer.heard();
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0], (json{{"id", 7}, {"method", "thread/realtime/start"}, {"params", *params}}));
}

// Codex with realtime voice switched off takes the start and then reports the error.
TEST(WaitForRealtimeAnswer, StartTakenThenRefusedIsRejected) {
    PipePeer peer = pipe_peer();
    peer.say_lines({json{{"id", 7}, {"result", json::object()}}, error_note(thread_a)});
    auto params = realtime_start_params(thread_a, "v=0\r\n");
    ASSERT_TRUE(params);
    // The start itself succeeds, since its response carries an empty result. The refusal shows
    // only in the wait that follows.
    ASSERT_TRUE(peer.connection.request(7, realtime_start_method, *params));
    const auto answer = wait_for_realtime_answer(peer.connection, thread_a, Clock::now() + peer.connection.timeout());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CodexAppServerError::Rejected);
    // The response was used up by the request and the error by the wait, so nothing is left for a
    // later reader.
    EXPECT_TRUE(peer.pending().empty());
}

}  // namespace
}  // namespace wrenfold::codex_sessions
