/*
 * Gives each desktop activity error two fixed texts: a sentence for people and the enumerator's
 * bare name. Both switches list the enumerators without a default, so a compiler that warns about
 * unhandled enumerators points at them when one is added. Streaming an error goes through the bare
 * name.
 */
#include "codex_desktop_activity/errors.h"

namespace wrenfold::codex_desktop_activity {

// The returned view points at a string literal, so it stays valid for the whole run and can be
// kept without a copy.
std::string_view display_text(CodexDesktopActivityError error) {
    switch (error) {
        case CodexDesktopActivityError::Unavailable: return "Codex Desktop activity is unavailable";
        case CodexDesktopActivityError::InvalidThreadId: return "the Codex thread identifier is invalid";
        case CodexDesktopActivityError::NotRootTask: return "the Codex thread is not a known root task";
        case CodexDesktopActivityError::TaskIncomplete: return "the Codex task is not complete";
        case CodexDesktopActivityError::ProjectDirectoryUnavailable:
            return "the Codex project directory is unavailable";
        case CodexDesktopActivityError::OpenFailed: return "Codex could not be opened";
        case CodexDesktopActivityError::TerminalFailed: return "the project terminal could not be opened";
        case CodexDesktopActivityError::ImageUnavailable: return "the conversation image is unavailable";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the result is
    // then an empty view, not an exception.
    return {};
}

std::string_view debug_text(CodexDesktopActivityError error) {
    switch (error) {
        case CodexDesktopActivityError::Unavailable: return "Unavailable";
        case CodexDesktopActivityError::InvalidThreadId: return "InvalidThreadId";
        case CodexDesktopActivityError::NotRootTask: return "NotRootTask";
        case CodexDesktopActivityError::TaskIncomplete: return "TaskIncomplete";
        case CodexDesktopActivityError::ProjectDirectoryUnavailable: return "ProjectDirectoryUnavailable";
        case CodexDesktopActivityError::OpenFailed: return "OpenFailed";
        case CodexDesktopActivityError::TerminalFailed: return "TerminalFailed";
        case CodexDesktopActivityError::ImageUnavailable: return "ImageUnavailable";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, CodexDesktopActivityError error) { return out << debug_text(error); }

}  // namespace wrenfold::codex_desktop_activity
