/*
 * Checks how the widget's state starts from a folder, how its size mode changes, and how a window
 * resize becomes a remembered size. The first tests build the state from a temporary folder, with
 * and without a stored size, and follow a new size until it reaches the disk. The mode tests call
 * the state directly and compare each returned ModeChange with the runtime it leaves behind. The
 * last test goes through the presenter, which turns a resize into points before the state
 * remembers it.
 */
#include "widget_shell/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "fakes/recording_panel.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "widget_shell/fake_scheduler.h"
#include "widget_shell/presentation.h"

namespace wrenfold::widget_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::TempDir;
using tests::write_file;

// Both numbers differ from the 600 by 800 used without a file, so a match proves that the file was
// read.
constexpr const char* stored_size = R"({"schemaVersion":2,"size":{"width":900.0,"height":1000.0}})";

TEST(WidgetShellStateFromRoot, StartsCompactPinnedAndIdleWithTheStoredSize) {
    TempDir root;
    const fs::path folder = root.path() / "widget-shell";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    write_file(folder / "widget-detail-size.json", stored_size, 0600);
    const auto state = WidgetShellState::from_root(folder);
    // Only the size departs from a default runtime, so comparing the whole value also checks the
    // starting mode and the empty saved position.
    WidgetShellRuntime expected;
    expected.detail_size = {900, 1000};
    EXPECT_EQ(state->runtime(), expected);
    EXPECT_EQ(state->detail_size_path(), folder / "widget-detail-size.json");
}

// The folder is never created here, so the state has to fall back to its defaults instead of
// reporting an error.
TEST(WidgetShellStateFromRoot, NeverFailsWithoutAFolder) {
    TempDir root;
    const auto state = WidgetShellState::from_root(root.path() / "widget-shell");
    EXPECT_EQ(state->runtime(), WidgetShellRuntime{});
    EXPECT_EQ(state->detail_size(), (WidgetDetailSize{600, 800}));
}

TEST(WidgetShellStateFromRoot, WritesARememberedSizeOnceTheRequestsAreQuiet) {
    TempDir root;
    // The state keeps a pointer to this clock, so the clock is declared outside the inner scope
    // and outlives it.
    tests::ManualSteadyClock clock;
    const fs::path folder = root.path() / "widget-shell";
    {
        const auto state = WidgetShellState::from_root(folder, {.clock = &clock, .wait_slice = 1ms, .writer = {}});
        state->remember_detail_size(700, 900);
        state->remember_detail_size(710, 910);
        // The latest request is readable at once, before anything has been written.
        EXPECT_EQ(state->detail_size(), (WidgetDetailSize{710, 910}));
        // Time on this clock moves only by hand. The file is then polled for, since it need not
        // exist the moment advance returns.
        clock.advance(250ms);
        ASSERT_TRUE(tests::eventually([&] { return fs::exists(folder / "widget-detail-size.json"); }));
    }
    EXPECT_EQ(load_detail_size(folder / "widget-detail-size.json"), (WidgetDetailSize{710, 910}));
}

// ---- The size mode ----

class ModeChanges : public testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the folder exists for as long
    // as the state that points into it.
    TempDir root;
    WidgetShellState state{root.path() / "widget-detail-size.json", WidgetShellRuntime{}, {}};
};

