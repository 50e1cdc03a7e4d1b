#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "domain/domain.h"

namespace wrenfold::codex_protocol {

// A SHA-256 value: the salt of a principal fingerprint, or the fingerprint itself.
using PrincipalDigest = std::array<std::uint8_t, 32>;

// Which principal the signed-in account must turn out to be. With a salt, the profile read
// fingerprints the signed-in principal; with a fingerprint too, a different principal is refused.
struct PrincipalBinding {
    std::optional<PrincipalDigest> salt;
    std::optional<PrincipalDigest> principal_fingerprint;

    bool operator==(const PrincipalBinding&) const = default;
};

// How Codex is run for one account. A plain value: copying copies every field, it holds no
// handles, and it is never written to a file by itself. Its debug rendering never shows the
// homes or the principal binding, which would tell a log reader where credentials live and whose
// they are.
struct CodexProfileSpec {
    domain::AccountId account_id;
    std::string label;
    // Absent: Codex's own default home.
    std::optional<std::filesystem::path> codex_home;
    // Absent: Codex's own default SQLite directory.
    std::optional<std::filesystem::path> sqlite_home;
    domain::ProviderMode mode = domain::ProviderMode::CodexManaged;
    domain::CredentialGeneration credential_generation;
    // Codex keeps its credentials in a file in the Codex home rather than the desktop keyring.
    bool force_file_credentials_store = false;
    PrincipalBinding principal_binding;

    // The current system Codex account: "codex-current", "Current Codex account", no homes, mode
    // codex_system_companion, generation 1, the credential store not forced, no binding.
    [[nodiscard]] static CodexProfileSpec current_companion();

    // `spec` with its SQLite home replaced by `sqlite_home`; settings without a Codex home are
    // returned unchanged, since Codex's default SQLite place follows its default home.
    [[nodiscard]] static CodexProfileSpec with_sqlite_home(CodexProfileSpec spec, std::filesystem::path sqlite_home);

    // Every field equal; the homes compared by path components, so a trailing or repeated
    // separator or a "." step makes no difference while letter case does.
    friend bool operator==(const CodexProfileSpec& left, const CodexProfileSpec& right);
};

// Whether two paths have the same components: root, then the named steps, with empty steps
// (repeated or trailing separators) and "." steps not counted, except a leading "." of a
// relative path. Nothing is resolved against the file system.
[[nodiscard]] bool same_path_components(const std::filesystem::path& left, const std::filesystem::path& right);

// `CodexProfileSpec { account_id: AccountId("…"), label: "…", codex_home: [REDACTED] | absent,
// sqlite_home: …, mode: CodexManaged, credential_generation: CredentialGeneration(1),
// force_file_credentials_store: true, principal_binding: [REDACTED] | absent }`. The binding shows
// as present only when it has a salt; neither 32-byte value is ever shown.
[[nodiscard]] std::string debug_text(const CodexProfileSpec& spec);
std::ostream& operator<<(std::ostream& out, const CodexProfileSpec& spec);

}  // namespace wrenfold::codex_protocol
