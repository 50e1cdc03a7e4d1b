#include "codex_desktop_ipc/framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>

#include "common/strict_json.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using nlohmann::json;

// The desktop app's messages are small records; the nesting bound of all outside JSON applies,
// and a byte order mark is not the white space a body may have around its value.
constexpr common::JsonReadOptions frame_body_options{
    .repeated_keys = common::RepeatedKeys::KeepLast,
    .byte_order_mark = common::ByteOrderMark::Refuse,
    .nul_byte = common::NulByte::Refuse,
    .max_depth = common::max_outside_json_depth,
};

// Waits until the socket is ready for `events`: at most the per-read bound each time, and never
// past the connection's deadline. False when either has passed or the wait fails.
[[nodiscard]] bool wait_until_ready(const DesktopIpcConnection& connection, short events) noexcept {
    using std::chrono::steady_clock;
    while (true) {
        const steady_clock::time_point now = steady_clock::now();
        if (now >= connection.deadline()) return false;
        const auto left = std::min<steady_clock::duration>(connection.deadline() - now, socket_timeout);
        pollfd ready{.fd = connection.fd(), .events = events, .revents = 0};
        const int got = ::poll(&ready, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        if (got < 0 && errno == EINTR) continue;
        // A hang-up or an error reads as ready: the read or write that follows reports it.
        return got > 0;
    }
}

// Fills `bytes` whole; false at the end of the stream, on the read time-out, at the deadline or
// on any other failure.
[[nodiscard]] bool read_exactly(const DesktopIpcConnection& connection, char* bytes, std::size_t count) noexcept {
    std::size_t filled = 0;
    while (filled < count) {
        if (!wait_until_ready(connection, POLLIN)) return false;
        const ssize_t got = ::recv(connection.fd(), bytes + filled, count - filled, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

Result<std::string, CodexDesktopIpcError> frame_for_body(std::string_view body) {
    if (body.empty() || body.size() > max_frame_body_bytes) return fail(CodexDesktopIpcError::FrameSizeInvalid);
    std::string frame;
    frame.reserve(frame_prefix_bytes + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    for (std::size_t i = 0; i < frame_prefix_bytes; ++i) {
        frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFFu));
    }
    frame.append(body);
    return frame;
}

Result<std::string, CodexDesktopIpcError> encode_frame(const json& message) {
    std::string body;
    try {
        // nlohmann's objects keep their members sorted by key, compared byte by byte.
        body = message.dump();
    } catch (const json::exception&) {
        return fail(CodexDesktopIpcError::FrameSerializationFailed);
    } catch (const std::bad_alloc&) {
        return fail(CodexDesktopIpcError::FrameSerializationFailed);
    }
    return frame_for_body(body);
}

Result<void, CodexDesktopIpcError> write_encoded_frame(const DesktopIpcConnection& connection, std::string_view frame) {
    std::size_t written = 0;
    while (written < frame.size()) {
        if (!wait_until_ready(connection, POLLOUT)) return fail(CodexDesktopIpcError::SocketWriteFailed);
        const ssize_t put = ::send(connection.fd(), frame.data() + written, frame.size() - written,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (put <= 0) return fail(CodexDesktopIpcError::SocketWriteFailed);
        written += static_cast<std::size_t>(put);
    }
    return {};
}

Result<json, CodexDesktopIpcError> read_frame(const DesktopIpcConnection& connection) {
    std::array<unsigned char, frame_prefix_bytes> prefix{};
    if (!read_exactly(connection, reinterpret_cast<char*>(prefix.data()), prefix.size())) {
        return fail(CodexDesktopIpcError::SocketReadFailed);
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < frame_prefix_bytes; ++i) length |= std::uint32_t{prefix[i]} << (8 * i);
    if (length == 0 || length > max_frame_body_bytes) return fail(CodexDesktopIpcError::FrameSizeInvalid);

    std::string body;
    try {
        body.resize(length);
    } catch (const std::bad_alloc&) {
        return fail(CodexDesktopIpcError::SocketReadFailed);
    }
    if (!read_exactly(connection, body.data(), body.size())) return fail(CodexDesktopIpcError::SocketReadFailed);
    auto value = common::read_json<json>(body, frame_body_options);
    if (!value) return fail(CodexDesktopIpcError::MalformedJsonFrame);
    return std::move(*value);
}

}  // namespace wrenfold::codex_desktop_ipc