// A ModeChange holds whether anything changed, the mode before the call, and the position to move
// back to, if there is one.
TEST_F(ModeChanges, ExpandingSavesTheCompactPositionAndCollapsingTakesIt) {
    const PhysicalPosition compact{1552, 792};
    EXPECT_EQ(state.set_detail_expanded(true, compact), (ModeChange{true, WidgetMode::Compact, std::nullopt}));
    EXPECT_EQ(state.runtime().saved_compact_position, compact);
    // Expanding again changes nothing and keeps the first position.
    EXPECT_EQ(state.set_detail_expanded(true, PhysicalPosition{1, 2}),
              (ModeChange{false, WidgetMode::Expanded, std::nullopt}));
    EXPECT_EQ(state.runtime().saved_compact_position, compact);
    // The position passed while collapsing is not saved: 1296, 256 is dropped and the earlier
    // 1552, 792 is handed back once.
    const auto collapsed = state.set_detail_expanded(false, PhysicalPosition{1296, 256});
    EXPECT_EQ(collapsed, (ModeChange{true, WidgetMode::Expanded, compact}));
    EXPECT_TRUE(collapsed.left_expanded());
    EXPECT_EQ(state.runtime().mode, WidgetMode::Compact);
    EXPECT_EQ(state.runtime().saved_compact_position, std::nullopt);
    EXPECT_EQ(state.set_detail_expanded(false, std::nullopt), (ModeChange{false, WidgetMode::Compact, std::nullopt}));
}

TEST_F(ModeChanges, AnUnknownPositionLeavesNothingToRestore) {
    (void)state.set_detail_expanded(true, std::nullopt);
    EXPECT_EQ(state.set_detail_expanded(false, std::nullopt), (ModeChange{true, WidgetMode::Expanded, std::nullopt}));
}

TEST_F(ModeChanges, TheGridTakesTheSavedPositionOnlyWhenLeavingTheExpandedMode) {
    EXPECT_EQ(state.enter_all_tasks(4), (ModeChange{true, WidgetMode::Compact, std::nullopt}));
    EXPECT_EQ(state.enter_all_tasks(4), (ModeChange{false, WidgetMode::AllTasks, std::nullopt}));
    // The mode stays the same, but going from 4 rows to 6 still counts as a change.
    EXPECT_EQ(state.enter_all_tasks(6), (ModeChange{true, WidgetMode::AllTasks, std::nullopt}));
    EXPECT_EQ(state.runtime().all_tasks_rows, 6);

    (void)state.set_detail_expanded(true, PhysicalPosition{100, 200});
    EXPECT_EQ(state.enter_all_tasks(6), (ModeChange{true, WidgetMode::Expanded, PhysicalPosition{100, 200}}));
    EXPECT_EQ(state.runtime().saved_compact_position, std::nullopt);

    // Collapsing from the grid restores nothing.
    EXPECT_EQ(state.set_detail_expanded(false, PhysicalPosition{5, 5}),
              (ModeChange{true, WidgetMode::AllTasks, std::nullopt}));
    EXPECT_EQ(state.runtime().mode, WidgetMode::Compact);
}

// ---- Remembering the size on resize ----

TEST(WindowResized, RemembersTheExpandedSizeInPoints) {
    TempDir root;
    tests::RecordingPanelHost host;
    tests::FakeStepScheduler scheduler;
    WidgetShellState state(root.path() / "widget-detail-size.json", WidgetShellRuntime{}, {});
    const auto presenter = WidgetPresenter::create(state, {&host, &scheduler, {}});
    // The rows share one state and run in order, so an ignored resize expects the size left by the
    // row before. ScaleTwo gives 1400 / 2 = 700 and 1801 / 2 = 900.5, rounded to 901, and the next
    // two rows must keep that.
    const struct {
        const char* name;
        bool expanded;
        double width, height;
        std::optional<double> scale;
        WidgetDetailSize remembered;
    } rows[] = {
        {"CompactIgnored", false, 1400, 1800, 2.0, {600, 800}},
        {"ScaleTwo", true, 1400, 1801, 2.0, {700, 901}},
        {"NoScaleDropped", true, 1000, 1000, std::nullopt, {700, 901}},
        {"BelowTheMinimumIgnored", true, 419, 2000, 1.0, {700, 901}},
        {"NoUpperLimit", true, 5000, 4000, 1.0, {5000, 4000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        (void)state.set_detail_expanded(row.expanded, std::nullopt);
        presenter->window_resized(row.width, row.height, row.scale);
        EXPECT_EQ(state.detail_size(), row.remembered);
    }
}

}  // namespace
}  // namespace wrenfold::widget_shell
