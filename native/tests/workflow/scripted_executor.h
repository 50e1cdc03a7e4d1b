#pragma once

// An action executor for the engine and service tests, scripted by the address of an open-URL
// action: "https://ok.test" succeeds, "https://fail.test/<text>" fails with <text>,
// "https://slow.test/<ms>" sleeps that long and succeeds, and "https://throw.test" throws. Every
// call is recorded; any other action fails with "not scripted".

#include "workflow/engine_types.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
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
        if (url.starts_with("https://fail.test/")) return fail(RuntimeError(url.substr(18)));
        if (url.starts_with("https://slow.test/"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(url.substr(18))));
        if (url == "https://throw.test") throw std::runtime_error("executor fault");
        return {};
    }
    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
};

}  // namespace wrenfold::workflow::tests
