/*
 * Checks both directions of the line framing over real pipes, plus the channel that carries
 * received lines between threads. The writing tests send one message, close the write end and
 * compare the raw bytes left in the pipe. The reading tests go through `forwarded`, where a thread
 * writes chunks, the reader under test runs on the calling thread, and its channel is emptied only
 * after it returns. End of input depends on closing descriptors, so the order in which pipe ends
 * and channel halves are dropped is part of each test.
 */
#include "codex_app_server/framing.h"

#include "support/eventually.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::codex_app_server {
namespace {

using nlohmann::json;
using tests::PrintTo;

// What a pipe holds once its writer is closed.
std::string drain(int fd) {
    // The write end must be closed first: with it open, `read` on the emptied pipe would block
    // instead of returning 0. A read error also ends the loop, keeping what was read so far.
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// `line` holds the exact bytes expected, the final line feed included.
struct WriteRow {
    const char* name;
    json message;
    std::string line;
};

class SendMessageTest : public testing::TestWithParam<WriteRow> {};

// The messages are small enough to fit in the pipe, so the send finishes although nobody is
// reading yet.
TEST_P(SendMessageTest, WritesCompactSortedJsonAndOneLineFeed) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(send_message(pipe->write_end.get(), GetParam().message));
    pipe->write_end.reset();
    EXPECT_EQ(drain(pipe->read_end.get()), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SendMessageTest,
    testing::Values(WriteRow{"KeysSorted", json{{"params", json::object()}, {"method", "turn/start"}, {"id", 4}},
                             "{\"id\":4,\"method\":\"turn/start\",\"params\":{}}\n"},
                    WriteRow{"NestedKeysSorted",
                             json{{"b", {{"z", 1}, {"a", json::array({json{{"y", 1}, {"x", 2}}})}}}, {"a", nullptr}},
                             "{\"a\":null,\"b\":{\"a\":[{\"x\":2,\"y\":1}],\"z\":1}}\n"},
                    WriteRow{"NonAsciiAndSolidusUnescaped", json{{"text", "caf\xc3\xa9 a/b"}},
                             "{\"text\":\"caf\xc3\xa9 a/b\"}\n"},
                    WriteRow{"ControlCharacters",
                             json{{"text", std::string("a\tb\x01"
                                                       "c\n")}},
                             "{\"text\":\"a\\tb\\u0001c\\n\"}\n"},
                    WriteRow{"Initialized", json{{"method", "initialized"}}, "{\"method\":\"initialized\"}\n"}),
    tests::RowName());

TEST(SendMessage, TextThatIsNotUtf8IsProtocolAndNothingIsWritten) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    const auto sent = send_message(pipe->write_end.get(), json{{"text", std::string("\xff\xfe")}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), CodexAppServerError::Protocol);
    pipe->write_end.reset();
    EXPECT_EQ(drain(pipe->read_end.get()), "");
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process, so
// reaching the expectations is itself part of the check.
TEST(SendMessage, ClosedReaderIsProtocolWithoutEndingTheProcess) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    pipe->read_end.reset();
    const auto sent = send_message(pipe->write_end.get(), json{{"id", 1}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), CodexAppServerError::Protocol);
}

TEST(SendMessage, LineFeedThatCannotBeWrittenIsRejected) {
    // A pipe with room for exactly the JSON text: the text goes through, the line feed does not.
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    // The kernel may round the size up, so the filler is computed from the returned capacity and
    // not from 4096.
    const int capacity = ::fcntl(pipe->write_end.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    // Nobody reads this pipe, so a blocking write of the line feed would hang the test;
    // non-blocking mode makes it fail at once.
    ASSERT_EQ(::fcntl(pipe->write_end.get(), F_SETFL, O_NONBLOCK), 0);
    const json message = {{"id", 7}};
    const std::string text = message.dump();
    // The text {"id":7} is 8 bytes, so a capacity of 4096 gives 4088 bytes of filler and leaves
    // exactly 8 free.
    const std::string filler(static_cast<std::size_t>(capacity) - text.size(), 'x');
    ASSERT_EQ(::write(pipe->write_end.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    const auto sent = send_message(pipe->write_end.get(), message);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), CodexAppServerError::Rejected);
}

// Whether everything written to the pipe behind `write_end` has been read, or its reader is gone.
bool drained(int write_end) {
    // The poll does not wait. On the write end of a pipe, POLLERR means that the read end is
    // closed; this counts as drained, since the unread count might otherwise never reach zero.
    pollfd entry{write_end, POLLOUT, 0};
    if (::poll(&entry, 1, 0) == 1 && (entry.revents & POLLERR) != 0) return true;
    int unread = 0;
    return ::ioctl(write_end, FIONREAD, &unread) == 0 && unread == 0;
}

// What the reader forwarded, in order: a line, "<marker>" for the failure marker.
std::vector<std::string> forwarded(const std::vector<std::string>& chunks) {
    ignore_sigpipe();  // the reader may stop before the writer is done
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe);
    if (!pipe) return {};
    auto channel = make_line_channel();
    // The thread owns the write end, and its closing when the thread finishes is what gives the
    // reader its end of input. Writing from the calling thread could block on a full pipe before
    // the reader had started.
    std::thread writer([fd = std::move(pipe->write_end), chunks]() mutable {
        for (const std::string& chunk : chunks) {
            std::string_view rest = chunk;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
                // The reader stops at a failure marker, so a write may fail with chunks left over;
                // that is a normal end here.
                if (n <= 0) {
                    return;
                }
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            // The next chunk waits until the reader has taken all of this one, so that no read
            // holds parts of two chunks: a line written in two chunks comes in two reads.
            if (!tests::eventually([&] { return drained(fd.get()); })) return;
        }
    });
    forward_bounded_json_lines(std::move(pipe->read_end), std::move(channel.sender));
    writer.join();
    std::vector<std::string> items;
    for (;;) {
        // The reader has returned, so whatever it sent is already queued and no waiting is needed.
        // `Nothing` would mean that a sender is still alive, and it fails the expectation below.
        Received item = channel.receiver.try_receive();
        if (item.status == ReceiveStatus::Line) {
            items.push_back(item.line);
        } else if (item.status == ReceiveStatus::FailureMarker) {
            items.emplace_back("<marker>");
        } else {
            EXPECT_EQ(item.status, ReceiveStatus::Disconnected);
            return items;
        }
    }
}

// Each chunk is written on its own, so the chunk borders decide where the reads split.
struct ReadRow {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> items;
};

class ReaderTest : public testing::TestWithParam<ReadRow> {};

TEST_P(ReaderTest, ForwardsLines) { EXPECT_EQ(forwarded(GetParam().chunks), GetParam().items); }

// A marker is the last item: in "InvalidUtf8IsMarker" the valid line after the bad one is not
// forwarded. "LineSplitAcrossReads" needs four chunks for two lines, the second chunk only
// completing the text and the third bringing its line feed.
INSTANTIATE_TEST_SUITE_P(
    Framing, ReaderTest,
    testing::Values(ReadRow{"TwoLines", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
                    ReadRow{"CarriageReturnLineFeed", {"{}\r\n"}, {"{}"}},
                    ReadRow{"OnlyOneCarriageReturnRemoved", {"{}\r\r\n"}, {"{}\r"}},
                    ReadRow{"EmptyLineForwarded", {"\n{}\n"}, {"", "{}"}},
                    ReadRow{"LineSplitAcrossReads", {"{\"a\":", "1}", "\n{}", "\n"}, {"{\"a\":1}", "{}"}},
                    ReadRow{"CleanEndSendsNothing", {}, {}},
                    ReadRow{"EndInsideLineIsMarker", {"{}\n{}"}, {"{}", "<marker>"}},
                    ReadRow{"InvalidUtf8IsMarker", {"{}\n\"\xff\"\n{}\n"}, {"{}", "<marker>"}},
                    ReadRow{"SurrogateIsMarker", {"\"\xed\xa0\x80\"\n"}, {"<marker>"}},
                    ReadRow{"OverlongFormIsMarker", {"\"\xc0\xaf\"\n"}, {"<marker>"}},
                    ReadRow{"FourByteCharacterAccepted", {"\"\xf0\x9f\x99\x82\"\n"}, {"\"\xf0\x9f\x99\x82\""}}),
    tests::RowName());

// Lines at the bound are built in the tests, not in the table, which the program copies when it
// starts.
TEST(ReaderAtTheBound, ExactlyTheLimitAccepted) {
    // The limit counts the line feed: `max_line_bytes - 1` letters plus the feed make exactly
    // `max_line_bytes`. The short line after it shows that reading goes on.
    const std::string longest(max_line_bytes - 1, 'a');
    EXPECT_EQ(forwarded({longest + "\n", "{}\n"}), (std::vector<std::string>{longest, "{}"}));
}

// Here the letters alone fill the limit and the line feed is the byte too many.
TEST(ReaderAtTheBound, OneByteOverTheLimitIsMarker) {
    EXPECT_EQ(forwarded({"{}\n", std::string(max_line_bytes, 'a') + "\n", "{}\n"}),
              (std::vector<std::string>{"{}", "<marker>"}));
}

TEST(ReaderAtTheBound, EndlessLineIsMarker) {
    EXPECT_EQ(forwarded({std::string(3 * max_line_bytes, 'a')}), (std::vector<std::string>{"<marker>"}));
}

TEST(LineChannel, WaitEndsAtTheDeadlineAndReportsDisconnectionAfterTheLastItem) {
    // The sender stays alive during the first wait, so running out of time gives `Nothing` and not
    // `Disconnected`.
    auto channel = make_line_channel();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.receiver.receive_until(start + std::chrono::milliseconds(50)).status, ReceiveStatus::Nothing);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    {
        // Leaving this scope destroys the sender while its line is still queued.
        LineSender sender = std::move(channel.sender);
        ASSERT_TRUE(sender.send_line("one"));
    }
    // The deadline has already passed by the time it is checked, yet a queued line must still be
    // delivered.
    const Received first = channel.receiver.receive_until(std::chrono::steady_clock::now());
    EXPECT_EQ(first.status, ReceiveStatus::Line);
    EXPECT_EQ(first.line, "one");
    EXPECT_EQ(channel.receiver.try_receive().status, ReceiveStatus::Disconnected);
}

TEST(LineChannel, ReaderStopsWhenTheReceiverIsGone) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    auto channel = make_line_channel();
    std::thread reader([output = std::move(pipe->read_end), sender = std::move(channel.sender)]() mutable {
        forward_bounded_json_lines(std::move(output), std::move(sender));
    });
    { LineReceiver gone = std::move(channel.receiver); }
    // The write end stays open: only the failed send can end the reader.
    const std::string line = "{}\n";
    // Written only after the receiver is gone: an earlier line could be sent successfully, leaving
    // the reader blocked on the open pipe and the join below waiting forever.
    ASSERT_EQ(::write(pipe->write_end.get(), line.data(), line.size()), 3);
    reader.join();
}

}  // namespace
}  // namespace wrenfold::codex_app_server
