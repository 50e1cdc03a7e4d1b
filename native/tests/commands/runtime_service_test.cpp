/*
 * Checks how the provider runtime service comes to hold its accounts: by probing at discovery, by
 * building from live and saved profiles, and by adding one profile later. Scripted probes take the
 * place of the Codex program, so each test decides what an account answers and then reads the
 * router, sessions, usage and snapshot of the service. Refusals are checked along with their
 * effect: a refused build gives no live service, and a refused addition leaves the snapshot as it
 * was. The last test covers which specs get a shared SQLite home.
 */
#include "commands/runtime_service.h"

#include "commands/runtime_fixtures.h"
#include "commands/scripted_control.h"
#include "support/clocks.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexProfileSpec;
using tests::live_profile;
using tests::managed_spec;
using tests::ScriptedControl;
using tests::ScriptedRecord;
using tests::system_profile;

// Answers each account's probe from a table by account id; an account without a row fails as
// a missing program would. Every probed profile is recorded.
class ScriptedProbes {
public:
    using Answer = std::function<Result<DiscoveredCodexProfile, CodexAppServerError>(const CodexProfileSpec&)>;

    // A later answer for the same id replaces the earlier one. Rows must be set before discovery
    // starts, because the probes read the table without a lock.
    void answer(const std::string& id, Answer answer) { m_answers[id] = std::move(answer); }

    // A managed account answering with a scripted session whose record is returned.
    std::shared_ptr<ScriptedRecord> managed(const std::string& id, std::optional<std::string> email,
                                            bool verified = true) {
        // The record is shared between the test and the session, so the test can still read its
        // counters and `alive` flag after the service has dropped the session.
        auto record = std::make_shared<ScriptedRecord>();
        answer(id,
               [record, email,
                verified](const CodexProfileSpec& spec) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
                   // A new control is made at each call because the result owns it. An account
                   // probed twice therefore gets two controls over one record.
                   return DiscoveredCodexProfile{ManagedDiscoveredProfile{live_profile(spec, email, verified),
                                                                          std::make_unique<ScriptedControl>(record)}};
               });
        return record;
    }

    // The row uses the id of the companion spec, which discovery probes even when it is given no
    // managed profiles.
    void system(std::optional<std::string> email = "me@example.com") {
        answer("codex-current",
               [email](const CodexProfileSpec&) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
                   return DiscoveredCodexProfile{ProbedDiscoveredProfile{system_profile(email)}};
               });
    }

    // The options keep a pointer to this object and to its clock, so the `ScriptedProbes` must
    // outlive the discovery that uses them.
    DiscoveryOptions options() {
        DiscoveryOptions options;
        options.probe = [this](CodexProfileSpec spec,
                               UnixMillis) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
            {
                // Probes run at the same time, so the list needs the lock. It is released before
                // the answer runs; holding it there would make the answers take turns.
                std::lock_guard lock(m_mutex);
                m_probed.push_back(spec.account_id.value());
            }
            const auto found = m_answers.find(spec.account_id.value());
            if (found == m_answers.end()) return fail(CodexAppServerError::Launch);
            return found->second(spec);
        };
        options.clock = &m_clock;
        // Describes an installation that was not found. The placeholder's `codexProblem` names the
        // folders of these two paths, not the full paths.
        options.describe = [] {
            codex_app_server::CodexInstallation missing;
            missing.path = "codex";
            missing.problem = codex_app_server::CodexInstallationProblem::NotFound;
            missing.searched = {"/home/u/.local/bin/codex", "/usr/bin/codex"};
            return missing;
        };
        return options;
    }

    // Sorted because probes that run together may be recorded in a different order on each run. An
    // account that is probed twice appears twice, so comparing the list also catches a repeated
    // probe.
    std::vector<std::string> probed() {
        std::lock_guard lock(m_mutex);
        std::sort(m_probed.begin(), m_probed.end());
        return m_probed;
    }

private:
    std::map<std::string, Answer> m_answers;
    std::mutex m_mutex;
    std::vector<std::string> m_probed;
    // Starts at `fixture_now` and is not advanced here, so the time that discovery stores can be
    // compared exactly.
    tests::ManualWallClock m_clock{tests::ManualWallClock::time_point{std::chrono::milliseconds{tests::fixture_now}}};
};

