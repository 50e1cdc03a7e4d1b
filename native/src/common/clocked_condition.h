#pragma once

// A condition variable whose timed waits end at a deadline of a `SteadyClock` rather than of the
// system's clock. With the real clock a wait is one wait on the condition until the deadline;
// with a clock a test moves by hand, the wait looks at the time again at each move, so a test
// decides when a deadline comes and nothing depends on how busy the machine is. Whoever changes
// what a wait looks at does so through `notify`, under the condition's lock, so that no wake-up
// is lost between a wait's look and its sleep.

#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace wrenfold::common {

// The longest single wait handed to the system. A deadline years away would overflow the
// system's own reckoning of it, so a longer wait is made of waits of a day.
inline constexpr std::chrono::hours longest_system_wait{24};

// `milliseconds` after the clock's present reading, or the clock's last time point when that lies
// beyond what the clock can count.
[[nodiscard]] inline SteadyClock::time_point deadline_after(const SteadyClock& clock, std::uint64_t milliseconds) {
    const SteadyClock::time_point now = clock.now();
    const SteadyClock::duration left = now.time_since_epoch() < SteadyClock::duration::zero()
                                           ? SteadyClock::duration::max()
                                           : SteadyClock::time_point::max() - now;
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (milliseconds >= static_cast<std::uint64_t>(left_ms)) return SteadyClock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

// Shared by the threads that wait on it and those that wake them; any thread may use it.
class ClockedCondition {
public:
    ClockedCondition() = default;
    ClockedCondition(const ClockedCondition&) = delete;
    ClockedCondition& operator=(const ClockedCondition&) = delete;

    // Makes a change that waits look at: `change` runs under the lock, then every wait wakes to
    // look again.
    template <typename Change>
    void notify(Change&& change) {
        {
            std::lock_guard lock(m_mutex);
            std::forward<Change>(change)();
        }
        m_changed.notify_all();
    }

    // Waits until `ready()` gives true, for as long as it takes. `ready` is called under the lock
    // and must not wait itself.
    template <typename Ready>
    void wait(Ready&& ready) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, std::forward<Ready>(ready));
    }

    // Waits until `ready()` gives true or `clock` reads `deadline`, and gives `ready()`'s last
    // answer: when both have come, `ready` wins. `ready` is called under the lock and must not
    // wait itself.
    template <typename Ready>
    [[nodiscard]] bool wait_until(const SteadyClock& clock, SteadyClock::time_point deadline, Ready&& ready) {
        // Made before the lock is taken and ended after it is released, since a moved clock tells
        // its listeners under a lock of its own and each of them then takes this one.
        const Listening listening(clock, *this);
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (ready()) return true;
            const SteadyClock::time_point now = clock.now();
            if (now >= deadline) return false;
            m_changed.wait_for(lock, std::min<SteadyClock::duration>(deadline - now, longest_system_wait));
        }
    }

private:
    // The condition's listener on one clock for the length of one wait.
    class Listening final : public ClockListener {
    public:
        Listening(const SteadyClock& clock, ClockedCondition& condition) : m_clock(clock), m_condition(condition) {
            m_clock.listen(*this);
        }
        ~Listening() { m_clock.unlisten(*this); }
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;

        void clock_moved() override {
            m_condition.notify([] {});
        }

    private:
        const SteadyClock& m_clock;
        ClockedCondition& m_condition;
    };

    std::mutex m_mutex;
    std::condition_variable m_changed;
};

}  // namespace wrenfold::common
