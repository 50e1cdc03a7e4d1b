/*
 * Serves a scripted model over HTTP/1.1 on a loopback port, so that a client under test gets
 * prepared answers and its requests can be inspected. One background thread polls the listener and
 * the clients, gathers bytes per connection, cuts complete requests out of them and sends back
 * what `answer` builds. A POST to a responses endpoint takes the next scripted reply and becomes a
 * short event stream; a usage query gets a JSON report; anything else gets a 404. The test's
 * thread and the server thread share the script, the recorded requests, the call ids and the usage
 * percentage, all under one mutex.
 */
#include "fakes/loopback_model.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace wrenfold::tests {

namespace {

using nlohmann::json;

// Codex's requests carry the whole conversation and tool list (tens of kilobytes); a request
// larger than this is a runaway client, not a turn.
constexpr std::size_t max_request_bytes = 16 * 1024 * 1024;
// How often the server thread looks at its stop token while no socket is ready.
constexpr int poll_interval_ms = 50;

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because `std::tolower` is undefined for negative values,
    // which a plain char above 0x7F can have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One request parsed from a connection's buffer.
struct ParsedRequest {
    RecordedRequest request;
    bool keep_alive = true;
    // Bytes of the buffer this request took up, head and body; the caller erases that many, so
    // that what follows is parsed as the next request.
    std::size_t consumed = 0;
};

// Nothing while the request is still incomplete; an error text for a request we cannot read.
using ParseOutcome = std::variant<std::monostate, ParsedRequest, std::string>;

// Parses from the start of the buffer and keeps no state between calls: on an incomplete request
// the caller calls again with the same bytes and more behind them. The result holds copies, not
// views, so the buffer may change afterwards.
ParseOutcome parse_request(std::string_view buffer) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        if (buffer.size() > max_request_bytes) return std::string("request head too large");
        return std::monostate{};
    }
    std::string_view head = buffer.substr(0, head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    // When there is no first space, npos + 1 wraps to 0 and this search also finds nothing, so
    // both can be checked together below.
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
        return std::string("malformed request line");
    }
    ParsedRequest parsed;
    parsed.request.method = std::string(request_line.substr(0, first_space));
    parsed.request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));

    std::map<std::string, std::string>& headers = parsed.request.headers;
    // A head without header lines has no line break left, as `head` stops before the blank line;
    // starting at its end then skips the loop.
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        auto next = head.find("\r\n", at);
        // The last header line has no line break inside `head`, so it runs to the end; `at` then
        // passes the end and the loop stops.
        if (next == std::string_view::npos) next = head.size();
        const std::string_view line = head.substr(at, next - at);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            // Names are stored in lower case, so the lookups below work however the client spells
            // them. A repeated header keeps its last value, and a line without a colon is skipped.
            headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        }
        at = next + 2;
    }
    // The body's end is found by its content-length alone, so another transfer coding is refused
    // rather than misread as the next request.
    if (headers.contains("transfer-encoding")) return std::string("chunked bodies are not served");
    std::size_t length = 0;
    if (const auto found = headers.find("content-length"); found != headers.end()) {
        try {
            // `std::stoul` throws when there are no digits or the number does not fit; both become
            // an error text, which the client gets as a 400.
            length = std::stoul(found->second);
        } catch (const std::exception&) {
            return std::string("bad content-length");
        }
    }
    // Checked before waiting for the body, so an announced length over the bound is refused as
    // soon as the head is in.
    if (length > max_request_bytes) return std::string("request body too large");
    const std::size_t body_start = head_end + 4;
    // The subtraction cannot wrap, since the four bytes of the blank line were found in the
    // buffer. With the head ending at 40 and a length of 5, the body starts at 44 and the request
    // is complete at 49 bytes.
    if (buffer.size() - body_start < length) return std::monostate{};
    const std::string_view body = buffer.substr(body_start, length);
    parsed.request.body = json::parse(body, nullptr, false);
    // A body that is not JSON, such as the empty one of a GET, is recorded as null, and the
    // request is still answered.
    if (parsed.request.body.is_discarded()) parsed.request.body = nullptr;
    if (const auto found = headers.find("connection"); found != headers.end()) {
        parsed.keep_alive = lower(found->second) != "close";
    }
    parsed.consumed = body_start + length;
    return parsed;
}

// The content length tells the client where the answer ends, as the connection may stay open for
// further requests; this holds for event streams too, which are sent whole.
std::string http_response(int status, std::string_view reason, std::string_view content_type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-cache\r\n\r\n";
    out += body;
    return out;
}

// `event` must have a string "type", or nlohmann throws. `dump()` without an indent writes a
// single line, so one data line is enough, and the blank line ends the event.
void add_event(std::string& stream, const json& event) {
    stream += "event: " + event.at("type").get<std::string>() + "\n";
    stream += "data: " + event.dump() + "\n\n";
}

