#include "codex_app_server/connection.h"

#include "codex_app_server/discovery.h"
#include "codex_protocol/codex_protocol.h"

#include "common/strict_json.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>

namespace wrenfold::codex_app_server {

using codex_protocol::collect_expected_response;
using codex_protocol::control_path;
using codex_protocol::control_value;
using codex_protocol::max_request_id_bytes;
using codex_protocol::parse_request_id;
using codex_protocol::ResponseMatch;
using nlohmann::json;

// ---- matching ---------------------------------------------------------------------------------

bool is_unread_stream_notification(const json& message) {
    if (!message.is_object() || message.contains("id")) {
        return false;  // a server request is never dropped: it waits for an answer
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        return false;
    }
    const auto& name = method->get_ref<const std::string&>();
    return name.ends_with("Delta") || name.ends_with("/delta");
}

// ---- children ---------------------------------------------------------------------------------

namespace {

// Every app-server child still running, so that the application's exit can end them all. The
// lock is also held while a child is ended, so a child is never ended by two threads at once
// and is reaped exactly once (a second kill could otherwise hit a reused process id).
struct ChildRegistry {
    std::mutex mutex;
    std::set<ChildProcess*> children;
};

ChildRegistry& child_registry() {
    // Never destroyed: a connection dropped during the process's exit still finds it.
    static auto* registry = new ChildRegistry();
    return *registry;
}

}  // namespace

ChildGuard::ChildGuard(ChildProcess child) : m_child(std::make_unique<ChildProcess>(std::move(child))) {
    auto& registry = child_registry();
    const std::lock_guard lock(registry.mutex);
    registry.children.insert(m_child.get());
}

ChildGuard::~ChildGuard() { end(); }

pid_t ChildGuard::pid() const {
    if (!m_child) {
        return -1;
    }
    auto& registry = child_registry();
    const std::lock_guard lock(registry.mutex);
    return m_child->pid();
}

UniqueFd ChildGuard::take_input() {
    auto& registry = child_registry();
    const std::lock_guard lock(registry.mutex);
    return m_child ? m_child->take_input() : UniqueFd();
}

UniqueFd ChildGuard::take_output() {
    auto& registry = child_registry();
    const std::lock_guard lock(registry.mutex);
    return m_child ? m_child->take_output() : UniqueFd();
}

void ChildGuard::end() {
    if (!m_child) {
        return;
    }
    {
        auto& registry = child_registry();
        const std::lock_guard lock(registry.mutex);
        registry.children.erase(m_child.get());
        m_child->end();
    }
    m_child.reset();
}

void end_all_app_server_children() {
    auto& registry = child_registry();
    const std::lock_guard lock(registry.mutex);
    for (ChildProcess* child : registry.children) {
        child->end();
    }
    registry.children.clear();
}

std::size_t running_app_server_children() {
    auto& registry = child_registry();
    const std::lock_guard lock(registry.mutex);
    return registry.children.size();
}

// ---- the connection ---------------------------------------------------------------------------

AppServerConnection::AppServerConnection(std::optional<ChildGuard> child, UniqueFd to_server, UniqueFd from_server,
                                         std::chrono::milliseconds timeout, common::Clocks clocks)
    : AppServerConnection(std::move(child), std::move(to_server), std::move(from_server), timeout, clocks,
                          make_line_channel()) {}

AppServerConnection::AppServerConnection(std::optional<ChildGuard> child, UniqueFd to_server, UniqueFd from_server,
                                         std::chrono::milliseconds timeout, common::Clocks clocks, LineChannel channel)
    : m_receiver(std::move(channel.receiver)),
      m_child(std::move(child)),
      m_timeout(timeout),
      m_clocks(clocks),
      m_stdin(std::move(to_server)) {
    ignore_sigpipe();
    // Without the wake pipe the reader still ends when the child's output closes, which ending
    // the child's process group brings about.
    UniqueFd wake_read;
    if (auto wake = make_pipe()) {
        wake_read = std::move(wake->read_end);
        m_wake = std::move(wake->write_end);
    }
    m_reader = std::jthread(
        [output = std::move(from_server), sender = std::move(channel.sender), wake = std::move(wake_read)]() mutable {
            forward_bounded_json_lines(std::move(output), std::move(sender), wake.get());
        });
}

AppServerConnection AppServerConnection::over_pipes(UniqueFd to_server, UniqueFd from_server,
                                                    std::chrono::milliseconds timeout, common::Clocks clocks) {
    return AppServerConnection(std::nullopt, std::move(to_server), std::move(from_server), timeout, clocks);
}

AppServerConnection::AppServerConnection(AppServerConnection&&) noexcept = default;

AppServerConnection::~AppServerConnection() { close(); }

void AppServerConnection::close() {
    // The child goes first, then its input, so it never sees an end of input it might answer
    // with more output; then the reader is stopped and joined.
    if (m_child) {
        m_child->end();
    }
    m_stdin.reset();
    if (m_wake.valid()) {
        const char byte = 1;
        (void)!::write(m_wake.get(), &byte, 1);
        m_wake.reset();
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

pid_t AppServerConnection::child_pid() const { return m_child ? m_child->pid() : -1; }

Result<void, CodexAppServerError> AppServerConnection::send(const json& message) {
    return send_message(m_stdin.get(), message);
}

Result<json, CodexAppServerError> AppServerConnection::request(std::int64_t id, std::string_view method, json params) {
    if (id < 0) {
        return fail(CodexAppServerError::Protocol);
    }
    const json message = {{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
    // The wait runs from the moment the request goes out: an answer may come before the write returns.
    const auto until = deadline();
    if (auto sent = send(message); !sent) {
        return fail(sent.error());
    }
    const std::array<std::int64_t, 1> expected{id};
    auto responses = receive_responses(expected, until);
    if (!responses) {
        return fail(responses.error());
    }
    auto found = responses->find(id);
    if (found == responses->end()) {
        return fail(CodexAppServerError::Protocol);
    }
    return std::move(found->second);
}

namespace {

// One channel line as one JSON value; an empty line is not JSON either.
std::optional<json> parse_line(const std::string& line) {
    auto value = common::read_json<json>(line, common::lenient_outside_options);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

}  // namespace

Result<std::map<std::int64_t, json>, CodexAppServerError> AppServerConnection::receive_responses(
    std::span<const std::int64_t> expected, std::chrono::steady_clock::time_point deadline,
    std::map<std::int64_t, json> collected) {
    const std::set<std::int64_t> wanted(expected.begin(), expected.end());

    // Every message queued when the wait starts is looked at exactly once, even after the
    // expected responses are found, so that a second response for an id is always caught.
    const std::size_t queued = m_pending.size();
    for (std::size_t i = 0; i < queued; ++i) {
        json message = std::move(m_pending.front());
        m_pending.pop_front();
        auto match = collect_expected_response(message, expected, collected);
        if (!match) {
            return fail(match.error());
        }
        if (*match == ResponseMatch::NotConsumed) {
            m_pending.push_back(std::move(message));
        }
    }

    while (collected.size() < wanted.size()) {
        const auto now = m_clocks.steady->now();
        if (now >= deadline) {
            return fail(CodexAppServerError::Timeout);
        }
        // The channel waits in real time for as long as the clock says is left; when nothing
        // came, the clock decides above whether the deadline has passed.
        Received item = m_receiver.receive_for(deadline - now);
        switch (item.status) {
            case ReceiveStatus::Nothing: continue;
            case ReceiveStatus::Disconnected:
            case ReceiveStatus::FailureMarker: return fail(CodexAppServerError::Protocol);
            case ReceiveStatus::Line: break;
        }
        auto message = parse_line(item.line);
        if (!message) {
            return fail(CodexAppServerError::Protocol);
        }
        auto match = collect_expected_response(*message, expected, collected);
        if (!match) {
            return fail(match.error());
        }
        if (*match == ResponseMatch::NotConsumed) {
            if (auto kept = push_pending(std::move(*message)); !kept) {
                return fail(kept.error());
            }
        }
    }
    return collected;
}

namespace {

// The answer to "currentTime/read" on `clock`: the request is only checked, never queued.
Result<json, CodexAppServerError> current_time_answer(const json& request, const common::WallClock& clock) {
    const auto id_member = request.find("id");
    if (id_member == request.end()) {
        return fail(CodexAppServerError::Protocol);
    }
    auto id = parse_request_id(*id_member);
    if (!id) {
        return fail(id.error());
    }
    const auto params = request.find("params");
    if (params == request.end() || !params->is_object()) {
        return fail(CodexAppServerError::Protocol);
    }
    const auto thread_id = params->find("threadId");
    if (thread_id == params->end() || !thread_id->is_string() ||
        !control_value(thread_id->get_ref<const std::string&>(), max_request_id_bytes)) {
        return fail(CodexAppServerError::Protocol);
    }
    const auto since_epoch = clock.now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return fail(CodexAppServerError::Protocol);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return json{{"id", id->to_json()}, {"result", {{"currentTimeAt", static_cast<std::int64_t>(seconds)}}}};
}

}  // namespace

Result<void, CodexAppServerError> AppServerConnection::push_pending(json message) {
    if (message.is_object()) {
        const auto method = message.find("method");
        if (method != message.end() && method->is_string() &&
            method->get_ref<const std::string&>() == "currentTime/read") {
            auto answer = current_time_answer(message, *m_clocks.wall);
            if (!answer) {
                return fail(answer.error());
            }
            return send(*answer);
        }
        if (is_unread_stream_notification(message)) {
            return {};
        }
    }
    if (m_pending.size() >= max_pending_messages) {
        return fail(CodexAppServerError::Protocol);
    }
    m_pending.push_back(std::move(message));
    return {};
}

Result<void, CodexAppServerError> AppServerConnection::buffer_available() {
    for (;;) {
        Received item = m_receiver.try_receive();
        switch (item.status) {
            case ReceiveStatus::Nothing: return {};
            case ReceiveStatus::Disconnected:
            case ReceiveStatus::FailureMarker: return fail(CodexAppServerError::Protocol);
            case ReceiveStatus::Line: break;
        }
        auto message = parse_line(item.line);
        if (!message) {
            return fail(CodexAppServerError::Protocol);
        }
        if (auto kept = push_pending(std::move(*message)); !kept) {
            return fail(kept.error());
        }
    }
}

// ---- connect ----------------------------------------------------------------------------------

json initialize_request() {
    return json{{"id", 1},
                {"method", "initialize"},
                {"params",
                 {{"clientInfo", {{"name", "wrenfold"}, {"title", "Wrenfold"}, {"version", "0.1.0"}}},
                  {"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}}}}};
}

namespace {

// The handshake's checks on the "initialize" result; the canonical Codex home it reports.
Result<std::filesystem::path, CodexAppServerError> check_initialize_result(const json& result, std::string_view version,
                                                                           const CodexProfileSpec& spec) {
    if (!result.is_object()) {
        return fail(CodexAppServerError::Protocol);
    }
    const auto agent = result.find("userAgent");
    if (agent == result.end() || !agent->is_string()) {
        return fail(CodexAppServerError::Protocol);
    }
    const auto reported_version = primary_product_version(agent->get_ref<const std::string&>());
    if (!reported_version || *reported_version != version) {
        return fail(CodexAppServerError::Protocol);
    }
    const auto home = result.find("codexHome");
    if (home == result.end() || !home->is_string()) {
        return fail(CodexAppServerError::Protocol);
    }
    auto checked = control_path(home->get_ref<const std::string&>());
    if (!checked) {
        return fail(CodexAppServerError::Protocol);
    }
    std::error_code error;
    std::filesystem::path reported = std::filesystem::canonical(std::filesystem::path(*checked), error);
    if (error) {
        return fail(CodexAppServerError::Protocol);
    }
    if (const auto& expected_home = spec.codex_home) {
        const auto expected = std::filesystem::canonical(*expected_home, error);
        // Paths compare component by component; a home we cannot resolve is not the same home.
        if (error || expected != reported) {
            return fail(CodexAppServerError::ProfileMismatch);
        }
    }
    return reported;
}

}  // namespace

Result<AppServerConnection, CodexAppServerError> CodexAppServerClient::connect(const CodexProfileSpec& spec) const {
    ignore_sigpipe();
    // The trust test and the version pin come first on every connect: the file may have been
    // replaced since it was discovered.
    auto launch = prepare_app_server_launch(
        executable, timeout, current_environment(),
        spec.force_file_credentials_store ? CredentialsStore::ForceFile : CredentialsStore::Default, spec.codex_home,
        spec.sqlite_home);
    if (!launch) {
        return fail(launch.error());
    }
    auto started = ChildProcess::start(launch->command, ChildInput::Pipe);
    if (!started) {
        return fail(CodexAppServerError::Launch);
    }
    ChildGuard guard(std::move(*started));
    UniqueFd to_server = guard.take_input();
    UniqueFd from_server = guard.take_output();
    if (!to_server.valid() || !from_server.valid()) {
        return fail(CodexAppServerError::Launch);  // the guard ends the child
    }
    AppServerConnection connection(std::move(guard), std::move(to_server), std::move(from_server), timeout, clocks);

    // From here on every failure drops the connection, which ends the child.
    const auto deadline = connection.deadline();
    if (auto sent = connection.send(initialize_request()); !sent) {
        return fail(sent.error());
    }
    const std::array<std::int64_t, 1> expected{1};
    auto responses = connection.receive_responses(expected, deadline);
    if (!responses) {
        return fail(responses.error());
    }
    const auto answer = responses->find(1);
    if (answer == responses->end()) {
        return fail(CodexAppServerError::Protocol);
    }
    auto home = check_initialize_result(answer->second, launch->version, spec);
    if (!home) {
        return fail(home.error());
    }
    if (auto sent = connection.send(json{{"method", "initialized"}}); !sent) {
        return fail(sent.error());
    }
    connection.m_codex_home = std::move(*home);
    return connection;
}

}  // namespace wrenfold::codex_app_server
