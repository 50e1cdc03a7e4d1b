#pragma once

// Codex's hooks configuration "hooks.json" as far as the hook code reads and writes it, and the
// relay command that every group the system adds runs. The file belongs to Codex and to the user,
// so every change is additive, idempotent and checked, and the user's own groups and members stay.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex_hooks/private_state.h"
#include "common/result.h"

namespace wrenfold::codex_hooks {

// The relay's first argument and its three options.
inline constexpr std::string_view relay_mode_argument = "codex-hook-relay";
inline constexpr std::string_view relay_owner_option = "--vellumgate-owner=";
inline constexpr std::string_view relay_store_option = "--vellumgate-store=";
inline constexpr std::string_view relay_receipt_option = "--vellumgate-receipt=";

// The owner token that binds a relay command to its installation: this many random bytes, written
// as twice as many lower-case hexadecimal digits.
inline constexpr std::size_t owner_token_bytes = 32;

// The text every owned handler entry shows while Codex waits for it, and its timeout in seconds.
inline constexpr std::string_view owned_status_message = "Updating Wrenfold agent state";
inline constexpr int owned_hook_timeout = 5;

// The event members the system serves, always processed in this order.
inline constexpr std::array<std::string_view, 7> owned_hook_events = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse", "SubagentStop", "Stop",
};

inline constexpr std::size_t max_relay_command_bytes = 4096;
// Longest hooks configuration read or planned from, and longest document written.
inline constexpr std::size_t max_hook_config_bytes = 1048576;
inline constexpr std::size_t max_written_hook_config_bytes = 2097152;

// The configuration as read.
struct HookConfigSnapshot {
    std::string bytes;  // the file's bytes, or "{}" when there is no file
    nlohmann::json value;  // the parsed object
    std::optional<mode_t> mode;  // the file's mode word when it existed
    bool existed = false;
};

struct CodexHookInstallPlan {
    std::string original_bytes;  // the bytes planned from, or "{}"
    std::string installed_bytes;  // the planned document, as written
};

// Whether a configuration holds exactly the system's seven groups (`Owned`), nothing of any
// installation of the system (`Absent`), or anything else (`Mixed`).
enum class HookOwnership {
    Owned,
    Absent,
    Mixed,
};

[[nodiscard]] std::string_view debug_text(HookOwnership ownership);

// Writes a configuration document: members sorted by key at every level, two-space indentation,
// no line feed at the end. A value that cannot be written, or more than 2,097,152 bytes, is
// `InvalidConfig`.
[[nodiscard]] Result<std::string, CodexHookError> write_hook_config_document(const nlohmann::json& document);

// Reads "hooks.json" at `path`: a missing file is "{}" and not existed; an empty file, one over
// 1,048,576 bytes, or one that is not a JSON object is `InvalidConfig`. The parent must be an
// absolute, not shared-writable directory and the file a not shared-writable regular file.
[[nodiscard]] Result<HookConfigSnapshot, CodexHookError> read_hook_config(const std::filesystem::path& path);

// Adds the owned group to each of the seven event arrays that the relay command does not already
// serve, after the user's groups. Planning again on the result changes nothing.
[[nodiscard]] Result<CodexHookInstallPlan, CodexHookError> plan_codex_hook_install(
    std::optional<std::string_view> original, std::string_view relay_command);

// The uninstall's edit of the live configuration `current`, given the configuration recorded
// before installing (`original`): every owned group is dropped from the seven event arrays; an
// event array left empty is dropped when the original had no such member, and "hooks" left empty
// is dropped when the original had no "hooks". `original` not an object is `InvalidReceipt`,
// `current` not an object `InvalidConfig`; its "hooks" not an object, or an event member that is
// not an array, is `DriftDetected`.
[[nodiscard]] Result<nlohmann::json, CodexHookError> plan_codex_hook_removal(const nlohmann::json& current,
                                                                             const nlohmann::json& original,
                                                                             std::string_view relay_command);

// {"hooks": [{"command": relay_command, "statusMessage": ..., "timeout": 5, "type": "command"}]}
[[nodiscard]] nlohmann::json owned_matcher_group(std::string_view relay_command);

[[nodiscard]] HookOwnership semantic_ownership(const nlohmann::json& config, std::string_view relay_command);

// True when any handler command under "hooks" carries the owner option, of any installation.
[[nodiscard]] bool config_contains_vellumgate_owner(const nlohmann::json& config);

// Single-quotes `text` for a POSIX shell: every apostrophe becomes '\'' and nothing else is
// escaped, so no character inside can end the word or be expanded.
[[nodiscard]] std::string posix_quote(std::string_view text);

// 'executable' codex-hook-relay '--vellumgate-owner=…' '--vellumgate-store=…' '--vellumgate-receipt=…'
// The paths must be absolute bound paths, the store and receipt paths must differ, and the owner
// must be 64 lowercase hexadecimal digits; every failure is `InvalidCommand`.
[[nodiscard]] Result<std::string, CodexHookError> build_codex_hook_relay_command(
    const std::filesystem::path& executable, const std::filesystem::path& store_path,
    const std::filesystem::path& receipt_path, std::string_view owner);

// 1 to 4,096 bytes and no NUL, LF or CR, else `InvalidCommand`.
[[nodiscard]] Result<void, CodexHookError> validate_relay_command(std::string_view command);

// Replaces "hooks.json" atomically with `bytes`. When `mode` is given (the file existed) the new
// file keeps it; a new file is 0600.
[[nodiscard]] Result<void, CodexHookError> atomic_hook_config_write(const std::filesystem::path& path,
                                                                    std::string_view bytes, std::optional<mode_t> mode);

// The path "hooks.json" is bound to in the install receipt: the canonical parent joined with the
// file name when the file did not exist, else the existing regular file's canonical path.
[[nodiscard]] Result<std::filesystem::path, CodexHookError> canonical_config_binding(const std::filesystem::path& path,
                                                                                     bool existed);

// Deletes "hooks.json" (absent is `PersistenceFailed`) and flushes its folder.
[[nodiscard]] Result<void, CodexHookError> remove_hook_config_file(const std::filesystem::path& path);

}  // namespace wrenfold::codex_hooks
