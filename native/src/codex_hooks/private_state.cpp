#include "private_state.h"

namespace wrenfold::codex_hooks {

namespace fs = std::filesystem;
using common::PrivateFileError;

namespace {

template <typename T>
Result<T, CodexHookError> mapped(Result<T, PrivateFileError>&& result) {
    if (!result) {
        return fail(to_codex_hook_error(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace

std::string_view display_text(CodexHookError error) {
    switch (error) {
        case CodexHookError::InputTooLarge: return "Codex hook input is too large";
        case CodexHookError::InvalidInput: return "Codex hook input is invalid";
        case CodexHookError::UnknownEvent: return "Codex hook event is unsupported";
        case CodexHookError::InvalidIdentifier: return "Codex hook identity is invalid";
        case CodexHookError::UnsafePath: return "Codex hook storage path is unsafe";
        case CodexHookError::UnsafePermissions: return "Codex hook storage permissions are unsafe";
        case CodexHookError::InvalidStore: return "Codex hook state is invalid";
        case CodexHookError::StoreBusy: return "Codex hook state is busy";
        case CodexHookError::PersistenceFailed: return "Codex hook state could not be persisted";
        case CodexHookError::InvalidConfig: return "Codex hook configuration is invalid";
        case CodexHookError::InvalidCommand: return "Codex hook relay command is invalid";
        case CodexHookError::InvalidReceipt: return "Codex hook install receipt is invalid";
        case CodexHookError::InvalidOwnership: return "Codex hook ownership binding is invalid";
        case CodexHookError::AlreadyInstalled: return "Codex hooks are already installed";
        case CodexHookError::NotInstalled: return "Codex hooks are not installed";
        case CodexHookError::DriftDetected: return "Codex hook settings have drifted";
        case CodexHookError::PersistenceUncertain: return "Codex hook persistence completed with uncertain durability";
    }
    return {};
}

std::string_view debug_text(CodexHookError error) {
    switch (error) {
        case CodexHookError::InputTooLarge: return "InputTooLarge";
        case CodexHookError::InvalidInput: return "InvalidInput";
        case CodexHookError::UnknownEvent: return "UnknownEvent";
        case CodexHookError::InvalidIdentifier: return "InvalidIdentifier";
        case CodexHookError::UnsafePath: return "UnsafePath";
        case CodexHookError::UnsafePermissions: return "UnsafePermissions";
        case CodexHookError::InvalidStore: return "InvalidStore";
        case CodexHookError::StoreBusy: return "StoreBusy";
        case CodexHookError::PersistenceFailed: return "PersistenceFailed";
        case CodexHookError::InvalidConfig: return "InvalidConfig";
        case CodexHookError::InvalidCommand: return "InvalidCommand";
        case CodexHookError::InvalidReceipt: return "InvalidReceipt";
        case CodexHookError::InvalidOwnership: return "InvalidOwnership";
        case CodexHookError::AlreadyInstalled: return "AlreadyInstalled";
        case CodexHookError::NotInstalled: return "NotInstalled";
        case CodexHookError::DriftDetected: return "DriftDetected";
        case CodexHookError::PersistenceUncertain: return "PersistenceUncertain";
    }
    return {};
}

CodexHookError to_codex_hook_error(PrivateFileError error) {
    switch (error) {
        case PrivateFileError::UnsafePath: return CodexHookError::UnsafePath;
        case PrivateFileError::UnsafePermissions: return CodexHookError::UnsafePermissions;
        case PrivateFileError::SizeOutOfRange: return CodexHookError::InvalidStore;
        case PrivateFileError::Busy: return CodexHookError::StoreBusy;
        case PrivateFileError::IoFailed: return CodexHookError::PersistenceFailed;
    }
    return CodexHookError::PersistenceFailed;
}

bool valid_absolute_bound_path(const fs::path& path) { return common::valid_absolute_path_text(path.native()); }

Result<std::string, CodexHookError> path_to_bound_string(const fs::path& path) {
    if (!common::valid_path_text(path.native(), max_bound_path_bytes)) {
        return fail(CodexHookError::UnsafePath);
    }
    return path.native();
}

Result<fs::path, CodexHookError> receipt_bound_path(std::string_view text) {
    // The text comes from a parsed JSON record, so it is UTF-8 already.
    if (!common::single_line_text(text, max_bound_path_bytes) || text.front() != '/') {
        return fail(CodexHookError::InvalidReceipt);
    }
    return fs::path(text);
}

Result<void, CodexHookError> validate_store_path(const fs::path& path) {
    return mapped(common::validate_private_location(path));
}

Result<bool, CodexHookError> private_file_exists(const fs::path& path) {
    return mapped(common::private_file_exists(path));
}

Result<std::string, CodexHookError> read_bounded_file(const fs::path& path, std::uint64_t cap, bool strict) {
    auto bytes = common::read_bounded_file(
        path, cap, strict ? common::PermissionRule::Private : common::PermissionRule::NotSharedWritable);
    if (!bytes && bytes.error() == PrivateFileError::SizeOutOfRange) {
        return fail(strict ? CodexHookError::InvalidReceipt : CodexHookError::InvalidConfig);
    }
    return mapped(std::move(bytes));
}

Result<common::PrivateTemporary, CodexHookError> create_private_temporary(const fs::path& directory,
                                                                          std::string_view file_name) {
    auto temporary = common::PrivateTemporary::create(directory, file_name);
    if (!temporary) {
        return fail(CodexHookError::PersistenceFailed);
    }
    return std::move(*temporary);
}

Result<void, CodexHookError> atomic_private_write(const fs::path& path, std::string_view bytes) {
    return mapped(common::atomic_private_write(path, bytes));
}

Result<void, CodexHookError> sync_parent_directory(const fs::path& directory) {
    return mapped(common::sync_directory(directory));
}

Result<void, CodexHookError> remove_private_file(const fs::path& path) {
    return mapped(common::remove_private_file(path));
}

Result<void, CodexHookError> ensure_codex_hook_private_state_directory(const fs::path& directory) {
    return mapped(common::ensure_private_directory(directory));
}

Result<fs::path, CodexHookError> canonical_candidate(const fs::path& path) {
    return mapped(common::canonical_candidate(path));
}

Result<fs::path, CodexHookError> canonical_private_candidate(const fs::path& path) {
    return mapped(common::canonical_private_candidate(path));
}

Result<fs::path, CodexHookError> canonical_existing_private_file(const fs::path& path) {
    return mapped(common::canonical_existing_private_file(path));
}

Result<fs::path, CodexHookError> canonical_executable(const fs::path& path) {
    return mapped(common::canonical_executable(path));
}

Result<StoreLock, CodexHookError> StoreLock::acquire(const fs::path& store_file) {
    auto lock = common::FileLock::acquire(store_file);
    if (!lock) {
        return fail(to_codex_hook_error(lock.error()));
    }
    return StoreLock(std::move(*lock));
}

}  // namespace wrenfold::codex_hooks
