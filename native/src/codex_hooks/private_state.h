#pragma once

// The hook code's private state files: the "codex-hooks" directory, the lifecycle store and its
// lock, the install receipt, and bounded reads of the Codex hooks configuration. Files are checked
// by type and permission bits only, never by owner.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/private_files.h"
#include "common/result.h"

namespace wrenfold::codex_hooks {

enum class CodexHookError {
    InputTooLarge,
    InvalidInput,
    UnknownEvent,
    InvalidIdentifier,
    UnsafePath,
    UnsafePermissions,
    InvalidStore,
    StoreBusy,
    PersistenceFailed,
    InvalidConfig,
    InvalidCommand,
    InvalidReceipt,
    InvalidOwnership,
    AlreadyInstalled,
    NotInstalled,
    DriftDetected,
    PersistenceUncertain,
};

[[nodiscard]] std::string_view display_text(CodexHookError error);
// The variant's name, for logs and test output.
[[nodiscard]] std::string_view debug_text(CodexHookError error);

// UnsafePath, UnsafePermissions and Busy keep their meaning; I/O failures are PersistenceFailed.
// SizeOutOfRange has no hook meaning of its own and maps to InvalidStore.
[[nodiscard]] CodexHookError to_codex_hook_error(common::PrivateFileError error);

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

[[nodiscard]] Result<void, CodexHookError> validate_store_path(const std::filesystem::path& path);
[[nodiscard]] Result<bool, CodexHookError> private_file_exists(const std::filesystem::path& path);
// strict: private bits, and a size error is `InvalidReceipt`; not strict: not shared-writable,
// and a size error is `InvalidConfig`.
[[nodiscard]] Result<std::string, CodexHookError> read_bounded_file(const std::filesystem::path& path,
                                                                    std::uint64_t cap, bool strict);

[[nodiscard]] Result<common::PrivateTemporary, CodexHookError> create_private_temporary(
    const std::filesystem::path& directory, std::string_view file_name);
[[nodiscard]] Result<void, CodexHookError> atomic_private_write(const std::filesystem::path& path,
                                                                std::string_view bytes);
[[nodiscard]] Result<void, CodexHookError> sync_parent_directory(const std::filesystem::path& directory);
[[nodiscard]] Result<void, CodexHookError> remove_private_file(const std::filesystem::path& path);
[[nodiscard]] Result<void, CodexHookError> ensure_codex_hook_private_state_directory(
    const std::filesystem::path& directory);

[[nodiscard]] Result<std::filesystem::path, CodexHookError> canonical_candidate(const std::filesystem::path& path);
[[nodiscard]] Result<std::filesystem::path, CodexHookError> canonical_private_candidate(
    const std::filesystem::path& path);
[[nodiscard]] Result<std::filesystem::path, CodexHookError> canonical_existing_private_file(
    const std::filesystem::path& path);
[[nodiscard]] Result<std::filesystem::path, CodexHookError> canonical_executable(const std::filesystem::path& path);

// The held lock of the lifecycle store at `store_file` (whose location has passed
// `validate_store_path`): ".<name>.vellumgate-lock" beside it. Released when dropped, on every
// way out of the locked section; a holder that dies releases it too.
class StoreLock {
public:
    [[nodiscard]] static Result<StoreLock, CodexHookError> acquire(const std::filesystem::path& store_file);

    [[nodiscard]] const std::filesystem::path& lock_path() const noexcept { return m_lock.lock_path(); }
    [[nodiscard]] const std::string& token() const noexcept { return m_lock.token(); }

private:
    explicit StoreLock(common::FileLock lock) noexcept : m_lock(std::move(lock)) {}
    common::FileLock m_lock;
};

}  // namespace wrenfold::codex_hooks
