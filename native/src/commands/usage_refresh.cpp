// The usage refresh: every managed account's usage read again over its own session (or a second
// one while its task is busy), the system account's over the companion of the system usage
// runtime, each stored only when the account is still the one that was read.
//
// Every request to Codex may take seconds, so none is made under the controller lock: an
// account's session and what verifies its answer are taken out under the lock (a lease), the lock
// is released for the requests, and the lease is brought back under the lock again. The system
// usage runtime's lock is only taken while the controller's is not held.

#include "codex_desktop_followup/state.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/runtime_state.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_desktop_followup::CodexSystemUsageState;
using codex_sessions::CodexManagedSession;
using codex_sessions::CodexManagedState;
using domain::AccountProfile;
using domain::ProviderMode;

enum class SessionOrigin : std::uint8_t { Sessions, UsageSessions };

// One account's share of a run.
struct ManagedUsageRefreshLease {
    domain::AccountKey key;
    AccountProfile expected;
    CodexAppServerClient client;
    std::optional<CodexProfileSpec> spec;
    std::unique_ptr<ManagedCodexControl> session;
    SessionOrigin origin = SessionOrigin::Sessions;
};

// Clears the in-flight flag on every way out of a run, an internal fault's included, so that one
// failed run never stops every later one.
class InFlight {
public:
    explicit InFlight(std::atomic<bool>& flag) : m_flag(flag) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { m_flag.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& m_flag;
};

bool same_revision(const AccountProfile& left, const AccountProfile& right) {
    return left.id() == right.id() && left.credential_generation() == right.credential_generation() &&
           left.mode() == right.mode();
}

bool spec_of(const CodexProfileSpec& spec, const AccountProfile& expected) {
    return spec.account_id == expected.id() && spec.credential_generation == expected.credential_generation() &&
           spec.mode == expected.mode();
}

// A reading belongs to the lease when both its account and its launch settings are the leased
// account's revision, and its launch settings are the saved ones when the lease has them.
bool accepted(const CodexLiveProfile& live, const ManagedUsageRefreshLease& lease) {
    return same_revision(live.account, lease.expected) && spec_of(live.spec, lease.expected) &&
           (!lease.spec || live.spec == *lease.spec);
}

// Some task of the account still has work under way: a running turn, a question or an approval.
bool account_busy(const ManagedTaskQueue& tasks, const domain::AccountKey& key) {
    return std::any_of(tasks.begin(), tasks.end(), [&key](const ManagedCodexTaskRecord& record) {
        return record.owner.account_id == key.account_id &&
               (record.state == CodexManagedState::Running || record.state == CodexManagedState::RequiresInput ||
                !record.pending_approvals.empty() || !record.active_turns.empty());
    });
}

std::unique_ptr<ManagedCodexControl> take_session(ManagedSessions& sessions, const domain::AccountKey& key) {
    auto node = sessions.extract(key);
    return node ? std::move(node.mapped()) : nullptr;
}

// Under the controller lock: the lease of one account, or none when there is nothing to read it
// with. An idle account's own session goes out with the lease (and a usage session kept from a
// busy period ends); a busy account keeps its session for its task and lends its usage session.
std::optional<ManagedUsageRefreshLease> take_lease(ProviderRuntimeController& controller,
                                                   const domain::AccountKey& key) {
    ProviderRuntimeService& service = controller.service;
    const bool busy = account_busy(controller.managed_tasks, key);
    const AccountProfile* profile = service.router.account(key.account_id);
    const auto spec = service.profile_specs.find(key);
    std::optional<CodexProfileSpec> saved;
    if (spec != service.profile_specs.end()) saved = spec->second;

    if (!busy) {
        service.usage_sessions.erase(key);
        if (profile == nullptr || profile->mode() != ProviderMode::CodexManaged) return std::nullopt;
        auto session = take_session(service.sessions, key);
        if (!session && !saved) return std::nullopt;
        if (session) service.sessions_out_for_refresh.insert(key);
        return ManagedUsageRefreshLease{
            key, *profile, service.client, std::move(saved), std::move(session), SessionOrigin::Sessions};
    }
    if (profile == nullptr || profile->mode() != ProviderMode::CodexManaged || !saved) return std::nullopt;
    auto session = take_session(service.usage_sessions, key);
    return ManagedUsageRefreshLease{
        key, *profile, service.client, std::move(saved), std::move(session), SessionOrigin::UsageSessions};
}

// Without any lock: the account's usage read over the leased session, or over one opened from the
// saved launch settings when there is none or it broke. An error answer from Codex leaves the
// connection sound, so that session stays with the lease and only the reading is lost; the
// threads it serves would be unknown to any new session.
std::optional<CodexLiveProfile> read_lease(ManagedUsageRefreshLease& lease, UnixMillis now) {
    if (lease.session) {
        auto refreshed = lease.session->refresh_profile(now);
        if (refreshed && accepted(*refreshed, lease)) return std::move(*refreshed);
        if (!refreshed && refreshed.error() == CodexAppServerError::Rejected) return std::nullopt;
        lease.session.reset();
    }
    if (!lease.spec) return std::nullopt;
    auto opened = codex_sessions::open_managed_session(lease.client, *lease.spec, now);
    if (!opened || !accepted(opened->profile, lease)) return std::nullopt;
    lease.session = codex_sessions::managed_codex_control(std::move(opened->session));
    return std::move(opened->profile);
}

// Under the controller lock again: the lease goes back where it came from and its reading is
// stored, when the account is still the revision it was taken from; otherwise both are dropped.
void return_lease(ProviderRuntimeService& service, ManagedUsageRefreshLease lease,
                  std::optional<CodexLiveProfile> reading, UnixMillis now) {
    service.sessions_out_for_refresh.erase(lease.key);
    const AccountProfile* profile = service.router.account(lease.key.account_id);
    bool unchanged = profile != nullptr && same_revision(*profile, lease.expected);
    if (unchanged && lease.spec) {
        const auto spec = service.profile_specs.find(lease.key);
        unchanged = spec != service.profile_specs.end() && spec->second == *lease.spec;
    }
    if (!unchanged) return;
    if (lease.session) {
        ManagedSessions& home = lease.origin == SessionOrigin::Sessions ? service.sessions : service.usage_sessions;
        // A session a sign-in or a switch installed meanwhile wins; the leased one then ends.
        home.try_emplace(lease.key, std::move(lease.session));
    }
    if (reading) service.commit_refreshed_usage(lease.key, lease.expected, std::move(*reading), now);
}

// Compared as the runtime keys its accounts, so that a reading of the system account is never
// dropped for a difference that tells no principals apart.
bool same_address(const std::optional<std::string>& left, const std::optional<std::string>& right) {
    return left && right && domain::email_key(*left) == domain::email_key(*right);
}

// The system account's reading through the system usage runtime's companion, only while that
// runtime is idle: its own companion first, else one opened here; at most two attempts. A session
// that read goes back to the runtime when the runtime still has none and is still idle.
std::optional<CodexLiveProfile> read_system_account(const CodexSystemUsageState& system, UnixMillis now) {
    CodexAppServerClient client;
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;
    std::optional<CodexManagedSession> session;
    {
        auto runtime = system.lock();
        if (runtime.poisoned() || !codex_desktop_followup::system_refresh_runtime_is_idle(*runtime)) {
            return std::nullopt;
        }
        client = runtime->client;
        codex_home = runtime->codex_home;
        sqlite_home = runtime->sqlite_home;
        if (runtime->companion) {
            session.emplace(std::move(*runtime->companion));
            runtime->companion.reset();
        }
    }
    bool opened_here = false;
    int failures = 0;
    while (failures < 2) {
        if (!session) {
            {
                auto runtime = system.lock();
                if (runtime.poisoned() || runtime->companion ||
                    !codex_desktop_followup::system_refresh_runtime_is_idle(*runtime)) {
                    return std::nullopt;
                }
            }
            auto opened = codex_sessions::open_companion_control_session(client, codex_home, sqlite_home);
            if (!opened) {
                ++failures;
                continue;
            }
            session.emplace(std::move(*opened));
            opened_here = true;
        }
        auto refreshed = session->refresh(now);
        if (!refreshed) {
            session.reset();
            ++failures;
            continue;
        }
        auto runtime = system.lock();
        if (runtime.poisoned()) return std::nullopt;
        if (!runtime->companion && codex_desktop_followup::system_refresh_runtime_is_idle(*runtime)) {
            if (opened_here) runtime->model_capabilities.reset();
            runtime->companion.emplace(std::move(*session));
        }
        return std::move(*refreshed);
    }
    return std::nullopt;
}

}  // namespace

