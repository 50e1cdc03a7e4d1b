/*
 * Holds the account side of the runtime: the router with its accounts and task routes, the usage
 * store, and the specs, stream generations and sessions kept by account. Discovery probes the
 * system account and the managed profiles side by side and builds a live service from the answers,
 * or a placeholder when none can be built. Later changes are prepared on copies and put in place
 * only once nothing can refuse them. The snapshot writes the router's accounts, their usage and
 * the tasks as one JSON text for the page.
 */
#include "commands/runtime_service.h"

#include "common/json_writer.h"
#include "common/parallel.h"
#include "dto/dto.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace wrenfold::commands {
namespace {

using domain::AccountId;
using domain::AccountProfile;
using domain::email_key;
using domain::ProviderMode;

// Fixed texts, so that a refusal shown to the user carries no account details and no text from
// Codex.
constexpr std::string_view identity_mismatch = "The Codex profile identity did not match its verified profile.";
constexpr std::string_view principal_invalid = "The managed Codex principal binding is invalid or duplicated.";
constexpr std::string_view identity_not_registered = "The Codex account identity could not be registered.";
constexpr std::string_view usage_not_normalized = "The provider usage response could not be normalized.";
constexpr std::string_view saved_metadata_invalid = "The saved Codex account metadata is invalid.";
constexpr std::string_view saved_not_registered = "The saved Codex account identity could not be registered.";
constexpr std::string_view collection_refused = "The Codex profile collection could not be initialized.";
constexpr std::string_view nothing_available = "No verified or saved Codex profile is available.";

CommandError unavailable_error(std::string_view message) {
    return command_error(CommandErrorCode::RuntimeUnavailable, message);
}

// Keeps the order in which modes first appear: managed, companion, managed becomes managed,
// companion.
void add_mode(std::vector<ProviderMode>& modes, ProviderMode mode) {
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
}

// Searches for the executable on every call, so callers that already have a working client keep
// theirs.
CodexAppServerClient discovered_client() {
    return CodexAppServerClient{codex_app_server::discover_codex_executable(),
                                codex_app_server::default_request_timeout};
}

}  // namespace

std::string_view data_mode_text(DataMode mode) {
    switch (mode) {
        case DataMode::Live: return "live";
        case DataMode::Unavailable: return "unavailable";
    }
    return "unavailable";
}

// The one form of an identity in the snapshot, shared by the active identity, the accounts, the
// usage entries and the tasks.
void write_event_identity(common::JsonWriter& out, const domain::EventIdentity& identity) {
    out.begin_object();
    out.key("providerId");
    out.string(domain::provider_id_text(identity.provider_id));
    out.key("accountId");
    out.string(identity.account_id.value());
    out.key("credentialGeneration");
    out.unsigned_number(identity.credential_generation.value());
    out.end_object();
}

// Every account here is a Codex one, so the id alone settles the key of the spec, session and
// generation maps.
domain::AccountKey account_key(const AccountId& id) { return domain::AccountKey{domain::ProviderId::Codex, id}; }

namespace {

// The runtime keeps a managed session behind the control interface.
Result<DiscoveredCodexProfile, CodexAppServerError> behind_control(
    Result<codex_sessions::DiscoveredCodexProfile, CodexAppServerError> found) {
    // An error passes through unchanged, as discovery later decides by its kind whether to probe
    // again.
    if (!found) return fail(found.error());
    // An opened session moves into the control and keeps its child running; the other kind of
    // answer carries a profile and no session.
    if (auto* opened = std::get_if<codex_sessions::OpenedManagedSession>(&*found)) {
        return DiscoveredCodexProfile{ManagedDiscoveredProfile{
            std::move(opened->profile), codex_sessions::managed_codex_control(std::move(opened->session))}};
    }
    return DiscoveredCodexProfile{
        ProbedDiscoveredProfile{std::move(std::get<codex_sessions::ProbedProfile>(*found).profile)}};
}

}  // namespace

ProfileProbe codex_profile_probe() {
    return [](CodexProfileSpec spec, UnixMillis now) {
        return behind_control(codex_sessions::probe_profile(std::move(spec), now));
    };
}

