#pragma once

// The single shared object behind every account and managed-task command: the controller with
// all mutable runtime data behind one lock, the switch coordinator that serialises the
// account-changing commands, and the usage refresh's two atomics.
//
// Lock order: the switch coordinator before the controller, released in reverse; no code takes
// the coordinator while it holds the controller, and none takes a lock it already holds.
//
// Each lock carries a poisoned mark, set for good when an exception unwinds through a critical
// section (an internal fault, as opposed to an operation returning an error). A poisoned lock
// refuses every later holder with its fixed sentence, so state that a fault left half changed
// is never used again.

#include "commands/errors.h"
#include "commands/identity_request.h"
#include "commands/pending_login.h"
#include "commands/runtime_service.h"
#include "commands/runtime_target.h"
#include "commands/selection_request.h"
#include "commands/task_records.h"
#include "common/clock.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "profile_registry/profile_registry.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wrenfold::codex_desktop_followup {
class CodexSystemUsageState;
}

namespace wrenfold::commands {

inline constexpr std::string_view runtime_unavailable_text = "The local provider runtime is unavailable.";
inline constexpr std::string_view coordinator_unavailable_text = "The Codex account switch coordinator is unavailable.";
inline constexpr std::string_view managed_profile_unavailable_text = "The active managed Codex profile is unavailable.";
inline constexpr std::string_view desktop_only_home_text = "A Desktop-only account has no selectable Codex home.";
inline constexpr std::string_view system_home_unavailable_text = "The system Codex profile directory is unavailable.";
inline constexpr std::string_view registry_unavailable_text = "The managed provider registry is unavailable.";

// A usage refresh that started less than this long ago answers the current snapshot instead.
inline constexpr std::chrono::milliseconds usage_refresh_interval{15'000};

// What the last usage refresh is before the first has run: no steady time a run can start at.
inline constexpr common::SteadyClock::time_point never_refreshed = common::SteadyClock::time_point::min();

// The command error for a registry failure; the one table that sign-in, switch and deletion use.
[[nodiscard]] CommandError registry_command_error(profile_registry::ProfileRegistryError error);

using common::PoisonableMutex;
using common::PoisonGuard;

// The coordinator guards no data of its own.
struct SwitchCoordination {};

// All mutable runtime data. Used only under the controller lock, except while it is built.
class ProviderRuntimeController {
public:
    ProviderRuntimeController(ProviderRuntimeService runtime_service,
                              std::optional<profile_registry::CodexProfileRegistry> profile_registry,
                              std::optional<std::filesystem::path> system_codex_home);
    ProviderRuntimeController(ProviderRuntimeController&&) noexcept = default;
    ProviderRuntimeController& operator=(ProviderRuntimeController&&) = delete;
    // A pending sign-in is cleaned up first (its child ends, its prepared home goes), then the live
    // sessions end, then the registry, the task records and the path go.
    ~ProviderRuntimeController();

    // The Codex home of the active account: a managed account's own, `system_home` for the
    // system account; a desktop-only account has none.
    [[nodiscard]] Result<std::filesystem::path, CommandError> active_codex_home(
        const std::filesystem::path& system_home) const;

    // The service's snapshot; in "live" mode its tasks are the managed task records whose route
    // still names their owner, most recently touched first.
    [[nodiscard]] std::string snapshot() const;

    // The account a managed request may act on: the exact active live managed account.
    [[nodiscard]] Result<domain::AccountKey, CommandError> validate_managed_codex_identity(
        const ManagedCodexIdentityRequest& identity) const;

    // Ends a sign-in taken out of `pending_login`: with `cancel`, asks Codex to cancel it first;
    // then ends its child and deletes its prepared home. True when any step failed, or when there
    // is no registry to delete the home with.
    [[nodiscard]] bool cleanup_pending_login(PendingCodexLogin pending, bool cancel);

    // The selection that names the account of `identity` with the scope of its kind, as when the
    // runtime must select an account again itself.
    [[nodiscard]] Result<AccountSelectionRequest, CommandError> selection_request_for_identity(
        const domain::EventIdentity& identity) const;

    // The homes Codex runs under for the selected account, which must be the live active account:
    // the system account's are `system_home`, a managed account's its own Codex home; the SQLite
    // home is the stored system Codex home wherever one is stored.
    [[nodiscard]] Result<CodexRuntimeTarget, CommandError> codex_desktop_relaunch_target(
        const AccountSelectionRequest& selection, const std::filesystem::path& system_home) const;

    // Verifies the selected account and makes it the router's active account; in "live" mode the
    // registry records it too. A managed account whose session had to be opened for it loses the
    // task records its identity owned. `now` is when a session opened here read its usage.
    [[nodiscard]] Result<router::SwitchReceipt, CommandError> switch_codex_account(AccountSelectionRequest selection,
                                                                                   UnixMillis now);

    ProviderRuntimeService service;
    std::optional<profile_registry::CodexProfileRegistry> registry;
    // Behind a pointer so that a moved-from controller holds none to clean up.
    std::unique_ptr<PendingCodexLogin> pending_login;
    ManagedTaskQueue managed_tasks;
    std::optional<std::filesystem::path> system_codex_home_dir;
};

using ControllerGuard = PoisonGuard<ProviderRuntimeController>;
using CoordinatorGuard = PoisonGuard<SwitchCoordination>;

// Built once at start-up, put under management and never rebuilt; every command of the
// accounts and managed tasks receives it. Any thread may call it.
class ProviderRuntimeState {
public:
    // The registry under `config_dir` and the system Codex home ".codex" under `home_dir`.
    // Blocks until every account has been probed; never fails.
    [[nodiscard]] static std::unique_ptr<ProviderRuntimeState> from_app_paths(const std::filesystem::path& config_dir,
                                                                              const std::filesystem::path& home_dir,
                                                                              const DiscoveryOptions& options = {});
    // The build proper: the registry loaded (a failure is dropped and leaves no registry), each
    // record's launch settings bound to the system Codex home's SQLite state, then discovery.
    [[nodiscard]] static std::unique_ptr<ProviderRuntimeState> from_config_dir_inner(
        const std::filesystem::path& config_dir, const std::optional<std::filesystem::path>& system_codex_home,
        const DiscoveryOptions& options = {});
    // Around a controller built elsewhere, such as a test's over scripted sessions.
    [[nodiscard]] static std::unique_ptr<ProviderRuntimeState> from_controller(
        ProviderRuntimeController controller, const common::WallClock& clock = common::real_wall_clock(),
        const common::SteadyClock& steady_clock = common::real_steady_clock());

    ProviderRuntimeState(const ProviderRuntimeState&) = delete;
    ProviderRuntimeState& operator=(const ProviderRuntimeState&) = delete;

    // The controller, or runtime_unavailable "The local provider runtime is unavailable." once
    // its lock is poisoned.
    [[nodiscard]] Result<ControllerGuard, CommandError> lock();
    // The switch coordinator, or runtime_unavailable "The Codex account switch coordinator is
    // unavailable." once it is poisoned; the controller is not touched then.
    [[nodiscard]] Result<CoordinatorGuard, CommandError> lock_coordinator();

    [[nodiscard]] Result<std::filesystem::path, CommandError> active_codex_home(
        const std::filesystem::path& system_home);
    // The active Codex home and the SQLite home: the stored system Codex home, or `system_home`
    // when the runtime was built without one.
    [[nodiscard]] Result<std::pair<std::filesystem::path, std::filesystem::path>, CommandError> active_codex_paths(
        const std::filesystem::path& system_home);

    // The snapshot's JSON text, with the usage clock moved to now in "live" mode.
    [[nodiscard]] Result<std::string, CommandError> provider_snapshot_internal();

    // Reads the usage of every managed account and of the system account (through `system`'s
    // companion, only while that is idle) from Codex again and answers the snapshot. One run at a
    // time and one per 15 s of the steady clock: any other call answers the current snapshot at
    // once. It never takes the switch coordinator, and holds the controller only between its
    // requests to Codex; an idle account's session is out of `sessions` while its own request
    // runs. Runs on a thread of the blocking pool.
    [[nodiscard]] Result<std::string, CommandError> refresh_provider_usage_internal(
        const codex_desktop_followup::CodexSystemUsageState& system);

    [[nodiscard]] bool controller_poisoned() const noexcept { return m_controller_mutex.poisoned(); }
    [[nodiscard]] bool coordinator_poisoned() const noexcept { return m_coordinator_mutex.poisoned(); }
    [[nodiscard]] const common::WallClock& clock() const noexcept { return *m_clock; }

    // Start of the last usage refresh that produced a snapshot, on the steady clock: a wall clock
    // set back would otherwise hold every refresh off until it caught up again, and one set
    // forward would let the next run at once. `never_refreshed` for never.
    std::atomic<common::SteadyClock::time_point> last_refresh{never_refreshed};
    std::atomic<bool> refresh_in_flight{false};

private:
    ProviderRuntimeState(ProviderRuntimeController controller, const common::WallClock& clock,
                         const common::SteadyClock& steady_clock);

    PoisonableMutex m_controller_mutex;
    ProviderRuntimeController m_controller;
    PoisonableMutex m_coordinator_mutex;
    SwitchCoordination m_coordination;
    const common::WallClock* m_clock;
    const common::SteadyClock* m_steady_clock;
};

// What a command answers when an internal fault ended its body by an exception: the sentence of
// the outermost lock the fault poisoned, or the runtime's own when it poisoned none.
[[nodiscard]] CommandError fault_error(const ProviderRuntimeState& state);

// {"schemaVersion", "dataMode", "activeIdentity", "modes"}: what each account kind can do and
// whether its adapter is connected.
[[nodiscard]] Result<nlohmann::ordered_json, CommandError> provider_contract(ProviderRuntimeState& state);

// The user's home directory joined with ".codex", or runtime_unavailable "The system Codex
// profile directory is unavailable." when the home directory is unknown.
[[nodiscard]] Result<std::filesystem::path, CommandError> system_codex_home(
    const std::optional<std::filesystem::path>& home_dir);

}  // namespace wrenfold::commands
