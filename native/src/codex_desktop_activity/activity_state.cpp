#include <utility>

#include "codex_desktop_activity/codex_desktop_activity.h"

namespace wrenfold::codex_desktop_activity {

CodexDesktopActivityState::CodexDesktopActivityState(std::filesystem::path database_path)
    : m_database_path(std::make_shared<const std::filesystem::path>(std::move(database_path))),
      m_tail_cache(std::make_shared<TailCacheSlot>()) {}

CodexDesktopActivityState CodexDesktopActivityState::from_codex_home(const std::filesystem::path& codex_home) {
    return CodexDesktopActivityState(codex_home / "state_5.sqlite");
}

}  // namespace wrenfold::codex_desktop_activity
