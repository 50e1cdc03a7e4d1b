#pragma once

// Waiting in tests for something to happen, instead of sleeping for a guess at how long it takes.

#include <algorithm>
#include <chrono>
#include <thread>

namespace wrenfold::tests {

// How long `eventually` waits unless told otherwise: far beyond what anything takes on an idle
// machine, so that only a condition that never comes true runs it out, also under sanitizers or
// beside other test runs.
inline constexpr std::chrono::milliseconds eventually_timeout{10'000};

// Looks at `predicate` until it gives true or `timeout` has passed, and says whether it did. The
// last look comes after the time has run out, so a condition that comes true at the last moment
// still counts. Use it as `ASSERT_TRUE(tests::eventually(...))`.
template <typename Predicate>
[[nodiscard]] bool eventually(Predicate&& predicate, std::chrono::milliseconds timeout = eventually_timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Short pauses first, since most conditions come true within a millisecond or two; longer
    // ones after, so that a slow wait does not take a core from the code it waits for.
    std::chrono::microseconds pause{100};
    for (;;) {
        const bool last = Clock::now() >= deadline;
        if (predicate()) return true;
        if (last) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds{5});
    }
}

}  // namespace wrenfold::tests
