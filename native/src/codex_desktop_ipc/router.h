#pragma once

// The client side of the Codex desktop app's message router: where its socket lives and when it
// may be trusted, the handshake that gives this system its client id, the loop that waits for
// one correlated response while it answers what the router forwards, and the request ids.
//
// Every exchange opens its own connection, does its one piece of work and closes it; nothing
// is pooled, cached or retried, and every call blocks its caller.

#include "codex_desktop_ipc/errors.h"
#include "codex_desktop_ipc/framing.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::codex_desktop_ipc {

// The most frames one wait reads, the awaited response included.
inline constexpr std::size_t router_frame_budget = 64;
// The longest identifier copied out of a router message.
inline constexpr std::size_t max_router_identifier_bytes = 4096;

// The socket below a home: "<home>/ipc/ipc.sock".
[[nodiscard]] std::filesystem::path desktop_ipc_socket_path(const std::filesystem::path& home);

// Whether a text is an identifier this system copies out of a router message: 1 to
// `max_router_identifier_bytes` bytes without a NUL byte; and whether a value is such a text.
[[nodiscard]] bool is_router_identifier(std::string_view text);
[[nodiscard]] bool holds_router_identifier(const nlohmann::json& value);

// The trust checks, neither of which follows a symbolic link: "<home>/ipc" must be a folder of
// the effective user with mode exactly 0700 and no other bit, and `socket` a socket of the
// effective user with mode exactly 0600.
[[nodiscard]] Result<void, CodexDesktopIpcError> validate_socket_boundary(const std::filesystem::path& home,
                                                                          const std::filesystem::path& socket);

// Whether the peer's user id can be read and is this process's effective user id.
[[nodiscard]] bool peer_is_current_user(const DesktopIpcConnection& connection);

// A fresh request id: a random version 4 UUID in its 36-character lowercase form; nothing when
// the entropy source fails.
[[nodiscard]] std::optional<std::string> random_uuid_v4();

// The socket connected, checked and bounded: the trust checks, the connection (a path longer
// than a socket address holds is `SocketConnectFailed`, never cut short), both time-outs and
// the peer's user. The socket is closed on every failure.
[[nodiscard]] Result<DesktopIpcConnection, CodexDesktopIpcError> connect_to_router(const std::filesystem::path& home);

// A connection that has passed the handshake, with the client id the router gave it.
struct RouterSession {
    DesktopIpcConnection connection;
    std::string own_client_id;
};

// `connect_to_router`, then the handshake: the "initialize" request, its response and
// `parse_initialize_response`. A failed write of the request is `write_failure`, which the two
// kinds of exchange report differently. The connection is closed on every failure.
[[nodiscard]] Result<RouterSession, CodexDesktopIpcError> connect_and_handshake(const std::filesystem::path& home,
                                                                                CodexDesktopIpcError write_failure);

// Waits for the response to `request_id` and `method` within `router_frame_budget` frames.
// Broadcasts are discarded; a forwarded request is refused and a discovery request answered
// once the own client id is known, and ends the wait during the handshake; any other response
// is `UncorrelatedRouterResponse`. The awaited response has the request id and either the method
// or, for an error, no method at all.
[[nodiscard]] Result<nlohmann::json, CodexDesktopIpcError> wait_for_response(
    const DesktopIpcConnection& connection, std::string_view request_id, std::string_view method,
    const std::optional<std::string>& own_client_id);

// Refuses a request that the router forwarded to this system with a "no-handler" error response
// in the own client's name; nothing is sent for one without a usable request id and method.
[[nodiscard]] Result<void, CodexDesktopIpcError> reject_forwarded_request(const DesktopIpcConnection& connection,
                                                                          const nlohmann::json& message,
                                                                          std::string_view own_client_id);

// Answers a discovery request: this system never offers to handle anything.
[[nodiscard]] Result<void, CodexDesktopIpcError> respond_to_discovery(const DesktopIpcConnection& connection,
                                                                      const nlohmann::json& message);

// The own client id from the handshake's response: a success whose "result"."clientId" is a
// router identifier equal to its "handledByClientId".
[[nodiscard]] Result<std::string, CodexDesktopIpcError> parse_initialize_response(const nlohmann::json& message);

// Writes one message: `encode_frame`'s failure, or `write_failure` when the write fails.
[[nodiscard]] Result<void, CodexDesktopIpcError> send_message(const DesktopIpcConnection& connection,
                                                              const nlohmann::json& message,
                                                              CodexDesktopIpcError write_failure);

// A request in the own client's name, version 1, with a fresh request id; the id is returned
// beside it. Nothing when no id can be drawn.
struct RouterRequest {
    std::string request_id;
    nlohmann::json message;
};
[[nodiscard]] std::optional<RouterRequest> router_request(std::string_view own_client_id, std::string_view method,
                                                          nlohmann::json params);

}  // namespace wrenfold::codex_desktop_ipc