// Keeps the router's own order, so comparing the result with a list checks the order of accounts
// as well as their presence.
std::vector<std::string> account_ids(const ProviderRuntimeService& service) {
    std::vector<std::string> ids;
    for (const auto& [id, account] : service.router.accounts()) ids.push_back(id.value());
    return ids;
}

// Returns an optional so that it can fill a row's `saved_active` directly; other callers
// dereference it.
std::optional<domain::AccountId> id(const char* text) { return tests::account_id(text); }

// With no rows at all, the system probe fails with `Launch`. The single entry in `probed` shows
// that this failure is not asked again, unlike a `Protocol` failure.
TEST(Discovery, NothingAnsweringGivesThePlaceholder) {
    ScriptedProbes probes;
    const auto service = ProviderRuntimeService::discover_with_managed_profiles({}, std::nullopt, probes.options());
    EXPECT_EQ(service.data_mode, DataMode::Unavailable);
    // The whole text is compared, so a change to the order of keys, to a label or to the problem
    // sentence fails here, even if the JSON still means the same.
    EXPECT_EQ(
        service.snapshot(),
        std::string(
            R"({"schemaVersion":1,"dataMode":"unavailable","activeIdentity":{"providerId":"codex","accountId":"codex-unavailable","credentialGeneration":1},"accounts":[{"id":"codex-unavailable","providerId":"codex","label":"Codex unavailable","emailMasked":null,"plan":null,"kind":"codex_system_companion","capabilities":)") +
            tests::system_capabilities +
            R"(,"identity":{"providerId":"codex","accountId":"codex-unavailable","credentialGeneration":1}}],"usage":[],"tasks":[],"codexProblem":"Codex was not found: looked in /home/u/.local/bin and /usr/bin"})");
    EXPECT_TRUE(service.connected_account_modes.empty());
    EXPECT_TRUE(service.profile_specs.empty());
    EXPECT_EQ(probes.probed(), std::vector<std::string>{"codex-current"});
}

// The specs are passed as b, then A, so the expected order cannot come from the input. In bytes
// `A` is 65 and `b` is 98, which puts `codex-managed-A` first.
TEST(Discovery, SystemAccountWithManagedProfilesInByteOrder) {
    ScriptedProbes probes;
    probes.system();
    auto work = probes.managed("codex-managed-b", "b@example.com");
    auto home = probes.managed("codex-managed-A", "a@example.com");
    const auto service = ProviderRuntimeService::discover_with_managed_profiles(
        {managed_spec("codex-managed-b"), managed_spec("codex-managed-A")}, std::nullopt, probes.options());

    EXPECT_EQ(service.data_mode, DataMode::Live);
    EXPECT_EQ(account_ids(service), (std::vector<std::string>{"codex-current", "codex-managed-A", "codex-managed-b"}));
    EXPECT_EQ(service.router.active_account().id().value(), "codex-current");
    // Modes are listed once each: two managed accounts give a single `CodexManaged` entry.
    EXPECT_EQ(service.connected_account_modes,
              (std::vector{domain::ProviderMode::CodexSystemCompanion, domain::ProviderMode::CodexManaged}));
    EXPECT_EQ(service.sessions.size(), 2u);
    // The system account is probed but brings no session to keep, so three accounts go with two
    // sessions.
    EXPECT_FALSE(service.sessions.contains(account_key(*id("codex-current"))));
    EXPECT_EQ(work->synchronized.load(), 1);
    EXPECT_EQ(home->synchronized.load(), 1);
    EXPECT_EQ(service.profile_specs.size(), 2u);
    EXPECT_EQ(service.usage_stream_generations.at(account_key(*id("codex-current"))), 2u);
    EXPECT_EQ(service.usage_clock_unix_ms, tests::fixture_now);
}

