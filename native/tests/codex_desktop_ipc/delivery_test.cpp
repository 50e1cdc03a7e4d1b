// Starting a turn through the router: the request as written, and every outcome with its kind,
// against the fake router.

#include "codex_desktop_ipc/codex_desktop_ipc.h"

#include <gtest/gtest.h>

#include <chrono>

#include <optional>
#include <string>
#include <vector>

#include "codex_desktop_ipc/ipc_fixture.h"
#include "support/row_name.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using nlohmann::json;
using tests::PrintTo;
using namespace tests::router_scripts;
using Kind = DesktopDeliveryFailure::Kind;

// nlohmann::json keeps object keys sorted, so this dumps with "effort" before "input" whatever the
// order written here. The expected frame in the first test depends on that.
const json start_turn_params = {{"input", json::array({{{"type", "text"}, {"text", "Go on"}}})}, {"effort", "high"}};
constexpr std::string_view start_method = "thread-follower-start-turn";

// The expected result when the turn cannot have started: an argument was refused, no connection
// was made, the handshake failed, or the router answered that there is no one to handle the
// request.
[[nodiscard]] Result<std::string, DesktopDeliveryFailure> not_delivered(CodexDesktopIpcError code) {
    return fail(DesktopDeliveryFailure{Kind::NotDelivered, code});
}

// The expected result once some of the start request may have gone out and no usable answer proves
// what became of it. The turn may be running, so this kind must not be confused with NotDelivered.
[[nodiscard]] Result<std::string, DesktopDeliveryFailure> unconfirmed(CodexDesktopIpcError code) {
    return fail(DesktopDeliveryFailure{Kind::Unconfirmed, code});
}

using DesktopIpcDelivery = tests::RouterTest;

TEST_F(DesktopIpcDelivery, SendsOneStartRequestWithTheParametersUnchanged) {
    serve(script({steps({handshake(), read(1), send(turn_started())})}));
    // A failure becomes "no turn", which cannot equal the expected id.
    EXPECT_EQ(deliver(home(), thread_id, start_turn_params).value_or("no turn"), "turn-9");
    expect_closed();
    const std::vector<std::string> read = bodies();
    // This has to be an ASSERT, because the lines below index both frames.
    ASSERT_EQ(read.size(), 2u) << "no following broadcasts";
    EXPECT_EQ(tests::with_drawn_id(read[0]), tests::handshake_frame);
    // The whole body is compared as text, so an added, missing or renamed field fails the test.
    // The caller's parameters sit untouched under "turnStartParams", with the conversation id
    // beside them and not inside them.
    EXPECT_EQ(
        tests::with_drawn_id(read[1]),
        std::string(R"({"method":"thread-follower-start-turn","params":{"conversationId":")") + std::string(thread_id) +
            R"(","turnStartParams":{"effort":"high","input":[{"text":"Go on","type":"text"}]}},"requestId":"<id>","sourceClientId":"client-7","type":"request","version":1})");
    // Both comparisons above mask the request id, so reuse of one id would go unnoticed without
    // this check.
    EXPECT_NE(json::parse(read[0])["requestId"], json::parse(read[1])["requestId"]) << "every request has its own id";
}

// The order of the checks is what is tested: refused arguments must give their own code, while the
// accepted pair at the end gets past validation and so reaches the missing directory.
TEST_F(DesktopIpcDelivery, RefusesItsArgumentsBeforeAnyConnection) {
    // No router: a connection attempt would be "ipc-directory-missing".
    for (const std::string& id : {std::string(), std::string(4097, 'c'), std::string("thr\0ead", 7)}) {
        // The ids are empty, one byte over the 4096 limit, and one with a NUL inside. The explicit
        // length 7 keeps that NUL; without it the string would end at "thr" and be a valid id.
        EXPECT_EQ(deliver(home(), id, start_turn_params), not_delivered(CodexDesktopIpcError::InvalidConversationId));
    }
    // Parameters must be an object whose "input" is an array. A "threadId" is refused even when it
    // equals the conversation id, and an object with the key "0" does not pass for an array.
    const json refused[] = {
        json::object(),
        json::array({start_turn_params}),
        nullptr,
        "input",
        with_changes(start_turn_params, {{"threadId", thread_id}}),
        with_changes(start_turn_params, {{"threadId", nullptr}, {"input", "Go on"}}),
        with_changes(start_turn_params, {{"input", nullptr}}),
        with_changes(start_turn_params, {{"input", {{"0", "Go on"}}}}),
    };
    for (const json& params : refused) {
        SCOPED_TRACE(params.dump());
        EXPECT_EQ(deliver(home(), thread_id, params), not_delivered(CodexDesktopIpcError::InvalidTurnStartParams));
    }
    // The longest conversation id and the smallest parameters are taken.
    EXPECT_EQ(deliver(home(), std::string(4096, 'c'), {{"input", json::array()}}),
              not_delivered(CodexDesktopIpcError::IpcDirectoryMissing));
}