// The client is captured by value, so the probe does not depend on the caller's copy, and the
// calls that discovery makes from several threads only read it.
ProfileProbe codex_profile_probe(CodexAppServerClient client) {
    return [client = std::move(client)](CodexProfileSpec spec, UnixMillis now) {
        return behind_control(codex_sessions::probe_profile(client, std::move(spec), now));
    };
}

CodexProfileSpec bind_managed_sqlite_home(CodexProfileSpec spec,
                                          const std::optional<std::filesystem::path>& sqlite_home) {
    // A spec without a home of its own is returned as it came, as is any spec when the system home
    // is unknown; otherwise the profile keeps its home and shares just the database location.
    if (!sqlite_home || !spec.codex_home) return spec;
    spec.sqlite_home = *sqlite_home;
    return spec;
}

// Looks for a Codex client of its own each time, so code that replaces a running service has to
// carry the old client over. The given time becomes the moment at which the snapshot judges usage.
ProviderRuntimeService::ProviderRuntimeService(router::AccountSessionRouter account_router, DataMode mode,
                                               UnixMillis now)
    : router(std::move(account_router)),
      usage(std::make_unique<usage::UsageSnapshotStore>()),
      data_mode(mode),
      client(discovered_client()),
      usage_clock_unix_ms(now) {}

ProviderRuntimeService ProviderRuntimeService::unavailable(UnixMillis now) {
    auto profile = AccountProfile::create(
        ProviderMode::CodexSystemCompanion, *domain::AccountId::create("codex-unavailable"),
        *domain::CredentialGeneration::create(1), "Codex unavailable", std::nullopt, std::nullopt);
    // Copied before the profile is moved into the router, which needs the id once more as its
    // active account.
    const AccountId id = profile->id();
    auto placeholder = router::AccountSessionRouter::create(std::move(*profile), id);
    return ProviderRuntimeService(std::move(*placeholder), DataMode::Unavailable, now);
}

