// The widget's sizes over a shell window on a display of two device pixels per logical one: the
// shell's logical pixels are the widget's points, and its positions and work areas are physical.

#include "tools/headless_app.h"
#include "widget_shell/shell_widget_window.h"

#include <gtest/gtest.h>

#include <cmath>

namespace wrenfold::widget_shell {
namespace {

shell::WindowConfig main_config() {
    shell::WindowConfig config;
    config.label = "main";
    config.width = 344;
    config.height = 264;
    config.visible = true;
    return config;
}

TEST(ShellWidgetWindow, ReportsPhysicalPixelsAndSetsLogicalOnes) {
    tools::HeadlessWindow shell_window(main_config());
    shell_window.set_scale_factor(2);
    shell_window.move_to(900, 12);
    ShellWidgetWindow window(shell_window);

    EXPECT_EQ(window.scale_factor().value(), 2.0);
    EXPECT_EQ(window.outer_position().value(), (PhysicalPosition{1800, 24}));
    EXPECT_EQ(window.inner_size().value(), (PhysicalSize{688, 528}));
    EXPECT_EQ(window.outer_size().value(), (PhysicalSize{688, 528}));
    EXPECT_EQ(window.monitor_work_area().value(), (WidgetWorkArea{2.0, 0, 0, 3840, 2160}));
    EXPECT_EQ(window.primary_work_area().value(), (WidgetWorkArea{2.0, 0, 0, 3840, 2160}));

    // Between two logical pixels, a position goes to the nearer one, halves away from zero.
    ASSERT_TRUE(window.set_outer_position({3001, 47}));
    EXPECT_EQ(shell_window.outer_position().x, 1501);
    EXPECT_EQ(shell_window.outer_position().y, 24);
    ASSERT_TRUE(window.set_outer_position({-3, -1}));
    EXPECT_EQ(shell_window.outer_position().x, -2);
    EXPECT_EQ(shell_window.outer_position().y, -1);

    ASSERT_TRUE(window.set_size({600.4, 800.5}));
    EXPECT_EQ(shell_window.inner_size().width, 600);
    EXPECT_EQ(shell_window.inner_size().height, 801);
    ASSERT_TRUE(window.set_size_limits({420, 540}, true));
    EXPECT_TRUE(shell_window.config().resizable);
    EXPECT_EQ(shell_window.config().min_width, 420);
    EXPECT_EQ(shell_window.config().min_height, 540);
}

TEST(ShellWidgetWindow, RefusesSizesTheShellCannotTake) {
    tools::HeadlessWindow shell_window(main_config());
    ShellWidgetWindow window(shell_window);
    for (const LogicalSize size :
         {LogicalSize{0, 264}, LogicalSize{344, -1}, LogicalSize{1e300, 264}, LogicalSize{std::nan(""), 264}}) {
        EXPECT_FALSE(window.set_size(size)) << size.width << " x " << size.height;
        EXPECT_FALSE(window.set_size_limits(size, true)) << size.width << " x " << size.height;
    }
    EXPECT_EQ(shell_window.inner_size().width, 344);
    EXPECT_EQ(shell_window.inner_size().height, 264);
    // Hidden, the window is on no monitor; the primary one stays.
    shell_window.hide();
    EXPECT_EQ(window.monitor_work_area().value(), std::nullopt);
    EXPECT_TRUE(window.primary_work_area().value().has_value());
}

}  // namespace
}  // namespace wrenfold::widget_shell
