/*
 * Cuts a child process's output into lines on a reader thread and passes them to a waiting caller
 * through a shared queue, and writes JSON messages the other way. The sender and the receiver hold
 * the same state, and its mutex guards the queue and the two alive flags. Each end clears its own
 * flag when destroyed, which is how the other learns that it is gone. Messages going out do not
 * pass through the queue; they are written directly to the descriptor.
 */
#include "codex_app_server/framing.h"

#include "common/fd_io.h"
#include "common/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace wrenfold::codex_app_server {

std::optional<PipePair> make_pipe() {
    std::array<int, 2> fds{};
    // The flag is set as the pipe is created, so no other thread can start a child between
    // creation and marking.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

LineChannel make_line_channel() {
    auto state = std::make_shared<detail::LineChannelState>();
    return LineChannel{LineSender(state), LineReceiver(state)};
}

LineSender::~LineSender() {
    // Moving a sender empties its pointer, so only the last holder reports the end of the channel.
    if (!m_state) {
        return;  // moved from
    }
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->sender_alive = false;
    }
    // Wakes a receiver that waits on an empty queue; without this it would sleep until its
    // deadline although nothing more can come.
    m_state->ready.notify_all();
}

bool LineSender::send(detail::LineItem item) {
    {
        const std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive) {
            return false;
        }
        // The queue has no limit, so a send never waits for the receiver to catch up.
        m_state->items.push_back(std::move(item));
    }
    m_state->ready.notify_one();
    return true;
}

bool LineSender::send_line(std::string line) { return send(detail::LineItem(std::move(line))); }

// The marker is an item without a string, which keeps it distinct from an empty line, an item
// holding an empty string.
bool LineSender::send_failure_marker() { return send(detail::LineItem()); }

LineReceiver::~LineReceiver() {
    if (!m_state) {
        return;
    }
    const std::lock_guard lock(m_state->mutex);
    m_state->receiver_alive = false;
    // What was sent but never taken is released now rather than when the reader ends.
    m_state->items.clear();
}

namespace {

// The caller must hold the state's mutex and have checked that the queue is not empty.
Received take_front(detail::LineChannelState& state) {
    detail::LineItem item = std::move(state.items.front());
    state.items.pop_front();
    if (!item) {
        return Received{ReceiveStatus::FailureMarker, {}};
    }
    return Received{ReceiveStatus::Line, std::move(*item)};
}

}  // namespace

Received LineReceiver::try_receive() {
    const std::lock_guard lock(m_state->mutex);
    // The queue is looked at before the sender's flag, so lines sent just before the sender ended
    // are still delivered.
    if (!m_state->items.empty()) {
        return take_front(*m_state);
    }
    return Received{m_state->sender_alive ? ReceiveStatus::Nothing : ReceiveStatus::Disconnected, {}};
}

Received LineReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_state->mutex);
    // The result is that of the condition itself, checked under the lock, so spurious wake-ups are
    // absorbed and an item already queued is returned even when the deadline has passed.
    const bool woken = m_state->ready.wait_until(lock, deadline,
                                                 [&] { return !m_state->items.empty() || !m_state->sender_alive; });
    if (!m_state->items.empty()) {
        return take_front(*m_state);
    }
    // The condition held with an empty queue, so it can only have been the sender's end.
    if (woken) {
        return Received{ReceiveStatus::Disconnected, {}};
    }
    return Received{ReceiveStatus::Nothing, {}};
}

Received LineReceiver::receive_for(std::chrono::steady_clock::duration timeout) {
    return receive_until(std::chrono::steady_clock::now() + timeout);
}