Result<ProviderRuntimeService, CommandError> ProviderRuntimeService::live_codex_profiles_with_saved(
    const std::vector<CodexLiveProfile>& live, const std::vector<CodexProfileSpec>& saved,
    const std::optional<AccountId>& preferred_active, UnixMillis now) {
    if (live.empty() && saved.empty()) return fail(unavailable_error(nothing_available));

    // Everything is gathered in locals and joined into a service at the very end, so a refusal on
    // the way leaves nothing half built.
    auto store = std::make_unique<usage::UsageSnapshotStore>();
    std::vector<AccountProfile> accounts;
    std::map<domain::AccountKey, CodexProfileSpec> specs;
    std::map<domain::AccountKey, std::uint64_t> generations;
    std::vector<ProviderMode> modes;
    std::set<std::string> email_keys;
    // Looks at the accounts gathered so far, and so also catches an id that appears twice among
    // the saved specs.
    const auto listed = [&accounts](const AccountId& id) {
        return std::any_of(accounts.begin(), accounts.end(),
                           [&id](const AccountProfile& account) { return account.id() == id; });
    };

    for (const CodexLiveProfile& profile : live) {
        const AccountProfile& account = profile.account;
        // The profile that Codex answered with must be the one the spec asked for; otherwise one
        // account's usage could be filed under another's home.
        if (profile.spec.account_id != account.id() || profile.spec.mode != account.mode()) {
            return fail(unavailable_error(identity_mismatch));
        }
        // A managed account needs a fingerprint, an email and an email key no other managed
        // account has. The system account is not compared, so the same person may be signed in
        // both there and in one managed profile.
        if (account.mode() == ProviderMode::CodexManaged) {
            if (!profile.principal_fingerprint || !account.email() ||
                !email_keys.insert(email_key(*account.email())).second) {
                return fail(unavailable_error(principal_invalid));
            }
        }
        // Registered before its usage is stored, as the reading is filed under this identity.
        if (!store->register_account(account.identity())) return fail(unavailable_error(identity_not_registered));
        if (profile.usage) {
            const usage::UsageIngestRequest request{account.identity(), *profile.usage, usage::EventCursor{1, 1, now}};
            if (!store->ingest(request, now)) return fail(unavailable_error(usage_not_normalized));
        }
        const auto key = account_key(account.id());
        // Only managed accounts get an entry, which lets the rest of the code take this map as the
        // list of managed profiles.
        if (account.mode() == ProviderMode::CodexManaged) specs.insert_or_assign(key, profile.spec);
        // The reading above went in under 1, so the next stream for the account is 2. Saved
        // accounts have no reading yet and start at 2 all the same.
        generations.insert_or_assign(key, 2);
        add_mode(modes, account.mode());
        accounts.push_back(account);
    }

    for (const CodexProfileSpec& spec : saved) {
        // An account that answered is already listed with fresher data. With A live and A and B
        // saved, A keeps its live entry and only B is added here.
        if (spec.mode != ProviderMode::CodexManaged || listed(spec.account_id)) continue;
        // Known from its stored spec alone, so it has no email, plan or usage, yet it stays
        // visible and can be chosen.
        auto account = AccountProfile::create(ProviderMode::CodexManaged, spec.account_id, spec.credential_generation,
                                              spec.label, std::nullopt, std::nullopt);
        if (!account) return fail(unavailable_error(saved_metadata_invalid));
        if (!store->register_account(account->identity())) return fail(unavailable_error(saved_not_registered));
        const auto key = account_key(spec.account_id);
        specs.insert_or_assign(key, spec);
        generations.insert_or_assign(key, 2);
        accounts.push_back(std::move(*account));
    }
    // Covers the case where managed accounts came only from the saved specs, which the first loop
    // never saw.
    if (!specs.empty()) add_mode(modes, ProviderMode::CodexManaged);

    // The choice falls in turn on the preferred account, the first system account and the first
    // account of all. The pointer looks into the list, which must not grow until the id has been
    // copied out.
    const AccountProfile* active = nullptr;
    for (const AccountProfile& account : accounts) {
        if (preferred_active && account.id() == *preferred_active) active = &account;
    }
    if (active == nullptr) {
        for (const AccountProfile& account : accounts) {
            if (account.mode() == ProviderMode::CodexSystemCompanion) {
                active = &account;
                break;
            }
        }
    }
    if (active == nullptr && !accounts.empty()) active = &accounts.front();
    // Reached when nothing was live and none of the saved specs was a managed one, so the list
    // stayed empty.
    if (active == nullptr) return fail(unavailable_error(collection_refused));
    const AccountId active_id = active->id();
    auto account_router = router::AccountSessionRouter::create(std::move(accounts), active_id);
    if (!account_router) return fail(unavailable_error(collection_refused));

    // The constructor makes an empty usage store and finds a client; the store is replaced at once
    // by the one filled above.
    ProviderRuntimeService service(std::move(*account_router), DataMode::Live, now);
    service.usage = std::move(store);
    service.connected_account_modes = std::move(modes);
    service.profile_specs = std::move(specs);
    service.usage_stream_generations = std::move(generations);
    return service;
}