// No probe has an answer here, the system one included. The saved specs alone are enough for a
// live service, though it has no sessions.
TEST(Discovery, SavedProfilesWhoseSessionsFailedStayAsSavedAccounts) {
    struct Row {
        const char* name;
        std::optional<domain::AccountId> saved_active;
        const char* expected_active;
    };
    // The saved choice wins when it names an account that exists. An unknown id such as
    // `codex-managed-z`, or none, falls back to the first account, `codex-managed-a`.
    const Row rows[] = {
        {"SavedActiveAmongThem", id("codex-managed-b"), "codex-managed-b"},
        {"SavedActiveUnknown", id("codex-managed-z"), "codex-managed-a"},
        {"NoSavedActive", std::nullopt, "codex-managed-a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedProbes probes;
        const auto service = ProviderRuntimeService::discover_with_managed_profiles(
            {managed_spec("codex-managed-a", "First"), managed_spec("codex-managed-b", "Second")}, row.saved_active,
            probes.options());
        EXPECT_EQ(service.data_mode, DataMode::Live);
        EXPECT_EQ(account_ids(service), (std::vector<std::string>{"codex-managed-a", "codex-managed-b"}));
        EXPECT_EQ(service.router.active_account().id().value(), row.expected_active);
        EXPECT_TRUE(service.sessions.empty());
        EXPECT_EQ(service.connected_account_modes, std::vector{domain::ProviderMode::CodexManaged});
        // The label comes from the saved spec, while the address and plan are known only from a
        // reading, so they stay empty.
        const auto& saved = *service.router.account(*id("codex-managed-b"));
        EXPECT_EQ(saved.label(), "Second");
        EXPECT_EQ(saved.email(), std::nullopt);
        EXPECT_EQ(saved.plan(), std::nullopt);
    }
}

// The odd spec is otherwise an ordinary managed one, so its mode alone keeps it out of both the
// probing and the saved accounts.
TEST(Discovery, ASpecThatIsNotManagedIsNeitherProbedNorSaved) {
    ScriptedProbes probes;
    probes.system();
    CodexProfileSpec odd = managed_spec("codex-odd");
    odd.mode = domain::ProviderMode::CodexDesktopCompanion;
    const auto service = ProviderRuntimeService::discover_with_managed_profiles({odd}, std::nullopt, probes.options());
    EXPECT_EQ(probes.probed(), std::vector<std::string>{"codex-current"});
    EXPECT_EQ(account_ids(service), std::vector<std::string>{"codex-current"});
    EXPECT_EQ(service.connected_account_modes, std::vector{domain::ProviderMode::CodexSystemCompanion});
}

TEST(Discovery, AnAddressSignedInTwiceGivesThePlaceholderAndEndsTheSessions) {
    ScriptedProbes probes;
    probes.system();
    auto first = probes.managed("codex-managed-a", "Same@Example.com");
    auto second = probes.managed("codex-managed-b", "  same@example.com ");
    const auto service = ProviderRuntimeService::discover_with_managed_profiles(
        {managed_spec("codex-managed-a"), managed_spec("codex-managed-b")}, std::nullopt, probes.options());
    EXPECT_EQ(service.data_mode, DataMode::Unavailable);
    EXPECT_TRUE(service.sessions.empty());
    EXPECT_FALSE(first->alive.load());
    EXPECT_FALSE(second->alive.load());
}

// An exception inside a probe must not escape discovery or spoil the other probes. Both accounts
// still appear, since their saved specs remain, but neither has a session.
TEST(Discovery, AProbeThatThrowsOrFailsContributesNothing) {
    ScriptedProbes probes;
    probes.system();
    probes.answer("codex-managed-a",
                  [](const CodexProfileSpec&) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
                      throw std::runtime_error("probe fault");
                  });
    probes.answer("codex-managed-b",
                  [](const CodexProfileSpec&) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
                      return fail(CodexAppServerError::ProfileMismatch);
                  });
    const auto service = ProviderRuntimeService::discover_with_managed_profiles(
        {managed_spec("codex-managed-a"), managed_spec("codex-managed-b")}, std::nullopt, probes.options());
    EXPECT_EQ(service.data_mode, DataMode::Live);
    EXPECT_EQ(account_ids(service), (std::vector<std::string>{"codex-current", "codex-managed-a", "codex-managed-b"}));
    EXPECT_TRUE(service.sessions.empty());
}

