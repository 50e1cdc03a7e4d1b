/*
 * Checks which key of the compact deck lies under the pointer, and how the panel operations drive
 * the native panel and report hovering to the page. The table tests call the hit test alone. The
 * fixture tests run a WidgetPanel on a recording host, which logs native calls in order and lets a
 * test move the pointer or make a call fail. Two process-wide atomics, the keyboard flag and the
 * hovered slot, carry state between operations. Apart from the tests of configuring and of a
 * missing panel, each test configures the panel first.
 */
#include "widget_shell/widget_panel.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fakes/recording_panel.h"
#include "support/row_name.h"
#include "widget_shell/state.h"

namespace wrenfold::widget_shell {
namespace {

using tests::PrintTo;
using Calls = std::vector<std::string>;

// Every ordered comparison with NaN is false, so a range check written as a rejection would let it
// through; the rows below pin that it finds no slot.
constexpr double nan_coordinate = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite_coordinate = std::numeric_limits<double>::infinity();

// ---- The slot under the pointer ----

struct SlotCase {
    const char* name;
    double x, y;
    // The widget's size when the pointer was seen, which decides whether the compact deck is
    // showing at all.
    double width, height;
    std::optional<std::uint8_t> slot;
};

// The rows fit keys 66 points wide and high, starting at x = 30 and repeating every 73 points, in
// a row from y = 97 to 163. The second key thus covers 103 up to but not including 169. Left and
// top edges belong to a key, right and bottom edges do not. The size may differ from 344 by 264 by
// at most 0.75 in either direction.
const SlotCase slot_cases[] = {
    {"FirstKey", 31, 100, 344, 264, 0},
    {"FirstKeysLeftEdgeIsInside", 30, 97, 344, 264, 0},
    {"FirstKeysRightEdgeIsOutside", 96, 100, 344, 264, std::nullopt},
    {"GapBetweenTheFirstKeys", 100, 100, 344, 264, std::nullopt},
    {"SecondKey", 103, 130, 344, 264, 1},
    {"SecondKeyJustInsideBothEnds", 168.99, 162.99, 344, 264, 1},
    {"ThirdKey", 176, 130, 344, 264, 2},
    {"ThirdKeysRightEdgeIsOutside", 242, 130, 344, 264, std::nullopt},
    {"FourthKey", 249, 130, 344, 264, 3},
    {"FourthKeysRightEdgeIsOutside", 315, 130, 344, 264, std::nullopt},
    {"LeftOfTheKeys", 10, 130, 344, 264, std::nullopt},
    {"AboveTheRow", 31, 96.99, 344, 264, std::nullopt},
    {"TheRowsBottomEdgeIsOutside", 31, 163, 344, 264, std::nullopt},
    {"WithinTheSizeTolerance", 31, 100, 344.75, 263.25, 0},
    {"JustBeyondTheWidthTolerance", 31, 100, 344.76, 264, std::nullopt},
    {"JustBeyondTheHeightTolerance", 31, 100, 344, 264.76, std::nullopt},
    {"AllTasksGridHasNoSlots", 31, 100, 344, 468, std::nullopt},
    {"ExpandedWidgetHasNoSlots", 31, 100, 600, 800, std::nullopt},
    {"XNotANumber", nan_coordinate, 100, 344, 264, std::nullopt},
    {"InfiniteY", 31, infinite_coordinate, 344, 264, std::nullopt},
    {"WidthNotANumber", 31, 100, nan_coordinate, 264, std::nullopt},
};

class CompactHoverSlot : public testing::TestWithParam<SlotCase> {};

TEST_P(CompactHoverSlot, IsFoundOnlyOverAKeyOfTheCompactDeck) {
    const auto& row = GetParam();
    EXPECT_EQ(compact_hover_slot(row.x, row.y, row.width, row.height), row.slot);
}

INSTANTIATE_TEST_SUITE_P(Rows, CompactHoverSlot, testing::ValuesIn(slot_cases), tests::RowName{});

// ---- The panel operations ----

class WidgetPanelTest : public testing::Test {
protected:
    // Both atomics outlive a fixture, so they are reset before each test. The keyboard flag starts
    // as true so that configure has to clear it visibly.
    void SetUp() override {
        WIDGET_ACCEPTS_KEYBOARD.store(true);
        COMPACT_HOVER_SLOT.store(no_hover_slot);
    }

