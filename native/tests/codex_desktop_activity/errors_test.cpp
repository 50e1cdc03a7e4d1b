/*
 * Pins the display sentence and the debug name of the listed error values, and checks that a state
 * built from a home folder works out its database path without touching the disk. The two tests
 * share nothing and may run in either order.
 */
#include "codex_desktop_activity/errors.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

TEST(CodexDesktopActivityError, EachKindHasItsText) {
    struct Row {
        CodexDesktopActivityError error;
        const char* name;
        const char* text;
    };
    const Row rows[] = {
        {CodexDesktopActivityError::Unavailable, "Unavailable", "Codex Desktop activity is unavailable"},
        {CodexDesktopActivityError::InvalidThreadId, "InvalidThreadId", "the Codex thread identifier is invalid"},
        {CodexDesktopActivityError::NotRootTask, "NotRootTask", "the Codex thread is not a known root task"},
        {CodexDesktopActivityError::TaskIncomplete, "TaskIncomplete", "the Codex task is not complete"},
        {CodexDesktopActivityError::ProjectDirectoryUnavailable, "ProjectDirectoryUnavailable",
         "the Codex project directory is unavailable"},
        {CodexDesktopActivityError::OpenFailed, "OpenFailed", "Codex could not be opened"},
        {CodexDesktopActivityError::TerminalFailed, "TerminalFailed", "the project terminal could not be opened"},
        {CodexDesktopActivityError::ImageUnavailable, "ImageUnavailable", "the conversation image is unavailable"},
    };
    for (const Row& row : rows) {
        // A failed EXPECT does not end the loop, so the trace is what tells which error had the
        // wrong text.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(display_text(row.error), row.text);
        EXPECT_EQ(debug_text(row.error), row.name);
    }
}

TEST(CodexDesktopActivityState, FromCodexHomeNamesTheDatabaseAndOpensNothing) {
    const tests::TempDir dir;
    // This folder is never made, so setup that created the home or a database in it would be
    // caught by the exists check below.
    const auto home = dir.path() / "missing-home";
    const auto state = CodexDesktopActivityState::from_codex_home(home);
    EXPECT_EQ(state.database_path(), home / "state_5.sqlite");
    EXPECT_FALSE(std::filesystem::exists(home));

    // A copy shares the state rather than making another.
    const CodexDesktopActivityState copy = state;
    // Addresses are compared because equal paths would prove nothing: two states built separately
    // from one home would match as well.
    EXPECT_EQ(&copy.database_path(), &state.database_path());
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
