#pragma once

// A stand-in for the model provider that the real Codex program talks to: an HTTP/1.1 server on
// 127.0.0.1 at a port the kernel picks, answering "POST <base>/responses" with the server-sent
// events of the Responses API, one scripted reply per request. Tests point a mock provider of
// Codex's "config.toml" at it (`mock_provider_config`), so a real turn runs without anything
// leaving the machine.
//
// It also stands in for the ChatGPT backend a signed-in Codex home reads its rate limits from
// (`chatgpt_base_url`, see "fakes/signed_in_home.h"): "GET /backend-api/wham/usage" answers the
// usage below, the same for every account. Any other request is answered 404; Codex also asks
// for "/backend-api/wham/rate-limit-reset-credits" and takes the 404 as having none.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace wrenfold::tests {

// The model asks Codex to run `command` with its shell tool ("exec_command", argument "cmd"), in a
// shell that is not a login shell.
struct ShellCall {
    std::string command;
};

// The model answers with one assistant message holding `text`; the turn then ends.
struct AssistantText {
    std::string text;
};

using ModelReply = std::variant<ShellCall, AssistantText>;

// The text answered once the script is used up.
inline constexpr std::string_view loopback_default_answer = "Done.";

// The usage every account has: its 5-hour window is 42 % used (unless a test sets another share)
// and resets in an hour, its weekly window 7 % used and resets in three days, counted from when
// the request arrives.
inline constexpr int loopback_five_hour_used_percent = 42;
inline constexpr std::int64_t loopback_five_hour_window_seconds = 5 * 3600;
inline constexpr std::int64_t loopback_five_hour_reset_after_seconds = 3600;
inline constexpr int loopback_weekly_used_percent = 7;
inline constexpr std::int64_t loopback_weekly_window_seconds = 7 * 86'400;
inline constexpr std::int64_t loopback_weekly_reset_after_seconds = 3 * 86'400;
// The path Codex reads the usage from, below its ChatGPT base URL.
inline constexpr std::string_view loopback_usage_path = "/backend-api/wham/usage";

// One request as it arrived. `body` is the parsed JSON body, null when it was not JSON (a GET
// has none); `headers` are keyed by their lower-cased names.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    nlohmann::json body;
};

// Owns the listening socket and the server thread, which serves every connection (Codex keeps
// them alive) and stops when the object goes. The script and the record are shared with the
// test's thread under one mutex.
class LoopbackModel {
public:
    // Listens on 127.0.0.1 at a kernel-chosen port and starts serving `script`, first reply first.
    // The error says which system call failed.
    [[nodiscard]] static Result<std::unique_ptr<LoopbackModel>, std::string> start(std::deque<ModelReply> script);

    ~LoopbackModel();
    LoopbackModel(const LoopbackModel&) = delete;
    LoopbackModel& operator=(const LoopbackModel&) = delete;

    [[nodiscard]] int port() const noexcept { return m_port; }
    // "http://127.0.0.1:<port>/v1", the provider's base_url.
    [[nodiscard]] std::string base_url() const;
    // "http://127.0.0.1:<port>/backend-api/", Codex's chatgpt_base_url.
    [[nodiscard]] std::string chatgpt_base_url() const;
    // A whole "config.toml" whose default model provider is this server, with retries off, so a
    // broken exchange fails at once instead of being repeated.
    [[nodiscard]] std::string mock_provider_config() const;

    // Appends a reply to the script.
    void push(ModelReply reply);
    // The 5-hour window's used percent in every usage answer from now on (42 until then).
    void set_five_hour_used_percent(int percent);
    // Every request received so far, in arrival order.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived; false when `timeout` passes first.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // The call ids of the shell calls answered so far ("call_1", …), in order.
    [[nodiscard]] std::vector<std::string> shell_call_ids() const;

private:
    LoopbackModel(int listener, int port, std::deque<ModelReply> script);
    void serve(const std::stop_token& stop);
    // The whole HTTP response to one complete request.
    std::string answer(RecordedRequest request);
    // The server-sent events of the next scripted reply, numbered `number`.
    std::string turn_answer(std::optional<ModelReply> reply, std::size_t number);

    int m_listener;
    int m_port;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::deque<ModelReply> m_script;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::string> m_call_ids;
    std::size_t m_responses = 0;
    int m_five_hour_used_percent = loopback_five_hour_used_percent;
    std::jthread m_thread;
};

}  // namespace wrenfold::tests