// Codex breaks off when another instance is creating the shared state database; such a probe is
// asked once more after the round, while one that found another principal is not.
TEST(Discovery, AProbeWhoseChildBrokeOffIsAskedOnceMore) {
    ScriptedProbes probes;
    probes.system();
    // Atomic because the probes may run on different threads.
    std::atomic<int> broken_calls{0};
    std::atomic<int> mismatch_calls{0};
    auto record = std::make_shared<ScriptedRecord>();
    probes.answer("codex-managed-a",
                  [&, record](const CodexProfileSpec& spec) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
                      // The first call sees 0 and fails; the second sees 1 and answers. The
                      // counter then stands at 2, which is the number checked below.
                      if (broken_calls++ == 0) return fail(CodexAppServerError::Protocol);
                      return DiscoveredCodexProfile{ManagedDiscoveredProfile{
                          live_profile(spec, "a@example.com"), std::make_unique<ScriptedControl>(record)}};
                  });
    probes.answer("codex-managed-b",
                  [&](const CodexProfileSpec&) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
                      ++mismatch_calls;
                      return fail(CodexAppServerError::ProfileMismatch);
                  });
    const auto service = ProviderRuntimeService::discover_with_managed_profiles(
        {managed_spec("codex-managed-a"), managed_spec("codex-managed-b")}, std::nullopt, probes.options());
    EXPECT_EQ(broken_calls.load(), 2);
    EXPECT_EQ(mismatch_calls.load(), 1);
    // Only the account whose second answer succeeded has a session. The mismatched one was asked
    // once and gets none.
    EXPECT_EQ(service.sessions.size(), 1u);
    EXPECT_TRUE(service.sessions.contains(account_key(*id("codex-managed-a"))));
    EXPECT_TRUE(record->alive.load());
}

// Every probe is under way before any answers: each waits until all have started, which only
// ends when they run at once.
TEST(Discovery, EveryProbeStartsBeforeAnyIsWaitedFor) {
    // One system probe and eight managed ones. The loop that fills `specs` stops at `count - 1`
    // for that reason, and so does the expected number of sessions.
    constexpr std::size_t count = 9;
    std::mutex mutex;
    std::condition_variable all_started;
    std::size_t started = 0;
    DiscoveryOptions options;
    options.probe = [&](CodexProfileSpec spec, UnixMillis) -> Result<DiscoveredCodexProfile, CodexAppServerError> {
        std::unique_lock lock(mutex);
        ++started;
        all_started.notify_all();
        // Waiting releases the mutex, which lets the next probe enter and count itself; the ninth
        // one wakes the rest. Run one after another, the first would wait with `started` at 1, and
        // the limit of 30 seconds turns that into a failed test, not a hang.
        if (!all_started.wait_for(lock, std::chrono::seconds(30), [&] { return started == count; })) {
            return fail(CodexAppServerError::Timeout);
        }
        if (spec.mode != domain::ProviderMode::CodexManaged) {
            return DiscoveredCodexProfile{ProbedDiscoveredProfile{system_profile()}};
        }
        // Each address is made from the account id to keep them distinct, since one shared address
        // would refuse the build.
        return DiscoveredCodexProfile{
            ManagedDiscoveredProfile{live_profile(spec, spec.account_id.value() + "@example.com"),
                                     std::make_unique<ScriptedControl>(std::make_shared<ScriptedRecord>())}};
    };
    std::vector<CodexProfileSpec> specs;
    for (std::size_t i = 0; i + 1 < count; ++i) specs.push_back(managed_spec("codex-managed-" + std::to_string(i)));
    const auto service = ProviderRuntimeService::discover_with_managed_profiles(specs, std::nullopt, options);
    EXPECT_EQ(service.sessions.size(), count - 1);
}

// ---- The live build's refusals ----

struct LiveBuildRow {
    const char* name;
    // A function, so that the profiles are made when the row's test runs and not while the rows
    // are being registered.
    std::function<std::vector<codex_sessions::CodexLiveProfile>()> live;
    std::vector<CodexProfileSpec> saved;
    const char* message;
};

class LiveBuildRefusal : public testing::TestWithParam<LiveBuildRow> {};

// The error is compared as a whole, code and message. All rows share the code
// `RuntimeUnavailable`, so the message is what tells one refusal from another.
TEST_P(LiveBuildRefusal, AbortsTheWholeBuild) {
    const auto& row = GetParam();
    const auto built = ProviderRuntimeService::live_codex_profiles_with_saved(row.live(), row.saved, std::nullopt,
                                                                              tests::fixture_now);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), command_error(CommandErrorCode::RuntimeUnavailable, row.message));
}

// Used beside a valid system profile, which shows that one bad saved spec is enough to refuse the
// build.
CodexProfileSpec with_blank_label() {
    CodexProfileSpec spec = managed_spec("codex-managed-b");
    spec.label = "   ";
    return spec;
}

// The account was already created from the managed spec, so changing the spec's mode afterwards
// makes the two disagree.
codex_sessions::CodexLiveProfile mismatched_mode() {
    auto profile = live_profile(managed_spec("codex-managed-a"), "a@example.com");
    profile.spec.mode = domain::ProviderMode::CodexSystemCompanion;
    return profile;
}

