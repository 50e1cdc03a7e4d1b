#pragma once

#include <string_view>

#include "common/private_files.h"

namespace wrenfold::codex_hooks {

// The one error of the hook code. The display texts are shown to the user.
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

// A private file's error as the hook code reports it, for `map_error` at each call of
// common/private_files: UnsafePath, UnsafePermissions and Busy keep their meaning; I/O failures
// are PersistenceFailed. SizeOutOfRange has no hook meaning of its own and maps to InvalidStore.
[[nodiscard]] CodexHookError to_codex_hook_error(common::PrivateFileError error);

// The same for a bounded read, where an empty or oversized file is what `size_error` says of
// the file read (an invalid receipt, an invalid configuration).
[[nodiscard]] inline auto bounded_read_error(CodexHookError size_error) {
    return [size_error](common::PrivateFileError error) {
        return error == common::PrivateFileError::SizeOutOfRange ? size_error : to_codex_hook_error(error);
    };
}

}  // namespace wrenfold::codex_hooks
