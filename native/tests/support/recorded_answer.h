#pragma once

// The answer a command gives the page, as a test reads it: resolved or rejected, with the JSON
// text (or "bytes:" and the bytes) that the page would receive.

#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace wrenfold::tests {

struct Answer {
    bool ok;
    std::string body;
    friend bool operator==(const Answer&, const Answer&) = default;
};

inline void PrintTo(const Answer& answer, std::ostream* out) { *out << (answer.ok ? "ok " : "error ") << answer.body; }

// `text` as the JSON string a command answers with.
inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Keeps the first answer in its slot. A slot that the test holds by reference must outlive the
// reply; a shared one lives as long as either, for commands that answer after the call returned.
class RecordingReply final : public shell::CommandReply {
public:
    explicit RecordingReply(std::optional<Answer>& slot) : m_slot(&slot) {}
    explicit RecordingReply(std::shared_ptr<std::optional<Answer>> slot)
        : m_slot(slot.get()), m_keep(std::move(slot)) {}
    void resolve_json(std::string text) override { record(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { record(true, "bytes:" + bytes); }
    void reject(std::string text) override { record(false, std::move(text)); }

private:
    void record(bool ok, std::string body) {
        if (!*m_slot) *m_slot = Answer{ok, std::move(body)};
    }
    std::optional<Answer>* m_slot;
    std::shared_ptr<std::optional<Answer>> m_keep;
};

// The first answer of a call that is answered on another thread, such as the command lane. The
// promise is shared, so that the test may go on as soon as the answer is set.
class PromisedReply final : public shell::CommandReply {
public:
    explicit PromisedReply(std::shared_ptr<std::promise<Answer>> promise) : m_promise(std::move(promise)) {}
    void resolve_json(std::string text) override { answer(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { answer(true, "bytes:" + bytes); }
    void reject(std::string text) override { answer(false, std::move(text)); }

private:
    void answer(bool ok, std::string body) {
        if (m_answered) return;
        m_answered = true;
        m_promise->set_value(Answer{ok, std::move(body)});
    }
    std::shared_ptr<std::promise<Answer>> m_promise;
    bool m_answered = false;
};

// Hands `command` with the arguments `body` from window "main" to `handler` and waits up to 10 s
// for its answer, wherever it runs.
inline Answer answer_of(shell::CommandHandler& handler, shell::AppHandle& app, const std::string& command,
                        const std::string& body) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    shell::CommandCall call;
    call.command = command;
    call.window_label = "main";
    call.webview_label = "main";
    call.body = body;
    handler.handle(app, std::move(call), std::make_unique<PromisedReply>(promise));
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return Answer{false, command + " was not answered"};
    }
    return answered.get();
}

}  // namespace wrenfold::tests
