// A byte stream from the desktop app's router, fed through a socket pair to the wait for one
// response, as after the handshake (the first byte's low bit set) or during it. The stream is
// written whole and then ended before the wait starts, so nothing can hold it; the wait must end
// with the response or an error, within its frame budget, and read nothing past the frame that
// ended it (for a frame whose length is refused, nothing past its length). What the router is
// sent back stays unread in the other end.

#include "codex_desktop_ipc/framing.h"
#include "codex_desktop_ipc/router.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace wrenfold::codex_desktop_ipc;

// The stream is written before it is read, so it must fit the socket's buffers.
constexpr std::size_t max_stream_bytes = 65536;

// Where a reader of `stream` may stop: at the end of each whole frame, just after the length of
// the first frame whose length is refused, and at the end of the stream.
struct Boundaries {
    std::set<std::size_t> stops;
    // Frame `i` ends at `frame_ends[i]`.
    std::vector<std::size_t> frame_ends;
    std::optional<std::size_t> refused_length_end;
};

[[nodiscard]] Boundaries boundaries_of(std::string_view stream) {
    Boundaries found;
    std::size_t at = 0;
    while (stream.size() - at >= frame_prefix_bytes) {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < frame_prefix_bytes; ++i) {
            length |= std::uint32_t{static_cast<unsigned char>(stream[at + i])} << (8 * i);
        }
        if (length == 0 || length > max_frame_body_bytes) {
            found.refused_length_end = at + frame_prefix_bytes;
            found.stops.insert(at + frame_prefix_bytes);
            break;
        }
        if (stream.size() - at - frame_prefix_bytes < length) break;
        at += frame_prefix_bytes + length;
        found.frame_ends.push_back(at);
        found.stops.insert(at);
    }
    found.stops.insert(stream.size());
    return found;
}

[[nodiscard]] std::size_t unread_bytes(int fd) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0) std::abort();
    return static_cast<std::size_t>(pending);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool after_handshake = (data[0] & 1) != 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1,
                                  std::min<std::size_t>(size - 1, max_stream_bytes));

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    const int router = ends[1];
    for (const int fd : ends) {
        const int buffer = 4 * static_cast<int>(max_stream_bytes);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    if (::fcntl(router, F_SETFL, O_NONBLOCK) != 0) std::abort();
    std::size_t written = 0;
    while (written < stream.size()) {
        const ssize_t put = ::send(router, stream.data() + written, stream.size() - written, MSG_NOSIGNAL);
        if (put <= 0) break;
        written += static_cast<std::size_t>(put);
    }
    // What did not fit is not part of this stream.
    const std::string_view sent = stream.substr(0, written);
    if (::shutdown(router, SHUT_WR) != 0) std::abort();

    // The deadline only matters if a read waited, which an ended stream never makes it do.
    const DesktopIpcConnection connection(wrenfold::common::UniqueFd(ends[0]),
                                          std::chrono::steady_clock::now() + std::chrono::minutes(1));
    const std::optional<std::string> own_client_id = after_handshake ? std::optional<std::string>("client-1")
                                                                     : std::nullopt;
    const auto response = wait_for_response(connection, "request-1", "initialize", own_client_id);

    const std::size_t consumed = sent.size() - unread_bytes(connection.fd());
    const Boundaries boundaries = boundaries_of(sent);
    if (boundaries.stops.count(consumed) == 0) std::abort();
    // Nothing past the budget's last frame.
    if (boundaries.frame_ends.size() >= router_frame_budget &&
        consumed > boundaries.frame_ends[router_frame_budget - 1]) {
        std::abort();
    }
    const bool at_a_frame_end = std::find(boundaries.frame_ends.begin(), boundaries.frame_ends.end(), consumed) !=
                                boundaries.frame_ends.end();
    if (response) {
        // The response is the last frame read, whole.
        if (!at_a_frame_end || !response->is_object()) std::abort();
        if (response->value("type", nlohmann::json()) != "response" ||
            response->value("requestId", nlohmann::json()) != "request-1") {
            std::abort();
        }
    } else if (boundaries.refused_length_end == consumed && !at_a_frame_end) {
        if (response.error() != CodexDesktopIpcError::FrameSizeInvalid) std::abort();
    } else if (!at_a_frame_end) {
        // Only the stream's end stops a reader inside a frame.
        if (consumed != sent.size() || response.error() != CodexDesktopIpcError::SocketReadFailed) std::abort();
    }

    // A connection past its deadline reads nothing at all.
    if (!sent.empty() && unread_bytes(connection.fd()) > 0) {
        const std::size_t before = unread_bytes(connection.fd());
        const int again = ::dup(connection.fd());
        if (again < 0) std::abort();
        const DesktopIpcConnection late(wrenfold::common::UniqueFd(again), std::chrono::steady_clock::now());
        if (read_frame(late) || unread_bytes(late.fd()) != before) std::abort();
    }
    ::close(router);
    return 0;
}