// Does not fail: when no live service can be built the caller gets the placeholder, with the
// reason for the system account's failure if there was one.
ProviderRuntimeService ProviderRuntimeService::discover_with_managed_profiles(
    std::vector<CodexProfileSpec> specs, const std::optional<AccountId>& saved_active,
    const DiscoveryOptions& options) {
    const UnixMillis now = common::unix_ms_now(*options.clock);
    // The system account goes first, and its result is read from the front further down, so this
    // order must stay.
    std::vector<CodexProfileSpec> probes{CodexProfileSpec::current_companion()};
    for (const CodexProfileSpec& spec : specs) {
        if (spec.mode == ProviderMode::CodexManaged) probes.push_back(spec);
    }

    using Outcome = Result<DiscoveredCodexProfile, CodexAppServerError>;
    const auto probe_one = [&options, now](CodexProfileSpec spec) -> Outcome {
        // An exception from one probe becomes an ordinary failure of that account and does not end
        // the whole round.
        try {
            return options.probe(std::move(spec), now);
        } catch (...) {
            return fail(CodexAppServerError::Launch);
        }
    };
    // A probe that fails, cannot start or ends abnormally leaves its account out; nothing of it
    // is shown to anyone.
    auto outcomes = common::run_each_on_own_thread(probes, probe_one,
                                                   []() -> Outcome { return fail(CodexAppServerError::Launch); });
    // Every probe shares the system Codex home's state database, and Codex gives up at once when
    // another instance is creating that database: on a first start one child of the round may
    // break off. Those probes are asked once more, one at a time, now that the database exists.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // The new result takes the old one's place, so results and probes keep matching by
        // position. Other kinds of failure are not asked again.
        if (!outcomes[i] && outcomes[i].error() == CodexAppServerError::Protocol) outcomes[i] = probe_one(probes[i]);
    }

    std::vector<CodexLiveProfile> live;
    ManagedSessions set_aside;
    for (Outcome& outcome : outcomes) {
        if (!outcome) continue;
        if (auto* managed = std::get_if<ManagedDiscoveredProfile>(&*outcome)) {
            // A managed answer without a session cannot be used as live; the account then comes
            // back from its saved spec.
            if (managed->session == nullptr) continue;
            // Only its effect on the server matters: the shared catalogue is reloaded.
            (void)managed->session->synchronize_shared_thread_catalog();
            // The key is read from the profile before the next line moves it away. The sessions
            // wait here until there is a service to hold them.
            set_aside.insert_or_assign(account_key(managed->profile.account.id()), std::move(managed->session));
            live.push_back(std::move(managed->profile));
        } else {
            live.push_back(std::move(std::get<ProbedDiscoveredProfile>(*outcome).profile));
        }
    }

    // The system account is the one every user has; when it does not answer, the user is told
    // which Codex was tried and why it failed.
    const codex_app_server::CodexInstallation installation = options.describe();
    std::optional<CodexAppServerError> failure;
    // Only the system account's failure is reported; a managed profile that does not answer shows
    // up as a saved account without usage.
    if (!outcomes.front()) failure = outcomes.front().error();
    // Written after success too, so the line also tells which Codex is in use.
    report_codex_status(codex_app_server::codex_status_line(installation, failure));
    std::optional<std::string> problem;
    if (failure) problem = codex_app_server::codex_problem_text(installation, failure);

    // All specs are passed, those that answered included, as the builder skips the accounts it
    // already has.
    auto service = live_codex_profiles_with_saved(live, specs, saved_active, now);
    // One refused profile, such as a second managed one with the same email, refuses the whole
    // collection. The sessions set aside then end with this function.
    if (!service) {
        auto placeholder = unavailable(now);
        placeholder.codex_problem = std::move(problem);
        return placeholder;
    }
    service->sessions = std::move(set_aside);
    service->codex_problem = std::move(problem);
    return std::move(*service);
}

namespace {

// Off until it is switched on, so a program or test that does not ask for these lines gets none;
// atomic because reports may come from several threads.
std::atomic<bool> codex_status_reports{false};

}  // namespace

void enable_codex_status_reports() { codex_status_reports.store(true); }

void report_codex_status(const std::string& line) {
    if (!codex_status_reports.load()) return;
    static std::mutex guard;
    static std::string last;
    // Guards the remembered line and the writing together, so two threads cannot both print the
    // same line or mix their output.
    const std::lock_guard<std::mutex> held(guard);
    // Only a repeat of the line just before is dropped: A, A, B, A prints A, B, A.
    if (line == last) return;
    last = line;
    std::fprintf(stderr, "%s\n", line.c_str());
    // Flushed at once, so the line is there even if the process ends abruptly.
    std::fflush(stderr);
}

