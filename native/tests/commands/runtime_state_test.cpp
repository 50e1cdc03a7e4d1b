/*
 * Builds provider runtimes from fixture profiles and checks what the state answers: the active
 * Codex home, the provider contract, the snapshot, the managed identity check, and what a fault
 * under a lock leaves behind. The helpers chain: live_service makes a service, give_session may
 * add a scripted session, and state_over wraps the service in a controller and a state. Tests that
 * disturb the data either change the service before wrapping it or reach the controller through
 * the state's lock, letting go of it before they ask for another snapshot.
 */
#include "commands/runtime_state.h"

#include "commands/runtime_fixtures.h"
#include "commands/scripted_control.h"
#include "dto/dto.h"
#include "support/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexProfileSpec;
using tests::account_id;
using tests::live_profile;
using tests::managed_spec;
using tests::system_profile;

// Two different paths, so a result shows whether it came from the caller's argument or from the
// home stored in the controller.
const std::filesystem::path given_home = "/given/.codex";
const std::filesystem::path stored_home = "/stored/.codex";

// Without an active id the service picks the account itself; the tests here count on that being
// the system account when system_profile is passed. A failed build reports the service's own error
// text through EXPECT, because an ASSERT can't be used in a function that returns a value.
ProviderRuntimeService live_service(const std::vector<codex_sessions::CodexLiveProfile>& live,
                                    const std::vector<CodexProfileSpec>& saved,
                                    std::optional<std::string> active = std::nullopt) {
    std::optional<domain::AccountId> preferred;
    if (active) preferred = account_id(*active);
    auto service = ProviderRuntimeService::live_codex_profiles_with_saved(live, saved, preferred, tests::fixture_now);
    EXPECT_TRUE(service) << service.error();
    return std::move(*service);
}

// The session gets a record that nobody else keeps, for tests that only need the session to exist.
// It is stored under account_key, and a session already there for the account is replaced.
void give_session(ProviderRuntimeService& service, const std::string& id) {
    service.sessions.insert_or_assign(account_key(account_id(id)), std::make_unique<tests::ScriptedControl>(
                                                                       std::make_shared<tests::ScriptedRecord>()));
}

// Passing nullopt explicitly gives a controller without a stored home, while leaving the argument
// out gives stored_home. A clock passed in should live as long as the state: the staleness test
// moves its clock after the state is built and expects the next snapshot to follow.
std::unique_ptr<ProviderRuntimeState> state_over(ProviderRuntimeService service,
                                                 std::optional<std::filesystem::path> system_home = stored_home,
                                                 const common::WallClock& clock = common::real_wall_clock()) {
    return ProviderRuntimeState::from_controller(
        ProviderRuntimeController(std::move(service), std::nullopt, std::move(system_home)), clock);
}

CodexProfileSpec desktop_spec() {
    CodexProfileSpec spec = managed_spec("codex-desktop");
    spec.mode = domain::ProviderMode::CodexDesktopCompanion;
    spec.codex_home.reset();
    spec.sqlite_home.reset();
    return spec;
}

