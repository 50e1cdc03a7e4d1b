#pragma once

// Installs the relay hooks into Codex's "hooks.json", reports whether they are in place and
// removes them again. The configuration file alone is never trusted: every installation is
// recorded in a private install receipt that binds a random owner token to the paths in use, the
// exact relay command and the configuration before and after, and anything that does not match
// it exactly is reported as drift and left alone.
//
// Codex runs a hook from "hooks.json" only once it is trusted, so the install also records trust
// for exactly the system's own groups as one block appended to "config.toml" in the same Codex
// home; the receipt records that block and removal deletes exactly it again.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex_hooks/private_state.h"
#include "common/result.h"

namespace wrenfold::codex_hooks {

enum class CodexHookInstallStatus {
    NotConfigured,
    Configured,
    Recoverable,
    Drifted,
};

// "not_configured", "configured", "recoverable", "drifted".
[[nodiscard]] std::string_view wire_name(CodexHookInstallStatus status);

inline constexpr std::uint32_t install_receipt_schema_version = 1;
inline constexpr std::string_view install_receipt_owner = "vellumgate.codex-hooks";
// Longest receipt written; the relay reads no more than this either.
inline constexpr std::size_t max_install_receipt_bytes = 4194304;
// Longest "config.toml" the install reads to append the trust block.
inline constexpr std::uint64_t codex_config_read_cap = 1048576;

// The install receipt, "install-receipt.json". Written with exactly these keys in this order:
// schemaVersion, owner, marker, executablePath, hooksConfigPath, storePath, receiptPath,
// relayCommand, originalConfigExisted, originalConfig, installedConfig, trustConfigExisted,
// trustBlock.
struct CodexHookInstallReceipt {
    std::uint32_t schema_version = install_receipt_schema_version;
    std::string owner;  // always `install_receipt_owner`
    std::string marker;  // the owner token, 64 lowercase hexadecimal digits
    std::string executable_path;  // canonical
    std::string hooks_config_path;  // `canonical_config_binding` of "hooks.json"
    std::string store_path;  // canonical "latest-lifecycle.json"
    std::string receipt_path;  // canonical "install-receipt.json"
    std::string relay_command;  // the command of every owned group
    bool original_config_existed = false;
    nlohmann::json original_config = nlohmann::json::object();  // as read before installing
    nlohmann::json installed_config = nlohmann::json::object();  // as planned
    bool trust_config_existed = false;  // whether "config.toml" existed before installing
    std::string trust_block;  // the exact bytes appended to "config.toml" ("" for none)
};

// The bytes written for a receipt: pretty-printed, two spaces, no final line feed. More than
// 4,194,304 bytes, or a value that cannot be written, is `InvalidReceipt`.
[[nodiscard]] Result<std::string, CodexHookError> write_install_receipt(const CodexHookInstallReceipt& receipt);
// Every failure is `InvalidReceipt`.
[[nodiscard]] Result<void, CodexHookError> validate_receipt_schema(const CodexHookInstallReceipt& receipt);
// Reads, parses, validates and binds the receipt at `path` to its own canonical location.
[[nodiscard]] Result<CodexHookInstallReceipt, CodexHookError> read_codex_hook_install_receipt(
    const std::filesystem::path& path);

// 32 bytes from the system's entropy source as 64 lowercase hexadecimal digits, high nibble
// first. A failure of the source is `PersistenceFailed`.
[[nodiscard]] Result<std::string, CodexHookError> make_codex_hook_owner_token();

// The trust table key Codex looks up for one handler: "<hooks.json>:<event>:<group>:<handler>".
// `event` is one of the seven event members ("PreToolUse"), written in snake case in the key.
[[nodiscard]] std::string codex_hook_trust_key(std::string_view hooks_config_path, std::string_view event,
                                               std::size_t group_index);
// "sha256:<hex>" of the compact, key-sorted JSON Codex hashes for an owned group of `event`.
[[nodiscard]] std::string codex_hook_trust_hash(std::string_view event, std::string_view relay_command);

// Runs one of an install's writes: `write` replaces the file at `path`. The install's own runner
// just calls it; tests pass one that reports a failure after the file was replaced, as a failed
// flush of its folder would, to show that an install puts back what it had already written.
using InstallWriteRunner = std::function<Result<void, CodexHookError>(
    const std::filesystem::path& path, const std::function<Result<void, CodexHookError>()>& write)>;

class CodexHookSettingsManager {
public:
    // Every path must be an absolute bound path, no two equal, and the store and receipt paths in
    // the same folder; otherwise `UnsafePath`.
    [[nodiscard]] static Result<CodexHookSettingsManager, CodexHookError> create(
        std::filesystem::path executable, std::filesystem::path hooks_config_path, std::filesystem::path store_path,
        std::filesystem::path receipt_path);

    [[nodiscard]] Result<CodexHookInstallStatus, CodexHookError> status() const;
    // Installs from `NotConfigured` only: `AlreadyInstalled` when configured under `owner_token`,
    // `InvalidOwnership` under another token, `PersistenceUncertain` when recoverable and
    // `DriftDetected` when drifted; nothing is changed by a refusal. Every file is planned before
    // the first write, and one that its reader would refuse is refused with nothing written: a
    // "hooks.json" or "config.toml" over 1,048,576 bytes is `InvalidConfig`, a receipt over
    // 4,194,304 bytes `InvalidReceipt`. A write that fails, or an install that does not read back as configured, puts every
    // file written back as it was: then `PersistenceFailed`, or `PersistenceUncertain` when even
    // that failed.
    [[nodiscard]] Result<void, CodexHookError> install(std::string_view owner_token) const;
    [[nodiscard]] Result<void, CodexHookError> install(std::string_view owner_token,
                                                       const InstallWriteRunner& run_write) const;
    [[nodiscard]] Result<void, CodexHookError> uninstall() const;
    [[nodiscard]] Result<CodexHookInstallReceipt, CodexHookError> load_bound_receipt() const;

    [[nodiscard]] const std::filesystem::path& hooks_config_path() const noexcept { return m_hooks_config_path; }
    // "config.toml" beside "hooks.json", where the trust block lives.
    [[nodiscard]] std::filesystem::path codex_config_path() const;

private:
    CodexHookSettingsManager(std::filesystem::path executable, std::filesystem::path hooks_config_path,
                             std::filesystem::path store_path, std::filesystem::path receipt_path) noexcept
        : m_executable(std::move(executable)),
          m_hooks_config_path(std::move(hooks_config_path)),
          m_store_path(std::move(store_path)),
          m_receipt_path(std::move(receipt_path)) {}

    std::filesystem::path m_executable;
    std::filesystem::path m_hooks_config_path;
    std::filesystem::path m_store_path;
    std::filesystem::path m_receipt_path;
};

}  // namespace wrenfold::codex_hooks
