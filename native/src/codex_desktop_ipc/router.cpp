/*
 * Opens a Unix socket under a home, checks who owns it, introduces this process to the router and
 * then exchanges correlated JSON messages over it. The path and peer checks come before the first
 * byte is sent, and the handshake before any request that carries an own client id, since that id
 * comes from the handshake's response. Incoming frames pass through one waiting loop, which
 * answers what the router forwards between reads on the same connection. The connection carries
 * its deadline with it, so handshake, answers and later requests all draw on the same time.
 */
#include "codex_desktop_ipc/router.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/entropy.h"
#include "common/hex.h"
#include "common/json_members.h"
#include "platform/processes.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using common::member;
using common::text_member;
using nlohmann::json;

// Both constants are compared with the whole st_mode, so the file type and all permission bits are
// checked in one step. A folder with mode 0755 fails, and so does one with 01700, because an extra
// bit counts as much as a missing one.
constexpr mode_t trusted_directory_mode = S_IFDIR | 0700;
constexpr mode_t trusted_socket_mode = S_IFSOCK | 0600;

// The client type this system names itself with in the handshake.
constexpr std::string_view own_client_type = "wrenfold";
// The sender's name before the router has given this client one.
constexpr std::string_view initializing_client_id = "initializing-client";

// The frame functions wait in poll and pass MSG_DONTWAIT, so these options bound only calls that
// block in the kernel itself.
[[nodiscard]] bool set_timeout(int fd, int option) noexcept {
    const timeval timeout{.tv_sec = socket_timeout.count(), .tv_usec = 0};
    return ::setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

}  // namespace

std::filesystem::path desktop_ipc_socket_path(const std::filesystem::path& home) { return home / "ipc" / "ipc.sock"; }

bool is_router_identifier(std::string_view text) {
    return !text.empty() && text.size() <= max_router_identifier_bytes && text.find('\0') == std::string_view::npos;
}

bool holds_router_identifier(const json& value) {
    // The type test has to come first: get_ref throws when the value is not a string.
    return value.is_string() && is_router_identifier(std::string_view(value.get_ref<const std::string&>()));
}

Result<void, CodexDesktopIpcError> validate_socket_boundary(const std::filesystem::path& home,
                                                            const std::filesystem::path& socket) {
    const uid_t user = ::geteuid();
    struct stat directory {};
    // Any failure of lstat gives this kind, a denied look-up as well as an absent folder. The
    // folder is examined before the socket, so its error wins when both are wrong.
    if (::lstat((home / "ipc").c_str(), &directory) != 0) return fail(CodexDesktopIpcError::IpcDirectoryMissing);
    if (directory.st_uid != user || directory.st_mode != trusted_directory_mode) {
        return fail(CodexDesktopIpcError::InsecureIpcDirectory);
    }
    struct stat status {};
    if (::lstat(socket.c_str(), &status) != 0) return fail(CodexDesktopIpcError::DesktopIpcUnavailable);
    // A symbolic link has S_IFLNK among its mode bits, so it fails this comparison even when its
    // target would pass.
    if (status.st_mode != trusted_socket_mode || status.st_uid != user) {
        return fail(CodexDesktopIpcError::InsecureIpcSocket);
    }
    return {};
}

bool peer_is_current_user(const DesktopIpcConnection& connection) {
    // The path checks describe a file, while this asks the kernel about the process at the other
    // end. An unreadable user id counts as a mismatch.
    const std::optional<uid_t> peer = platform::socket_peer_user_id(connection.fd());
    return peer.has_value() && *peer == ::geteuid();
}

std::optional<std::string> random_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (!common::fill_random(bytes)) return std::nullopt;
    // The upper half of byte 6 becomes the version and the top two bits of byte 8 the variant:
    // 0xA7 turns into 0x47, and 0xFF into 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        common::append_hex(text, bytes[i]);
        // Hyphens follow bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits: 32
        // digits and 4 hyphens make the 36 reserved characters.
        if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
    }
    return text;
}

