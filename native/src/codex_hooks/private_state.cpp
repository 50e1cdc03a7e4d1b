/*
 * Applies the hook code's path rules and wraps the common store and lock calls, so that their
 * errors reach callers as `CodexHookError`.
 */
#include "codex_hooks/private_state.h"

namespace wrenfold::codex_hooks {

namespace fs = std::filesystem;

bool valid_absolute_bound_path(const fs::path& path) { return common::valid_absolute_path_text(path.native()); }

Result<std::string, CodexHookError> path_to_bound_string(const fs::path& path) {
    if (!common::valid_path_text(path.native(), max_bound_path_bytes)) {
        return fail(CodexHookError::UnsafePath);
    }
    return path.native();
}

// The text check must stay left of `front()`, which is undefined on an empty view.
Result<fs::path, CodexHookError> receipt_bound_path(std::string_view text) {
    // The text comes from a parsed JSON record, so it is UTF-8 already.
    if (!common::single_line_text(text, max_bound_path_bytes) || text.front() != '/') {
        return fail(CodexHookError::InvalidReceipt);
    }
    return fs::path(text);
}

// Only the parent folder is opened. The file name is checked here but not kept, so callers name
// the file again when they read or replace it.
Result<common::PrivateStore, CodexHookError> open_hook_store(const fs::path& file) {
    if (!file.has_parent_path() || !common::valid_store_file_name(file.filename().native())) {
        return fail(CodexHookError::UnsafePath);
    }
    common::StoreOptions options;
    // The folder is not made here; an install calls `ensure_private_directory` before it opens the
    // store.
    options.folder = common::FolderSetup::LookOnly;
    options.temporaries = common::StoreTemporaries::SweptByWriters;
    return common::PrivateStore::open(file.parent_path(), std::move(options)).map_error(to_codex_hook_error);
}

Result<StoreLock, CodexHookError> StoreLock::acquire(const fs::path& store_file, common::LockFileLife life) {
    // The lambda can reach the private constructor because it stands inside a member function.
    return common::FileLock::acquire(store_file, store_lock_patience, life)
        .map([](common::FileLock lock) { return StoreLock(std::move(lock)); })
        .map_error(to_codex_hook_error);
}

}  // namespace wrenfold::codex_hooks