// The same approach with the id: the account keeps `codex-managed-a` while the spec names another.
codex_sessions::CodexLiveProfile mismatched_id() {
    auto profile = live_profile(managed_spec("codex-managed-a"), "a@example.com");
    profile.spec.account_id = tests::account_id("codex-managed-other");
    return profile;
}

// Both windows now carry the limit id `codex-primary`. The profile is otherwise valid, so the
// repeated id is the only reason for the refusal.
codex_sessions::CodexLiveProfile unnormalizable_usage() {
    auto usage = tests::usage_windows(tests::fixture_now);
    usage.windows[1].limit_id = usage.windows[0].limit_id;
    return live_profile(managed_spec("codex-managed-a"), "a@example.com", true, usage);
}

// Each row departs from a valid input in one respect, so its message can be tied to one rule. Keep
// that when adding rows; with two faults, the message would depend on the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Rows, LiveBuildRefusal,
    testing::Values(
        LiveBuildRow{"NothingAtAll",
                     [] { return std::vector<codex_sessions::CodexLiveProfile>{}; },
                     {},
                     "No verified or saved Codex profile is available."},
        LiveBuildRow{"ModeDisagrees",
                     [] { return std::vector{mismatched_mode()}; },
                     {},
                     "The Codex profile identity did not match its verified profile."},
        LiveBuildRow{"IdDisagrees",
                     [] { return std::vector{mismatched_id()}; },
                     {},
                     "The Codex profile identity did not match its verified profile."},
        LiveBuildRow{"PrincipalNotVerified",
                     [] { return std::vector{live_profile(managed_spec("codex-managed-a"), "a@example.com", false)}; },
                     {},
                     "The managed Codex principal binding is invalid or duplicated."},
        LiveBuildRow{"NoAddress",
                     [] { return std::vector{live_profile(managed_spec("codex-managed-a"), std::nullopt)}; },
                     {},
                     "The managed Codex principal binding is invalid or duplicated."},
        LiveBuildRow{"AddressTwice",
                     [] {
                         return std::vector{live_profile(managed_spec("codex-managed-a"), "A@example.com"),
                                            live_profile(managed_spec("codex-managed-b"), "a@EXAMPLE.com\t")};
                     },
                     {},
                     "The managed Codex principal binding is invalid or duplicated."},
        LiveBuildRow{"UsageNotNormalized",
                     [] { return std::vector{unnormalizable_usage()}; },
                     {},
                     "The provider usage response could not be normalized."},
        LiveBuildRow{"SavedLabelBlank",
                     [] { return std::vector{system_profile()}; },
                     {with_blank_label()},
                     "The saved Codex account metadata is invalid."}),
    tests::RowName{});

// The saved copy has the same id but an older label. The live profile takes precedence, so one
// account remains and it is called `Work`.
TEST(LiveBuild, ASavedSpecAlreadyLiveIsNotAddedTwiceAndUsageIsKept) {
    const auto spec = managed_spec("codex-managed-a", "Work");
    CodexProfileSpec stale_copy = spec;
    stale_copy.label = "Old name";
    const auto built = ProviderRuntimeService::live_codex_profiles_with_saved(
        {live_profile(spec, "a@example.com", true, tests::usage_windows(tests::fixture_now))}, {stale_copy},
        std::nullopt, tests::fixture_now);
    ASSERT_TRUE(built);
    EXPECT_EQ(account_ids(*built), std::vector<std::string>{"codex-managed-a"});
    EXPECT_EQ(built->router.account(spec.account_id)->label(), "Work");
    const auto snapshot = nlohmann::json::parse(built->snapshot());
    ASSERT_EQ(snapshot["usage"].size(), 1u);
    // The fixture's 42 percent, divided by 100. It is not stale because the build time equals the
    // fetch time, two minutes before the snapshot's `stale_at`.
    EXPECT_EQ(snapshot["usage"][0]["windows"][0]["usedRatio"], 0.42);
    EXPECT_EQ(snapshot["usage"][0]["isStale"], false);
    EXPECT_EQ(built->router.active_account().id().value(), "codex-managed-a");
}

