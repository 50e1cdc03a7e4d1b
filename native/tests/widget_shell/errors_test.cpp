/*
 * Checks both texts of every WidgetShellError built here: the display text, a readable sentence,
 * and the debug text, which names the kind.
 */
#include "widget_shell/errors.h"

#include <gtest/gtest.h>

namespace wrenfold::widget_shell {
namespace {

// Kinds with a detail quote it in the debug text, but their display texts differ: app_shell shows
// the detail alone, while native_window puts a fixed introduction before it.
TEST(WidgetShellError, ShowsTheTextOfEachKind) {
    const struct {
        WidgetShellError error;
        const char* display;
        const char* debug;
    } rows[] = {
        {WidgetShellError::app_shell("window is gone"), "window is gone", R"(AppShell("window is gone"))"},
        {WidgetShellError::missing_widget_window(), "the configured main widget window is missing",
         "MissingWidgetWindow"},
        {WidgetShellError::missing_widget_panel(), "the macOS widget panel is missing", "MissingWidgetPanel"},
        {WidgetShellError::native_window("no content view"),
         "native widget window configuration failed: no content view", R"(NativeWindow("no content view"))"},
        {WidgetShellError::missing_work_area(), "the primary monitor does not expose a usable work area",
         "MissingWorkArea"},
    };
    for (const auto& row : rows) {
        // The debug text is distinct in each row, so it identifies the failing one.
        SCOPED_TRACE(row.debug);
        EXPECT_EQ(row.error.display_text(), row.display);
        EXPECT_EQ(row.error.debug_text(), row.debug);
    }
}

}  // namespace
}  // namespace wrenfold::widget_shell
