#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codex_desktop_activity/tail_cache.h"

// The tail cache's entries kept in a private file, so that a new process does not scan again the
// rollouts that did not change since the last one listed them. The file is a hint, never a source
// of truth: an entry is taken only for a file that is still the one it was built from (same
// device, inode, size, modification and change times), and a file that is torn, altered or not
// private is ignored whole, which costs only the scans it would have saved.
namespace wrenfold::codex_desktop_activity {

// The stored entries by thread id: each as it was, its conversation left out.
using StoredTails = std::map<std::string, TailCacheEntry, std::less<>>;

// The store's bytes for the cache's entries that know their file's identity and whose partial
// line is small; a checksum closes them.
[[nodiscard]] std::string tail_store_text(const TailCache& cache);

// The checksum that closes the store's bytes, of all the bytes before it. It is against a torn or
// damaged file, not against a writer who means harm: such a writer could as well write a
// well-formed store, and each entry must still match its file to be taken.
[[nodiscard]] std::uint64_t tail_store_checksum(std::string_view bytes) noexcept;

// The entries of the store's bytes; nothing at all when anything in them is out of place.
[[nodiscard]] std::optional<StoredTails> parse_tail_store(std::string_view bytes);

// The entries of the private store file at `path`; none when it is absent, not private or not
// whole. Removes the temporaries that writers which died left beside it.
[[nodiscard]] StoredTails load_tail_store(const std::filesystem::path& path);

// Replaces the store file with the cache's entries, making its private folder when missing. Best
// effort: a failure leaves the previous file, and only costs scans at the next start.
void save_tail_store(const std::filesystem::path& path, const std::string& text);

// The stored entry of `thread_id` as a cache entry, when it was built from `rollout_path` and the
// file (as `status` describes it now) is the very one it was built from.
[[nodiscard]] std::optional<TailCacheEntry> take_stored_tail(StoredTails& stored, std::string_view thread_id,
                                                             const std::filesystem::path& rollout_path,
                                                             const struct stat& status);

}  // namespace wrenfold::codex_desktop_activity
