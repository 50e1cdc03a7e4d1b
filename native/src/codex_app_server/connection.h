#pragma once

// One live app-server child and the operations every conversation with it is built from:
// write a message, wait for the response to a request until a deadline, and keep every other
// message, in arrival order, in the connection's pending queue for a later drain.

#include "codex_app_server/child_environment.h"
#include "codex_app_server/framing.h"
#include "codex_protocol/codex_protocol.h"
#include "common/clock.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace wrenfold::codex_app_server {

using codex_protocol::CodexAppServerError;
using codex_protocol::CodexProfileSpec;

// How long one request waits for its response, and the version check and handshake each.
inline constexpr std::chrono::milliseconds default_request_timeout{5000};
// The most messages kept for a later drain; beyond it the child is outrunning its holder.
inline constexpr std::size_t max_pending_messages = 4096;

// Whether a message is a streaming notification that nothing in the system reads ("Delta" or
// "/delta" at the end of its method, no "id"). These are dropped rather than queued, so a long
// streaming turn cannot fill the pending queue.
[[nodiscard]] bool is_unread_stream_notification(const nlohmann::json& message);

// Owner of one app-server child: dropping it kills the child's process group, reaps the child
// and closes any pipe end it still holds. While it lives the child is on the process-wide list
// that `end_all_app_server_children` ends when the application quits.
class ChildGuard {
public:
    explicit ChildGuard(ChildProcess child);
    ~ChildGuard();
    ChildGuard(ChildGuard&&) noexcept = default;
    ChildGuard& operator=(ChildGuard&&) = delete;
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // -1 once ended.
    [[nodiscard]] pid_t pid() const;
    [[nodiscard]] UniqueFd take_input();
    [[nodiscard]] UniqueFd take_output();
    // Ends the child now (idempotent); the guard's drop does the same.
    void end();

private:
    // Heap-held so that the process-wide list can point at it while the guard moves.
    std::unique_ptr<ChildProcess> m_child;
};

// Kills and reaps every app-server child still running, for the application's exit. Safe to
// call from any thread, more than once, and while connections are being dropped.
void end_all_app_server_children();
// How many app-server children are on the process-wide list.
[[nodiscard]] std::size_t running_app_server_children();

// One live app-server conversation: the child's standard input, the receiving end of its
// reader thread's channel, the pending queue, the response timeout and the clocks it reads. Made
// by `CodexAppServerClient::connect`; owned and used by one holder at a time on one thread.
class AppServerConnection {
public:
    // A connection over pipes to a peer that is not a child of ours (a test or benchmark peer):
    // `to_server` receives what we write, `from_server` is read by the reader thread.
    [[nodiscard]] static AppServerConnection over_pipes(UniqueFd to_server, UniqueFd from_server,
                                                        std::chrono::milliseconds timeout = default_request_timeout,
                                                        common::Clocks clocks = {});

    ~AppServerConnection();
    AppServerConnection(AppServerConnection&&) noexcept;
    AppServerConnection& operator=(AppServerConnection&&) = delete;
    AppServerConnection(const AppServerConnection&) = delete;
    AppServerConnection& operator=(const AppServerConnection&) = delete;

    // Writes one message (`send_message`) on the child's standard input.
    [[nodiscard]] Result<void, CodexAppServerError> send(const nlohmann::json& message);

    // One round trip: writes {"id", "method", "params"} and waits until now plus the timeout for
    // the response with that id. A negative id is `Protocol` and nothing is written.
    [[nodiscard]] Result<nlohmann::json, CodexAppServerError> request(std::int64_t id, std::string_view method,
                                                                      nlohmann::json params);

