#pragma once

// A scheduler of the widget shell's delayed steps that runs them when the test moves its clock,
// on the test's own thread, as the main thread would.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "widget_shell/presentation.h"

namespace wrenfold::tests {

class FakeStepScheduler final : public widget_shell::StepScheduler {
public:
    // Every timer started, as "<name> <delay>ms", in order.
    std::vector<std::string> started;
    // When set, starting a timer fails with this text, as when no thread can be created.
    std::optional<std::string> refusal;

    Result<void, std::string> schedule(std::string_view name, std::chrono::milliseconds delay,
                                       std::function<void()> step) override {
        started.push_back(std::string(name) + " " + std::to_string(delay.count()) + "ms");
        if (refusal) return wrenfold::fail(*refusal);
        m_pending.push_back({m_now + delay, m_sequence++, std::move(step)});
        return {};
    }

    // Moves the clock, running each step whose time has come, earliest first.
    void advance(std::chrono::milliseconds by) {
        const auto until = m_now + by;
        for (;;) {
            const auto next = std::min_element(m_pending.begin(), m_pending.end(), [](const auto& a, const auto& b) {
                return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
            if (next == m_pending.end() || next->due > until) break;
            m_now = next->due;
            auto step = std::move(next->step);
            m_pending.erase(next);
            step();
        }
        m_now = until;
    }

    [[nodiscard]] std::size_t pending() const noexcept { return m_pending.size(); }

private:
    struct Pending {
        std::chrono::milliseconds due;
        std::uint64_t sequence;
        std::function<void()> step;
    };
    std::chrono::milliseconds m_now{0};
    std::uint64_t m_sequence = 0;
    std::vector<Pending> m_pending;
};

}  // namespace wrenfold::tests