json zero_usage() {
    return {{"input_tokens", 0},
            {"input_tokens_details", nullptr},
            {"output_tokens", 0},
            {"output_tokens_details", nullptr},
            {"total_tokens", 0}};
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string errno_text(std::string_view call) { return std::string(call) + ": " + std::strerror(errno); }

// The target without its query.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// Gives the reset both as a span and as a point in time that agree: with `now` 1000 and a reset
// after 60, `reset_at` is 1060.
json usage_window(int used_percent, std::int64_t window_seconds, std::int64_t reset_after_seconds, std::int64_t now) {
    return {{"used_percent", used_percent},
            {"limit_window_seconds", window_seconds},
            {"reset_after_seconds", reset_after_seconds},
            {"reset_at", now + reset_after_seconds}};
}

// The usage answer of the ChatGPT backend, with reset times counted from now in Unix seconds.
std::string usage_answer(int five_hour_used_percent) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const json usage = {
        {"plan_type", "plus"},
        {"rate_limit",
         {{"allowed", true},
          {"limit_reached", false},
          {"primary_window", usage_window(five_hour_used_percent, loopback_five_hour_window_seconds,
                                          loopback_five_hour_reset_after_seconds, now)},
          {"secondary_window", usage_window(loopback_weekly_used_percent, loopback_weekly_window_seconds,
                                            loopback_weekly_reset_after_seconds, now)}}},
        {"credits", nullptr}};
    return http_response(200, "OK", "application/json", usage.dump());
}

}  // namespace

Result<std::unique_ptr<LoopbackModel>, std::string> LoopbackModel::start(std::deque<ModelReply> script) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail(errno_text("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, so several servers can run at once; `getsockname`
    // below reads back which one it was.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        // The text is made before the close, which may change errno.
        std::string error = errno_text("bind/listen");
        ::close(listener);
        return fail(std::move(error));
    }
    socklen_t size = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::string error = errno_text("getsockname");
        ::close(listener);
        return fail(std::move(error));
    }
    // The listener now belongs to the object, whose destructor closes it. It is already listening,
    // so a client may connect before the thread first polls.
    return std::unique_ptr<LoopbackModel>(new LoopbackModel(listener, ntohs(address.sin_port), std::move(script)));
}

LoopbackModel::LoopbackModel(int listener, int port, std::deque<ModelReply> script)
    : m_listener(listener), m_port(port), m_script(std::move(script)) {
    // Started last, once every member it reads exists.
    m_thread = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

// The thread is joined before the listener is closed, so it never polls a closed descriptor. An
// idle thread notices the stop within one poll interval.
LoopbackModel::~LoopbackModel() {
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
}

std::string LoopbackModel::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

std::string LoopbackModel::chatgpt_base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/backend-api/";
}

// The top-level keys come before the first table, as TOML requires. Retries are set to 0 because a
// repeated turn would take another reply from the script, and request compression is off because
// the parser reads bodies as plain JSON.
std::string LoopbackModel::mock_provider_config() const {
    return "model = \"mock-model\"\n"
           "model_provider = \"mock\"\n"
           "\n"
           "[model_providers.mock]\n"
           "name = \"mock\"\n"
           "base_url = \"" +
           base_url() +
           "\"\n"
           "wire_api = \"responses\"\n"
           "request_max_retries = 0\n"
           "stream_max_retries = 0\n"
           "\n"
           "[features]\n"
           "plugins = false\n"
           "remote_plugin = false\n"
           "apps = false\n"
           "enable_request_compression = false\n";
}

// May be called while the server runs; the reply is used after those still queued.
void LoopbackModel::push(ModelReply reply) {
    const std::lock_guard lock(m_mutex);
    m_script.push_back(std::move(reply));
}

std::vector<RecordedRequest> LoopbackModel::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

// Counts requests of all kinds, also those answered with a 404, and returns true at once if enough
// are already there, false on a timeout. A request is recorded before its answer is sent, so the
// client may not have the answer yet.
bool LoopbackModel::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void LoopbackModel::set_five_hour_used_percent(int percent) {
    const std::lock_guard lock(m_mutex);
    m_five_hour_used_percent = percent;
}

std::vector<std::string> LoopbackModel::shell_call_ids() const {
    const std::lock_guard lock(m_mutex);
    return m_call_ids;
}