TEST(ActiveCodexHome, FollowsTheActiveAccountsKind) {
    // Exactly one of home and error is set in each row. The service comes from a factory because
    // it owns its sessions through unique_ptr and can't be copied out of the array.
    struct Row {
        const char* name;
        std::function<ProviderRuntimeService()> service;
        std::optional<std::filesystem::path> home;
        std::optional<CommandError> error;
    };
    const Row rows[] = {
        {"SystemAccountGetsTheGivenPathNotTheStoredOne", [] { return live_service({system_profile()}, {}); },
         given_home, std::nullopt},
        {"ManagedAccountGetsItsOwnHome",
         [] { return live_service({system_profile()}, {managed_spec("codex-managed-a")}, "codex-managed-a"); },
         std::filesystem::path("/profiles/codex-managed-a"), std::nullopt},
        {"ManagedAccountWithoutSpec",
         [] {
             // Clearing the specs after the service is built leaves the managed account active but
             // without the spec its home is read from. The expected answer is an error and not the
             // given home, so a missing profile can't silently lead to the system one.
             auto service = live_service({system_profile()}, {managed_spec("codex-managed-a")}, "codex-managed-a");
             service.profile_specs.clear();
             return service;
         },
         std::nullopt,
         CommandError{CommandErrorCode::RuntimeUnavailable, "The active managed Codex profile is unavailable."}},
        {"ManagedAccountWhoseSpecHasNoHome",
         [] {
             auto service = live_service({system_profile()}, {managed_spec("codex-managed-a")}, "codex-managed-a");
             service.profile_specs.begin()->second.codex_home.reset();
             return service;
         },
         std::nullopt,
         CommandError{CommandErrorCode::RuntimeUnavailable, "The active managed Codex profile is unavailable."}},
        {"DesktopOnlyAccount", [] { return live_service({live_profile(desktop_spec(), std::nullopt, false)}, {}); },
         std::nullopt,
         CommandError{CommandErrorCode::UnsupportedSelectionScope,
                      "A Desktop-only account has no selectable Codex home."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = state_over(row.service());
        const auto home = state->active_codex_home(given_home);
        if (row.home) {
            ASSERT_TRUE(home) << home.error();
            EXPECT_EQ(*home, *row.home);
        } else {
            ASSERT_FALSE(home);
            EXPECT_EQ(home.error(), *row.error);
        }
    }
}

// With a managed account active the two paths differ: the Codex home is the account's own and the
// SQLite home is the stored system home. With the system account and nothing stored, both come
// from the argument.
TEST(ActiveCodexPaths, TheSqliteHomeIsTheStoredSystemHomeOrElseTheGivenOne) {
    auto with_stored = state_over(
        live_service({system_profile()}, {managed_spec("codex-managed-a")}, "codex-managed-a"));
    EXPECT_EQ(with_stored->active_codex_paths(given_home).value(),
              std::pair(std::filesystem::path("/profiles/codex-managed-a"), stored_home));
    auto without = state_over(live_service({system_profile()}, {}), std::nullopt);
    EXPECT_EQ(without->active_codex_paths(given_home).value(), std::pair(given_home, given_home));
}

// Three answers are told apart: unavailable when no account of that kind is present, connected
// when one is and the data is live, and fixture when one is but the data mode is not Live. The
// last row has managed and system accounts but no desktop one, so it expects fixture, fixture,
// unavailable.
TEST(Contract, AvailabilityFollowsTheKindsPresentAndTheDataMode) {
    struct Row {
        const char* name;
        std::function<ProviderRuntimeService()> service;
        const char* managed;
        const char* system;
        const char* desktop;
    };
    const Row rows[] = {
        {"Placeholder", [] { return ProviderRuntimeService::unavailable(tests::fixture_now); }, "unavailable",
         "unavailable", "unavailable"},
        {"SystemAlone", [] { return live_service({system_profile()}, {}); }, "unavailable", "connected", "unavailable"},
        {"SavedManagedProfile", [] { return live_service({system_profile()}, {managed_spec("codex-managed-a")}); },
         "connected", "connected", "unavailable"},
        {"DesktopAccount", [] { return live_service({live_profile(desktop_spec(), std::nullopt, false)}, {}); },
         "unavailable", "unavailable", "connected"},
        {"KindsPresentButNotLive",
         [] {
             auto service = live_service({system_profile()}, {managed_spec("codex-managed-a")});
             service.data_mode = DataMode::Unavailable;
             return service;
         },
         "fixture", "fixture", "unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = state_over(row.service());
        const auto contract = provider_contract(*state);
        ASSERT_TRUE(contract);
        ASSERT_EQ((*contract)["modes"].size(), 3u);
        EXPECT_EQ((*contract)["modes"][0]["mode"], "codex_managed");
        EXPECT_EQ((*contract)["modes"][0]["adapterAvailability"], row.managed);
        EXPECT_EQ((*contract)["modes"][1]["mode"], "codex_system_companion");
        EXPECT_EQ((*contract)["modes"][1]["adapterAvailability"], row.system);
        EXPECT_EQ((*contract)["modes"][2]["mode"], "codex_desktop_companion");
        EXPECT_EQ((*contract)["modes"][2]["adapterAvailability"], row.desktop);
    }
}

// Compares the text itself, so key order, spacing and the order of the modes all count. The first
// piece is made a std::string so that the capability texts can be joined on with +.
TEST(Contract, ThePlaceholdersWholeContract) {
    auto state = state_over(ProviderRuntimeService::unavailable(tests::fixture_now));
    EXPECT_EQ(
        provider_contract(*state)->dump(),
        std::string(
            R"({"schemaVersion":1,"dataMode":"unavailable","activeIdentity":{"providerId":"codex","accountId":"codex-unavailable","credentialGeneration":1},"modes":[{"mode":"codex_managed","capabilities":)") +
            tests::managed_capabilities +
            R"(,"adapterAvailability":"unavailable"},{"mode":"codex_system_companion","capabilities":)" +
            tests::system_capabilities +
            R"(,"adapterAvailability":"unavailable"},{"mode":"codex_desktop_companion","capabilities":)" +
            tests::desktop_capabilities + R"(,"adapterAvailability":"unavailable"}]})");
}

// Two managed accounts, the first active with a session, and three tasks routed to it, each with
// its record.
std::unique_ptr<ProviderRuntimeState> runtime_with_tasks(const common::WallClock& clock = common::real_wall_clock()) {
    // Gives three accounts: the system one, managed-a live with usage windows, and managed-b from
    // the saved specs alone. The snapshot tests count on three accounts and one usage entry.
    auto service = live_service({system_profile(), live_profile(managed_spec("codex-managed-a"), "a@example.com", true,
                                                                tests::usage_windows(tests::fixture_now))},
                                {managed_spec("codex-managed-b")}, "codex-managed-a");
    give_session(service, "codex-managed-a");
    ManagedTaskQueue tasks;
    for (const char* task : {"task-1", "task-2", "task-3"}) {
        // start_task routes the task and returns its owner, which the record then stores. Route
        // and record agree at first; the moved route test breaks that on purpose.
        const auto owner = service.router.start_task(*domain::TaskId::create(task));
        EXPECT_TRUE(owner);
        tasks.push_back(ManagedCodexTaskRecord::create(*domain::TaskId::create(task), *owner, "/work",
                                                       std::string("thread-") + task, std::nullopt,
                                                       codex_sessions::CodexManagedState::Idle));
    }
    ProviderRuntimeController controller(std::move(service), std::nullopt, stored_home);
    controller.managed_tasks = std::move(tasks);
    return ProviderRuntimeState::from_controller(std::move(controller), clock);
}

// Keeps the snapshot's own order. Don't call it while holding the controller's guard, since the
// snapshot needs the controller as well.
std::vector<std::string> snapshot_task_ids(ProviderRuntimeState& state) {
    std::vector<std::string> ids;
    const auto snapshot = nlohmann::json::parse(state.provider_snapshot_internal().value());
    for (const auto& task : snapshot["tasks"]) ids.push_back(task["taskId"]);
    return ids;
}

TEST(Snapshot, ListsTheRecordsNewestFirstAndLeavesOutAMovedRoute) {
    auto state = runtime_with_tasks();
    EXPECT_EQ(snapshot_task_ids(*state), (std::vector<std::string>{"task-3", "task-2", "task-1"}));
    {
        // Touching index 0 moves task-1 to the back of the queue, from 1, 2, 3 to 2, 3, 1, and
        // read from the back that gives 1, 3, 2. The block ends the guard before the next
        // snapshot.
        auto controller = state->lock();
        ASSERT_TRUE(controller);
        (void)touch_managed_task((*controller)->managed_tasks, 0);
    }
    EXPECT_EQ(snapshot_task_ids(*state), (std::vector<std::string>{"task-1", "task-3", "task-2"}));
    {
        auto controller = state->lock();
        auto& router = (*controller)->service.router;
        // Only the route of task-3 moves, to managed-b; its record still names managed-a. The size
        // check shows that the record isn't deleted, just left out of the list because its owner
        // and the route disagree.
        const auto moved_to = router.account(account_id("codex-managed-b"))->identity();
        ASSERT_TRUE(router.rebind_task_owner(*domain::TaskId::create("task-3"), router.active_identity(), moved_to));
        EXPECT_EQ((*controller)->managed_tasks.size(), 3u);
    }
    EXPECT_EQ(snapshot_task_ids(*state), (std::vector<std::string>{"task-1", "task-2"}));
}

TEST(Snapshot, JudgesStalenessAtTheTimeOfTheCallInLiveMode) {
    // The clock starts at the fixture's own time, where the usage counts as fresh, and then moves
    // 120,000 ms, two minutes, with no new data. The entry turns stale but keeps its ratio of
    // 0.42, so staleness marks the numbers and doesn't remove them.
    tests::ManualWallClock clock(tests::ManualWallClock::time_point{std::chrono::milliseconds{tests::fixture_now}});
    auto state = runtime_with_tasks(clock);
    EXPECT_EQ(nlohmann::json::parse(*state->provider_snapshot_internal())["usage"][0]["isStale"], false);
    clock.set(tests::ManualWallClock::time_point{std::chrono::milliseconds{tests::fixture_now + 120'000}});
    const auto later = nlohmann::json::parse(*state->provider_snapshot_internal());
    EXPECT_EQ(later["usage"][0]["isStale"], true);
    EXPECT_EQ(later["usage"][0]["windows"][0]["usedRatio"], 0.42);
    EXPECT_EQ(later["accounts"].size(), 3u);
}

// The snapshot is written as text for speed; it must read as the page's records written by their
// own writers, keys in their order.
TEST(Snapshot, ReadsAsTheRecordsWrittenByTheirOwnWriters) {
    auto state = runtime_with_tasks();
    // Taken before the lock, because the snapshot needs the controller too.
    const auto text = state->provider_snapshot_internal().value();
    auto controller = state->lock();
    const auto& service = (*controller)->service;
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    expected["schemaVersion"] = 1;
    expected["dataMode"] = "live";
    expected["activeIdentity"] = service.router.active_identity();
    expected["accounts"] = nlohmann::ordered_json::array();
    expected["usage"] = nlohmann::ordered_json::array();
    for (const auto& [id, account] : service.router.accounts()) {
        expected["accounts"].push_back(
            dto::account_entry(dto::FrontendAccountDto::from_profile(account), account.identity()));
        if (auto usage = service.usage->snapshot_for_source(account.identity(), usage::UsageSource::ProviderAccount,
                                                            service.usage_clock_unix_ms)) {
            expected["usage"].push_back(*usage);
        }
    }
    expected["tasks"] = nlohmann::ordered_json::array();
    for (const char* task : {"task-3", "task-2", "task-1"}) {
        expected["tasks"].push_back(
            dto::FrontendTaskOwnerDto{*domain::TaskId::create(task), service.router.active_identity()});
    }
    // ordered_json keeps keys in the order they were read and compares them in that order, so a
    // swapped key fails here even with equal values.
    EXPECT_EQ(nlohmann::ordered_json::parse(text), expected);
    // Makes sure that the usage comparison was not between two empty lists.
    EXPECT_EQ(expected["usage"].size(), 1u);
}

TEST(ManagedIdentity, OnlyTheExactActiveLiveManagedAccountWithASessionPasses) {
    struct Row {
        const char* name;
        std::function<ProviderRuntimeService()> service;
        const char* account;
        std::uint64_t generation;
        std::optional<CommandError> refusal;
    };
    const CommandError exact_required{CommandErrorCode::RuntimeUnavailable,
                                      "An exact active live managed Codex session is required."};
    const CommandError stale{CommandErrorCode::StaleIdentity,
                             "The managed Codex profile identity is not the exact active profile revision."};
    const auto with_session = [] {
        auto service = live_service({system_profile()}, {managed_spec("codex-managed-a")}, "codex-managed-a");
        give_session(service, "codex-managed-a");
        return service;
    };
    // The managed fixture is at generation 7, so 6 is stale. With the data not live, a request for
    // an account that isn't active gets the other error, which fixes the order of the checks. The
    // system account's request matches the active identity and is still refused for its kind, and
    // the last row lacks only the session.
    const Row rows[] = {
        {"Accepted", with_session, "codex-managed-a", 7, std::nullopt},
        {"OlderGeneration", with_session, "codex-managed-a", 6, stale},
        {"AnotherAccount", with_session, "codex-current", 1, stale},
        {"NotLiveComesBeforeTheIdentity",
         [&] {
             auto service = with_session();
             service.data_mode = DataMode::Unavailable;
             return service;
         },
         "codex-other", 3, exact_required},
        {"ActiveIsTheSystemAccount", [] { return live_service({system_profile()}, {managed_spec("codex-managed-a")}); },
         "codex-current", 1, exact_required},
        {"SavedAccountWithoutSession",
         [] { return live_service({system_profile()}, {managed_spec("codex-managed-a")}, "codex-managed-a"); },
         "codex-managed-a", 7, exact_required},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = state_over(row.service());
        auto controller = state->lock();
        ASSERT_TRUE(controller);
        const ManagedCodexIdentityRequest identity{domain::ProviderId::Codex, account_id(row.account),
                                                   tests::generation(row.generation)};
        const auto key = (*controller)->validate_managed_codex_identity(identity);
        if (row.refusal) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), *row.refusal);
        } else {
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(key->account_id.value(), row.account);
        }
    }
}

// A fault inside both locks poisons both for good: coordinated work answers the coordinator's
// sentence, the controller's users the controller's.
TEST(Poisoning, AFaultInsideBothLocksPoisonsBoth) {
    auto state = state_over(live_service({system_profile()}, {}));
    // The coordinator is taken before the controller, and both guards are destroyed while the
    // exception unwinds the block, which is what poisons them.
    EXPECT_THROW(
        {
            auto coordinator = state->lock_coordinator();
            auto controller = state->lock();
            ASSERT_TRUE(coordinator && controller);
            throw std::runtime_error("internal fault");
        },
        std::runtime_error);
    // The second round shows that a failed lock doesn't clear the poison.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto coordinator = state->lock_coordinator();
        ASSERT_FALSE(coordinator);
        EXPECT_EQ(coordinator.error(), (CommandError{CommandErrorCode::RuntimeUnavailable,
                                                     "The Codex account switch coordinator is unavailable."}));
        const CommandError controller_error{CommandErrorCode::RuntimeUnavailable,
                                            "The local provider runtime is unavailable."};
        EXPECT_EQ(provider_contract(*state).error(), controller_error);
        EXPECT_EQ(state->provider_snapshot_internal().error(), controller_error);
        EXPECT_EQ(state->active_codex_home(given_home).error(), controller_error);
    }
    // With both poisoned, the coordinator's error wins.
    EXPECT_EQ(fault_error(*state).message, "The Codex account switch coordinator is unavailable.");
}

TEST(Poisoning, AFaultInsideTheControllerAloneLeavesTheCoordinatorWorking) {
    auto state = state_over(live_service({system_profile()}, {}));
    // The guard lives inside the try block, so it is destroyed during unwinding, before the
    // handler runs; a guard declared outside would be released normally and poison nothing.
    try {
        auto controller = state->lock();
        throw std::runtime_error("internal fault");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(state->controller_poisoned());
    EXPECT_TRUE(state->lock_coordinator());
    EXPECT_FALSE(state->lock());
    EXPECT_EQ(fault_error(*state).message, "The local provider runtime is unavailable.");
}

TEST(Poisoning, AnErrorReturnedUnderTheLocksPoisonsNothing) {
    auto state = state_over(live_service({system_profile()}, {}));
    {
        // The request names the system account, which isn't managed, so it fails while both guards
        // are held. They are then destroyed by an ordinary scope exit, and a returned error must
        // not count as a fault.
        auto coordinator = state->lock_coordinator();
        auto controller = state->lock();
        ASSERT_FALSE((*controller)
                         ->validate_managed_codex_identity(
                             {domain::ProviderId::Codex, account_id("codex-current"), tests::generation(1)}));
    }
    EXPECT_FALSE(state->controller_poisoned());
    EXPECT_FALSE(state->coordinator_poisoned());
}

TEST(Controller, DroppingItEndsTheLiveSessions) {
    // The test holds the record together with the scripted session, so alive can still be read
    // after the session is gone. Leaving the inner block destroys the state, and with it the
    // controller, the service and the session it owns.
    auto record = std::make_shared<tests::ScriptedRecord>();
    {
        auto service = live_service({system_profile()}, {managed_spec("codex-managed-a")});
        service.sessions.insert_or_assign(account_key(account_id("codex-managed-a")),
                                          std::make_unique<tests::ScriptedControl>(record));
        auto state = state_over(std::move(service));
        EXPECT_TRUE(record->alive.load());
    }
    EXPECT_FALSE(record->alive.load());
}

TEST(SystemCodexHome, IsTheHomeDirectoryJoinedWithDotCodex) {
    EXPECT_EQ(system_codex_home(std::filesystem::path("/home/user")).value(), "/home/user/.codex");
    // A missing home and an empty one must both fail; joining .codex to an empty path would
    // otherwise give a relative path that depends on the working directory.
    for (const auto& unknown : {std::optional<std::filesystem::path>{}, std::optional<std::filesystem::path>{""}}) {
        EXPECT_EQ(
            system_codex_home(unknown).error(),
            (CommandError{CommandErrorCode::RuntimeUnavailable, "The system Codex profile directory is unavailable."}));
    }
}

}  // namespace
}  // namespace wrenfold::commands