// Missing usage is not an error: the account joins, and the `usage` list stays empty.
TEST(LiveBuild, AManagedProfileWithoutUsageIsAccepted) {
    const auto built = ProviderRuntimeService::live_codex_profiles_with_saved(
        {system_profile(), live_profile(managed_spec("codex-managed-a"), "a@example.com")}, {}, std::nullopt,
        tests::fixture_now);
    ASSERT_TRUE(built);
    EXPECT_TRUE(nlohmann::json::parse(built->snapshot())["usage"].empty());
}

TEST(NewProfileValidation, RefusesWhatCannotJoinAndChangesNothing) {
    auto existing = managed_spec("codex-managed-a");
    auto service = ProviderRuntimeService::live_codex_profiles_with_saved(
        {system_profile(), live_profile(existing, "Same@Example.com")}, {}, std::nullopt, tests::fixture_now);
    ASSERT_TRUE(service) << service.error();
    const std::string before = service->snapshot();

    // The starting point for the rows: a new id with a matching account and spec. Each variant
    // below then changes what it wants refused.
    const auto fresh = [](std::optional<std::string> email, bool verified = true) {
        return live_profile(managed_spec("codex-managed-new"), std::move(email), verified);
    };
    // Only the spec is replaced; the account stays managed and the fingerprint stays set. A
    // fingerprint alone is therefore not enough to pass.
    auto companion = fresh("new@example.com");
    companion.spec = CodexProfileSpec::current_companion();
    auto other_id = fresh("new@example.com");
    other_id.spec.account_id = tests::account_id("codex-managed-other");
    // The helper builds its profile for `codex-managed-a`, which is already registered. Both the
    // spec's id and the account have to move to the new id, or the row would be refused before its
    // usage matters.
    auto bad_usage = unnormalizable_usage();
    bad_usage.spec.account_id = tests::account_id("codex-managed-new");
    bad_usage.account = fresh("new@example.com").account;
    const CommandError unverified{CommandErrorCode::UnsupportedProvider,
                                  "Only verified Wrenfold-managed Codex profiles can be added."};
    struct Row {
        const char* name;
        codex_sessions::CodexLiveProfile live;
        std::optional<CommandError> expected;  // none: accepted
    };
    // A profile without an address passes here, though the live build refuses one. The row for a
    // registered account uses an address that is not yet taken, so it is the id that gets it
    // refused.
    const std::vector<Row> rows{
        {"a new verified profile", fresh("new@example.com"), std::nullopt},
        {"a new profile without an e-mail", fresh(std::nullopt), std::nullopt},
        {"not verified", fresh("new@example.com", false), unverified},
        {"a companion spec", companion, unverified},
        {"a spec of another id", other_id, unverified},
        {"an account the router holds", live_profile(existing, "a@example.com"),
         CommandError{CommandErrorCode::RouteRejected, "The managed Codex profile is already registered."}},
        {"the same e-mail in other letter case", fresh(" same@example.COM"),
         CommandError{CommandErrorCode::RouteRejected, "This Codex account already has a managed profile."}},
        {"usage that does not read", bad_usage,
         CommandError{CommandErrorCode::RuntimeUnavailable, "The Codex usage response could not be normalized."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = service->validate_live_codex_profile(row.live, tests::fixture_now);
        if (row.expected) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *row.expected);
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
    }
    // Covers the accepted rows too: validation only answers whether a profile could join and does
    // not add it.
    EXPECT_EQ(service->snapshot(), before);
}

TEST(NewProfileAddition, JoinsALiveServiceWithItsUsageOrChangesNothing) {
    using domain::ProviderMode;
    auto service = ProviderRuntimeService::live_codex_profiles_with_saved({system_profile()}, {}, std::nullopt,
                                                                          tests::fixture_now);
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(service->connected_account_modes, std::vector<ProviderMode>{ProviderMode::CodexSystemCompanion});
    // One minute after the build, so that the service's usage clock must visibly move when the
    // profile is added.
    const auto later = tests::fixture_now + 60'000;
    auto added = live_profile(managed_spec("codex-managed-new"), "new@example.com", true, tests::usage_windows(later));
    ASSERT_TRUE(service->add_live_codex_profile(added, later));

    const auto key = account_key(tests::account_id("codex-managed-new"));
    EXPECT_NE(service->router.account(key), nullptr);
    EXPECT_EQ(service->profile_specs.at(key), added.spec);
    EXPECT_EQ(service->usage_stream_generations.at(key), 2U);
    // The new mode goes after the existing one. The service had only the system mode before the
    // addition.
    EXPECT_EQ(service->connected_account_modes,
              (std::vector<ProviderMode>{ProviderMode::CodexSystemCompanion, ProviderMode::CodexManaged}));
    EXPECT_EQ(service->data_mode, DataMode::Live);
    EXPECT_EQ(service->usage_clock_unix_ms, later);
    // Its reading is in the usage, at 42 % of the five-hour window.
    EXPECT_NE(service->snapshot().find(R"("accountId":"codex-managed-new")"), std::string::npos);
    EXPECT_NE(service->snapshot().find(R"("usedRatio":0.42)"), std::string::npos) << service->snapshot();

    // Again: the router holds it now; nothing moves.
    const std::string before = service->snapshot();
    // Passes a time one millisecond later. If the refused call had touched the clock, it would no
    // longer equal `later`.
    const auto again = service->add_live_codex_profile(added, later + 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              (CommandError{CommandErrorCode::RouteRejected, "The managed Codex profile is already registered."}));
    EXPECT_EQ(service->snapshot(), before);
    EXPECT_EQ(service->usage_clock_unix_ms, later);
    // One entry for the system account and one for the added profile; the refused second call
    // leaves no third.
    EXPECT_EQ(service->usage_stream_generations.size(), 2U);
}

TEST(NewProfileIntegration, ReplacesThePlaceholderWithAServiceOfItsOwnKeepingTheClient) {
    auto placeholder = ProviderRuntimeService::unavailable(tests::fixture_now);
    // Settings given to the client before any account exists must survive, although the rest of
    // the placeholder is replaced by a newly built service.
    placeholder.client.executable = "/opt/codex/bin/codex";
    placeholder.client.timeout = std::chrono::milliseconds{1234};
    auto added = live_profile(managed_spec("codex-managed-new"), "new@example.com");
    ASSERT_TRUE(placeholder.integrate_live_codex_profile(added, tests::fixture_now));
    EXPECT_EQ(placeholder.data_mode, DataMode::Live);
    EXPECT_EQ(placeholder.router.active_account().id().value(), "codex-managed-new");
    // The placeholder's own account, `codex-unavailable`, must be gone and not listed beside the
    // new one.
    EXPECT_EQ(placeholder.router.accounts().size(), 1U);
    EXPECT_EQ(placeholder.client.executable, std::filesystem::path("/opt/codex/bin/codex"));
    EXPECT_EQ(placeholder.client.timeout, std::chrono::milliseconds{1234});
    // Integration registers the profile only; it opens no session.
    EXPECT_TRUE(placeholder.sessions.empty());

    // A profile that the build refuses leaves the placeholder as it was.
    auto unavailable = ProviderRuntimeService::unavailable(tests::fixture_now);
    const std::string before = unavailable.snapshot();
    // Without an address the build refuses the profile. The replacement must therefore be built in
    // full before anything of the placeholder is given up.
    const auto refused = unavailable.integrate_live_codex_profile(
        live_profile(managed_spec("codex-managed-new"), std::nullopt), tests::fixture_now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(unavailable.snapshot(), before);
    EXPECT_EQ(unavailable.data_mode, DataMode::Unavailable);

    // A live service adds it beside what it has.
    auto live = ProviderRuntimeService::live_codex_profiles_with_saved({system_profile()}, {}, std::nullopt,
                                                                       tests::fixture_now);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->integrate_live_codex_profile(added, tests::fixture_now));
    EXPECT_EQ(live->router.accounts().size(), 2U);
    // Joining a live service does not change the selection: the system account stays active.
    EXPECT_EQ(live->router.active_account().id().value(), "codex-current");
}

// Three cases: a managed spec takes the shared home, a managed spec with no shared home keeps its
// own folder, and the companion spec stays without one even when a shared home is given.
TEST(SqliteBinding, OnlyAManagedSpecWithAHomeIsBound) {
    const std::filesystem::path shared = "/home/user/.codex";
    EXPECT_EQ(bind_managed_sqlite_home(managed_spec("codex-managed-a"), shared).sqlite_home, shared);
    EXPECT_EQ(bind_managed_sqlite_home(managed_spec("codex-managed-a"), std::nullopt).sqlite_home,
              std::filesystem::path("/profiles/codex-managed-a"));
    EXPECT_EQ(bind_managed_sqlite_home(CodexProfileSpec::current_companion(), shared).sqlite_home, std::nullopt);
}

}  // namespace
}  // namespace wrenfold::commands
