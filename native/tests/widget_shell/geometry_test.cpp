/*
 * Checks the widget's pure placement and size arithmetic, mostly through tables whose rows hold
 * the inputs and the exact expected result. Work areas and positions are in physical pixels, while
 * widget sizes and margins are in points, so the rows at other scales check where the conversion
 * and the rounding happen. Unusable input such as a zero scale, NaN or a result outside 32 bits
 * has a row of its own, because the functions must answer it without overflowing. No state is
 * shared between rows, so they can run in any order.
 */
#include "widget_shell/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "support/row_name.h"

namespace wrenfold::widget_shell {
namespace {

using namespace geometry;
using tests::PrintTo;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// A margin of 24 points on each side leaves 1872 x 1032 points here, the largest size that the
// tables below accept for this area.
constexpr WidgetWorkArea full_hd{1.0, 0, 0, 1920, 1080};

// ---- Initial placement ----

struct PlacementCase {
    const char* name;
    WidgetWorkArea work_area;
    std::optional<PhysicalPosition> position;  // none: MissingWorkArea
};

// x is the left edge plus the area's width, less the scaled width of 344 and the scaled margin of
// 24; y is the top plus the margin. For full_hd that is 1920 - 344 - 24 = 1552 and 24; at scale 2
// it is 3840 - 688 - 48 = 3104 and 48. The fit test leaves the margin out: an area of exactly 344
// x 264 is accepted although x becomes 10 + 344 - 344 - 24 = -14, while one pixel less on either
// side is refused.
const PlacementCase placement_cases[] = {
    {"FullHdAtScaleOne", full_hd, PhysicalPosition{1552, 24}},
    {"OffsetWorkAreaBelowAPanel", {1.0, 0, 32, 1920, 1048}, PhysicalPosition{1552, 56}},
    {"SecondMonitorRightOfTheFirst", {1.0, 1920, 0, 1280, 1024}, PhysicalPosition{2832, 24}},
    {"ScaleTwoDoublesSizeAndMargin", {2.0, 0, 0, 3840, 2160}, PhysicalPosition{3104, 48}},
    {"ScaleOneAndAHalf", {1.5, 0, 0, 2880, 1620}, PhysicalPosition{2328, 36}},
    {"ScaleOneAndAQuarter", {1.25, 0, 0, 2400, 1350}, PhysicalPosition{1940, 30}},
    // At 17/16 the widget is 365.5 points wide and the margin 25.5: 366 and 26 pixels.
    {"ScaleRoundsHalfAwayFromZero", {1.0625, 0, 0, 2040, 1147}, PhysicalPosition{1648, 26}},
    {"ExactlyTheCompactSize", {1.0, 10, 20, 344, 264}, PhysicalPosition{-14, 44}},
    {"NarrowerThanTheWidget", {1.0, 0, 0, 343, 1080}, std::nullopt},
    {"LowerThanTheWidget", {1.0, 0, 0, 1920, 263}, std::nullopt},
    {"ZeroScale", {0.0, 0, 0, 1920, 1080}, std::nullopt},
    {"NegativeScale", {-1.0, 0, 0, 1920, 1080}, std::nullopt},
    {"ScaleNotANumber", {not_a_number, 0, 0, 1920, 1080}, std::nullopt},
    {"InfiniteScale", {infinity, 0, 0, 1920, 1080}, std::nullopt},
    {"RightEdgeBeyondThe32BitRange", {1.0, int32_max, 0, 4000, 1080}, std::nullopt},
    {"TopBeyondThe32BitRange", {1.0, 0, int32_max, 1920, 1080}, std::nullopt},
};

class InitialPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(InitialPlacement, PutsTheCompactWidgetInTheTopRightCorner) {
    const auto& row = GetParam();
    const auto placed = initial_position(row.work_area);
    // A row without a position demands this one error, so failing for a different reason does not
    // pass.
    if (row.position) {
        // ASSERT stops the test here, because reading the value of a failed result on the next
        // line would not be valid.
        ASSERT_TRUE(placed.has_value()) << placed.error().debug_text();
        EXPECT_EQ(*placed, *row.position);
    } else {
        ASSERT_FALSE(placed.has_value());
        EXPECT_EQ(placed.error(), WidgetShellError::missing_work_area());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, InitialPlacement, testing::ValuesIn(placement_cases), tests::RowName{});

// The window's own monitor wins even when a primary one exists. The two areas differ in scale and
// origin, so mixing them up would show.
TEST(WorkArea, TakesTheWindowsMonitorThenThePrimaryOne) {
    const WidgetWorkArea window_monitor{2.0, 1920, 0, 2560, 1440};
    EXPECT_EQ(choose_work_area(window_monitor, full_hd), window_monitor);
    EXPECT_EQ(choose_work_area(std::nullopt, full_hd), full_hd);
    const auto none = choose_work_area(std::nullopt, std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), WidgetShellError::missing_work_area());
    EXPECT_EQ(none.error().display_text(), "the primary monitor does not expose a usable work area");
}

// ---- The edge-aware position ----

struct EdgeCase {
    const char* name;
    std::int32_t x, y;
    // The current size is in physical pixels, while the new size below is in points and still has
    // to be scaled.
    std::uint32_t width, height;
    WidgetWorkArea work_area;
    double new_width, new_height;
    // Empty when no position can be given. This function answers with an optional and no error,
    // unlike the initial placement.
    std::optional<PhysicalPosition> position;
};

// Each axis is decided by itself. If the widget's centre lies beyond the area's centre, the far
// edge stays; otherwise the near edge does. At x = 788 the centre is 788 + 172 = 960, exactly the
// middle, so x stays; at 789 the right edge 1133 is kept and x becomes 1133 - 420 = 713. The
// result is then clamped to the margins: from x = 1800 the kept edge gives 2144 - 600 = 1544,
// which is cut to 1920 - 600 - 24 = 1296.
const EdgeCase edge_cases[] = {
    // The compact widget in the bottom-right quarter grows to 600 x 800: its bottom-right corner
    // (1896, 1056) stays.
    {"BottomRightQuarterKeepsTheBottomRightCorner", 1552, 792, 344, 264, full_hd, 600, 800,
     PhysicalPosition{1296, 256}},
    {"TopLeftQuarterKeepsTheOrigin", 100, 50, 344, 264, full_hd, 600, 800, PhysicalPosition{100, 50}},
    {"TopRightPlacementKeepsTheRightEdgeAndTheTop", 1552, 24, 344, 264, full_hd, 600, 800, PhysicalPosition{1296, 24}},
    {"BottomLeftKeepsTheLeftEdgeAndTheBottom", 24, 792, 344, 264, full_hd, 420, 540, PhysicalPosition{24, 516}},
    // Shrinking back from the expanded size in the bottom-right keeps the corner as well.
    {"ShrinkingKeepsTheAnchoredCorner", 1296, 256, 600, 800, full_hd, 344, 264, PhysicalPosition{1552, 792}},
    // A centre exactly on the work area's centre is not right of it.
    {"CentreOnTheCentreKeepsTheOrigin", 788, 408, 344, 264, full_hd, 420, 540, PhysicalPosition{788, 408}},
    {"OneMorePixelRightAnchorsTheRightEdge", 789, 409, 344, 264, full_hd, 420, 540, PhysicalPosition{713, 133}},
    {"ClampedIntoTheLeftAndTopMargin", -200, -100, 344, 264, full_hd, 600, 800, PhysicalPosition{24, 24}},
    {"ClampedIntoTheRightAndBottomMargin", 1800, 1000, 344, 264, full_hd, 600, 800, PhysicalPosition{1296, 256}},
    {"ScaleTwoConvertsTheNewSizeAndTheMargin",
     3104,
     48,
     688,
     528,
     {2.0, 0, 0, 3840, 2160},
     600,
     800,
     PhysicalPosition{2592, 48}},
    {"OffsetWorkArea", 3000, 100, 344, 264, {1.0, 1920, 32, 1280, 1000}, 600, 800, PhysicalPosition{2576, 100}},
    {"NewSizeRoundsHalfAwayFromZero", 1552, 792, 344, 264, full_hd, 600.5, 800.5, PhysicalPosition{1295, 255}},
    {"ExactlyFillsTheWorkAreaLessMargins", 100, 100, 344, 264, full_hd, 1872, 1032, PhysicalPosition{24, 24}},
    {"OnePixelTooWide", 100, 100, 344, 264, full_hd, 1873, 540, std::nullopt},
    {"OnePixelTooHigh", 100, 100, 344, 264, full_hd, 420, 1033, std::nullopt},
    {"ZeroCurrentWidth", 100, 100, 0, 264, full_hd, 600, 800, std::nullopt},
    {"ZeroCurrentHeight", 100, 100, 344, 0, full_hd, 600, 800, std::nullopt},
    {"ZeroNewWidth", 100, 100, 344, 264, full_hd, 0, 800, std::nullopt},
    {"NegativeNewHeight", 100, 100, 344, 264, full_hd, 600, -800, std::nullopt},
    {"NewWidthNotANumber", 100, 100, 344, 264, full_hd, not_a_number, 800, std::nullopt},
    {"InfiniteNewHeight", 100, 100, 344, 264, full_hd, 600, infinity, std::nullopt},
    {"ZeroScale", 100, 100, 344, 264, {0.0, 0, 0, 1920, 1080}, 600, 800, std::nullopt},
    {"ScaleNotANumber", 100, 100, 344, 264, {not_a_number, 0, 0, 1920, 1080}, 600, 800, std::nullopt},
    {"HugeScaleDoesNotOverflow", 100, 100, 344, 264, {1e300, 0, 0, 1920, 1080}, 600, 800, std::nullopt},
    {"PositionBeyondThe32BitRange",
     int32_max - 100,
     100,
     344,
     264,
     {1.0, int32_max - 10, 0, 4000, 1080},
     600,
     800,
     std::nullopt},
};

class EdgeAwarePosition : public testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeAwarePosition, KeepsTheNearEdgesAndTheMargins) {
    const auto& row = GetParam();
    EXPECT_EQ(
        edge_aware_resize_position(row.x, row.y, row.width, row.height, row.work_area, row.new_width, row.new_height),
        row.position);
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeAwarePosition, testing::ValuesIn(edge_cases), tests::RowName{});

// ---- ALL TASKS rows ----

struct RowsCase {
    const char* name;
    // Wider than the result, so that a request such as 65535 has to be clamped before it is
    // narrowed to 8 bits.
    std::uint16_t requested;
    WidgetWorkArea work_area;
    std::uint8_t rows;
};

// The request is first brought into 2 to 8, then cut to what fits: a fixed 60 points plus 102 for
// each row, within the area's height in points less 48. The budget never drops below 264, which is
// 60 + 2 * 102, so two rows remain possible. With a zero scale there is no usable height, and just
// the clamp to 2 to 8 applies.
const RowsCase rows_cases[] = {
    {"ZeroGivesTwo", 0, full_hd, 2},
    {"OneGivesTwo", 1, full_hd, 2},
    {"TwoStays", 2, full_hd, 2},
    {"EightStays", 8, full_hd, 8},
    {"NineGivesEight", 9, full_hd, 8},
    {"LargestRequestGivesEight", 65535, full_hd, 8},
    // 600 points at scale 2: budget 552, floor(492 / 102) = 4 rows fit.
    {"LowWorkAreaAtScaleTwoCutsSixToFour", 6, {2.0, 0, 0, 2400, 1200}, 4},
    {"LowWorkAreaAtScaleTwoKeepsThree", 3, {2.0, 0, 0, 2400, 1200}, 3},
    // 1080 - 48 = 1032: floor(972 / 102) = 9, so all eight fit.
    {"FullHdFitsEight", 8, full_hd, 8},
    // 900 - 48 = 852: floor(792 / 102) = 7.
    {"NineHundredPointsFitSeven", 8, {1.0, 0, 0, 1440, 900}, 7},
    // 200 - 48 is below 264, so the budget is 264 and two rows fit.
    {"VeryLowWorkAreaStillFitsTwo", 8, {1.0, 0, 0, 1920, 200}, 2},
    {"ZeroScaleTakesTheRequest", 6, {0.0, 0, 0, 1920, 1080}, 6},
    {"EmptyWorkAreaAtZeroScaleTakesTheRequest", 5, {0.0, 0, 0, 0, 0}, 5},
};

class AllTasksRows : public testing::TestWithParam<RowsCase> {};

TEST_P(AllTasksRows, ClampsTheRequestAndFitsTheWorkArea) {
    const auto& row = GetParam();
    const auto rows = visible_all_tasks_rows(row.requested, row.work_area);
    EXPECT_EQ(rows, row.rows);
    // The height is computed from the expected row count, and these whole numbers are exact in a
    // double, so plain equality is enough.
    EXPECT_EQ(all_tasks_height(rows), 60.0 + 102.0 * row.rows);
}

INSTANTIATE_TEST_SUITE_P(Rows, AllTasksRows, testing::ValuesIn(rows_cases), tests::RowName{});

TEST(AllTasksLayout, IsWrittenWithItsKeysInOrderAndAFloatingPointHeight) {
    const auto rows = visible_all_tasks_rows(6, {2.0, 0, 0, 2400, 1200});
    // The text is compared as a whole: the key order counts, and the height must be written as
    // 468.0 even though it is a whole number.
    EXPECT_EQ(all_tasks_layout_json({rows, all_tasks_height(rows)}), R"({"visibleRows":4,"height":468.0})");
}

// ---- Sizes of the modes and the detail size ----

TEST(ModeSize, GivesEachModesSize) {
    // Unlike any default size, so a mode that wrongly used or ignored the detail size would be
    // noticed.
    const WidgetDetailSize detail{700, 900};
    EXPECT_EQ(mode_size(WidgetMode::Compact, 5, detail), (LogicalSize{344, 264}));
    EXPECT_EQ(mode_size(WidgetMode::AllTasks, 4, detail), (LogicalSize{344, 468}));
    // Row counts out of range are clamped here as well: 0 counts as two rows, giving 264, and 200
    // counts as eight, giving 60 + 8 * 102 = 876.
    EXPECT_EQ(mode_size(WidgetMode::AllTasks, 0, detail), (LogicalSize{344, 264}));
    EXPECT_EQ(mode_size(WidgetMode::AllTasks, 200, detail), (LogicalSize{344, 876}));
    EXPECT_EQ(mode_size(WidgetMode::Expanded, 4, detail), (LogicalSize{700, 900}));
}

struct DetailClampCase {
    const char* name;
    WidgetWorkArea work_area;
    WidgetDetailSize stored;
    WidgetDetailSize expanded;
};

// The upper limit is the area in points less 48, so 2560 x 1600 at scale 2 gives 1280 - 48 = 1232
// and 800 - 48 = 752. The lower limit is 420 x 540 and wins when the two conflict. A zero scale
// divides to infinity, which limits nothing, but 0 / 0 is NaN, and that has to fall back to the
// minimum instead of spreading into the result.
const DetailClampCase detail_clamp_cases[] = {
    {"DefaultFits", full_hd, {600, 800}, {600, 800}},
    // A size remembered on a larger screen is cut to this work area less 48 points.
    {"LargeStoredSizeIsCutToTheWorkArea", full_hd, {2000, 2000}, {1872, 1032}},
    {"ScaleTwoWorkAreaInPoints", {2.0, 0, 0, 2560, 1600}, {2000, 2000}, {1232, 752}},
    {"BelowTheMinimumIsRaised", full_hd, {300, 300}, {420, 540}},
    {"SidesRoundHalfAwayFromZero", full_hd, {600.5, 800.4}, {601, 800}},
    // A work area smaller than the minimum still allows the minimum.
    {"TinyWorkAreaAllowsTheMinimum", {1.0, 0, 0, 400, 500}, {600, 800}, {420, 540}},
    {"ZeroScaleLeavesNoUpperLimit", {0.0, 0, 0, 1920, 1080}, {5000, 6000}, {5000, 6000}},
    {"NotANumberMaximumCountsAsTheMinimum", {0.0, 0, 0, 0, 0}, {600, 800}, {420, 540}},
};

class DetailSizeClamp : public testing::TestWithParam<DetailClampCase> {};

TEST_P(DetailSizeClamp, BringsTheSizeBetweenTheMinimumAndTheWorkArea) {
    const auto& row = GetParam();
    // The two functions are tested as a chain, because a NaN or infinite maximum from the first
    // must be handled by the second.
    EXPECT_EQ(clamp_detail_size(row.stored, expanded_maximum(row.work_area)), row.expanded);
}

INSTANTIATE_TEST_SUITE_P(Rows, DetailSizeClamp, testing::ValuesIn(detail_clamp_cases), tests::RowName{});

struct PhysicalSizeCase {
    const char* name;
    double width, height, scale;
    // Empty when the size must not be remembered. A size that is too small is dropped here,
    // whereas the clamp above raises it.
    std::optional<WidgetDetailSize> remembered;
};

// Each side is divided by the scale, compared with the 420 x 540 minimum, and then rounded: 1001 /
// 2 = 500.5 becomes 501. There is no upper limit at this point, since the cut to a screen belongs
// to the clamp.
const PhysicalSizeCase physical_size_cases[] = {
    {"ScaleOne", 600, 800, 1.0, WidgetDetailSize{600, 800}},
    {"ScaleTwoHalves", 1200, 1600, 2.0, WidgetDetailSize{600, 800}},
    {"RoundedAfterDividing", 1001, 1501, 2.0, WidgetDetailSize{501, 751}},
    {"ExactlyTheMinimum", 840, 1080, 2.0, WidgetDetailSize{420, 540}},
    // 419.5 points would round to 420, but the size is judged before rounding.
    {"JustBelowTheMinimumWidth", 839, 1080, 2.0, std::nullopt},
    {"JustBelowTheMinimumHeight", 840, 1079, 2.0, std::nullopt},
    {"NoUpperLimit", 20000, 20000, 1.0, WidgetDetailSize{20000, 20000}},
    {"ZeroScale", 600, 800, 0.0, std::nullopt},
    {"ScaleNotANumber", 600, 800, not_a_number, std::nullopt},
};

class PhysicalDetailSize : public testing::TestWithParam<PhysicalSizeCase> {};

TEST_P(PhysicalDetailSize, IsRememberedOnlyWhenValid) {
    const auto& row = GetParam();
    EXPECT_EQ(detail_size_from_physical(row.width, row.height, row.scale), row.remembered);
}

INSTANTIATE_TEST_SUITE_P(Rows, PhysicalDetailSize, testing::ValuesIn(physical_size_cases), tests::RowName{});

}  // namespace
}  // namespace wrenfold::widget_shell
