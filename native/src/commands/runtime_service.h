#pragma once

// The provider runtime's model of the Codex accounts it can use: the account router, the usage
// store, the launch settings of the managed profiles and their live app-server sessions; how it is
// built at start-up by probing every account at once, and the placeholder used when nothing
// usable was found.

#include "codex_app_server/codex_app_server.h"
#include "codex_protocol/codex_protocol.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/errors.h"
#include "commands/selection_request.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "domain/domain.h"
#include "router/router.h"
#include "usage/usage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wrenfold::commands {

using codex_app_server::CodexAppServerClient;
using codex_protocol::CodexAppServerError;
using codex_protocol::CodexProfileSpec;
using codex_sessions::CodexLiveProfile;
using codex_sessions::ManagedCodexControl;
using codex_sessions::UnixMillis;

enum class DataMode : std::uint8_t { Live, Unavailable };

// "live" or "unavailable".
[[nodiscard]] std::string_view data_mode_text(DataMode mode);

// What probing one account found: a managed account with its open session, or any other account
// read alone (its child already ended).
struct ManagedDiscoveredProfile {
    CodexLiveProfile profile;
    std::unique_ptr<ManagedCodexControl> session;
};
struct ProbedDiscoveredProfile {
    CodexLiveProfile profile;
};
using DiscoveredCodexProfile = std::variant<ManagedDiscoveredProfile, ProbedDiscoveredProfile>;

// Probes one account at `now`. Discovery runs one on its own thread per account.
using ProfileProbe = std::function<Result<DiscoveredCodexProfile, CodexAppServerError>(CodexProfileSpec, UnixMillis)>;

// The real probe: a plain probe for a companion account and an open managed session for a
// managed one, with the executable discovered for each probe and a 5 s timeout, or with the
// given client.
[[nodiscard]] ProfileProbe codex_profile_probe();
[[nodiscard]] ProfileProbe codex_profile_probe(CodexAppServerClient client);

// The launch settings with their SQLite home replaced by `sqlite_home`, when one is given and
// they name a Codex home of their own; otherwise unchanged.
[[nodiscard]] CodexProfileSpec bind_managed_sqlite_home(CodexProfileSpec spec,
                                                        const std::optional<std::filesystem::path>& sqlite_home);

using ManagedSessions = std::map<domain::AccountKey, std::unique_ptr<ManagedCodexControl>>;

// One entry of a snapshot's "tasks", borrowed from the router or the task records.
struct TaskOwnerView {
    const domain::TaskId* task = nullptr;
    const domain::EventIdentity* owner = nullptr;
};

// What discovery is given besides the profiles: how to probe one account and which clock to read.
// Tells which Codex would run and whether it can; the default looks at this machine.
using CodexDescriber = std::function<codex_app_server::CodexInstallation()>;

struct DiscoveryOptions {
    ProfileProbe probe = codex_profile_probe();
    const common::WallClock* clock = &common::real_wall_clock();
    // What the usage refresh's throttle measures with.
    const common::SteadyClock* steady_clock = &common::real_steady_clock();
    CodexDescriber describe = codex_app_server::describe_current_codex_installation;
};

// Writes `line` to standard error unless it is the line written last, so that the user reads the
// Codex status at start-up and each time it changes, not at every look. Only once enabled: the
// application enables it, while the command runner's output is its answers alone.
void report_codex_status(const std::string& line);
void enable_codex_status_reports();

// The live usage an account's verification read, and when.
struct VerifiedUsage {
    usage::RawUsageSnapshot snapshot;
    UnixMillis fetched_at = 0;
};

// What verifying a switch found, for its commit: the session verification had to open (none when
// the account had one or needs none), the account and its identity as the router holds them, and
// the usage read on the way.
struct VerifiedCodexSwitch {
    std::unique_ptr<ManagedCodexControl> session;
    domain::AccountKey account;
    domain::EventIdentity identity;
    std::optional<VerifiedUsage> usage;
};

// Lives inside the controller and is only touched under the controller lock, except while it is
// built at start-up. Moving it moves its sessions; dropping it ends their app-server children.
class ProviderRuntimeService {
public:
    // The placeholder: the one account "codex-unavailable" ("Codex unavailable", the system
    // companion mode, generation 1) active, nothing connected, data mode "unavailable".
    [[nodiscard]] static ProviderRuntimeService unavailable(UnixMillis now);

    // Probes the system account and every managed profile at once and builds the service from what
    // answered, the saved profiles filling in for the managed accounts that did not. Never fails:
    // nothing usable gives the placeholder.
    [[nodiscard]] static ProviderRuntimeService discover_with_managed_profiles(
        std::vector<CodexProfileSpec> specs, const std::optional<domain::AccountId>& saved_active,
        const DiscoveryOptions& options = {});

    // The service over verified live profiles and saved profiles; the first failure aborts the
    // whole build.
    [[nodiscard]] static Result<ProviderRuntimeService, CommandError> live_codex_profiles_with_saved(
        const std::vector<CodexLiveProfile>& live, const std::vector<CodexProfileSpec>& saved,
        const std::optional<domain::AccountId>& preferred_active, UnixMillis now);