namespace {

enum class ReadOutcome { Data, End, Error, Woken };

// One read of the child's output; with a wake descriptor the wait is a poll on both, so that
// dropping the connection can end the reader even while someone else holds the output open.
ReadOutcome read_some(int fd, int wake_fd, char* into, std::size_t capacity, std::size_t& count) {
    if (wake_fd >= 0) {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ReadOutcome::Error;
            }
            // The wake descriptor is checked first, so a stop wins over output that is ready at
            // the same time. Any event counts, including a hang-up, which poll reports without
            // being asked.
            if (fds[1].revents != 0) {
                return ReadOutcome::Woken;
            }
            // A hang-up or an error on the output also leaves the wait; the read below then tells
            // which it was.
            if (fds[0].revents != 0) {
                break;
            }
        }
    }
    for (;;) {
        const ssize_t n = ::read(fd, into, capacity);
        if (n > 0) {
            count = static_cast<std::size_t>(n);
            return ReadOutcome::Data;
        }
        if (n == 0) {
            return ReadOutcome::End;
        }
        if (errno == EINTR) {
            continue;
        }
        return ReadOutcome::Error;
    }
}

}  // namespace

void forward_bounded_json_lines(UniqueFd output, LineSender sender, int wake_fd) {
    std::array<char, reader_buffer_bytes> buffer{};
    std::size_t start = 0;
    std::size_t end = 0;
    // One byte more than the longest accepted line may be read for a line, so that a line whose
    // line feed comes one byte too late is told apart from one that fits exactly.
    constexpr std::size_t read_limit = max_line_bytes + 1;
    for (;;) {
        std::string line;
        bool complete = false;
        while (!complete) {
            // Reads only once the buffer is used up, since one read may bring several lines. After
            // reading "a\nb\n", the first line takes bytes 0 to 1 and the second bytes 2 to 3, and
            // only then do start and end meet at 4.
            if (start == end) {
                std::size_t count = 0;
                switch (read_some(output.get(), wake_fd, buffer.data(), buffer.size(), count)) {
                    case ReadOutcome::Data:
                        start = 0;
                        end = count;
                        break;
                    case ReadOutcome::End:
                        if (!line.empty()) {
                            (void)sender.send_failure_marker();  // the output ended inside a line
                        }
                        return;
                    case ReadOutcome::Error: (void)sender.send_failure_marker(); return;
                    case ReadOutcome::Woken: return;
                }
            }
            const char* const from = buffer.data() + start;
            // Never takes more than the line may still grow, so its size cannot pass the read
            // limit and the subtraction cannot wrap below zero.
            const std::size_t take = std::min(end - start, read_limit - line.size());
            const void* const feed = std::memchr(from, '\n', take);
            if (feed != nullptr) {
                const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - from) + 1;
                line.append(from, length);
                start += length;
                complete = true;
            } else {
                line.append(from, take);
                start += take;
                if (line.size() >= read_limit) {
                    // Too long: detected without reading the rest of the line.
                    (void)sender.send_failure_marker();
                    return;
                }
            }
        }
        // Reached with a line feed as byte 1,048,577, one too late; a line whose line feed is byte
        // 1,048,576 passes.
        if (line.size() > max_line_bytes) {
            (void)sender.send_failure_marker();
            return;
        }
        // The last byte is the line feed here, as the inner loop ends only after finding one.
        // "abc\r\n" becomes "abc", while "abc\r\r\n" keeps one carriage return.
        line.pop_back();
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!common::is_valid_utf8(line)) {
            (void)sender.send_failure_marker();
            return;
        }
        if (!sender.send_line(std::move(line))) {
            return;
        }
    }
}

Result<void, CodexAppServerError> send_message(int fd, const nlohmann::json& message) {
    ignore_sigpipe();
    std::string text;
    try {
        // The compact form escapes line feeds inside strings, so the text stays on one line and
        // the line feed written below is its only one.
        text = message.dump();
    } catch (const nlohmann::json::exception&) {
        return fail(CodexAppServerError::Protocol);
    }
    if (!common::write_all(fd, text)) {
        return fail(CodexAppServerError::Protocol);
    }
    if (!common::write_all(fd, "\n")) {
        return fail(CodexAppServerError::Rejected);
    }
    return {};
}

}  // namespace wrenfold::codex_app_server
