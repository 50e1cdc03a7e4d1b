#pragma once

// The persistent list of managed Codex profiles: ChatGPT accounts this system signed in itself,
// each in a Codex home of its own under the application's configuration directory. The registry
// owns the file "provider-profiles.v2.json" there, the folder "codex-profiles" with one home per
// managed account, the marker that keeps a removed account's history, and the clean-up of homes
// that an interrupted sign-in left behind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_protocol/profile_spec.h"
#include "common/clock.h"
#include "common/private_files.h"
#include "common/result.h"
#include "profile_registry/errors.h"
#include "profile_registry/file_operations.h"

namespace wrenfold::profile_registry {

inline constexpr std::string_view registry_file_name = "provider-profiles.v2.json";
inline constexpr std::string_view profiles_dir_name = "codex-profiles";
inline constexpr std::size_t max_profiles = 8;

// One managed profile as the registry file stores it.
struct ManagedCodexProfileRecord {
    // "codex-managed-" and 32 lower-case hexadecimal digits; also the name of the profile's home.
    std::string account_id;
    // The user's name for the profile: 1 to 80 bytes once trimmed, no control character.
    std::string label;
    // From 1 to 2^53 - 1, drawn at random when the profile is prepared and never changed.
    std::uint64_t credential_generation = 0;
    // 64 lower-case hexadecimal digits naming the ChatGPT principal the profile signed in as;
    // absent only on a prepared record that has not been bound yet.
    std::optional<std::string> principal_fingerprint;

    // Sets the fingerprint to the hexadecimal form of `fingerprint`, replacing any earlier one.
    void bind_principal(const codex_protocol::PrincipalDigest& fingerprint);

    bool operator==(const ManagedCodexProfileRecord&) const = default;
};

// The whole content of the registry file.
struct RegistryFile {
    std::uint16_t schema_version = 2;
    // 64 lower-case hexadecimal digits: 32 random bytes drawn when the registry is first made.
    std::string principal_salt;
    // The id of one of the profiles, or none.
    std::optional<std::string> active_account_id;
    // At most 8, distinct ids, in ascending byte order of the id.
    std::vector<ManagedCodexProfileRecord> profiles;

    bool operator==(const RegistryFile&) const = default;
};

// The file's text: JSON pretty-printed with two spaces, keys in the order of the fields above,
// null for an absent value, an empty list as "[]", no line feed after the closing brace. Text
// that is not UTF-8 (which no checked record holds) is written with replacement characters.
[[nodiscard]] std::string render_registry_file(const RegistryFile& file);

// The bytes of one profile's "auth.json", held while the profile is being removed so that a
// failed removal can put them back. The bytes are overwritten with zeros whenever they are let
// go: on destruction, on being moved from or assigned over, and by `clear`. The buffer is
// allocated once at its final size, so no copy is ever left behind by a reallocation.
class AuthFileBackup {
public:
    AuthFileBackup() noexcept = default;
    // A zero-filled buffer of `size` bytes, for the reader to fill.
    explicit AuthFileBackup(std::size_t size);
    AuthFileBackup(AuthFileBackup&& other) noexcept;
    AuthFileBackup& operator=(AuthFileBackup&& other) noexcept;
    AuthFileBackup(const AuthFileBackup&) = delete;
    AuthFileBackup& operator=(const AuthFileBackup&) = delete;
    ~AuthFileBackup();

