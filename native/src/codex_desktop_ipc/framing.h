#pragma once

// The router's frames: a 4-byte little-endian length, then that many bytes of one JSON value. The
// connection they travel on is owned by one exchange and closed when it goes.

#include "codex_desktop_ipc/errors.h"
#include "common/child_process.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace wrenfold::codex_desktop_ipc {

// The longest body a frame may carry, either way; a body is held in memory whole.
inline constexpr std::size_t max_frame_body_bytes = 8'388'608;
inline constexpr std::size_t frame_prefix_bytes = 4;

// Every read and every write on the socket waits at most this long.
inline constexpr std::chrono::seconds socket_timeout{5};
// And a whole exchange, from the connection to its last frame, at most this long: a peer that
// sends a byte just inside each read's bound would otherwise hold the caller for as long as an
// 8 MiB frame takes to trickle in.
inline constexpr std::chrono::seconds exchange_timeout{10};

// One connected stream socket to the router, closed when the value goes, and the time by which
// everything read or written on it must be done. Used by one thread.
class DesktopIpcConnection {
public:
    explicit DesktopIpcConnection(common::UniqueFd socket,
                                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                                   exchange_timeout) noexcept
        : m_socket(std::move(socket)), m_deadline(deadline) {}

    [[nodiscard]] int fd() const noexcept { return m_socket.get(); }
    [[nodiscard]] std::chrono::steady_clock::time_point deadline() const noexcept { return m_deadline; }
    // Closes the socket now; the drop does the same.
    void close() noexcept { m_socket.reset(); }

private:
    common::UniqueFd m_socket;
    std::chrono::steady_clock::time_point m_deadline;
};

// The whole frame for a body, prefix included; a body of 0 or more than `max_frame_body_bytes`
// bytes is `FrameSizeInvalid`.
[[nodiscard]] Result<std::string, CodexDesktopIpcError> frame_for_body(std::string_view body);

// The frame of a message: its compact JSON, the members of every object in ascending byte order
// of their keys (`FrameSerializationFailed` when it cannot be written, such as a text that is not
// UTF-8), framed by `frame_for_body`.
[[nodiscard]] Result<std::string, CodexDesktopIpcError> encode_frame(const nlohmann::json& message);

// Writes every byte, repeating interrupted writes. A closed peer is `SocketWriteFailed`, never a
// signal, and so are the write time-out and the connection's deadline.
[[nodiscard]] Result<void, CodexDesktopIpcError> write_encoded_frame(const DesktopIpcConnection& connection,
                                                                     std::string_view frame);

// Reads one frame and parses its body: `SocketReadFailed` for the end of the stream, a time-out,
// the connection's deadline or another read failure, `FrameSizeInvalid` for a length of 0 or beyond the bound (the body is not
// read), `MalformedJsonFrame` for a body that is not one JSON value with at most white space
// around it. Any JSON value is returned; a message that is not an object fails its reader.
[[nodiscard]] Result<nlohmann::json, CodexDesktopIpcError> read_frame(const DesktopIpcConnection& connection);

}  // namespace wrenfold::codex_desktop_ipc