    // Waits until a response has been collected for each expected id (one or two): first one
    // pass over what is queued, then the channel until the deadline, which is a time of the
    // connection's steady clock: that clock, not the wait, decides when it has passed. Every
    // other message goes through `push_pending`. The "result" of each expected id. `collected`
    // holds the results of expected ids that an earlier wait with the same deadline already
    // took, so that a second response for one of them is still caught.
    [[nodiscard]] Result<std::map<std::int64_t, nlohmann::json>, CodexAppServerError> receive_responses(
        std::span<const std::int64_t> expected, std::chrono::steady_clock::time_point deadline,
        std::map<std::int64_t, nlohmann::json> collected = {});

    // Answers "currentTime/read" at once with the connection's wall clock, drops an unread stream notification, and queues any
    // other message; `Protocol` when the queue already holds `max_pending_messages`.
    [[nodiscard]] Result<void, CodexAppServerError> push_pending(nlohmann::json message);

    // Moves every line the reader has already delivered into the pending queue, without
    // waiting. `Protocol` once the reader has ended and everything it sent has been taken.
    [[nodiscard]] Result<void, CodexAppServerError> buffer_available();

    // Messages received but not yet consumed, oldest first. Drains take from the front.
    [[nodiscard]] std::deque<nlohmann::json>& pending() noexcept { return m_pending; }
    [[nodiscard]] const std::deque<nlohmann::json>& pending() const noexcept { return m_pending; }
    // The canonical Codex home the server reported in its handshake (empty for `over_pipes`).
    [[nodiscard]] const std::filesystem::path& codex_home() const noexcept { return m_codex_home; }
    [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return m_timeout; }
    // The end of one wait for an answer: the timeout from now, on the connection's steady clock.
    [[nodiscard]] common::SteadyClock::time_point deadline() const { return m_clocks.steady->now() + m_timeout; }
    [[nodiscard]] const common::Clocks& clocks() const noexcept { return m_clocks; }
    // The child's process id, or -1 when the peer is not a child of ours.
    [[nodiscard]] pid_t child_pid() const;

private:
    friend struct CodexAppServerClient;

    AppServerConnection(std::optional<ChildGuard> child, UniqueFd to_server, UniqueFd from_server,
                        std::chrono::milliseconds timeout, common::Clocks clocks);
    AppServerConnection(std::optional<ChildGuard> child, UniqueFd to_server, UniqueFd from_server,
                        std::chrono::milliseconds timeout, common::Clocks clocks, LineChannel channel);
    void close();

    LineReceiver m_receiver;
    std::deque<nlohmann::json> m_pending;
    std::filesystem::path m_codex_home;
    std::optional<ChildGuard> m_child;
    std::chrono::milliseconds m_timeout;
    common::Clocks m_clocks;
    UniqueFd m_stdin;
    // Written to when the connection is dropped, so the reader stops even if a grandchild still
    // holds the child's output open.
    UniqueFd m_wake;
    std::jthread m_reader;
};

// The host of the provider's sign-in page, the only one a sign-in address may lead to.
inline constexpr std::string_view default_sign_in_host = "auth.openai.com";

// How to reach the Codex app-server: the executable as discovered (trusted and version-checked
// again on every connect), the response timeout, the sign-in host setting and the clocks every
// connection it makes reads.
struct CodexAppServerClient {
    std::filesystem::path executable;
    std::chrono::milliseconds timeout = default_request_timeout;
    std::string sign_in_host = std::string(default_sign_in_host);
    common::Clocks clocks = {};

    // Trust test, version pin, the scrubbed environment, the child `codex [-c ...] app-server
    // --stdio` with standard error discarded, the reader thread and the handshake: "initialize"
    // (id 1), the "userAgent" version and "codexHome" checks, then "initialized". `Launch` when
    // the child cannot be started, the writer's and the wait's kinds, `Protocol` for a
    // malformed answer or another version, `ProfileMismatch` for another Codex home. On failure
    // the child is ended.
    [[nodiscard]] Result<AppServerConnection, CodexAppServerError> connect(const CodexProfileSpec& spec) const;
};

// The handshake request, as written on every new connection.
[[nodiscard]] nlohmann::json initialize_request();

}  // namespace wrenfold::codex_app_server