    [[nodiscard]] char* data() noexcept { return m_bytes.get(); }
    [[nodiscard]] std::string_view view() const noexcept { return {m_bytes.get(), m_size}; }
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    // Wipes and releases the bytes.
    void clear() noexcept;

private:
    std::unique_ptr<char[]> m_bytes;
    std::size_t m_size = 0;
};

// A new profile: its record, not yet stored, and the launch settings that run it in its new home.
struct PreparedProfile {
    ManagedCodexProfileRecord record;
    codex_protocol::CodexProfileSpec spec;
};

// The registry of managed profiles over one configuration directory. Loaded once at start-up
// and then held by the provider runtime, which runs every operation under its own lock: the
// registry has no lock of its own. Every operation does its blocking file work on the caller's
// thread. A mutation changes the in-memory content first, writes the whole file and puts the
// previous content back when the write fails.
class CodexProfileRegistry {
public:
    // Reads the registry under `root` (or makes a fresh one in memory, written by the first
    // change) and deletes the homes that an interrupted sign-in left behind. `clock` gives the
    // time once, at the start; `operations` must outlive the registry.
    [[nodiscard]] static Result<CodexProfileRegistry, ProfileRegistryError> load(std::filesystem::path root);
    [[nodiscard]] static Result<CodexProfileRegistry, ProfileRegistryError> load(std::filesystem::path root,
                                                                                 const common::WallClock& clock);
    [[nodiscard]] static Result<CodexProfileRegistry, ProfileRegistryError> load(std::filesystem::path root,
                                                                                 const common::WallClock& clock,
                                                                                 const FileOperations& operations);

    // root/"codex-profiles"/account id; no check and no I/O.
    [[nodiscard]] static std::filesystem::path profile_home(const std::filesystem::path& root,
                                                            std::string_view account_id);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return m_root; }
    [[nodiscard]] const RegistryFile& file() const noexcept { return m_file; }
    // In stored order.
    [[nodiscard]] const std::vector<ManagedCodexProfileRecord>& profiles() const noexcept { return m_file.profiles; }
    [[nodiscard]] const std::optional<std::string>& active_account_id() const noexcept {
        return m_file.active_account_id;
    }
    [[nodiscard]] const ManagedCodexProfileRecord* find(std::string_view account_id) const;

    // A new record with a fresh id and generation and the trimmed label, and its new home on
    // disk; the registry and its file are not changed.
    [[nodiscard]] Result<PreparedProfile, ProfileRegistryError> prepare_profile(std::string_view label);
    // Checks a bound record, stores it in id order and writes the file.
    [[nodiscard]] Result<void, ProfileRegistryError> commit_profile(ManagedCodexProfileRecord record);
    // Deletes the home of a prepared profile that was never stored.
    [[nodiscard]] Result<void, ProfileRegistryError> discard_prepared_profile(std::string_view account_id);
    // Takes a stored profile that is not the active one out again and deletes its home.
    [[nodiscard]] Result<void, ProfileRegistryError> rollback_committed_profile(std::string_view account_id);
    // Takes a profile out of the registry and deletes its credentials, keeping its home with its
    // history behind a marker that the clean-up respects.
    [[nodiscard]] Result<void, ProfileRegistryError> remove_profile(std::string_view account_id);
    // Records which stored profile is active, or that none is.
    [[nodiscard]] Result<void, ProfileRegistryError> set_active_account(std::optional<std::string> account_id);

    // The launch settings that run `record`, a record of this registry or one it prepared: its home as both
    // Codex home and SQLite home, the file credential store, and the principal binding with the
    // registry's salt and the record's fingerprint when it has one. No I/O. A record whose id or
    // generation could never have passed the record check breaks the registry's invariants and
    // ends the process.
    [[nodiscard]] codex_protocol::CodexProfileSpec spec_for(const ManagedCodexProfileRecord& record) const;

private:
    CodexProfileRegistry(std::filesystem::path root, RegistryFile file, const FileOperations& operations)
        : m_root(std::move(root)), m_file(std::move(file)), m_operations(&operations) {}

    // Writes the whole in-memory content over the file, through a temporary and a backup.
    [[nodiscard]] Result<void, ProfileRegistryError> persist() const;
    // The start of every change: the lock that every process holds while it changes the file,
    // then the file as it is now in place of what this registry read before (another process,
    // the command runner or a second window's, may have changed it). A file that is gone leaves
    // the registry as it is.
    [[nodiscard]] Result<common::FileLock, ProfileRegistryError> lock_and_reload();

    std::filesystem::path m_root;
    RegistryFile m_file;
    const FileOperations* m_operations;
};

}  // namespace wrenfold::profile_registry
