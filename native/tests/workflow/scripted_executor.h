#pragma once

// An action executor for the engine and service tests, scripted by the address of an open-URL
// action: "https://ok.test" succeeds, "https://fail.test/<text>" fails with <text>, each "%20" in
// it read as a space (validation takes a URL only as it serializes, and a path's spaces do not),
// "https://slow.test/<ms>" sleeps that long and succeeds, "https://hold.test" waits until the test
// releases the holds, whatever becomes of its run, and then succeeds, and "https://throw.test"
// throws. Every call is recorded, before it acts; any other action fails with "not scripted".
// Beside it, the thread starter both tests give the engine: the system's, until the threads a
// test allows are used up.

#include "workflow/engine_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::workflow::tests {

class ScriptedExecutor final : public WorkflowActionExecutor {
public:
    Result<void, RuntimeError> execute(const WorkflowAction& action,
                                       const ExecutionContext& /*context*/) const override {
        const auto* open = std::get_if<WorkflowAction::OpenUrl>(&action.kind);
        if (open == nullptr) return fail(RuntimeError("not scripted"));
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(open->url);
        }
        const std::string& url = open->url;
        if (url.starts_with("https://fail.test/")) {
            std::string text = url.substr(18);
            for (auto at = text.find("%20"); at != std::string::npos; at = text.find("%20", at + 1)) {
                text.replace(at, 3, " ");
            }
            return fail(RuntimeError(text));
        }
        if (url.starts_with("https://slow.test/"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(url.substr(18))));
        if (url == "https://hold.test") {
            std::unique_lock lock(m_mutex);
            m_released_changed.wait(lock, [this] { return m_released; });
        }
        if (url == "https://throw.test") throw std::runtime_error("executor fault");
        return {};
    }
    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Ends every hold, those still to come too.
    void release() const {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_released_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_released_changed;
    mutable std::vector<std::string> m_calls;  // under m_mutex
    mutable bool m_released = false;  // under m_mutex
};

// Starts threads as the system does while the allowance lasts, then refuses as a system that can
// start no more.
class ThreadBudget {
public:
    [[nodiscard]] std::optional<std::jthread> start(std::function<void(std::stop_token)> work) const {
        if (m_left.fetch_sub(1) <= 0) return std::nullopt;
        return start_system_thread(std::move(work));
    }
    void allow(int count) { m_left = count; }

private:
    mutable std::atomic<int> m_left{1'000'000};
};

}  // namespace wrenfold::workflow::tests
