#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "codex_desktop_activity/conversation_records.h"
#include "codex_desktop_activity/lifecycle.h"
#include "codex_desktop_activity/rollout_scan.h"

// The tail cache: for each listed thread, how far its rollout file was read and what the task's
// state was at that point, so that a poll of an unchanged file costs one metadata call and a
// grown one only the appended bytes.
//
// Every function here runs under the tail-cache lock of `CodexDesktopActivityState` (see
// `lock_tail_cache`), which a project listing holds while it reads one rollout.
namespace wrenfold::codex_desktop_activity {

// Appended bytes beyond this are read by a fresh scan of the tail rather than line by line.
inline constexpr std::uint64_t incremental_read_limit = std::uint64_t{16} * 1024 * 1024;
// A pending partial line and the bytes appended to it may together reach this; beyond, the entry
// is rebuilt.
inline constexpr std::uint64_t pending_line_limit = std::uint64_t{8} * 1024 * 1024;

// What tells one version of a file from another without reading it: its device and inode, its
// size, and its modification and change times in nanoseconds.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
    std::uint64_t changed_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity `status` gives.
[[nodiscard]] FileIdentity file_identity(const struct stat& status) noexcept;

// One thread's progress through its rollout file.
struct TailCacheEntry {
    // The path the entry was built from.
    std::filesystem::path rollout_path;
    // Bytes after the last line feed that were not yet a complete record.
    std::string trailing_incomplete_line;
    LifecycleSnapshot snapshot;
    // The thread's conversation, once it was first asked for; the entry's updates extend it.
    std::optional<ConversationCache> conversation;
    // The file length, in bytes, that the entry reflects.
    std::uint64_t processed_length = 0;
    // The file as it was when the entry last reflected all of it; absent when that is not known.
    std::optional<FileIdentity> identity;
    // The checksum (`tail_store_checksum`) of the file's last bytes at that point, at most
    // `ending_check_bytes` of them: a file that grew since is taken as the same file only when
    // they are still there.
    std::uint64_t ending_checksum = 0;
};

inline constexpr std::uint64_t ending_check_bytes = 4096;

// The checksum of the `ending_check_bytes` (or fewer, in a shorter file) that end at `length`;
// nothing when they cannot be read.
[[nodiscard]] std::optional<std::uint64_t> ending_checksum(const std::filesystem::path& rollout_path,
                                                           std::uint64_t length);

// Entries by thread id.
struct TailCache {
    std::map<std::string, TailCacheEntry, std::less<>> entries;
    // Entries a previous process kept in the private store, taken one by one as their threads
    // are listed and their files found unchanged.
    std::map<std::string, TailCacheEntry, std::less<>> stored;
    bool stored_loaded = false;
    // Whether an entry was built by a scan since the store was last written, and how many bytes
    // the entries read line by line since then: a store that lags far behind its files would
    // have a restart read all that again.
    bool scanned_since_saved = false;
    std::uint64_t advanced_since_saved = 0;
};

// The task's snapshot as the rollout file now stands, keeping the cache current: an unchanged
// file is answered from the cache, a grown one by reading what was appended, and a new,
// replaced, shortened or unreadable one by a scan of its tail. A path that cannot be read, or that
// is not a regular file, gives the error snapshot and leaves the cache alone. Never fails.
[[nodiscard]] LifecycleSnapshot lifecycle_for_row(std::string_view thread_id, const std::filesystem::path& rollout_path,
                                                  TailCache& cache);

// `lifecycle_for_row` for a file whose length `length` the caller has just read: every read of
// the update stays below `length`, so bytes appended meanwhile wait for the next update.
[[nodiscard]] LifecycleSnapshot lifecycle_for_length(std::string_view thread_id,
                                                     const std::filesystem::path& rollout_path, std::uint64_t length,
                                                     TailCache& cache);

// Drops every entry whose thread id is not in `thread_ids`.
void retain_only(TailCache& cache, const std::set<std::string, std::less<>>& thread_ids);

// The task's snapshot from the end of its rollout, read backwards from `length` (the open file's
// size when absent) until the decisive lifecycle line and the latest request are found.
[[nodiscard]] RolloutResult<LifecycleSnapshot> latest_lifecycle_from_tail(
    const std::filesystem::path& rollout_path, std::optional<std::uint64_t> length = std::nullopt);

// The partial record at the end of the first `length` bytes of the file: the bytes after the last
// line feed when they are at most 4 MiB and do not yet parse; empty otherwise.
[[nodiscard]] RolloutResult<std::string> trailing_incomplete_line(const std::filesystem::path& rollout_path,
                                                                  std::uint64_t length);

// Advances the entry over the bytes [processed length, length) of its file, line by line, its
// conversation too when it has one. On an I/O error the entry may be half advanced, and the caller
// rebuilds it.
[[nodiscard]] RolloutResult<void> update_incrementally(TailCacheEntry& entry, std::uint64_t length);

// Recomputes the entry, and its conversation when it has one, from the first `length` bytes of its
// file. The first I/O error ends it.
[[nodiscard]] RolloutResult<void> rebuild_tail_cache_entry(TailCacheEntry& entry, std::uint64_t length);

}  // namespace wrenfold::codex_desktop_activity
