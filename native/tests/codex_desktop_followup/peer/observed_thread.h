#pragma once

// What the follow-up peer tests wait for before they follow a user's thread up: the state
// database's record of where the thread works.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::codex_desktop_followup {

// The thread's working directory once Codex has recorded it; none, failing the calling test, when
// `wait` passes first.
inline std::optional<std::filesystem::path> observed_thread_cwd(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const std::string& thread,
    std::chrono::seconds wait) {
    std::optional<std::filesystem::path> directory;
    EXPECT_TRUE(tests::eventually(
        [&] {
            auto found = exact_observed_thread_cwd(activity, thread);
            if (found) directory = *found;
            return found.has_value();
        },
        wait))
        << "Codex did not record where " << thread << " works";
    return directory;
}

}  // namespace wrenfold::codex_desktop_followup
