#include "codex_desktop_ipc/framing.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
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

// Fills `bytes` whole; false at the end of the stream, on the read time-out or on any other
// failure.
[[nodiscard]] bool read_exactly(int fd, char* bytes, std::size_t count) noexcept {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::recv(fd, bytes + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) continue;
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
        const ssize_t put = ::send(connection.fd(), frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return fail(CodexDesktopIpcError::SocketWriteFailed);
        written += static_cast<std::size_t>(put);
    }
    return {};
}

Result<json, CodexDesktopIpcError> read_frame(const DesktopIpcConnection& connection) {
    std::array<unsigned char, frame_prefix_bytes> prefix{};
    if (!read_exactly(connection.fd(), reinterpret_cast<char*>(prefix.data()), prefix.size())) {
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
    if (!read_exactly(connection.fd(), body.data(), body.size())) return fail(CodexDesktopIpcError::SocketReadFailed);
    auto value = common::read_json<json>(body, frame_body_options);
    if (!value) return fail(CodexDesktopIpcError::MalformedJsonFrame);
    return std::move(*value);
}

}  // namespace wrenfold::codex_desktop_ipc
