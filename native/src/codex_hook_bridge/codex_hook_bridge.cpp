#include "codex_hook_bridge/codex_hook_bridge.h"

#include <cstdio>
#include <exception>

#include "common/strict_json.h"

namespace wrenfold::codex_hook_bridge {

namespace fs = std::filesystem;
using codex_hooks::CodexHookInstallStatus;

namespace {

// Configuring, removing and reading the status each read several files that another process may
// be changing, so each holds the store lock throughout: a half-written installation of another
// process then never looks recoverable or drifted. A lock held past its patience is reported as
// contention, apart from a failure to write, and decides nothing about the installation. These
// calls are rare and leave the folder as they found it, so the lock file goes with them.
Result<codex_hooks::StoreLock, CodexHookError> lock_store(const codex_hooks::CodexHookStore& store) {
    auto lock = codex_hooks::StoreLock::acquire(store.path(), common::LockFileLife::RemovedOnRelease);
    if (!lock && lock.error() == CodexHookError::StoreBusy) {
        std::fprintf(stderr, "wrenfold: the Codex hooks store %s was held by another process; nothing was changed\n",
                     store.path().c_str());
        std::fflush(stderr);
    }
    return lock;
}

}  // namespace

CodexHookBridgeStatus status_object(const Result<CodexHookInstallStatus, CodexHookError>& status) {
    if (!status) return {"unavailable", false};
    return {codex_hooks::wire_name(*status), *status == CodexHookInstallStatus::Configured};
}

nlohmann::ordered_json to_json(const CodexHookBridgeStatus& status) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["state"] = std::string(status.state);
    value["lifecycleAvailable"] = status.lifecycle_available;
    return value;
}

Result<nlohmann::ordered_json, CodexHookError> to_json(const codex_hooks::NormalizedCodexHook& record) {
    // The store's own writer fixes the keys and their order; the page sees what the file holds.
    auto text = codex_hooks::serialize_envelope(record);
    if (!text) return fail(text.error());
    auto value = common::read_json<nlohmann::ordered_json>(*text, common::library_parser_options);
    if (!value || !value->is_object()) return fail(CodexHookError::InvalidStore);
    return std::move(*value);
}

Result<CodexHookBridgeState, CodexHookError> CodexHookBridgeState::from_paths(const fs::path& executable,
                                                                              const fs::path& codex_home,
                                                                              const fs::path& hooks_directory) {
    if (auto prepared = common::ensure_private_directory(hooks_directory); !prepared) {
        return fail(codex_hooks::to_codex_hook_error(prepared.error()));
    }
    const fs::path store_path = hooks_directory / codex_hooks::lifecycle_store_file_name;
    const fs::path receipt_path = hooks_directory / install_receipt_file_name;
    const fs::path config_path = codex_home / hooks_config_file_name;
    auto manager = codex_hooks::CodexHookSettingsManager::create(executable, config_path, store_path, receipt_path);
    if (!manager) return fail(manager.error());
    return CodexHookBridgeState(std::move(*manager), codex_hooks::CodexHookStore(store_path));
}

CodexHookBridgeStatus CodexHookBridgeState::status() const {
    auto lock = lock_store(m_store);
    if (!lock) return status_object(fail(lock.error()));
    return status_object(m_manager.status());
}

Result<CodexHookBridgeStatus, CodexHookError> CodexHookBridgeState::install() const {
    auto lock = lock_store(m_store);
    if (!lock) return fail(lock.error());
    auto status = m_manager.status();
    if (!status) return fail(status.error());
    switch (*status) {
        case CodexHookInstallStatus::Configured: break;
        // A half-finished or edited installation is the user's to review; the page never
        // completes or overwrites it.
        case CodexHookInstallStatus::Recoverable: return fail(CodexHookError::PersistenceUncertain);
        case CodexHookInstallStatus::Drifted: return fail(CodexHookError::DriftDetected);
        case CodexHookInstallStatus::NotConfigured: {
            // A new token per installation, so a relay command of an earlier one never binds.
            auto token = codex_hooks::make_codex_hook_owner_token();
            if (!token) return fail(token.error());
            if (auto installed = m_manager.install(*token); !installed) return fail(installed.error());
            break;
        }
    }
    return status_object(m_manager.status());
}

Result<std::optional<codex_hooks::NormalizedCodexHook>, CodexHookError> CodexHookBridgeState::latest_lifecycle() const {
    if (auto valid = common::validate_private_location(m_store.path()); !valid) {
        return fail(codex_hooks::to_codex_hook_error(valid.error()));
    }
    return codex_hooks::read_existing_envelope(m_store.path());
}

Result<CodexHookBridgeStatus, std::string> remove_codex_hooks(const CodexHookBridgeState& state) {
    const std::string refused(hooks_not_changed_text);
    auto lock = lock_store(state.store());
    if (!lock) return fail(refused);
    auto status = state.manager().status();
    if (!status) return fail(refused);
    switch (*status) {
        case CodexHookInstallStatus::NotConfigured: break;
        // Somebody else's edits are never deleted from here.
        case CodexHookInstallStatus::Drifted: return fail(refused);
        case CodexHookInstallStatus::Configured:
        case CodexHookInstallStatus::Recoverable:
            if (auto removed = state.manager().uninstall(); !removed) return fail(refused);
            break;
    }
    return status_object(state.manager().status());
}

}  // namespace wrenfold::codex_hook_bridge
