#pragma once

// The registry's own helpers, shared by its implementation files; nothing outside the module
// calls them.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "profile_registry/profile_registry.h"

namespace wrenfold::profile_registry::detail {

using Error = ProfileRegistryError;

inline constexpr std::string_view managed_id_prefix = "codex-managed-";
inline constexpr std::size_t managed_id_random_bytes = 16;
inline constexpr std::size_t max_label_bytes = 80;
// Generations stay below 2^53 so that every reader of the JSON number gets it back exactly.
inline constexpr std::uint64_t generation_limit = std::uint64_t{1} << 53;
// The file holds at most eight short records; anything this large is not ours.
inline constexpr std::uint64_t max_registry_file_bytes = 1048576;
inline constexpr std::uint64_t max_auth_file_bytes = 16777216;
inline constexpr std::string_view auth_file_name = "auth.json";
// The two markers a home can carry. Each holds its first line and the home's own id.
enum class HomeMarker {
    // A removed account's home whose history is kept: the clean-up never takes it.
    RetainedHistory,
    // Written before a sign-in starts and removed when it is committed: the only kind of home
    // that no record names which the clean-up may take.
    SignInPending,
};
[[nodiscard]] std::string_view marker_file_name(HomeMarker marker) noexcept;

// ---- The file's content ----

// The trimmed label, or `InvalidLabel`.
[[nodiscard]] Result<std::string_view, Error> validate_label(std::string_view label);
// "codex-managed-" and 32 lower-case hexadecimal digits.
[[nodiscard]] bool is_generated_managed_profile_leaf(std::string_view name) noexcept;
// The label, then the id, the fingerprint and the generation (`InvalidRegistry`).
[[nodiscard]] Result<void, Error> validate_record(const ManagedCodexProfileRecord& record);
// The file's text parsed and checked whole.
[[nodiscard]] Result<RegistryFile, Error> parse_registry_file(std::string_view text);
// The file's text, or nothing when some text in it is not UTF-8.
[[nodiscard]] std::optional<std::string> try_render_registry_file(const RegistryFile& file);
// Two hexadecimal digits per byte into 32 bytes; the text is already checked.
[[nodiscard]] codex_protocol::PrincipalDigest decode_digest(std::string_view hex);

// ---- Files and folders ----

// A look without following links: the entry's status, nothing when it is missing, or
// `Unavailable` for any other failure.
[[nodiscard]] Result<std::optional<struct stat>, Error> look(const std::filesystem::path& path);

// The file whole when it is a regular file of at most `max_bytes`; nothing when it is missing.
// Anything else there, a larger file or a read failure is `Unavailable`.
[[nodiscard]] Result<std::optional<std::string>, Error> read_optional_file(const std::filesystem::path& path,
                                                                           std::uint64_t max_bytes);

// Deletes the entry if there is one; a failure other than its absence is `Unavailable`.
[[nodiscard]] Result<void, Error> remove_if_present(const std::filesystem::path& path);

// What becomes of a new file that fails after it was created.
enum class PartialFile { Keep, Delete };

// Creates `path` exclusively with mode 0600 (an existing entry is a failure), writes `bytes`,
// flushes and closes it. A failure to set the mode, to write or to flush deletes the file again
// under `PartialFile::Delete`.
[[nodiscard]] Result<void, Error> write_new_file(const FileOperations& operations, const std::filesystem::path& path,
                                                 std::string_view bytes, PartialFile partial);

// The home's "auth.json" read whole into a backup, nothing when it is missing; it is set to mode
// 0600 first. It must be a regular file of at most 16 MiB that reads at the size it was seen at.
[[nodiscard]] Result<std::optional<AuthFileBackup>, Error> back_up_auth_file(const std::filesystem::path& home);

// Puts "auth.json" back into the home from the backup; it never replaces an existing file.
[[nodiscard]] Result<void, Error> restore_owned_profile_auth(const FileOperations& operations,
                                                             const std::filesystem::path& home,
                                                             const AuthFileBackup& backup);

// Deletes a managed home (or a link or file in its place) without following any link in it.
[[nodiscard]] Result<void, Error> remove_owned_profile_home(const std::filesystem::path& path);

// Whether the home holds the marker of `account_id`; a marker of any other content is an error,
// never "no marker".
[[nodiscard]] Result<bool, Error> home_marker_exists(const std::filesystem::path& home, std::string_view account_id,
                                                     HomeMarker marker);
[[nodiscard]] Result<void, Error> create_home_marker(const FileOperations& operations,
                                                     const std::filesystem::path& home, std::string_view account_id,
                                                     HomeMarker marker);
// Deletes the marker if it is there, and makes that lasting.
[[nodiscard]] Result<void, Error> remove_home_marker(const FileOperations& operations,
                                                     const std::filesystem::path& home, HomeMarker marker);

}  // namespace wrenfold::profile_registry::detail