// The owner's answer to the start request, or what happens in its place.
struct OutcomeRow {
    const char* name;
    // Either a single step or a whole steps() list, as in the last row; both follow the read of
    // the start request.
    json answer;  // steps after the start request was read
    Result<std::string, DesktopDeliveryFailure> outcome;
    // The last row expects 3, because the client also writes a refusal of the request forwarded to
    // it before it goes on waiting for its own answer.
    std::size_t frames_written = 2;  // the handshake and the start request, and any refusal
};

// A class of its own, since the plain fixture has no parameter to read the row from.
class Outcome : public tests::RouterTest, public testing::WithParamInterface<OutcomeRow> {};

TEST_P(Outcome, OfAStartRequest) {
    const OutcomeRow& row = GetParam();
    serve(script({steps({handshake(), read(1), row.answer})}));
    EXPECT_EQ(deliver(home(), thread_id, start_turn_params), row.outcome);
    expect_closed();
    // Counted after expect_closed(), so that a repeat sent late on the connection is included.
    EXPECT_EQ(bodies().size(), row.frames_written) << "nothing is sent again";
}

// Starts from a good answer and changes only the named fields, so a row's failure can be traced to
// them.
[[nodiscard]] json started_with(const json& changes) { return send(with_changes(turn_started(), changes)); }
// The id is drawn at run time, so the script writes "$request" in its place. The error is any JSON
// value, which lets rows send null or an array as well as a code.
[[nodiscard]] json error_answer(json error) {
    return send({{"type", "response"},
                 {"requestId", "$request"},
                 {"resultType", "error"},
                 {"method", start_method},
                 {"error", std::move(error)}});
}

// Only three exact error codes prove that nothing started; "No-Handler" or ["no-handler"] counts
// as a rejection and stays unconfirmed. A success needs a non-empty handler and a text turn id of
// 1 to 4096 bytes without NUL: 4096 passes, 4097 does not. A result type other than success or
// error has its own code. A success without "method" is uncorrelated, yet "no-client-found" is
// accepted without one.
INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, Outcome,
    testing::Values(
        OutcomeRow{"Started", send(turn_started()), std::string("turn-9")},
        OutcomeRow{"LongestTurnId", send(turn_started(std::string(4096, 't'))), std::string(4096, 't')},
        OutcomeRow{"NoHandler", error_answer("no-handler"),
                   not_delivered(CodexDesktopIpcError::DesktopOwnerUnavailable)},
        OutcomeRow{"VersionMismatch", error_answer("request-version-mismatch"),
                   not_delivered(CodexDesktopIpcError::DesktopOwnerUnavailable)},
        OutcomeRow{"NoClientFound", error_answer("no-client-found"),
                   not_delivered(CodexDesktopIpcError::DesktopOwnerUnavailable)},
        OutcomeRow{"NoClientFoundWithoutMethod",
                   send({{"type", "response"},
                         {"requestId", "$request"},
                         {"resultType", "error"},
                         {"error", "no-client-found"}}),
                   not_delivered(CodexDesktopIpcError::DesktopOwnerUnavailable)},
        OutcomeRow{"OwnerRefused", error_answer("thread-busy"),
                   unconfirmed(CodexDesktopIpcError::StartRequestRejected)},
        OutcomeRow{"ErrorWithoutCode", error_answer(nullptr), unconfirmed(CodexDesktopIpcError::StartRequestRejected)},
        OutcomeRow{"ErrorCodeNotText", error_answer(json::array({"no-handler"})),
                   unconfirmed(CodexDesktopIpcError::StartRequestRejected)},
        OutcomeRow{"ErrorCodeOfAnotherCase", error_answer("No-Handler"),
                   unconfirmed(CodexDesktopIpcError::StartRequestRejected)},
        OutcomeRow{"SuccessWithoutHandler", started_with({{"handledByClientId", nullptr}}),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"SuccessWithAnEmptyHandler", started_with({{"handledByClientId", ""}}),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"SuccessWithAnEmptyTurnId", send(turn_started("")),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"SuccessWithAnOverlongTurnId", send(turn_started(std::string(4097, 't'))),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"SuccessWithATurnIdHoldingNul", send(turn_started(std::string("tu\0rn", 5))),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"SuccessWithANumberTurnId", send(turn_started(9)),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"SuccessWithoutTheInnerResult", started_with({{"result", {{"result", nullptr}}}}),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"SuccessWithoutResult", started_with({{"result", nullptr}}),
                   unconfirmed(CodexDesktopIpcError::InvalidStartSuccessResponse)},
        OutcomeRow{"NoResultType", started_with({{"resultType", nullptr}}),
                   unconfirmed(CodexDesktopIpcError::InvalidStartResponse)},
        OutcomeRow{"ResultTypeNotText", started_with({{"resultType", true}}),
                   unconfirmed(CodexDesktopIpcError::InvalidStartResponse)},
        OutcomeRow{"ResultTypeOtherText", started_with({{"resultType", "pending"}}),
                   unconfirmed(CodexDesktopIpcError::InvalidStartResponse)},
        OutcomeRow{"SuccessWithoutMethod", started_with({{"method", nullptr}}),
                   unconfirmed(CodexDesktopIpcError::UncorrelatedRouterResponse)},
        OutcomeRow{"ConnectionClosed", close(), unconfirmed(CodexDesktopIpcError::SocketReadFailed)},
        OutcomeRow{"MalformedAnswer", send_raw(raw_frame("{\"type\":")),
                   unconfirmed(CodexDesktopIpcError::MalformedJsonFrame)},
        OutcomeRow{"ForwardedRequestThenStarted",
                   steps({send({{"type", "request"}, {"requestId", "fwd-1"}, {"method", "thread-follower-compact"}}),
                          send(turn_started())}),
                   std::string("turn-9"), 3}),
    tests::RowName{});

