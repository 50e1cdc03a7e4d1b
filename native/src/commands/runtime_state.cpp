/*
 * Keeps the runtime's controller, which joins the account service, the saved-profile registry and
 * a pending sign-in, behind a lock and answers questions about it. At start-up the registry's
 * records become launch settings, discovery turns those into a service, and the controller built
 * from both moves into a heap-allocated state. After that, a request takes the guard from
 * `lock()`, calls the controller through it, and lets go when the guard dies. Coordination data
 * has a mutex of its own, with its own error text. Controller methods take no lock themselves, so
 * their caller must already hold it.
 */
#include "commands/runtime_state.h"

#include "dto/dto.h"

#include <algorithm>
#include <utility>

namespace wrenfold::commands {
namespace {

using domain::ProviderMode;
using profile_registry::ProfileRegistryError;

// Shared by three refusals in `validate_managed_codex_identity`: not live, not a managed account,
// no open session. The text alone therefore does not tell which check failed.
constexpr std::string_view exact_session_required = "An exact active live managed Codex session is required.";
constexpr std::string_view stale_identity_text =
    "The managed Codex profile identity is not the exact active profile revision.";

}  // namespace

// Three registry failures collapse into one "unavailable" answer, because the caller can do
// nothing different about them; a bad label and a duplicate keep their own codes.
CommandError registry_command_error(ProfileRegistryError error) {
    switch (error) {
        case ProfileRegistryError::Unavailable:
        case ProfileRegistryError::UnsupportedSchema:
        case ProfileRegistryError::InvalidRegistry:
            return command_error(CommandErrorCode::RuntimeUnavailable, registry_unavailable_text);
        case ProfileRegistryError::InvalidLabel:
            return command_error(CommandErrorCode::InvalidRequest, "The managed Codex profile label is invalid.");
        case ProfileRegistryError::DuplicateProfile:
            return command_error(CommandErrorCode::LoginFailed, "The managed Codex profile is already registered.");
    }
    // Reached only by a value outside the enumerators. Having no `default` lets the compiler warn
    // when a new enumerator is left unhandled.
    return command_error(CommandErrorCode::RuntimeUnavailable, registry_unavailable_text);
}

// ---- Controller ----

ProviderRuntimeController::ProviderRuntimeController(
    ProviderRuntimeService runtime_service, std::optional<profile_registry::CodexProfileRegistry> profile_registry,
    std::optional<std::filesystem::path> system_codex_home)
    : service(std::move(runtime_service)),
      registry(std::move(profile_registry)),
      system_codex_home_dir(std::move(system_codex_home)) {}

ProviderRuntimeController::~ProviderRuntimeController() {
    // A sign-in left pending at exit would leave a half-made home behind for the next start to
    // sweep; it is abandoned properly instead.
    if (auto pending = std::move(pending_login)) (void)cleanup_pending_login(std::move(*pending), true);
    // Members would go in reverse order; the sessions, whose children hold the homes open, end
    // before the registry that owns those homes.
    service.sessions.clear();
    // These second sessions run on the same managed accounts, so they too must end before the
    // registry goes.
    service.usage_sessions.clear();
    // The pending sign-in had to be cleaned up first, since discarding its prepared home goes
    // through the registry.
    registry.reset();
    managed_tasks.clear();
}

// Returns true when something failed, not on success. Every step runs whatever the earlier one
// gave: a failed cancel is only remembered, and the session is still ended and its home still
// discarded. With `cancel` false the session is ended without being cancelled first.
bool ProviderRuntimeController::cleanup_pending_login(PendingCodexLogin pending, bool cancel) {
    bool failed = false;
    if (cancel && !pending.session.cancel()) failed = true;
    {
        // The child must be gone before its home is deleted.
        const codex_sessions::CodexLoginSession ended = std::move(pending.session);
    }
    // Having no registry counts as a failure, because nothing can then discard the prepared home.
    if (!registry || !registry->discard_prepared_profile(pending.prepared_record.account_id)) failed = true;
    return failed;
}

// Picks the home by the active account's mode: a managed account's comes from its launch settings,
// the system companion's is the caller's `system_home`, and a desktop companion has none to give.
Result<std::filesystem::path, CommandError> ProviderRuntimeController::active_codex_home(
    const std::filesystem::path& system_home) const {
    const domain::AccountProfile& active = service.router.active_account();
    switch (active.mode()) {
        case ProviderMode::CodexManaged: {
            const auto spec = service.profile_specs.find(account_key(active.id()));
            // Missing settings, or settings without a home, are an error rather than a fall back
            // to `system_home`, which would point the caller at another account's files.
            if (spec == service.profile_specs.end() || !spec->second.codex_home) {
                return fail(command_error(CommandErrorCode::RuntimeUnavailable, managed_profile_unavailable_text));
            }
            return *spec->second.codex_home;
        }
        case ProviderMode::CodexSystemCompanion: return system_home;
        case ProviderMode::CodexDesktopCompanion:
            return fail(command_error(CommandErrorCode::UnsupportedSelectionScope, desktop_only_home_text));
    }
    return fail(command_error(CommandErrorCode::RuntimeUnavailable, managed_profile_unavailable_text));
}

std::string ProviderRuntimeController::snapshot() const {
    // Without live data the service lists the router's own task routes; the managed task records
    // are consulted only in live mode.
    if (service.data_mode != DataMode::Live) return service.snapshot();
    // A record whose route moved to another account or generation is left out, though the
    // record itself stays.
    std::vector<TaskOwnerView> tasks;
    tasks.reserve(managed_tasks.size());
    const auto& routes = service.router.task_owners();
    // Walked backwards, so the record added last is listed first.
    for (auto record = managed_tasks.rbegin(); record != managed_tasks.rend(); ++record) {
        const auto route = routes.find(record->task_id);
        // A record with no route at all is skipped as well. For example, a record owned at
        // generation 1 whose route now says generation 2 does not appear.
        if (route == routes.end() || route->second.account_id != record->owner.account_id ||
            route->second.credential_generation != record->owner.credential_generation) {
            continue;
        }
        // The view points into the router's map, not at the record, so it is good only while the
        // routes stay unchanged; it is used up before this method returns.
        tasks.push_back(TaskOwnerView{&route->first, &route->second});
    }
    return service.snapshot(tasks);
}

// The order of the checks decides the error: live mode first, then the exact identity, then the
// mode, then the session. On success the key names an entry in `service.sessions`, which stays
// true only while the caller keeps the lock.
Result<domain::AccountKey, CommandError> ProviderRuntimeController::validate_managed_codex_identity(
    const ManagedCodexIdentityRequest& identity) const {
    if (service.data_mode != DataMode::Live) {
        return fail(command_error(CommandErrorCode::RuntimeUnavailable, exact_session_required));
    }
    const domain::EventIdentity active = service.router.active_identity();
    // Both parts must match: a request for the right account at generation 2 is stale once the
    // active generation is 3.
    if (active.account_id != identity.account_id || active.credential_generation != identity.credential_generation) {
        return fail(command_error(CommandErrorCode::StaleIdentity, stale_identity_text));
    }
    if (service.router.active_account().mode() != ProviderMode::CodexManaged) {
        return fail(command_error(CommandErrorCode::RuntimeUnavailable, exact_session_required));
    }
    auto key = account_key(identity.account_id);
    if (!service.sessions.contains(key)) {
        return fail(command_error(CommandErrorCode::RuntimeUnavailable, exact_session_required));
    }
    return key;
}

// ---- State ----

ProviderRuntimeState::ProviderRuntimeState(ProviderRuntimeController controller, const common::WallClock& clock,
                                           const common::SteadyClock& steady_clock)
    : m_controller(std::move(controller)), m_clock(&clock), m_steady_clock(&steady_clock) {}

std::unique_ptr<ProviderRuntimeState> ProviderRuntimeState::from_app_paths(const std::filesystem::path& config_dir,
                                                                           const std::filesystem::path& home_dir,
                                                                           const DiscoveryOptions& options) {
    return from_config_dir_inner(config_dir, home_dir / ".codex", options);
}

std::unique_ptr<ProviderRuntimeState> ProviderRuntimeState::from_config_dir_inner(
    const std::filesystem::path& config_dir, const std::optional<std::filesystem::path>& system_codex_home,
    const DiscoveryOptions& options) {
    // A registry that cannot be loaded is not reported here: the runtime starts with the system
    // account alone, and each command that needs the registry says it is unavailable.
    auto loaded = profile_registry::CodexProfileRegistry::load(config_dir, *options.clock);
    // Stays empty when loading failed, and the controller carries that on as "no registry".
    std::optional<profile_registry::CodexProfileRegistry> registry;
    std::vector<CodexProfileSpec> specs;
    std::optional<domain::AccountId> saved_active;
    if (loaded) {
        registry.emplace(std::move(*loaded));
        for (const auto& record : registry->profiles()) {
            // Each managed profile keeps its own Codex home, while its SQLite home becomes the
            // system one when that is known.
            specs.push_back(bind_managed_sqlite_home(registry->spec_for(record), system_codex_home));
        }
        if (const auto& active = registry->active_account_id()) {
            // A saved id that does not form a valid account id is dropped, and discovery runs
            // without a preferred account.
            if (auto id = domain::AccountId::create(*active)) saved_active = std::move(*id);
        }
    }
    auto service = ProviderRuntimeService::discover_with_managed_profiles(std::move(specs), saved_active, options);
    return from_controller(ProviderRuntimeController(std::move(service), std::move(registry), system_codex_home),
                           *options.clock, *options.steady_clock);
}

// The state keeps the addresses of both clocks, so they must outlive it.
std::unique_ptr<ProviderRuntimeState> ProviderRuntimeState::from_controller(ProviderRuntimeController controller,
                                                                            const common::WallClock& clock,
                                                                            const common::SteadyClock& steady_clock) {
    return std::unique_ptr<ProviderRuntimeState>(new ProviderRuntimeState(std::move(controller), clock, steady_clock));
}

Result<ControllerGuard, CommandError> ProviderRuntimeState::lock() {
    ControllerGuard guard(m_controller_mutex, &m_controller);
    // Checked with the guard already built, so poisoning by an earlier holder is noticed even if
    // this call had to wait. On refusal the guard is destroyed here; otherwise it passes to the
    // caller.
    if (m_controller_mutex.poisoned()) {
        return fail(command_error(CommandErrorCode::RuntimeUnavailable, runtime_unavailable_text));
    }
    return guard;
}

Result<CoordinatorGuard, CommandError> ProviderRuntimeState::lock_coordinator() {
    CoordinatorGuard guard(m_coordinator_mutex, &m_coordination);
    if (m_coordinator_mutex.poisoned()) {
        return fail(command_error(CommandErrorCode::RuntimeUnavailable, coordinator_unavailable_text));
    }
    return guard;
}

Result<std::filesystem::path, CommandError> ProviderRuntimeState::active_codex_home(
    const std::filesystem::path& system_home) {
    auto controller = lock();
    if (!controller) return fail(controller.error());
    return (*controller)->active_codex_home(system_home);
}

// Gives the active home first and the system home second, both read under one lock so that no
// switch can fall between them.
Result<std::pair<std::filesystem::path, std::filesystem::path>, CommandError> ProviderRuntimeState::active_codex_paths(
    const std::filesystem::path& system_home) {
    auto controller = lock();
    if (!controller) return fail(controller.error());
    // Asks the controller, not this class's method of the same name, which would try to take the
    // lock already held here.
    auto home = (*controller)->active_codex_home(system_home);
    if (!home) return fail(home.error());
    // The system home recorded at start-up wins over the argument, which serves only when none was
    // recorded.
    return std::pair{std::move(*home), (*controller)->system_codex_home_dir.value_or(system_home)};
}

Result<std::string, CommandError> ProviderRuntimeState::provider_snapshot_internal() {
    auto controller = lock();
    if (!controller) return fail(controller.error());
    ProviderRuntimeService& service = (*controller)->service;
    // Must come before the snapshot, which judges usage at this clock. The placeholder keeps the
    // time it already had.
    if (service.data_mode == DataMode::Live) service.usage_clock_unix_ms = common::unix_ms_now(*m_clock);
    return (*controller)->snapshot();
}

// If both mutexes are poisoned the coordinator's text is given; the runtime text covers every
// other case.
CommandError fault_error(const ProviderRuntimeState& state) {
    if (state.coordinator_poisoned()) {
        return command_error(CommandErrorCode::RuntimeUnavailable, coordinator_unavailable_text);
    }
    return command_error(CommandErrorCode::RuntimeUnavailable, runtime_unavailable_text);
}

Result<nlohmann::ordered_json, CommandError> provider_contract(ProviderRuntimeState& state) {
    auto controller = state.lock();
    if (!controller) return fail(controller.error());
    const ProviderRuntimeService& service = (*controller)->service;
    nlohmann::ordered_json modes = nlohmann::ordered_json::array();
    for (const auto mode :
         {ProviderMode::CodexManaged, ProviderMode::CodexSystemCompanion, ProviderMode::CodexDesktopCompanion}) {
        const auto& connected = service.connected_account_modes;
        const bool present = std::find(connected.begin(), connected.end(), mode) != connected.end();
        // A mode counts as connected only when listed and live. With just the system companion
        // connected in live mode, the three entries read "unavailable", "connected",
        // "unavailable".
        const std::string_view availability = !present
                                                  ? "unavailable"
                                                  : (service.data_mode == DataMode::Live ? "connected" : "fixture");
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["mode"] = mode;
        entry["capabilities"] = dto::capabilities_for_mode(mode);
        entry["adapterAvailability"] = availability;
        modes.push_back(std::move(entry));
    }
    // The ordered JSON type writes keys in the order they are assigned, so moving these lines
    // changes the output text.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["schemaVersion"] = 1;
    value["dataMode"] = data_mode_text(service.data_mode);
    value["activeIdentity"] = service.router.active_identity();
    value["modes"] = std::move(modes);
    return value;
}

Result<std::filesystem::path, CommandError> system_codex_home(const std::optional<std::filesystem::path>& home_dir) {
    // An empty path is refused like a missing one, since appending to it would give the relative
    // path ".codex", resolved against the working directory. Whether the folder exists is not
    // checked.
    if (!home_dir || home_dir->empty()) {
        return fail(command_error(CommandErrorCode::RuntimeUnavailable, system_home_unavailable_text));
    }
    return *home_dir / ".codex";
}

}  // namespace wrenfold::commands