namespace {

void write_capabilities(common::JsonWriter& out, const domain::CapabilitySet& set) {
    out.begin_object();
    out.key("usage");
    out.string(domain::usage_capability_text(set.usage));
    out.key("canMonitor");
    out.boolean(set.can_monitor);
    out.key("canRefresh");
    out.boolean(set.can_refresh);
    out.key("canLaunchIsolated");
    out.boolean(set.can_launch_isolated);
    out.key("canSwitchOfficialApp");
    out.boolean(set.can_switch_official_app);
    out.key("switchStrategy");
    out.string(domain::switch_strategy_text(set.switch_strategy));
    out.key("tokenActivity");
    out.boolean(set.token_activity);
    out.key("approvals");
    out.boolean(set.approvals);
    out.key("backgroundAgents");
    out.boolean(set.background_agents);
    out.key("managedSessions");
    out.boolean(set.managed_sessions);
    out.end_object();
}

// The page's account members, then "identity".
void write_account(common::JsonWriter& out, const AccountProfile& profile) {
    // The page's form of the account is made first, so the email goes out only in its masked form.
    const auto account = dto::FrontendAccountDto::from_profile(profile);
    out.begin_object();
    out.key("id");
    out.string(account.id.value());
    out.key("providerId");
    out.string(domain::provider_id_text(account.provider_id));
    out.key("label");
    out.string(account.label);
    out.key("emailMasked");
    out.optional_string(account.email_masked);
    out.key("plan");
    out.optional_string(account.plan);
    out.key("kind");
    out.string(domain::provider_mode_text(account.kind));
    out.key("capabilities");
    write_capabilities(out, account.capabilities);
    out.key("identity");
    write_event_identity(out, profile.identity());
    out.end_object();
}

// Times and ratios a window may lack go through the optional writers, so a missing value is not
// turned into a zero.
void write_usage(common::JsonWriter& out, const usage::NormalizedUsageSnapshot& snapshot) {
    out.begin_object();
    out.key("identity");
    write_event_identity(out, snapshot.identity);
    out.key("windows");
    out.begin_array();
    for (const auto& window : snapshot.windows) {
        out.begin_object();
        out.key("limitId");
        out.string(window.limit_id);
        out.key("displayName");
        out.string(window.display_name);
        out.key("usedRatio");
        out.optional_number(window.used_ratio);
        out.key("windowSeconds");
        out.optional_unsigned(window.window_seconds);
        out.key("resetsAt");
        out.optional_unsigned(window.resets_at);
        out.key("limitReached");
        out.boolean(window.limit_reached);
        out.end_object();
    }
    out.end_array();
    out.key("source");
    out.string(usage::usage_source_text(snapshot.source));
    out.key("accuracy");
    out.string(usage::usage_accuracy_text(snapshot.accuracy));
    out.key("fetchedAt");
    out.unsigned_number(snapshot.fetched_at);
    out.key("staleAt");
    out.unsigned_number(snapshot.stale_at);
    out.key("isStale");
    out.boolean(snapshot.is_stale);
    out.key("isCached");
    out.boolean(snapshot.is_cached);
    out.end_object();
}

}  // namespace

// Shows the tasks the router knows. The views hold pointers and not copies, so what they point at
// has to stay unchanged until the text is written.
std::string ProviderRuntimeService::snapshot() const {
    std::vector<TaskOwnerView> tasks;
    tasks.reserve(router.task_owners().size());
    for (const auto& [task, owner] : router.task_owners()) tasks.push_back(TaskOwnerView{&task, &owner});
    return snapshot(tasks);
}