std::string LoopbackModel::answer(RecordedRequest request) {
    // Both tests are made before the request is moved into the record below.
    const bool is_turn = request.method == "POST" && request.target.ends_with("/responses");
    const bool is_usage = request.method == "GET" && target_path(request.target) == loopback_usage_path;
    std::optional<ModelReply> reply;
    std::size_t number = 0;
    int five_hour_used_percent = loopback_five_hour_used_percent;
    {
        const std::lock_guard lock(m_mutex);
        five_hour_used_percent = m_five_hour_used_percent;
        m_requests.push_back(std::move(request));
        if (is_turn) {
            // Counts turns, scripted or not, from 1. A text reply followed by a shell call
            // therefore gives the call the id "call_2", not "call_1".
            number = ++m_responses;
            if (!m_script.empty()) {
                reply = std::move(m_script.front());
                m_script.pop_front();
            }
            if (reply && std::holds_alternative<ShellCall>(*reply)) {
                // Must match the id `turn_answer` builds from the same number, or a test could not
                // pair a recorded id with the call the client saw.
                m_call_ids.push_back("call_" + std::to_string(number));
            }
        }
    }
    m_arrived.notify_all();
    if (is_turn) return turn_answer(std::move(reply), number);
    if (is_usage) return usage_answer(five_hour_used_percent);
    return http_response(404, "Not Found", "application/json",
                         R"({"error":{"message":"not served by the loopback model","type":"invalid_request_error"}})");
}

std::string LoopbackModel::turn_answer(std::optional<ModelReply> reply, std::size_t number) {
    // A turn beyond the end of the script gets the default text instead of an error.
    if (!reply) reply = AssistantText{std::string(loopback_default_answer)};

    const std::string suffix = std::to_string(number);
    const std::string response_id = "resp_" + suffix;
    std::string stream;
    // The stream has three events: created, one finished item, completed. The first and the last
    // carry the same response id.
    add_event(stream, {{"type", "response.created"}, {"response", {{"id", response_id}}}});
    json item;
    if (const auto* call = std::get_if<ShellCall>(&*reply)) {
        item = {{"type", "function_call"},
                {"id", "fc_" + suffix},
                {"call_id", "call_" + suffix},
                {"name", "exec_command"},
                // Without a login shell: the profile of whoever runs the tests is no part of them.
                {"arguments", json{{"cmd", call->command}, {"login", false}}.dump()}};
    } else {
        const std::string& text = std::get<AssistantText>(*reply).text;
        item = {{"type", "message"},
                {"role", "assistant"},
                {"id", "msg_" + suffix},
                {"content", json::array({{{"type", "output_text"}, {"text", text}}})}};
    }
    add_event(stream, {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
    add_event(stream, {{"type", "response.completed"}, {"response", {{"id", response_id}, {"usage", zero_usage()}}}});
    return http_response(200, "OK", "text/event-stream", stream);
}

void LoopbackModel::serve(const std::stop_token& stop) {
    struct Client {
        int fd;
        std::string buffer;
    };
    std::vector<Client> clients;
    while (!stop.stop_requested()) {
        std::vector<pollfd> watched;
        watched.push_back({m_listener, POLLIN, 0});
        // Client i sits at index i + 1, behind the listener. The list is rebuilt each round
        // because clients come and go.
        for (const Client& client : clients) watched.push_back({client.fd, POLLIN, 0});
        const int ready = ::poll(watched.data(), watched.size(), poll_interval_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if ((watched[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, {}});
        }
        // Walk the clients polled this round; those accepted just now wait for the next round.
        std::vector<Client> kept;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            bool open = true;
            // `watched` was filled before the accept: with two clients it has three entries, so a
            // newly accepted third fails 3 < 3 and is left alone. Any event counts, not only
            // POLLIN, so that a hang-up or an error reaches `recv` and closes the client.
            if (i + 1 < watched.size() && watched[i + 1].revents != 0) {
                char chunk[65536];
                const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    // Zero means the peer has closed its side; of the errors, only an interrupted
                    // call keeps the client.
                    open = got < 0 && errno == EINTR;
                } else {
                    client.buffer.append(chunk, static_cast<std::size_t>(got));
                }
                // One read may bring part of a request or several at once, so requests are
                // answered in order until the rest is incomplete.
                while (open) {
                    ParseOutcome outcome = parse_request(client.buffer);
                    if (std::holds_alternative<std::monostate>(outcome)) break;
                    if (const auto* error = std::get_if<std::string>(&outcome)) {
                        (void)send_all(client.fd, http_response(400, "Bad Request", "text/plain", *error));
                        open = false;
                        break;
                    }
                    ParsedRequest& parsed = std::get<ParsedRequest>(outcome);
                    client.buffer.erase(0, parsed.consumed);
                    const bool keep_alive = parsed.keep_alive;
                    // The send comes first in the condition, so a client that asked to close still
                    // gets its answer.
                    open = send_all(client.fd, answer(std::move(parsed.request))) && keep_alive;
                }
            }
            if (open) {
                kept.push_back(std::move(client));
            } else {
                ::close(client.fd);
            }
        }
        clients = std::move(kept);
    }
    // Clients still connected when the loop ends are closed here, on the thread that owns them.
    for (const Client& client : clients) ::close(client.fd);
}

}  // namespace wrenfold::tests
