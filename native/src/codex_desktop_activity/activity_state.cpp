#include <exception>
#include <utility>

#include "codex_desktop_activity/codex_desktop_activity.h"

namespace wrenfold::codex_desktop_activity {

CodexDesktopActivityState::CodexDesktopActivityState(std::filesystem::path database_path)
    : m_database_path(std::make_shared<const std::filesystem::path>(std::move(database_path))),
      m_tail_cache(std::make_shared<TailCacheSlot>()) {}

TailCacheLock::TailCacheLock(std::shared_ptr<TailCacheSlot> slot, std::unique_lock<std::mutex> held) noexcept
    : m_slot(std::move(slot)), m_held(std::move(held)), m_exceptions(std::uncaught_exceptions()) {}

TailCacheLock::TailCacheLock(TailCacheLock&& other) noexcept
    : m_slot(std::move(other.m_slot)), m_held(std::move(other.m_held)), m_exceptions(other.m_exceptions) {}

TailCacheLock::~TailCacheLock() {
    if (m_held.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_slot->poisoned.store(true);
}

ActivityResult<TailCacheLock> CodexDesktopActivityState::lock_tail_cache() const {
    std::unique_lock<std::mutex> held(m_tail_cache->mutex);
    if (m_tail_cache->poisoned.load()) return fail(CodexDesktopActivityError::Unavailable);
    return TailCacheLock(m_tail_cache, std::move(held));
}

CodexDesktopActivityState CodexDesktopActivityState::from_codex_home(const std::filesystem::path& codex_home) {
    return CodexDesktopActivityState(codex_home / "state_5.sqlite");
}

}  // namespace wrenfold::codex_desktop_activity
