// Wall-clock times as Unix milliseconds, on both sides of 1970.

#include "common/clock.h"
#include "support/clocks.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace wrenfold::common {
namespace {

using namespace std::chrono;
using tests::PrintTo;

struct UnixMsRow {
    const char* name;
    WallClock::time_point::duration since_1970;
    std::int64_t unix_ms;  // counted down to the whole millisecond
    std::uint64_t record_ms;  // as a record that holds no time before 1970 stamps it
};

const UnixMsRow unix_ms_rows[] = {
    {"FiveSecondsBefore", -seconds(5), -5'000, 0},
    {"OneAndAHalfMillisecondsBefore", -microseconds(1'500), -2, 0},
    {"ANanosecondBefore", -nanoseconds(1), -1, 0},
    {"TheEpoch", nanoseconds(0), 0, 0},
    {"JustUnderAMillisecondAfter", microseconds(999), 0, 0},
    {"OneAndAHalfMillisecondsAfter", microseconds(1'500), 1, 1},
    {"Recently", seconds(1'700'000'000) + microseconds(123'999), 1'700'000'000'123, 1'700'000'000'123},
};

class UnixMs : public testing::TestWithParam<UnixMsRow> {};

TEST_P(UnixMs, CountsWholeMillisecondsDownAndStopsRecordsAtTheEpoch) {
    const auto& row = GetParam();
    const WallClock::time_point at{row.since_1970};
    EXPECT_EQ(unix_ms(at), row.unix_ms);
    const tests::ManualWallClock clock(at);
    EXPECT_EQ(unix_ms_now(clock), row.record_ms);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnixMs, testing::ValuesIn(unix_ms_rows), tests::RowName{});

}  // namespace
}  // namespace wrenfold::common