TEST_F(DesktopIpcDelivery, AFailedHandshakeIsNotDelivered) {
    // Uses read(1) in place of handshake() so that the script can answer the first frame itself.
    // The start request is never written, hence NotDelivered.
    serve(script({steps({read(1), send(with_changes(initialize_success(), {{"resultType", "error"}}))})}));
    EXPECT_EQ(deliver(home(), thread_id, start_turn_params), not_delivered(CodexDesktopIpcError::InitializeRejected));
    expect_closed();
}

// The request is larger than the socket can hold, so it cannot all be written before the router
// has closed the connection: part of it may have reached the owner.
TEST_F(DesktopIpcDelivery, AStartRequestThatCannotBeWrittenIsUnconfirmed) {
    // There is no read(1) after the handshake, so the router never drains the large request.
    serve(script({steps({handshake(), close()})}));
    const json params = {{"input", json::array({{{"type", "text"}, {"text", std::string(8'000'000, 'w')}}})}};
    // The code differs from the ConnectionClosed row, where the request was read first and the
    // failure shows up on the read instead. The kind is the same for both.
    EXPECT_EQ(deliver(home(), thread_id, params), unconfirmed(CodexDesktopIpcError::StartWriteFailed));
    expect_closed();
}

// The one test that waits out a whole exchange's ten seconds: a frame that trickles in a byte at
// a time, each inside the read's five seconds, would take over four minutes.
TEST_F(DesktopIpcDelivery, AnAnswerThatTricklesInEndsAtTheExchangesDeadline) {
    // The raw bytes are given in hex. These four are the frame's length, 0x40 in little-endian
    // order, announcing the 64 body bytes that the loop sends.
    json trickle = steps({handshake(), read(1), send_raw("40000000")});
    for (int byte = 0; byte < 64; ++byte) {
        // Three seconds is inside the five-second read limit, so no single read times out. Bytes
        // arrive at about 3, 6 and 9 seconds, and the ten-second deadline passes before the
        // fourth. All 64 pauses would take 192 seconds.
        trickle.push_back(sleep_ms(3'000));
        trickle.push_back(send_raw("20"));
    }
    serve(script({trickle}));
    // A steady clock, so that a change of the system time cannot disturb the measurement.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(deliver(home(), thread_id, start_turn_params), unconfirmed(CodexDesktopIpcError::SocketReadFailed));
    // The extra three seconds leave room for scheduling delays while staying far below the length
    // of the full trickle.
    EXPECT_LT(std::chrono::steady_clock::now() - start, exchange_timeout + std::chrono::seconds(3));
    expect_closed();
}

// The one test that waits out the socket's five-second read time-out.
TEST_F(DesktopIpcDelivery, AnAnswerThatNeverComesIsUnconfirmed) {
    // The pause must outlast the five-second read limit. If it were shorter, the router would
    // close first and give the same SocketReadFailed, and the test would pass without reaching the
    // time-out.
    serve(script({steps({handshake(), read(1), sleep_ms(5'600)})}));
    EXPECT_EQ(deliver(home(), thread_id, start_turn_params), unconfirmed(CodexDesktopIpcError::SocketReadFailed));
    expect_closed();
}

}  // namespace
}  // namespace wrenfold::codex_desktop_ipc
