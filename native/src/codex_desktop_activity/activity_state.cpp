/*
 * Gives the activity state its shared parts and the short locked steps over them. Copies of a
 * state point to one database reader, one tail cache, one image registry and one store path, so a
 * change made through one copy is seen by the others. Each method takes a lock through its `lock_`
 * helper, copies out what it needs and lets go before slow file work. The stored tails are loaded
 * into the cache once, and saved again only after enough has changed.
 */
#include <optional>
#include <string>
#include <utility>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/images.h"
#include "codex_desktop_activity/state_database.h"
#include "codex_desktop_activity/tail_store.h"
#include "common/digest.h"

namespace wrenfold::codex_desktop_activity {
namespace {

// The store is written again once the entries have read this much line by line since it was:
// often enough that a restart reads little again, seldom enough that writing it costs nothing
// beside the reading.
constexpr std::uint64_t resave_after_bytes = std::uint64_t{4} * 1024 * 1024;

}  // namespace

CodexDesktopActivityState::CodexDesktopActivityState(std::filesystem::path database_path,
                                                     std::filesystem::path tail_store)
    : m_database(std::make_shared<StateDatabase>(std::move(database_path))),
      m_tail_store(std::make_shared<const std::filesystem::path>(std::move(tail_store))),
      m_tail_cache(std::make_shared<GuardedSlot<TailCache>>()),
      m_image_registry(std::make_shared<GuardedSlot<ConversationImageRegistry>>()) {}

const std::filesystem::path& CodexDesktopActivityState::database_path() const noexcept { return m_database->path(); }

ActivityResult<TailCacheLock> CodexDesktopActivityState::lock_tail_cache() const {
    // `take` gives nothing only for a poisoned slot, which becomes `Unavailable` here. The guard
    // cannot be copied, so it is moved out; the emptied one no longer owns the mutex and its
    // destructor does nothing.
    auto lock = TailCacheLock::take(m_tail_cache);
    if (!lock) return fail(CodexDesktopActivityError::Unavailable);
    return std::move(*lock);
}

ActivityResult<std::optional<std::string>> CodexDesktopActivityState::listed_active_turn(
    std::string_view thread_id) const {
    auto cache = lock_tail_cache();
    if (!cache) return fail(cache.error());
    const auto entry = (*cache)->entries.find(thread_id);
    // A thread with no cache entry is a success holding no turn, unlike the error for a poisoned
    // cache.
    if (entry == (*cache)->entries.end()) return std::optional<std::string>{};
    return entry->second.snapshot.active_turn_id;
}

ActivityResult<ImageRegistryLock> CodexDesktopActivityState::lock_image_registry() const {
    auto lock = ImageRegistryLock::take(m_image_registry);
    if (!lock) return fail(CodexDesktopActivityError::Unavailable);
    return std::move(*lock);
}

ActivityResult<std::string> CodexDesktopActivityState::load_conversation_image(std::string_view root_thread_id,
                                                                               std::string_view image_id) const {
    if (!is_codex_thread_id(root_thread_id) || !is_image_id_shape(image_id)) {
        return fail(CodexDesktopActivityError::ImageUnavailable);
    }
    // Declared outside the block so that the result of the lookup outlives the registry lock.
    std::optional<ConversationImageSource> source;
    {
        auto registry = lock_image_registry();
        if (!registry) return fail(registry.error());
        source = (*registry)->find(root_thread_id, image_id);
    }
    if (!source) return fail(CodexDesktopActivityError::ImageUnavailable);
    // The file is read with the registry let go, and must be the one that was listed.
    auto image = read_validated_local_image(source->canonical_path, source->root);
    if (!image || (source->digest && common::sha256(image->bytes) != *source->digest)) {
        return fail(CodexDesktopActivityError::ImageUnavailable);
    }
    return std::move(image->bytes);
}

CodexDesktopActivityState CodexDesktopActivityState::from_codex_home(const std::filesystem::path& codex_home,
                                                                     std::filesystem::path tail_store) {
    return CodexDesktopActivityState(codex_home / "state_5.sqlite", std::move(tail_store));
}

void CodexDesktopActivityState::load_stored_tails(TailCache& cache) const {
    if (cache.stored_loaded) return;
    // Set before the load, so an empty path or a load that yields nothing is not tried again for
    // this cache. The caller must hold the cache's lock.
    cache.stored_loaded = true;
    if (!m_tail_store->empty()) cache.stored = load_tail_store(*m_tail_store);
}

void CodexDesktopActivityState::save_stored_tails() const {
    if (m_tail_store->empty()) return;
    std::string text;
    {
        auto cache = lock_tail_cache();
        // Either reason is enough to save: a scan, or 4,194,304 bytes advanced. With no scan,
        // 4,194,303 bytes returns here and one more byte saves. A poisoned cache is skipped
        // silently.
        if (!cache || (!(*cache)->scanned_since_saved && (*cache)->advanced_since_saved < resave_after_bytes)) return;
        (*cache)->scanned_since_saved = false;
        (*cache)->advanced_since_saved = 0;
        // Laid out in the same hold that clears the counters, so progress made by another copy
        // after the release counts towards the next save.
        text = tail_store_text(**cache);
    }
    save_tail_store(*m_tail_store, text);
}

}  // namespace wrenfold::codex_desktop_activity