    // Configures the panel, then drops the calls and events this caused, so a test sees only what
    // it does itself. EXPECT_TRUE is used because ASSERT_TRUE cannot be used in a function that
    // returns a value.
    tests::RecordingPanel& configured() {
        EXPECT_TRUE(panel.configure());
        auto& recording = host.main_panel();
        (void)recording.take_calls();
        events.clear();
        return recording;
    }

    static platform::PanelPointer compact_point(double x, double y) { return {x, y, 344, 264}; }

    // The host and the event list come before the panel, which refers to both, so they are built
    // first and destroyed last.
    tests::RecordingPanelHost host;
    std::vector<std::string> events;
    WidgetPanel panel{host, [this](std::string_view event, std::string payload) {
                          events.push_back(std::string(event) + " " + payload);
                      }};
};

const std::string hover_none = "vellumgate://widget-compact-task-hover {\"slotIndex\":null}";
std::string hover(int slot) {
    return "vellumgate://widget-compact-task-hover {\"slotIndex\":" + std::to_string(slot) + "}";
}

TEST_F(WidgetPanelTest, ConfigureMakesTheFloatingPanelTracksThePointerAndShowsIt) {
    ASSERT_TRUE(panel.configure());
    // Comparing the whole list also fixes the order: the pointer is tracked before the panel is
    // shown.
    EXPECT_EQ(host.main_panel().calls(),
              (Calls{"set_accepts_keyboard(false)", "set_style_mask(128)", "set_ignores_mouse_events(false)",
                     "set_movable_by_window_background(true)", "set_level(floating)", "set_floating_panel(true)",
                     "set_becomes_key_only_if_needed(true)", "set_hides_on_deactivate(false)",
                     "set_works_when_modal(true)", "set_has_shadow(false)", "set_opaque(false)",
                     "set_transparent(true)", "set_corner_radius(12)", "set_accepts_mouse_moved_events(true)",
                     "set_released_when_closed(false)", "set_collection_behavior(pinned)", "track_pointer", "show"}));
    EXPECT_FALSE(WIDGET_ACCEPTS_KEYBOARD.load());
    EXPECT_TRUE(host.main_panel().tracks_pointer());
    EXPECT_TRUE(events.empty());
}

TEST_F(WidgetPanelTest, ConfigureReportsARefusedConversionOrPointerTracking) {
    // A failed conversion keeps the host's text and is reported as an app shell error, while
    // refused tracking further down is reported as a failed native configuration.
    host.conversion_failure = "window has no native handle";
    auto converted = panel.configure();
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), WidgetShellError::app_shell("window has no native handle"));

    host.conversion_failure.reset();
    (void)host.register_main();
    // The failure is set on the registered panel, so this configure gets past the conversion and
    // stops at pointer tracking.
    host.main_panel().fail("track_pointer");
    auto tracked = panel.configure();
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error().display_text(),
              "native widget window configuration failed: macOS refused the compact widget mouse monitor");
}

// Nothing is configured here, so each operation has to return the error instead of reaching for a
// panel.
TEST_F(WidgetPanelTest, EveryOperationNeedsTheRegisteredPanel) {
    const auto missing = WidgetShellError::missing_widget_panel();
    EXPECT_EQ(panel.is_focused().error(), missing);
    EXPECT_EQ(panel.order_back().error(), missing);
    EXPECT_EQ(panel.show().error(), missing);
    EXPECT_EQ(panel.hide().error(), missing);
    EXPECT_EQ(panel.present_attention().error(), missing);
    EXPECT_EQ(panel.show_focused().error(), missing);
    EXPECT_EQ(panel.set_always_on_top(true).error(), missing);
    EXPECT_EQ(panel.set_interaction_mode(true).error(), missing);
    EXPECT_EQ(panel.set_keyboard_access(true).error(), missing);
}