Result<DesktopIpcConnection, CodexDesktopIpcError> connect_to_router(const std::filesystem::path& home) {
    const std::filesystem::path socket_path = desktop_ipc_socket_path(home);
    if (auto trusted = validate_socket_boundary(home, socket_path); !trusted) return fail(trusted.error());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket_path.native();
    // A cut path would name another socket, so one that does not fit with its NUL is refused.
    if (path.size() >= sizeof address.sun_path) return fail(CodexDesktopIpcError::SocketConnectFailed);
    // The terminating NUL is not copied; it comes from the zeroed address, and the size check
    // leaves room for at least one. With a sun_path of 108 bytes, a path of 107 is the longest
    // that passes.
    std::memcpy(address.sun_path, path.data(), path.size());

    // The exchange's deadline starts here, through the constructor's default argument, so
    // connecting already uses up part of it. From here on each early return closes the descriptor.
    DesktopIpcConnection connection{common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    if (connection.fd() < 0) return fail(CodexDesktopIpcError::SocketConnectFailed);
    if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(CodexDesktopIpcError::SocketConnectFailed);
    }
    if (!set_timeout(connection.fd(), SO_RCVTIMEO) || !set_timeout(connection.fd(), SO_SNDTIMEO)) {
        return fail(CodexDesktopIpcError::SocketTimeoutSetupFailed);
    }
    if (!peer_is_current_user(connection)) return fail(CodexDesktopIpcError::SocketPeerOwnerMismatch);
    return connection;
}

Result<RouterSession, CodexDesktopIpcError> connect_and_handshake(const std::filesystem::path& home,
                                                                  CodexDesktopIpcError write_failure) {
    auto connection = connect_to_router(home);
    if (!connection) return fail(connection.error());
    const std::optional<std::string> request_id = random_uuid_v4();
    if (!request_id) return fail(CodexDesktopIpcError::RequestIdGenerationFailed);
    // Every inner pair starts with a string, which makes nlohmann build an object instead of an
    // array.
    const json request = {
        {"type", "request"}, {"requestId", *request_id}, {"sourceClientId", initializing_client_id},
        {"version", 0},      {"method", "initialize"},   {"params", {{"clientType", own_client_type}}},
    };
    if (auto sent = send_message(*connection, request, write_failure); !sent) return fail(sent.error());
    // No client id exists yet, and passing none makes a forwarded request or a discovery request
    // end the wait.
    auto response = wait_for_response(*connection, *request_id, "initialize", std::nullopt);
    if (!response) return fail(response.error());
    auto own_client_id = parse_initialize_response(*response);
    if (!own_client_id) return fail(own_client_id.error());
    // Moving the connection keeps its deadline, so the session has only the time the handshake
    // left over.
    return RouterSession{std::move(*connection), std::move(*own_client_id)};
}

Result<json, CodexDesktopIpcError> wait_for_response(const DesktopIpcConnection& connection,
                                                     std::string_view request_id, std::string_view method,
                                                     const std::optional<std::string>& own_client_id) {
    // Every frame uses up budget, discarded broadcasts included: 63 broadcasts and then the
    // response succeed, while 64 broadcasts fail before the response is read.
    for (std::size_t frames = 0; frames < router_frame_budget; ++frames) {
        auto message = read_frame(connection);
        if (!message) return fail(message.error());
        const std::string* type = text_member(*message, "type");
        if (type == nullptr) return fail(CodexDesktopIpcError::InvalidRouterMessage);
        if (*type == "broadcast") continue;
        if (*type == "request") {
            if (!own_client_id) return fail(CodexDesktopIpcError::UnexpectedForwardedRequest);
            if (auto refused = reject_forwarded_request(connection, *message, *own_client_id); !refused) {
                return fail(refused.error());
            }
            continue;
        }
        if (*type == "client-discovery-request") {
            if (!own_client_id) return fail(CodexDesktopIpcError::UnexpectedClientDiscovery);
            if (auto answered = respond_to_discovery(connection, *message); !answered) return fail(answered.error());
            continue;
        }
        if (*type == "response") {
            const std::string* id = text_member(*message, "requestId");
            const std::string* answered_method = text_member(*message, "method");
            const std::string* result_type = text_member(*message, "resultType");
            // The router's own error answers may come without the method of the request.
            const bool method_matches = answered_method != nullptr ? *answered_method == method
                                                                   : result_type != nullptr && *result_type == "error";
            // An error that names a different method does not match, nor does a success without a
            // method. The id and method pointers refer into the message, so nothing may read them
            // after the move.
            if (id != nullptr && *id == request_id && method_matches) return std::move(*message);
            return fail(CodexDesktopIpcError::UncorrelatedRouterResponse);
        }
        return fail(CodexDesktopIpcError::InvalidRouterMessage);
    }
    return fail(CodexDesktopIpcError::RouterFrameLimitExceeded);
}

