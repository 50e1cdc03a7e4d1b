#pragma once

// Clocks a test hands to the code under test (see common/clock.h).

#include "common/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace wrenfold::tests {

// A steady clock that moves only when the test advances it. Every reading is counted, so a test
// can wait until the code has looked at the time, and the waits listening to it are counted, so a
// test can advance it once the code waits. An advance wakes every wait that listens. Safe to
// read and advance from any thread.
class ManualSteadyClock final : public common::SteadyClock {
public:
    // Any start will do; this one keeps the numbers in a failure's message small.
    explicit ManualSteadyClock(time_point start = time_point{std::chrono::hours{1}})
        : m_ticks(start.time_since_epoch().count()) {}

    [[nodiscard]] time_point now() const override {
        m_reads.fetch_add(1);
        return time_point{duration{m_ticks.load()}};
    }
    void advance(duration by) {
        m_ticks.fetch_add(by.count());
        std::lock_guard lock(m_listeners_mutex);
        for (common::ClockListener* listener : m_listeners) listener->clock_moved();
    }
    [[nodiscard]] std::size_t reads() const { return m_reads.load(); }
    // How many waits listen to the clock now.
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(m_listeners_mutex);
        return m_listeners.size();
    }

    void listen(common::ClockListener& listener) const override {
        std::lock_guard lock(m_listeners_mutex);
        m_listeners.push_back(&listener);
    }
    void unlisten(common::ClockListener& listener) const override {
        std::lock_guard lock(m_listeners_mutex);
        m_listeners.erase(std::find(m_listeners.begin(), m_listeners.end(), &listener));
    }

private:
    std::atomic<duration::rep> m_ticks;
    mutable std::atomic<std::size_t> m_reads{0};
    // Held while the listeners are told, so that one that stops listening is not told after.
    mutable std::mutex m_listeners_mutex;
    mutable std::vector<common::ClockListener*> m_listeners;
};

// A steady clock on which each reading comes a fixed step after the one before, as if whatever
// the code did between two readings took that long: a loaded machine on which every look at a
// process takes seconds. A test that needs something to have happened meanwhile hands in a
// function run before every reading but the first. Read from one thread at a time.
class SteppingSteadyClock final : public common::SteadyClock {
public:
    explicit SteppingSteadyClock(duration step, std::function<void()> meanwhile = {})
        : m_step(step), m_meanwhile(std::move(meanwhile)) {}

    [[nodiscard]] time_point now() const override {
        if (m_reads > 0 && m_meanwhile) m_meanwhile();
        return time_point{std::chrono::hours{1} + m_step * static_cast<duration::rep>(m_reads++)};
    }

private:
    duration m_step;
    std::function<void()> m_meanwhile;
    mutable std::size_t m_reads = 0;
};

// The real steady clock, with its readings counted: for a wait that must still end at a real
// deadline while the test watches it look at the time.
class CountingSteadyClock final : public common::SteadyClock {
public:
    [[nodiscard]] time_point now() const override {
        m_reads.fetch_add(1);
        return std::chrono::steady_clock::now();
    }
    [[nodiscard]] std::size_t reads() const { return m_reads.load(); }

private:
    mutable std::atomic<std::size_t> m_reads{0};
};

// A wall clock that shows the time the test set.
class ManualWallClock final : public common::WallClock {
public:
    explicit ManualWallClock(time_point at) : m_ticks(at.time_since_epoch().count()) {}

    [[nodiscard]] time_point now() const override { return time_point{time_point::duration{m_ticks.load()}}; }
    void set(time_point at) { m_ticks.store(at.time_since_epoch().count()); }

private:
    std::atomic<time_point::duration::rep> m_ticks;
};

}  // namespace wrenfold::tests
