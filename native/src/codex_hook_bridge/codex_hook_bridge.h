#pragma once

// The application's side of the Codex hooks: the settings manager and the latest-lifecycle
// store over one private "codex-hooks" folder, turned into the small status the page reads.
// The state holds no changing data; everything lives on disk, and all of it is used from the
// main thread only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex_hooks/lifecycle.h"
#include "codex_hooks/lifecycle_store.h"
#include "codex_hooks/errors.h"
#include "codex_hooks/settings_manager.h"
#include "common/result.h"

namespace wrenfold::codex_hook_bridge {

using codex_hooks::CodexHookError;

// Every failure of configuring or removing, refusals included; the page learns the reason from
// the next status.
inline constexpr std::string_view hooks_not_changed_text =
    "Codex hooks were not changed; review the existing Codex hook settings";
inline constexpr std::string_view lifecycle_unavailable_text = "Codex lifecycle state is unavailable";
inline constexpr std::string_view install_receipt_file_name = "install-receipt.json";
inline constexpr std::string_view hooks_config_file_name = "hooks.json";

// The reply of the three hook commands.
struct CodexHookBridgeStatus {
    // A wire name of `CodexHookInstallStatus`, or "unavailable" when the status could not be read.
    std::string_view state;
    // True exactly when `state` is "configured".
    bool lifecycle_available = false;

    friend bool operator==(const CodexHookBridgeStatus&, const CodexHookBridgeStatus&) = default;
};

[[nodiscard]] CodexHookBridgeStatus status_object(
    const Result<codex_hooks::CodexHookInstallStatus, CodexHookError>& status);
// {"state": …, "lifecycleAvailable": …}, in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const CodexHookBridgeStatus& status);
// A stored record as the page receives it: the store file's own keys, in their order.
[[nodiscard]] Result<nlohmann::ordered_json, CodexHookError> to_json(const codex_hooks::NormalizedCodexHook& record);

class CodexHookBridgeState {
public:
    // Prepares `hooks_directory` as a private folder and builds the manager for "hooks.json" in
    // `codex_home`. Changes nothing in the Codex home.
    [[nodiscard]] static Result<CodexHookBridgeState, CodexHookError> from_paths(
        const std::filesystem::path& executable, const std::filesystem::path& codex_home,
        const std::filesystem::path& hooks_directory);

    [[nodiscard]] const codex_hooks::CodexHookSettingsManager& manager() const noexcept { return m_manager; }
    [[nodiscard]] const codex_hooks::CodexHookStore& store() const noexcept { return m_store; }

    // Never fails: a status that cannot be read, or whose store another process holds locked past
    // `codex_hooks::store_lock_patience`, is "unavailable". Status, install and removal each hold
    // the store lock throughout; contention is logged on standard error, never taken for drift.
    [[nodiscard]] CodexHookBridgeStatus status() const;
    // Installs from "not_configured" with a fresh owner token; "configured" is left as it is.
    // Never repairs: "recoverable" is `PersistenceUncertain` and "drifted" `DriftDetected`, and
    // neither changes anything.
    [[nodiscard]] Result<CodexHookBridgeStatus, CodexHookError> install() const;
    // The latest stored record, nothing before the first one. The location is checked first;
    // the record's age is not: the page decides what an old record means.
    [[nodiscard]] Result<std::optional<codex_hooks::NormalizedCodexHook>, CodexHookError> latest_lifecycle() const;

private:
    CodexHookBridgeState(codex_hooks::CodexHookSettingsManager manager, codex_hooks::CodexHookStore store)
        : m_manager(std::move(manager)), m_store(std::move(store)) {}

    codex_hooks::CodexHookSettingsManager m_manager;
    codex_hooks::CodexHookStore m_store;
};

// Removes the hooks when they are "configured" or "recoverable" (the latter deletes its receipt,
// so configuring again starts afresh); "not_configured" changes nothing; "drifted" is refused.
// Every failure is `hooks_not_changed_text`.
[[nodiscard]] Result<CodexHookBridgeStatus, std::string> remove_codex_hooks(const CodexHookBridgeState& state);

}  // namespace wrenfold::codex_hook_bridge
