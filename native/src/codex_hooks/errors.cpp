/*
 * Turns the hook code's error values into fixed texts and folds the errors of the private-file
 * layer into the same enumeration. Two switches give an enumerator its sentence for the user and
 * its bare name for logs; a third translates a `PrivateFileError`, in a form that `map_error` can
 * call directly. No switch has a default branch, so a compiler that warns about unhandled
 * enumerators can point at one added later. Nothing is stored or allocated: the views point at
 * string literals and stay valid for the life of the program.
 */
#include "codex_hooks/errors.h"

namespace wrenfold::codex_hooks {

using common::PrivateFileError;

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
        // Does not always follow a write: the bridge's install also returns this error when it
        // finds a recoverable installation and changes nothing.
        case CodexHookError::PersistenceUncertain: return "Codex hook persistence completed with uncertain durability";
    }
    // Reached only by a value outside the enumerators. The view is then empty with a null
    // `data()`, so it must not be handed to a function that expects a C string.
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
        // Reads that have a better name for a bad size go through `bounded_read_error`, which
        // answers before this case is reached.
        case PrivateFileError::SizeOutOfRange: return CodexHookError::InvalidStore;
        case PrivateFileError::Busy: return CodexHookError::StoreBusy;
        case PrivateFileError::IoFailed: return CodexHookError::PersistenceFailed;
    }
    // An unknown value counts as failed I/O, so a failure is never lost in translation.
    return CodexHookError::PersistenceFailed;
}

}  // namespace wrenfold::codex_hooks
