#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "codex_desktop_activity/errors.h"
#include "common/result.h"

// Reads the Codex desktop app's tasks: its state database "state_5.sqlite" in the Codex home,
// strictly read-only and with a fresh connection for every query.
namespace wrenfold::codex_desktop_activity {

template <typename T>
using ActivityResult = Result<T, CodexDesktopActivityError>;

// Per-thread progress through the rollout files; filled in by the rollout reader.
struct TailCache {};

// The managed state of the activity reader. Copies are cheap and share one tail cache, so that
// each blocking job can hold its own copy. The database path is fixed when the state is made and
// never changes, so reading it needs no lock; the tail cache has its own mutex, which is never held
// while a query runs.
class CodexDesktopActivityState {
public:
    // The state for the Codex home `codex_home`; opens nothing and cannot fail.
    [[nodiscard]] static CodexDesktopActivityState from_codex_home(const std::filesystem::path& codex_home);

    [[nodiscard]] const std::filesystem::path& database_path() const noexcept { return *m_database_path; }

private:
    struct TailCacheSlot {
        std::mutex mutex;
        TailCache cache;
    };

    explicit CodexDesktopActivityState(std::filesystem::path database_path);

    std::shared_ptr<const std::filesystem::path> m_database_path;
    std::shared_ptr<TailCacheSlot> m_tail_cache;
};

}  // namespace wrenfold::codex_desktop_activity
