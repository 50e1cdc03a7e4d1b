// Waits on a condition until a deadline of a clock the test moves by hand, or of the real clock
// with its readings counted: what ends a wait, which answer wins when both come, and deadlines
// too far away for the system to count.

#include "common/clocked_condition.h"
#include "support/clocks.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace wrenfold::common {
namespace {

using namespace std::chrono_literals;

// A wait on another thread, whose answer the test reads once it has ended.
struct Waiter {
    ClockedCondition& condition;
    const SteadyClock& clock;
    SteadyClock::time_point deadline;
    const bool& ready;  // read under the condition's lock
    std::atomic<bool> ended{false};
    std::atomic<bool> answer{false};
    std::jthread thread{[this] {
        answer = condition.wait_until(clock, deadline, [this] { return ready; });
        ended = true;
    }};
};

TEST(ClockedCondition, ANotifiedChangeEndsTheWaitWhileTheClockStandsStill) {
    ClockedCondition condition;
    tests::ManualSteadyClock clock;
    bool ready = false;
    Waiter waiter{condition, clock, clock.now() + 1h, ready};
    ASSERT_TRUE(tests::eventually([&] { return clock.waiting() == 1; }));
    condition.notify([&] { ready = true; });
    ASSERT_TRUE(tests::eventually([&] { return waiter.ended.load(); }));
    EXPECT_TRUE(waiter.answer);
    EXPECT_EQ(clock.waiting(), 0U) << "a wait that ended listens no more";
}

TEST(ClockedCondition, TheDeadlineComesOnlyWhenTheClockReachesIt) {
    ClockedCondition condition;
    tests::ManualSteadyClock clock;
    bool ready = false;
    Waiter waiter{condition, clock, clock.now() + 40ms, ready};
    ASSERT_TRUE(tests::eventually([&] { return clock.waiting() == 1; }));
    const std::size_t seen = clock.reads();
    clock.advance(39ms);
    // The wait looked at the time again and went on waiting.
    ASSERT_TRUE(tests::eventually([&] { return clock.reads() > seen; }));
    EXPECT_FALSE(waiter.ended);
    EXPECT_EQ(clock.waiting(), 1U);
    clock.advance(1ms);
    ASSERT_TRUE(tests::eventually([&] { return waiter.ended.load(); }));
    EXPECT_FALSE(waiter.answer);
}

TEST(ClockedCondition, AWaitThatNeedNotWaitAnswersAtOnce) {
    struct Case {
        const char* name;
        bool ready;
        SteadyClock::duration from_now;
        bool answer;
    };
    const Case cases[] = {
        {"ReadyBeforeTheDeadline", true, 1h, true},
        {"ReadyWinsOverAPassedDeadline", true, -1ms, true},
        {"PassedDeadline", false, -1ms, false},
        {"DeadlineNow", false, 0ms, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ClockedCondition condition;
        tests::ManualSteadyClock clock;
        EXPECT_EQ(condition.wait_until(clock, clock.now() + row.from_now, [&] { return row.ready; }), row.answer);
        EXPECT_EQ(clock.waiting(), 0U);
    }
}

// A deadline at the end of the clock's time would overflow the system's reckoning, and a wait
// that the system ends at once would look at the clock over and over.
TEST(ClockedCondition, AWaitOnTheRealClockUntilTheEndOfTimeSleepsUntilWoken) {
    ClockedCondition condition;
    tests::CountingSteadyClock clock;
    bool ready = false;
    Waiter waiter{condition, clock, SteadyClock::time_point::max(), ready};
    ASSERT_TRUE(tests::eventually([&] { return clock.reads() >= 1; }));
    condition.notify([&] { ready = true; });
    ASSERT_TRUE(tests::eventually([&] { return waiter.ended.load(); }));
    EXPECT_TRUE(waiter.answer);
    // One look before its sleep, and one more for a spurious wake-up at most.
    EXPECT_LE(clock.reads(), 2U);
}

TEST(ClockedCondition, DeadlinesAfterAWaitStopAtTheClocksLastTimePoint) {
    using TimePoint = SteadyClock::time_point;
    struct Case {
        const char* name;
        TimePoint now;
        std::uint64_t milliseconds;
        TimePoint deadline;
    };
    const TimePoint start{1h};
    const Case cases[] = {
        {"Zero", start, 0, start},
        {"Some", start, 1'500, start + 1'500ms},
        {"LargestCount", start, std::numeric_limits<std::uint64_t>::max(), TimePoint::max()},
        {"PastTheEnd", TimePoint::max() - 1ms, 2, TimePoint::max()},
        {"JustBeforeTheEnd", TimePoint::max() - 2ms, 1, TimePoint::max() - 1ms},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const tests::ManualSteadyClock clock(row.now);
        EXPECT_EQ(deadline_after(clock, row.milliseconds), row.deadline);
    }
}

}  // namespace
}  // namespace wrenfold::common
