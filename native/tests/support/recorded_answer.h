#pragma once

// The answer a command gives the page, as a test reads it: resolved or rejected, with the JSON
// text (or "bytes:" and the bytes) that the page would receive.

#include "shell/shell.h"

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

// Hands the first answer to a promise, for a test that waits on another thread's job.
class PromisedReply final : public shell::CommandReply {
public:
    explicit PromisedReply(std::shared_ptr<std::promise<Answer>> promise) : m_promise(std::move(promise)) {}
    void resolve_json(std::string text) override { record(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { record(true, "bytes:" + bytes); }
    void reject(std::string text) override { record(false, std::move(text)); }

private:
    void record(bool ok, std::string body) {
        if (!m_answered) m_promise->set_value(Answer{ok, std::move(body)});
        m_answered = true;
    }
    std::shared_ptr<std::promise<Answer>> m_promise;
    bool m_answered = false;
};

}  // namespace wrenfold::tests
