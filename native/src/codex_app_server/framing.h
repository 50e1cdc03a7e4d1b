#pragma once

// The JSON-lines framing between the system and an app-server child: one message per line in
// each direction, written by `send_message` and cut apart by the reader thread
// `forward_bounded_json_lines`, which hands complete lines to the waiting caller over a
// `LineChannel`.

#include "codex_app_server/child_environment.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wrenfold::codex_app_server {

using codex_protocol::CodexAppServerError;

// The longest line the reader accepts, counting its line feed. Larger lines would let a
// misbehaving child make us hold unbounded memory.
inline constexpr std::size_t max_line_bytes = 1'048'576;
// The reader's buffer: large enough that a typical message arrives in one read.
inline constexpr std::size_t reader_buffer_bytes = 8'192;

// A pipe whose both ends are closed on exec, so that no other child we start inherits them.
struct PipePair {
    UniqueFd read_end;
    UniqueFd write_end;
};
[[nodiscard]] std::optional<PipePair> make_pipe();

namespace detail {
// One item of the channel: a line, or the failure marker (no text).
using LineItem = std::optional<std::string>;

struct LineChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<LineItem> items;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

// What one receive on the channel gave.
enum class ReceiveStatus {
    Line,  // `line` holds one complete line without its terminator
    FailureMarker,  // the reader could no longer frame the child's output
    Nothing,  // nothing arrived (at once, or before the deadline)
    Disconnected,  // the reader has ended and every item it sent has been taken
};

struct Received {
    ReceiveStatus status = ReceiveStatus::Nothing;
    std::string line;
};

// The sending end of an unbounded first-in first-out line channel; the reader thread owns it.
// Dropping it tells the receiver that no more items will come.
class LineSender {
public:
    explicit LineSender(std::shared_ptr<detail::LineChannelState> state) noexcept : m_state(std::move(state)) {}
    ~LineSender();
    LineSender(LineSender&&) noexcept = default;
    LineSender& operator=(LineSender&&) = delete;
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;

    // False when the receiving end is gone, so the reader can stop.
    [[nodiscard]] bool send_line(std::string line);
    [[nodiscard]] bool send_failure_marker();

private:
    [[nodiscard]] bool send(detail::LineItem item);

    std::shared_ptr<detail::LineChannelState> m_state;
};

// The receiving end; used by the connection's holder on one thread at a time.
class LineReceiver {
public:
    explicit LineReceiver(std::shared_ptr<detail::LineChannelState> state) noexcept : m_state(std::move(state)) {}
    ~LineReceiver();
    LineReceiver(LineReceiver&&) noexcept = default;
    LineReceiver& operator=(LineReceiver&&) = delete;
    LineReceiver(const LineReceiver&) = delete;
    LineReceiver& operator=(const LineReceiver&) = delete;

    // The next item without waiting.
    [[nodiscard]] Received try_receive();
    // The next item, waiting at most until the deadline.
    [[nodiscard]] Received receive_until(std::chrono::steady_clock::time_point deadline);
    // The next item, waiting at most `timeout` of real time.
    [[nodiscard]] Received receive_for(std::chrono::steady_clock::duration timeout);

private:
    std::shared_ptr<detail::LineChannelState> m_state;
};

struct LineChannel {
    LineSender sender;
    LineReceiver receiver;
};
[[nodiscard]] LineChannel make_line_channel();

// The body of a connection's reader thread. Reads the child's output through an 8,192-byte
// buffer and sends each line (without its line feed and one carriage return before it) as one
// item. Sends the failure marker once and stops on a read error, a line longer than
// `max_line_bytes` including its line feed, output that ends inside a line, or a line that is
// not UTF-8; stops silently at the end of the output, when the receiver is gone, or when
// `wake_fd` (when not -1) becomes readable, which is how a dropped connection stops a reader
// whose output is still held open by a grandchild. Closes `output` when it returns.
void forward_bounded_json_lines(UniqueFd output, LineSender sender, int wake_fd = -1);

// Writes one message as compact JSON with its object keys in ascending order, then one line
// feed, straight to `fd` with no buffering. `Protocol` when the value cannot be written as JSON
// (a string that is not UTF-8) or the text cannot be written; `Rejected` when the line feed
// cannot be written. A broken pipe never raises SIGPIPE in the process (`ignore_sigpipe`).
[[nodiscard]] Result<void, CodexAppServerError> send_message(int fd, const nlohmann::json& message);

}  // namespace wrenfold::codex_app_server