// The caller decides which tasks appear and in what order; the accounts always come from the
// router. The buffer's first size follows both: two accounts and three tasks give 512 + 2,400 +
// 480 = 3,392.
std::string ProviderRuntimeService::snapshot(const std::vector<TaskOwnerView>& tasks) const {
    // About what an account with two usage windows and a task entry take.
    common::JsonWriter out(512 + 1'200 * router.accounts().size() + 160 * tasks.size());
    out.begin_object();
    out.key("schemaVersion");
    out.unsigned_number(1);
    out.key("dataMode");
    out.string(data_mode_text(data_mode));
    out.key("activeIdentity");
    write_event_identity(out, router.active_identity());

    // The router keeps its accounts in account id order, which is byte order; the usage of each
    // follows in source order.
    out.key("accounts");
    out.begin_array();
    for (const auto& [id, account] : router.accounts()) write_account(out, account);
    out.end_array();
    out.key("usage");
    out.begin_array();
    for (const auto& [id, account] : router.accounts()) {
        for (const auto source : {usage::UsageSource::ProviderAccount, usage::UsageSource::ProviderStatusLine,
                                  usage::UsageSource::LocalEstimate}) {
            // An account adds one entry for each source that has a reading, so from none to three.
            // Staleness is judged at the service's usage clock and not at the time of the call, so
            // that clock must move on when new usage is stored.
            if (auto found = usage->snapshot_for_source(account.identity(), source, usage_clock_unix_ms)) {
                write_usage(out, *found);
            }
        }
    }
    out.end_array();

    out.key("tasks");
    out.begin_array();
    for (const TaskOwnerView& entry : tasks) {
        out.begin_object();
        out.key("taskId");
        out.string(entry.task->value());
        out.key("identity");
        write_event_identity(out, *entry.owner);
        out.end_object();
    }
    out.end_array();
    // The member is left out when there is no problem, so its presence alone tells the page to
    // show one.
    if (codex_problem) {
        out.key("codexProblem");
        out.string(*codex_problem);
    }
    out.end_object();
    return std::move(out).take();
}

// Changes nothing, so a sign-in can ask before it writes to the registry, and the adding step asks
// again with the same rules.
Result<void, CommandError> ProviderRuntimeService::validate_live_codex_profile(const CodexLiveProfile& live,
                                                                               UnixMillis now) const {
    const AccountProfile& account = live.account;
    // The spec and the account must both be managed and name the same id, and the fingerprint must
    // be there as proof of whose account it is.
    if (live.spec.mode != ProviderMode::CodexManaged || account.mode() != ProviderMode::CodexManaged ||
        live.spec.account_id != account.id() || !live.principal_fingerprint) {
        return fail(command_error(CommandErrorCode::UnsupportedProvider,
                                  "Only verified Wrenfold-managed Codex profiles can be added."));
    }
    if (router.account(account.id()) != nullptr) {
        return fail(command_error(CommandErrorCode::RouteRejected, "The managed Codex profile is already registered."));
    }
    if (account.email()) {
        const std::string wanted = email_key(*account.email());
        // Goes through the managed specs only, so the system account may have the same email. A
        // saved account that has not been read has no email and cannot match.
        for (const auto& [key, spec] : profile_specs) {
            const AccountProfile* existing = router.account(key);
            if (existing != nullptr && existing->email() && email_key(*existing->email()) == wanted) {
                return fail(command_error(CommandErrorCode::RouteRejected,
                                          "This Codex account already has a managed profile."));
            }
        }
    }
    // A trial run whose result is dropped; it finds an unusable reading before anything has been
    // stored.
    if (live.usage && !live.usage->normalize(account.identity(), now)) {
        return fail(unavailable_error("The Codex usage response could not be normalized."));
    }
    return {};
}

Result<void, CommandError> ProviderRuntimeService::add_live_codex_profile(CodexLiveProfile live, UnixMillis now) {
    if (auto valid = validate_live_codex_profile(live, now); !valid) return fail(valid.error());
    // Refers into the profile, whose usage and spec are moved away further down while the account
    // itself stays put.
    const AccountProfile& account = live.account;
    // Works on a copy of the usage store, so a refused registration or reading leaves the store in
    // use as it was.
    auto staged = usage->clone();
    if (!staged->register_account(account.identity())) {
        return fail(unavailable_error("The Codex account identity could not be registered."));
    }
    if (live.usage) {
        if (auto ingested = ingest_live_usage(*staged, account.identity(), std::move(*live.usage), now, 1); !ingested) {
            return fail(ingested.error());
        }
    }
    // The first change to the service and the last step that can refuse; had it come before the
    // usage steps, their failure would leave an account without its entries.
    if (!router.add_account(account)) {
        return fail(command_error(CommandErrorCode::RouteRejected, "The managed Codex profile is already registered."));
    }
    const auto key = account_key(account.id());
    // From here on the steps return no error, so the store, the spec, the generation and the mode
    // come into force together.
    usage = std::move(staged);
    profile_specs.insert_or_assign(key, std::move(live.spec));
    // The refresh reads the account as the stream after the reading that came with it.
    usage_stream_generations.insert_or_assign(key, 2);
    add_mode(connected_account_modes, ProviderMode::CodexManaged);
    data_mode = DataMode::Live;
    // Moved up to the time of the new reading, so the next snapshot judges it as of then.
    usage_clock_unix_ms = now;
    return {};
}

Result<void, CommandError> ProviderRuntimeService::integrate_live_codex_profile(CodexLiveProfile live, UnixMillis now) {
    if (data_mode == DataMode::Live) return add_live_codex_profile(std::move(live), now);
    // Copied before the profile is moved into the list; as the one account there, it also becomes
    // the active one.
    const AccountId preferred = live.account.id();
    auto built = live_codex_profiles_with_saved({std::move(live)}, {}, preferred, now);
    if (!built) return fail(built.error());
    // The new service found a client of its own, so the one in use is carried over before the old
    // service is overwritten.
    built->client = client;
    *this = std::move(*built);
    return {};
}

// Works on a new router and leaves the current one as it is, so the caller can give up at any
// refusal. An empty optional is a success that says no account would be left.
Result<std::optional<router::AccountSessionRouter>, CommandError>
ProviderRuntimeService::router_without_managed_profile(const AccountId& removed) const {
    std::vector<AccountProfile> remaining;
    for (const auto& [id, profile] : router.accounts()) {
        if (id != removed) remaining.push_back(profile);
    }
    if (remaining.empty()) return std::optional<router::AccountSessionRouter>{};

    AccountId keep_active = router.active_account().id();
    // Should the active account be the one leaving, a system account takes over, or else the first
    // that remains. The profile removal refuses an active account earlier, so there the active one
    // is kept.
    if (keep_active == removed) {
        const auto system = std::find_if(remaining.begin(), remaining.end(), [](const AccountProfile& profile) {
            return profile.mode() == ProviderMode::CodexSystemCompanion;
        });
        keep_active = (system != remaining.end() ? *system : remaining.front()).id();
    }
    auto rebuilt = router::AccountSessionRouter::create(std::move(remaining), keep_active);
    if (!rebuilt) return fail(unavailable_error("The remaining Codex account routes could not be preserved."));

    // A route can only be made for the active account, so each owner is made active in turn.
    constexpr std::string_view route_not_restored = "A remaining Codex task route could not be restored.";
    for (const auto& [task, owner] : router.task_owners()) {
        if (owner.account_id == removed) continue;
        const AccountProfile* account = rebuilt->account(owner.account_id);
        // Routes hold on to the credentials they were made with; an account that is gone or has
        // another generation cannot stand in for the old owner.
        if (account == nullptr || account->credential_generation() != owner.credential_generation) {
            return fail(unavailable_error("A remaining Codex task owner could not be preserved."));
        }
        const auto active = rebuilt->active_identity();
        // Switches only when needed. With A active and t1 on A, t2 on B, t3 on B, there is one
        // switch before t2 and none before t3.
        if (active.account_id != owner.account_id || active.credential_generation != owner.credential_generation) {
            if (!rebuilt->switch_active(owner.account_id)) return fail(unavailable_error(route_not_restored));
        }
        auto routed = rebuilt->start_task(task);
        if (!routed) return fail(unavailable_error(route_not_restored));
        // The new route must name exactly the old owner; a task that quietly changed accounts
        // would go on under the wrong credentials.
        if (routed->account_id != owner.account_id || routed->credential_generation != owner.credential_generation) {
            return fail(unavailable_error("A remaining Codex task owner changed during profile removal."));
        }
    }
    // Restoring the routes may have left another account active, so the intended one is put back
    // last.
    if (rebuilt->active_account().id() != keep_active && !rebuilt->switch_active(keep_active)) {
        return fail(unavailable_error("The active Codex account could not be preserved."));
    }
    return std::optional<router::AccountSessionRouter>{std::move(*rebuilt)};
}

void ProviderRuntimeService::retain_connected_account_modes() {
    // Built afresh from the accounts, as a mode must go once its last account has gone: removing
    // the only managed profile beside a system account leaves just the system mode.
    connected_account_modes.clear();
    for (const auto& [id, profile] : router.accounts()) add_mode(connected_account_modes, profile.mode());
}

}  // namespace wrenfold::commands
