// Frames both ways: the bounds of the length, what a body may hold, the exact bytes written, and
// a closed peer that must not end the process.

#include "codex_desktop_ipc/codex_desktop_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "codex_desktop_ipc/ipc_fixture.h"
#include "support/row_name.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using nlohmann::json;
using tests::PrintTo;
using namespace tests::router_scripts;
using Kind = DesktopDeliveryFailure::Kind;

constexpr std::size_t largest_body = 8'388'608;

// Two connected ends: the one under test and the peer's.
struct SocketPair {
    DesktopIpcConnection ours;
    DesktopIpcConnection peer;
};

[[nodiscard]] SocketPair socket_pair() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {DesktopIpcConnection(common::UniqueFd(ends[0])), DesktopIpcConnection(common::UniqueFd(ends[1]))};
}

const json quiet_broadcast = {{"type", "broadcast"}, {"method", "noise"}};

// An object whose compact JSON is exactly `size` bytes: `base` with a padding text member.
[[nodiscard]] json padded_to(json base, std::size_t size) {
    base["pad"] = "";
    const std::size_t empty = base.dump().size();
    base["pad"] = std::string(size - empty, 'x');
    return base;
}

TEST(DesktopIpcFrames, EncodeWritesTheLittleEndianLengthAndCompactJsonWithKeysInByteOrder) {
    const json message = {
        {"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}, {"B", "é"}, {"\xc3\xa9", json::array({1, 2})}};
    const auto frame = encode_frame(message);
    ASSERT_TRUE(frame);
    const std::string body = R"({"B":"é","a":{"c":null,"d":true},"b":1,"é":[1,2]})";
    ASSERT_EQ(frame->size(), 4 + body.size());
    EXPECT_EQ(frame->substr(0, 4), std::string({static_cast<char>(body.size()), 0, 0, 0}));
    EXPECT_EQ(frame->substr(4), body);
}

TEST(DesktopIpcFrames, WrittenBodiesAreBoundedOnBothSides) {
    EXPECT_EQ(frame_for_body("").error(), CodexDesktopIpcError::FrameSizeInvalid);
    EXPECT_EQ(frame_for_body(std::string(largest_body + 1, 'x')).error(), CodexDesktopIpcError::FrameSizeInvalid);
    const auto largest = frame_for_body(std::string(largest_body, 'x'));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->substr(0, 4), std::string("\x00\x00\x80\x00", 4));
    EXPECT_EQ(encode_frame(padded_to(json::object(), largest_body + 1)).error(),
              CodexDesktopIpcError::FrameSizeInvalid);
    EXPECT_TRUE(encode_frame(padded_to(json::object(), largest_body)));
}

TEST(DesktopIpcFrames, AMessageThatCannotBeWrittenAsJsonIsASerializationFailure) {
    EXPECT_EQ(encode_frame(json{{"text", "\xff"}}).error(), CodexDesktopIpcError::FrameSerializationFailed);
}

TEST(DesktopIpcFrames, AWriteToAClosedPeerFailsWithoutASignal) {
    // The test process keeps the default SIGPIPE disposition: a write without MSG_NOSIGNAL would
    // end it here.
    SocketPair pair = socket_pair();
    pair.peer.close();
    const auto frame = encode_frame(json{{"type", "broadcast"}});
    ASSERT_TRUE(frame);
    EXPECT_EQ(write_encoded_frame(pair.ours, *frame).error(), CodexDesktopIpcError::SocketWriteFailed);
    EXPECT_EQ(send_message(pair.ours, json{{"type", "broadcast"}}, CodexDesktopIpcError::InitializeWriteFailed).error(),
              CodexDesktopIpcError::InitializeWriteFailed);
}

TEST(DesktopIpcFrames, WhatOneEndWritesTheOtherReads) {
    SocketPair pair = socket_pair();
    const json message = {{"type", "request"}, {"params", {{"text", std::string(100'000, 'y')}}}};
    const auto frame = encode_frame(message);
    ASSERT_TRUE(frame);
    // Larger than the socket's buffer: the writer and the reader take turns.
    std::jthread writer([&] { EXPECT_TRUE(write_encoded_frame(pair.peer, *frame)); });
    const auto read = read_frame(pair.ours);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, message);
}

// A peer that keeps each read inside its bound but never finishes the frame, or never reads what
// is written to it, is given up on at the connection's deadline rather than at the end of the
// frame (a 64-byte body at one byte every 100 ms takes 6.4 s to arrive).
TEST(DesktopIpcFrames, ReadsAndWritesEndAtTheConnectionsDeadline) {
    const auto deadline_in = std::chrono::milliseconds(300);
    {
        SocketPair pair = socket_pair();
        const DesktopIpcConnection ours{common::UniqueFd(::dup(pair.ours.fd())),
                                        std::chrono::steady_clock::now() + deadline_in};
        const DesktopIpcConnection& peer = pair.peer;
        std::atomic<bool> done{false};
        std::jthread trickle([&] {
            const char prefix[4] = {64, 0, 0, 0};
            (void)::send(peer.fd(), prefix, sizeof prefix, MSG_NOSIGNAL);
            for (int sent = 0; sent < 64 && !done; ++sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)::send(peer.fd(), " ", 1, MSG_NOSIGNAL);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_frame(ours).error(), CodexDesktopIpcError::SocketReadFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        done = true;
    }
    {
        SocketPair pair = socket_pair();
        const DesktopIpcConnection ours{common::UniqueFd(::dup(pair.ours.fd())),
                                        std::chrono::steady_clock::now() + deadline_in};
        const auto frame = encode_frame(padded_to(quiet_broadcast, largest_body));
        ASSERT_TRUE(frame);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(write_encoded_frame(ours, *frame).error(), CodexDesktopIpcError::SocketWriteFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

// What the router sends in place of the handshake's answer, and what the delivery then gives.
struct ReadRow {
    const char* name;
    json sent;  // steps after the handshake request was read
    std::optional<CodexDesktopIpcError> error;  // none: the delivery succeeds
};

class FrameReading : public tests::RouterTest, public testing::WithParamInterface<ReadRow> {};

TEST_P(FrameReading, BoundsAndBodiesOfReceivedFrames) {
    const ReadRow& row = GetParam();
    serve(script({steps({read(1), row.sent, send(initialize_success()), read(1), send(turn_started())})}));
    auto delivered = deliver(home(), thread_id, {{"input", json::array()}});
    if (row.error) {
        EXPECT_EQ(delivered.error(), (DesktopDeliveryFailure{Kind::NotDelivered, *row.error}));
    } else {
        EXPECT_EQ(delivered.value_or("no turn"), "turn-9");
    }
    expect_closed();
}

using DesktopIpcFrameReading = tests::RouterTest;

INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, FrameReading,
    testing::Values(
        ReadRow{"LengthZero", send_raw("00000000"), CodexDesktopIpcError::FrameSizeInvalid},
        // Only the prefix is sent: the body is never waited for.
        ReadRow{"LengthAboveTheBound", send_raw("01008000"), CodexDesktopIpcError::FrameSizeInvalid},
        ReadRow{"HalfAPrefix", steps({send_raw("0100"), close()}), CodexDesktopIpcError::SocketReadFailed},
        ReadRow{"ShortBody", steps({send_raw("0a0000007b7d"), close()}), CodexDesktopIpcError::SocketReadFailed},
        ReadRow{"EmptyArray", send_raw(raw_frame("[]")), CodexDesktopIpcError::InvalidRouterMessage},
        ReadRow{"WhiteSpaceAround", send_raw(raw_frame(" \r\n{\"type\":\"broadcast\"}\t\n ")), std::nullopt},
        ReadRow{"TrailingContent", send_raw(raw_frame("{\"type\":\"broadcast\"} x")),
                CodexDesktopIpcError::MalformedJsonFrame},
        ReadRow{"TwoValues", send_raw(raw_frame("{} {}")), CodexDesktopIpcError::MalformedJsonFrame},
        ReadRow{"InvalidUtf8", send_raw(raw_frame("{\"type\":\"broadcast\",\"x\":\"\xff\"}")),
                CodexDesktopIpcError::MalformedJsonFrame},
        ReadRow{"ByteOrderMark", send_raw(raw_frame("\xef\xbb\xbf{\"type\":\"broadcast\"}")),
                CodexDesktopIpcError::MalformedJsonFrame},
        ReadRow{"NotJson", send_raw(raw_frame("type=broadcast")), CodexDesktopIpcError::MalformedJsonFrame},
        ReadRow{"TypeNotText", send(json{{"type", 1}}), CodexDesktopIpcError::InvalidRouterMessage}),
    tests::RowName{});

// Built here rather than in the table above: every run of the test program builds the table's rows.
TEST_F(DesktopIpcFrameReading, AFrameAtTheBoundIsReadWhole) {
    const json largest = padded_to(quiet_broadcast, largest_body);
    serve(script({steps({read(1), send(largest), send(initialize_success()), read(1), send(turn_started())})}));
    EXPECT_EQ(deliver(home(), thread_id, {{"input", json::array()}}).value_or("no turn"), "turn-9");
    expect_closed();
}

// The start request is the one message whose size the caller decides: at the bound it goes out
// whole, one byte beyond it nothing goes out at all.
class DesktopIpcFrameWriting : public tests::RouterTest {
protected:
    // Turn parameters that make the start request's body exactly `size` bytes.
    [[nodiscard]] static json params_for_request_of(std::size_t size) {
        json params = {{"input", json::array()}, {"pad", ""}};
        const json request = {
            {"type", "request"},
            {"requestId", std::string(36, '0')},
            {"sourceClientId", own_client},
            {"version", 1},
            {"method", "thread-follower-start-turn"},
            {"params", {{"conversationId", thread_id}, {"turnStartParams", params}}},
        };
        params["pad"] = std::string(size - request.dump().size(), 'x');
        return params;
    }
};

TEST_F(DesktopIpcFrameWriting, AStartRequestAtTheBoundIsWrittenWhole) {
    serve(script({steps({handshake(), read(1), send(turn_started())})}));
    EXPECT_EQ(deliver(home(), thread_id, params_for_request_of(largest_body)).value_or("no turn"), "turn-9");
    expect_closed();
    const std::vector<std::string> read = bodies();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].size(), largest_body);
}

TEST_F(DesktopIpcFrameWriting, AStartRequestBeyondTheBoundIsNeverWritten) {
    serve(script({steps({handshake()})}));
    EXPECT_EQ(deliver(home(), thread_id, params_for_request_of(largest_body + 1)).error(),
              (DesktopDeliveryFailure{Kind::NotDelivered, CodexDesktopIpcError::FrameSizeInvalid}));
    expect_closed();
    EXPECT_EQ(bodies().size(), 1u) << "only the handshake";
}

}  // namespace
}  // namespace wrenfold::codex_desktop_ipc