Result<void, CodexDesktopIpcError> reject_forwarded_request(const DesktopIpcConnection& connection, const json& message,
                                                            std::string_view own_client_id) {
    const json* request_id = member(message, "requestId");
    const json* method = member(message, "method");
    // Both values are checked before they are echoed, which bounds the size of the answer.
    if (request_id == nullptr || method == nullptr || !holds_router_identifier(*request_id) ||
        !holds_router_identifier(*method)) {
        return fail(CodexDesktopIpcError::InvalidForwardedRequest);
    }
    const json answer = {
        {"type", "response"}, {"requestId", *request_id},           {"resultType", "error"},
        {"method", *method},  {"handledByClientId", own_client_id}, {"error", "no-handler"},
    };
    // A failed write here is reported as SocketWriteFailed, not as the kind the caller chose for
    // its own request, and it ends the caller's wait.
    return send_message(connection, answer, CodexDesktopIpcError::SocketWriteFailed);
}

Result<void, CodexDesktopIpcError> respond_to_discovery(const DesktopIpcConnection& connection, const json& message) {
    const json* request_id = member(message, "requestId");
    if (request_id == nullptr || !holds_router_identifier(*request_id)) {
        return fail(CodexDesktopIpcError::InvalidDiscoveryRequest);
    }
    const json answer = {
        {"type", "client-discovery-response"},
        {"requestId", *request_id},
        {"response", {{"canHandle", false}}},
    };
    return send_message(connection, answer, CodexDesktopIpcError::SocketWriteFailed);
}

Result<std::string, CodexDesktopIpcError> parse_initialize_response(const json& message) {
    const std::string* result_type = text_member(message, "resultType");
    // The result type is judged first, so a refusal is InitializeRejected and only a success with
    // unusable ids is InvalidInitializeResponse.
    if (result_type == nullptr || *result_type != "success") return fail(CodexDesktopIpcError::InitializeRejected);
    const json* result = member(message, "result");
    const json* client_id = result == nullptr ? nullptr : member(*result, "clientId");
    const std::string* handler = text_member(message, "handledByClientId");
    // The order matters: get_ref is reached only once the client id is known to be a string.
    // Equality then gives the handler the same length and NUL limits without a check of its own.
    if (client_id == nullptr || !holds_router_identifier(*client_id) || handler == nullptr ||
        client_id->get_ref<const std::string&>() != *handler) {
        return fail(CodexDesktopIpcError::InvalidInitializeResponse);
    }
    return *handler;
}

Result<void, CodexDesktopIpcError> send_message(const DesktopIpcConnection& connection, const json& message,
                                                CodexDesktopIpcError write_failure) {
    auto frame = encode_frame(message);
    if (!frame) return fail(frame.error());
    // An encoding failure has returned by now with nothing sent; a time-out, a passed deadline and
    // a closed peer all become the caller's kind.
    if (!write_encoded_frame(connection, *frame)) return fail(write_failure);
    return {};
}

std::optional<RouterRequest> router_request(std::string_view own_client_id, std::string_view method, json params) {
    std::optional<std::string> request_id = random_uuid_v4();
    if (!request_id) return std::nullopt;
    json message = {
        {"type", "request"}, {"requestId", *request_id}, {"sourceClientId", own_client_id},
        {"version", 1},      {"method", method},         {"params", std::move(params)},
    };
    // The message already holds its own copy of the id, so the original can be moved out for
    // matching the response later.
    return RouterRequest{std::move(*request_id), std::move(message)};
}

}  // namespace wrenfold::codex_desktop_ipc