void ProviderRuntimeService::commit_refreshed_usage(const domain::AccountKey& key, const AccountProfile& expected,
                                                    CodexLiveProfile live, UnixMillis now) {
    if (!same_revision(live.account, expected) || !spec_of(live.spec, expected) || !live.usage) return;
    const auto stored = usage_stream_generations.find(key);
    const std::uint64_t generation = stored == usage_stream_generations.end() ? 1 : stored->second;
    auto staged = usage->clone();
    if (!ingest_live_usage(*staged, expected.identity(), std::move(*live.usage), now, generation)) return;
    usage = std::move(staged);
    usage_stream_generations.insert_or_assign(key, generation + 1);
}

Result<std::string, CommandError> ProviderRuntimeState::refresh_provider_usage_internal(
    const CodexSystemUsageState& system) {
    const UnixMillis now = common::unix_ms_now(*m_clock);
    const common::SteadyClock::time_point started = m_steady_clock->now();
    const common::SteadyClock::time_point last = last_refresh.load(std::memory_order_acquire);
    if (last != never_refreshed && started - last < usage_refresh_interval) return provider_snapshot_internal();
    bool idle = false;
    if (!refresh_in_flight.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        return provider_snapshot_internal();
    }
    const InFlight in_flight(refresh_in_flight);

    std::vector<domain::AccountKey> keys;
    {
        auto controller = lock();
        if (!controller) return fail(controller.error());
        const ProviderRuntimeService& service = (*controller)->service;
        if (service.data_mode != DataMode::Live) {
            { [[maybe_unused]] auto released = std::move(*controller); }
            return provider_snapshot_internal();
        }
        for (const auto& [id, profile] : service.router.accounts()) {
            const domain::AccountKey key = account_key(profile.id());
            if (profile.mode() == ProviderMode::CodexManaged &&
                (service.sessions.contains(key) || service.profile_specs.contains(key))) {
                keys.push_back(key);
            }
        }
    }
    std::sort(keys.begin(), keys.end(), [](const domain::AccountKey& left, const domain::AccountKey& right) {
        return left.account_id.value() < right.account_id.value();
    });

    for (const domain::AccountKey& key : keys) {
        std::optional<ManagedUsageRefreshLease> lease;
        {
            auto controller = lock();
            if (!controller) return fail(controller.error());
            lease = take_lease(**controller, key);
        }
        if (!lease) continue;
        auto reading = read_lease(*lease, now);
        auto controller = lock();
        if (!controller) return fail(controller.error());
        return_lease((*controller)->service, std::move(*lease), std::move(reading), now);
    }

    bool has_system_account = false;
    {
        auto controller = lock();
        if (!controller) return fail(controller.error());
        for (const auto& [id, profile] : (*controller)->service.router.accounts()) {
            if (profile.mode() == ProviderMode::CodexSystemCompanion) has_system_account = true;
        }
    }
    if (has_system_account) {
        if (auto reading = read_system_account(system, now)) {
            auto controller = lock();
            if (!controller) return fail(controller.error());
            ProviderRuntimeService& service = (*controller)->service;
            const AccountProfile* known = service.router.account(reading->account.id());
            if (reading->account.mode() == ProviderMode::CodexSystemCompanion && known != nullptr &&
                known->mode() == ProviderMode::CodexSystemCompanion &&
                same_address(reading->account.email(), known->email())) {
                const AccountProfile expected = *known;
                service.commit_refreshed_usage(account_key(expected.id()), expected, std::move(*reading), now);
            }
        }
    }

    std::string snapshot;
    {
        auto controller = lock();
        if (!controller) return fail(controller.error());
        (*controller)->service.usage_clock_unix_ms = now;
        snapshot = (*controller)->snapshot();
    }
    last_refresh.store(started, std::memory_order_release);
    return snapshot;
}

}  // namespace wrenfold::commands
