#pragma once

// The hook code's private state files: the "codex-hooks" directory, the lifecycle store and its
// lock, the install receipt, and bounded reads of the Codex hooks configuration. The hook code
// calls common/private_files for them and maps its errors with `to_codex_hook_error`; files are
// checked by type and permission bits only, never by owner.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "codex_hooks/errors.h"
#include "common/private_files.h"
#include "common/private_store.h"
#include "common/result.h"

namespace wrenfold::codex_hooks {

// Longest path string recorded or compared by the hook code, in bytes.
inline constexpr std::size_t max_bound_path_bytes = 32768;
// Caps of the bounded reads.
inline constexpr std::uint64_t hooks_config_read_cap = 1048576;
inline constexpr std::uint64_t install_receipt_read_cap = 4194304;

// Absolute, valid UTF-8, not empty, no NUL, LF or CR. No length limit.
[[nodiscard]] bool valid_absolute_bound_path(const std::filesystem::path& path);
// The path as text: valid UTF-8, 1 to 32,768 bytes, no NUL, LF or CR (else `UnsafePath`).
[[nodiscard]] Result<std::string, CodexHookError> path_to_bound_string(const std::filesystem::path& path);
// A recorded text as a path: 1 to 32,768 bytes, no NUL, LF or CR, absolute (else `InvalidReceipt`).
[[nodiscard]] Result<std::filesystem::path, CodexHookError> receipt_bound_path(std::string_view text);

// The private store of the hook files beside `file`, whose folder must already be a private
// folder of this user (`UnsafePath` when it is missing or a link, `UnsafePermissions` when it is
// open or another user's); nothing in it is changed. A relay opens it for one change, and sweeps
// the temporaries of the file it writes under the store lock.
[[nodiscard]] Result<common::PrivateStore, CodexHookError> open_hook_store(const std::filesystem::path& file);

// How long a taker of the store lock waits for another process. Its holders only write and flush
// a few small files, yet with several processes flushing at once each flush waits its turn, which
// takes far longer than the common 100 ms; a few seconds covers that. It stays below the five
// seconds Codex gives a hook, so a relay still answers before Codex stops waiting. An uncontended
// taker gets the lock at the first try and never waits.
inline constexpr std::chrono::milliseconds store_lock_patience{3000};

// The held lock of the lifecycle store at `store_file` (whose location has passed
// `common::validate_private_location`): ".<name>.vellumgate-lock" beside it. A relay takes it on
// every hook event, so by default its file is made by the first holder and kept for every later
// one; a holder that must leave the folder as it found it (the application's rare changes of the
// installation) removes it instead, and the next relay makes it again. Released when dropped, on
// every way out of the locked section; a holder that dies releases it too. Held by another process
// for all of `store_lock_patience`, it is `StoreBusy`.
class StoreLock {
public:
    [[nodiscard]] static Result<StoreLock, CodexHookError> acquire(
        const std::filesystem::path& store_file, common::LockFileLife life = common::LockFileLife::Kept);

    [[nodiscard]] const std::filesystem::path& lock_path() const noexcept { return m_lock.lock_path(); }

private:
    explicit StoreLock(common::FileLock lock) noexcept : m_lock(std::move(lock)) {}
    common::FileLock m_lock;
};

}  // namespace wrenfold::codex_hooks