TEST_F(WidgetPanelTest, ReportsTheHoveredSlotAndItsEnd) {
    auto& recording = configured();
    recording.move_pointer(compact_point(31, 100));
    recording.move_pointer(compact_point(40, 110));  // the same slot is told again; the page ignores repeats
    recording.move_pointer(compact_point(100, 100));  // the gap
    recording.move_pointer(compact_point(101, 100));  // still none: nothing to tell
    recording.move_pointer(compact_point(250, 130));
    recording.move_pointer(std::nullopt);  // left the widget
    recording.move_pointer(std::nullopt);
    // Seven moves give five events: a repeated slot is sent again, but a repeated absence is not.
    EXPECT_EQ(events, (std::vector<std::string>{hover(0), hover(0), hover_none, hover(3), hover_none}));
    EXPECT_EQ(COMPACT_HOVER_SLOT.load(), no_hover_slot);
}

TEST_F(WidgetPanelTest, AGrownWidgetReportsNoSlotOnce) {
    auto& recording = configured();
    recording.move_pointer(compact_point(110, 120));
    // The pointer has not moved, but at a height of 468 the deck is no longer compact, so the
    // second key is given up.
    recording.move_pointer(platform::PanelPointer{110, 120, 344, 468});
    recording.move_pointer(platform::PanelPointer{120, 130, 344, 468});
    EXPECT_EQ(events, (std::vector<std::string>{hover(1), hover_none}));
}

TEST_F(WidgetPanelTest, HidingAndChangingModeClearTheSlot) {
    auto& recording = configured();
    // x = 180 lies in the third key, which runs from 176 to 242, so the slot is 2.
    recording.move_pointer(compact_point(180, 120));
    ASSERT_EQ(COMPACT_HOVER_SLOT.load(), 2);
    ASSERT_TRUE(panel.hide());
    EXPECT_EQ(events, (std::vector<std::string>{hover(2), hover_none}));
    EXPECT_EQ(recording.take_calls(), Calls{"hide"});

    recording.move_pointer(compact_point(31, 100));
    // The list is not emptied again below, so the later check for a single event also proves that
    // leaving the mode sent nothing.
    events.clear();
    ASSERT_TRUE(panel.set_interaction_mode(true));
    EXPECT_EQ(events, std::vector<std::string>{hover_none});
    // The panel must accept the keyboard before it is made key, and the web view takes focus last.
    EXPECT_EQ(recording.take_calls(),
              (Calls{"set_accepts_keyboard(true)", "set_becomes_key_only_if_needed(false)", "set_has_shadow(true)",
                     "set_movable_by_window_background(false)", "show_and_make_key", "focus_web_view"}));
    EXPECT_TRUE(WIDGET_ACCEPTS_KEYBOARD.load());

    ASSERT_TRUE(panel.set_interaction_mode(false));
    EXPECT_EQ(events, std::vector<std::string>{hover_none});  // no slot was set: nothing more to tell
    EXPECT_EQ(recording.take_calls(),
              (Calls{"set_accepts_keyboard(false)", "set_becomes_key_only_if_needed(true)", "set_has_shadow(false)",
                     "set_movable_by_window_background(true)", "resign_key", "show"}));
    EXPECT_FALSE(WIDGET_ACCEPTS_KEYBOARD.load());
}

TEST_F(WidgetPanelTest, ConfiguringAgainClearsTheSlotOfTheEarlierTracking) {
    auto& recording = configured();
    recording.move_pointer(compact_point(31, 100));
    // The slot is still 0 from the first tracking, so configuring again has to tell the page that
    // it ended.
    ASSERT_TRUE(panel.configure());
    EXPECT_EQ(events, (std::vector<std::string>{hover(0), hover_none}));
}

TEST_F(WidgetPanelTest, FocusingFailuresNameTheirLayer) {
    auto& recording = configured();
    recording.fail("show_and_make_key", "window is not mapped");
    EXPECT_EQ(panel.show_focused().error(), WidgetShellError::native_window("window is not mapped"));
    // Showing has to work again, or the call would stop there and never reach the web view's
    // failure.
    recording.succeed("show_and_make_key");
    recording.fail("focus_web_view", "web view is gone");
    EXPECT_EQ(panel.show_focused().error(), WidgetShellError::app_shell("web view is gone"));
    // Turning interaction on ends with the same focusing steps, so it passes on the same error.
    EXPECT_EQ(panel.set_interaction_mode(true).error(), WidgetShellError::app_shell("web view is gone"));
}

}  // namespace
}  // namespace wrenfold::widget_shell