    // The checks a newly signed-in profile must pass before it joins: a verified managed profile,
    // an account id the router does not hold, an e-mail no managed account has (ignoring ASCII
    // case), and usage that reads. Nothing is changed.
    [[nodiscard]] Result<void, CommandError> validate_live_codex_profile(const CodexLiveProfile& live,
                                                                         UnixMillis now) const;
    // Adds a newly signed-in profile to this live service once it passes those checks: its
    // account, its usage (a first reading of stream 1), its launch settings, and the usage
    // refresh's next stream. A refusal changes nothing.
    [[nodiscard]] Result<void, CommandError> add_live_codex_profile(CodexLiveProfile live, UnixMillis now);
    // Makes the profile part of the runtime: added to a live service, or, in place of the
    // placeholder, a service of its own with it active, which keeps this one's client. The
    // profile's session is the caller's to insert.
    [[nodiscard]] Result<void, CommandError> integrate_live_codex_profile(CodexLiveProfile live, UnixMillis now);

    // The router as it would be without the managed account `removed`: every other account and
    // every route of another owner kept, and the active account kept unless it is the one removed
    // (then the first remaining system account, or else the first remaining account). None when
    // no account would remain. The service is not changed.
    [[nodiscard]] Result<std::optional<router::AccountSessionRouter>, CommandError> router_without_managed_profile(
        const domain::AccountId& removed) const;
    // Rebuilds `connected_account_modes` from the router's accounts.
    void retain_connected_account_modes();

    ProviderRuntimeService(ProviderRuntimeService&&) noexcept = default;
    ProviderRuntimeService& operator=(ProviderRuntimeService&&) noexcept = default;

    // {"schemaVersion", "dataMode", "activeIdentity", "accounts", "usage", "tasks"} as JSON text,
    // then "codexProblem" when the system Codex cannot be used, with the router's task routes as the tasks (or the given ones), judged at the usage clock.
    // Written straight as text: the page polls it.
    [[nodiscard]] std::string snapshot() const;
    [[nodiscard]] std::string snapshot(const std::vector<TaskOwnerView>& tasks) const;

    // The first half of a switch: the selected account as the router knows it, under the scope
    // rule; in "live" mode a managed account without a session gets one opened (at `now`) and
    // must read as the same revision. Nothing in the service changes.
    [[nodiscard]] Result<VerifiedCodexSwitch, CommandError> verify_codex_switch(
        const AccountSelectionRequest& selection, UnixMillis now);
    // The second half: the verified usage and the router switch on staged copies, installed only
    // when the router switched; then the opened session joins `sessions`.
    [[nodiscard]] Result<router::SwitchReceipt, CommandError> commit_codex_switch(VerifiedCodexSwitch verified);

    // Stores the usage a refresh read for `key` as that account's next stream, but only when the
    // reading is of the identity and mode of `expected` (its account and its launch settings
    // alike) and carries usage; anything else, or usage the store refuses, changes nothing.
    void commit_refreshed_usage(const domain::AccountKey& key, const domain::AccountProfile& expected,
                                CodexLiveProfile live, UnixMillis now);

    router::AccountSessionRouter router;
    // Held through a pointer because the store, with its own lock, cannot move.
    std::unique_ptr<usage::UsageSnapshotStore> usage;
    std::vector<domain::ProviderMode> connected_account_modes;
    DataMode data_mode = DataMode::Unavailable;
    std::map<domain::AccountKey, CodexProfileSpec> profile_specs;
    ManagedSessions sessions;
    // A second session per managed account, for the usage refresh while the account's task is
    // busy; empty after a build.
    ManagedSessions usage_sessions;
    std::map<domain::AccountKey, std::uint64_t> usage_stream_generations;
    // Idle managed accounts whose session a usage refresh has taken out of `sessions` while it
    // talks to Codex without the lock. A switch counts them as having their session, which the
    // refresh puts back, rather than opening a second one and dropping the account's records.
    std::set<domain::AccountKey> sessions_out_for_refresh;
    CodexAppServerClient client;
    UnixMillis usage_clock_unix_ms = 0;
    // Why the system Codex cannot be used, in one line for the user; nothing while it can.
    std::optional<std::string> codex_problem;

private:
    ProviderRuntimeService(router::AccountSessionRouter account_router, DataMode mode, UnixMillis now);
};

// Puts a live usage reading into `store` as the first reading of stream `generation` (not 0),
// which the store takes as newer than anything it holds for the account; runtime_unavailable
// "The provider usage response could not be normalized." when it refuses it.
[[nodiscard]] Result<void, CommandError> ingest_live_usage(usage::UsageSnapshotStore& store,
                                                           const domain::EventIdentity& identity,
                                                           usage::RawUsageSnapshot snapshot, UnixMillis now,
                                                           std::uint64_t generation);

// {"providerId", "accountId", "credentialGeneration"}, as the identity's own writer writes it.
void write_event_identity(common::JsonWriter& out, const domain::EventIdentity& identity);

// The key of an account's entry in the per-account maps.
[[nodiscard]] domain::AccountKey account_key(const domain::AccountId& id);

}  // namespace wrenfold::commands
