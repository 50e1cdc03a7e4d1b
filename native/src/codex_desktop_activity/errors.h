#pragma once

#include <ostream>
#include <string_view>

namespace wrenfold::codex_desktop_activity {

// The one error of the desktop activity reader. The page is answered with the display texts;
// the cause of a database failure (the SQLite message) is never part of them.
enum class CodexDesktopActivityError {
    Unavailable,
    InvalidThreadId,
    NotRootTask,
    TaskIncomplete,
    ProjectDirectoryUnavailable,
    OpenFailed,
    TerminalFailed,
    ImageUnavailable,
};

[[nodiscard]] std::string_view display_text(CodexDesktopActivityError error);
// The variant's name, for logs and test output.
[[nodiscard]] std::string_view debug_text(CodexDesktopActivityError error);

std::ostream& operator<<(std::ostream& out, CodexDesktopActivityError error);

}  // namespace wrenfold::codex_desktop_activity
