#pragma once

// A stand-in for the model provider that the real Codex program talks to: an HTTP/1.1 server on
// 127.0.0.1 at a port the kernel picks, answering "POST <base>/responses" with the server-sent
// events of the Responses API, one scripted reply per request. Tests point a mock provider of
// Codex's "config.toml" at it (`mock_provider_config`), so a real turn runs without anything
// leaving the machine.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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

// One request as it arrived. `body` is the parsed JSON body, null when it was not JSON.
struct RecordedRequest {
    std::string method;
    std::string target;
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
    // A whole "config.toml" whose default model provider is this server, with retries off, so a
    // broken exchange fails at once instead of being repeated.
    [[nodiscard]] std::string mock_provider_config() const;

    // Appends a reply to the script.
    void push(ModelReply reply);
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

    int m_listener;
    int m_port;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::deque<ModelReply> m_script;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::string> m_call_ids;
    std::size_t m_responses = 0;
    std::jthread m_thread;
};

}  // namespace wrenfold::tests
