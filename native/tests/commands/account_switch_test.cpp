// The account switch transaction and the controller's switch on a live runtime with a real
// profile registry: what verification opens and keeps, what a commit failure puts back, the
// switch to the active account, and every refusal with the state it leaves.

#include "commands/switch_world.h"
#include "fakes/fake_codex_scenario.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fake = tests::fake_codex;
using nlohmann::json;
using tests::account_id;
using tests::generation;
using tests::PrintTo;
using tests::SwitchWorld;

// The world with the managed account's session taken away and the fake Codex program as the
// client, answering the account and its rate limits.
class SessionlessSwitch : public testing::Test {
protected:
    // A switch to the managed account can only verify it by starting the installed fake program,
    // because the world's own session is removed here. The scenario and both environment variables
    // are in place before any switch runs, since a child process gets its environment when it is
    // started.
    void SetUp() override {
        const auto installed = fake::install(world.home());
        // Each of the two requests has one default answer. The rate limits give a single primary
        // window, 42 percent used out of 300 minutes, which is the usage that verification reads
        // and stores.
        fake::write_scenario(
            m_scenario,
            json{{"requests",
                  {{"account/read",
                    {{"default",
                      fake::result(
                          {{"account", {{"type", "chatgpt"}, {"email", "work@example.com"}, {"planType", "plus"}}},
                           {"requiresOpenaiAuth", true}})}}},
                   {"account/rateLimits/read",
                    {{"default", fake::result({{"rateLimits",
                                                {{"primary",
                                                  {{"usedPercent", 42},
                                                   {"windowDurationMins", 300},
                                                   {"resetsAt", 1'900'000'000}}}}}})}}}}}});
        ::setenv(fake::scenario_variable, m_scenario.c_str(), 1);
        ::setenv(fake::log_variable, (m_files.path() / "log.jsonl").c_str(), 1);
        // Clearing the sessions leaves the launch settings in profile_specs alone, so the service
        // can still open a session for the managed account. The test that takes those settings
        // away too is the SessionlessWithoutLaunchSettings row.
        auto controller = world.controller();
        controller->service.sessions.clear();
        controller->service.client.executable = installed;
    }
    // The environment belongs to the whole process, so variables left set would reach the tests
    // that run after this one in the same binary.
    void TearDown() override {
        ::unsetenv(fake::scenario_variable);
        ::unsetenv(fake::log_variable);
    }

    // Records of the managed identity, of an older revision of it, and again of the identity.
    void record_tasks() {
        // The identity is copied before the controller handle is taken, and the handle is gone
        // when this helper returns, so the switch that follows finds the controller free.
        const auto current = world.managed_identity();
        auto controller = world.controller();
        auto older = current;
        // The second owner differs from the current identity in the generation alone. A drop that
        // matched on the account id would take task-2 as well, so this record shows that the whole
        // identity is compared.
        older.credential_generation = generation(current.credential_generation.value() + 1);
        for (const auto& [task, owner] : std::vector<std::pair<std::string, domain::EventIdentity>>{
                 {"task-1", current}, {"task-2", older}, {"task-3", current}}) {
            // The records go straight into the controller's list and get no route in the router.
            // The thread id is built from the task id: task-1 is on thread-task-1.
            controller->managed_tasks.push_back(
                ManagedCodexTaskRecord::create(domain::TaskId::create(task).value(), owner, "/work", "thread-" + task,
                                               std::nullopt, codex_sessions::CodexManagedState::Idle));
        }
    }

    // The ids come in list order, so a comparison with this result checks the order of the records
    // as well as which ones are left.
    std::vector<std::string> task_ids() const {
        std::vector<std::string> ids;
        for (const auto& record : world.controller()->managed_tasks) ids.push_back(record.task_id.value());
        return ids;
    }

    // Members are initialised in the order they are declared: m_scenario takes its path from
    // m_files, so m_files must come first.
    tests::TempDir m_files;
    std::filesystem::path m_scenario = m_files.path() / "scenario.json";
    SwitchWorld world;
};

// With no session to reuse, verification starts the program, reads the account and its limits, and
// keeps the session it opened. Of the three records, task-1 and task-3 belong to exactly the
// identity switched to and are dropped, while task-2 carries another generation and stays.
TEST_F(SessionlessSwitch, ASessionIsOpenedAndTheIdentitysOldRecordsAreDropped) {
    record_tasks();
    const auto receipt = world.switch_account(world.to_managed());
    ASSERT_TRUE(receipt) << receipt.error();
    // The router of a new world hands out epoch 1 first, so this is the first switch it committed.
    EXPECT_EQ(receipt->operation_epoch, 1u);
    EXPECT_EQ(world.active(), world.managed);
    // The router and the registry each hold the active account, and a finished switch must leave
    // both naming the same one.
    EXPECT_EQ(world.registry_active(), world.managed);
    EXPECT_EQ(task_ids(), (std::vector<std::string>{"task-2"}));
    const auto identity = world.managed_identity();
    auto controller = world.controller();
    const auto key = account_key(account_id(world.managed));
    EXPECT_TRUE(controller->service.sessions.contains(key));
    // The usage read while verifying is the stream after the one discovery used.
    EXPECT_EQ(controller->service.usage_stream_generations.at(key), 3u);
    // The snapshot is looked up by the exact identity and source, so it is found only when the
    // usage read during verification was stored under the revision switched to.
    EXPECT_TRUE(controller->service.usage->snapshot_for_source(identity, usage::UsageSource::ProviderAccount,
                                                               controller->service.usage_clock_unix_ms));
}

// Verification comes before anything is changed, so a program that fails to start costs nothing:
// the router, the registry and all three records are as before. The records matter most here,
// because the same switch drops two of them when it succeeds.
TEST_F(SessionlessSwitch, AProgramThatCannotBeStartedLeavesEverythingAsItWas) {
    record_tasks();
    // This replaces the executable that SetUp put in place with a path where no file was
    // installed.
    world.controller()->service.client.executable = world.home() / "missing-codex";
    const auto receipt = world.switch_account(world.to_managed());
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(),
              command_error(CommandErrorCode::RouteRejected, "The managed Codex runtime could not be verified."));
    EXPECT_EQ(world.active(), SwitchWorld::system_id);
    EXPECT_EQ(world.registry_active(), std::nullopt);
    EXPECT_EQ(task_ids(), (std::vector<std::string>{"task-1", "task-2", "task-3"}));
    // The switch flag is raised and lowered on the failing path too, and between the two no call
    // reaches Codex Desktop or the CLI sessions.
    EXPECT_EQ(world.log(), (tests::RuntimeLog{"begin switch", "end switch"}));
}

// The launch settings are one generation ahead of the selection, so the program starts and
// answers, but the session it gives belongs to another revision than the one selected. Such a
// session must not stay in the map, where a later switch would find it and reuse it.
TEST_F(SessionlessSwitch, ASpecOfAnotherRevisionOpensASessionThatIsRefusedAndClosed) {
    {
        // The block ends the controller handle before the switch runs, which needs the controller
        // itself.
        auto controller = world.controller();
        auto& spec = controller->service.profile_specs.at(account_key(account_id(world.managed)));
        spec.credential_generation = generation(spec.credential_generation.value() + 1);
    }
    const auto receipt = world.switch_account(world.to_managed());
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), command_error(CommandErrorCode::StaleIdentity,
                                             "The selected profile revision changed during verification."));
    EXPECT_TRUE(world.controller()->service.sessions.empty());
    EXPECT_EQ(world.active(), SwitchWorld::system_id);
}

// This is the counterpart of the sessionless case: the record has the same owner as the ones
// dropped there, but it stays because the session it was made under is kept. The one
// synchronization counted is the verification of that existing session.
TEST(AccountSwitch, AnAccountWithASessionKeepsItAndItsRecords) {
    SwitchWorld world;
    {
        const auto owner = world.managed_identity();
        auto controller = world.controller();
        controller->managed_tasks.push_back(ManagedCodexTaskRecord::create(domain::TaskId::create("task-1").value(),
                                                                           owner, "/work", "thread-1", std::nullopt,
                                                                           codex_sessions::CodexManagedState::Idle));
    }
    const auto receipt = world.switch_account(world.to_managed());
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE(world.session->alive);
    EXPECT_EQ(world.session->synchronized, 1);
    EXPECT_EQ(world.controller()->managed_tasks.size(), 1u);
}

// Each request names the identity it expects to be active, so the way back has to name the managed
// one. The epochs run 1 and then 2, and the second receipt's previous and current are the first
// one's the other way round.
TEST(AccountSwitch, BackAndForthTakesTheNextEpochsAndTheRegistryFollows) {
    SwitchWorld world;
    const auto there = world.switch_account(world.to_managed());
    ASSERT_TRUE(there) << there.error();
    const auto back = world.switch_account(world.to_system(world.managed_identity()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->operation_epoch, 2u);
    EXPECT_EQ(back->previous, world.managed_identity());
    EXPECT_EQ(back->current, world.system_identity());
    // The registry lists managed profiles only; an empty active account there stands for the
    // system account.
    EXPECT_EQ(world.registry_active(), std::nullopt);
    // Back under the system home: the receipts moved there first are the previous target now.
    EXPECT_EQ(world.desktop_record->codex_home, world.system_home());
    EXPECT_EQ(world.log().back(), "end switch");
}

// Selecting the active account again is not cut short: Codex Desktop is relaunched and the CLI
// sessions are replaced as in any switch. Only the router has nothing to do, so the receipt
// carries epoch 0 and the next epoch is still 1.
TEST(AccountSwitch, TheActiveAccountIsSwitchedToAgainInFull) {
    SwitchWorld world;
    const auto receipt = world.switch_account(world.to_system(world.system_identity()));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->operation_epoch, 0u);
    EXPECT_EQ(receipt->previous, receipt->current);
    const auto& log = world.log();
    // Both names in these entries are .codex, because the home switched to is also the home being
    // left.
    EXPECT_NE(std::find(log.begin(), log.end(), "relaunch .codex .codex"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "replace 2 .codex .codex"), log.end());
    EXPECT_EQ(world.controller()->service.router.next_epoch(), 1u);
}

// If the homes were compared as plain text, the receipt of s1 would seem to belong to some other
// home than the linked one, and the session would not be replaced. The entry with a count of 1
// shows that the link was resolved.
TEST(AccountSwitch, AHomeBehindASymbolicLinkStillOwnsItsSessions) {
    SwitchWorld world;
    // The receipts keep the canonical home; the switch is given the home through a link.
    const auto linked = world.home().parent_path() / "linked-home";
    // The link lies beside the world's home, so the path handed over differs in text from the real
    // one while it leads to the same directory.
    std::filesystem::create_directory_symlink(world.home(), linked);
    world.cli_record->running = {"s1"};
    const auto receipt = commands::switch_codex_account(*world.state, world.desktop, world.cli, world.to_managed(),
                                                        linked);
    ASSERT_TRUE(receipt) << receipt.error();
    const auto& log = world.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "replace 1 " + world.managed_home.filename().string() + " .codex"),
              log.end());
}

// The registry is changed before the router commits, so a router that refuses must have the
// registry undone. The call goes to the controller's own method, since the test holds the
// controller handle throughout.
TEST(AccountSwitch, ACommitFailurePutsTheRegistrysActiveAccountBack) {
    SwitchWorld world;
    // The selection is read before the handle is taken, like the identities in the tests above.
    const auto selection = world.to_managed().selection;
    auto controller = world.controller();
    // A router switch under way refuses every other.
    ASSERT_TRUE(controller->service.router.begin_switch(account_id(world.managed)));
    const auto receipt = controller->switch_codex_account(selection, tests::fixture_now);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(),
              command_error(CommandErrorCode::RouteRejected, "The managed profile selection could not be changed."));
    EXPECT_EQ(controller->registry->active_account_id(), std::nullopt);
    // Loading the registry again from its root shows that the old value was put back on disk as
    // well as in memory.
    const auto reloaded = profile_registry::CodexProfileRegistry::load(controller->registry->root()).value();
    EXPECT_EQ(reloaded.active_account_id(), std::nullopt);
}

// The service is unavailable and both optional parts are empty, so there is no profile home to
// move between. The request names the placeholder identity as the expected and as the selected
// account, and it succeeds with no relaunch or replacement in the log.
TEST(AccountSwitch, OutsideLiveModeOnlyTheRouterChanges) {
    auto desktop_shared = std::make_shared<tests::DesktopSideRecord>();
    auto cli_shared = std::make_shared<tests::CliSideRecord>();
    tests::FakeDesktopSide desktop(desktop_shared);
    tests::FakeCliSide cli(cli_shared);
    auto state = ProviderRuntimeState::from_controller(
        ProviderRuntimeController(ProviderRuntimeService::unavailable(tests::fixture_now), std::nullopt, std::nullopt));
    const domain::EventIdentity placeholder{domain::ProviderId::Codex, account_id("codex-unavailable"), generation(1)};
    const AccountSwitchCommandRequest request{
        placeholder, {account_id("codex-unavailable"), generation(1), std::string(observed_profile_scope)}};
    const auto receipt = switch_codex_account(*state, desktop, cli, request, std::filesystem::path("/home/user"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->current, placeholder);
    EXPECT_EQ(*desktop_shared->log, (tests::RuntimeLog{"begin switch", "end switch"}));
}

// Every refusal of the switch, with what it must leave untouched.
struct RefusalRow {
    const char* name;
    // The setup may be left empty, as in the rows whose fault lies in the request; the test then
    // skips it.
    std::function<void(SwitchWorld&)> setup;
    std::function<AccountSwitchCommandRequest(const SwitchWorld&)> request;
    CommandError error;
    // Whether the router was switched and back again (a new target that failed).
    bool switched_back = false;
    // When set, the command is called with no home directory in place of the world's.
    bool without_home = false;
};

// A named function lets the rows that need the ordinary request share it; those that spoil a
// request build on the same one.
AccountSwitchCommandRequest to_managed(const SwitchWorld& world) { return world.to_managed(); }

// Each row breaks one thing in an otherwise working world, so the error it gets can be traced to
// that one check. Two rows can share a text: a missing registry and a profile gone from the
// registry are answered alike.
const RefusalRow refusals[] = {
    {"CoordinatorPoisoned",
     [](SwitchWorld& world) {
         // The exception unwinds through the held lock, and that poisons the coordinator. It is
         // caught here so that the test can go on to see how the command answers.
         try {
             auto held = world.state->lock_coordinator();
             throw std::runtime_error("fault");
         } catch (const std::runtime_error&) {}
     },
     to_managed,
     {CommandErrorCode::RuntimeUnavailable, "The Codex account switch coordinator is unavailable."}},
    {"DesktopSideRefuses",
     [](SwitchWorld& world) { world.desktop_record->begin_outcomes = {false}; },
     to_managed,
     {CommandErrorCode::RouteRejected, "A Codex account switch is already in progress."}},
    {"NoHomeDirectory",
     {},
     to_managed,
     {CommandErrorCode::RuntimeUnavailable, "The system Codex profile directory is unavailable."},
     false,
     true},
    {"ControllerPoisoned",
     [](SwitchWorld& world) { world.poison_controller(); },
     to_managed,
     {CommandErrorCode::RuntimeUnavailable, "The local provider runtime is unavailable."}},
    {"ExpectedIdentityOfAnotherRevision",
     {},
     [](const SwitchWorld& world) {
         auto request = world.to_managed();
         // Only the generation is changed. The right account under another revision is still
         // refused as stale.
         request.expected_active_identity.credential_generation = generation(2);
         return request;
     },
     {CommandErrorCode::StaleIdentity,
      "The active Codex account changed before this switch was confirmed. Refresh and try again."}},
    {"UnknownAccount",
     {},
     [](const SwitchWorld& world) {
         auto request = world.to_managed();
         request.selection.account_id = account_id("codex-managed-none");
         return request;
     },
     {CommandErrorCode::UnknownAccount, "The selected managed profile is unavailable."}},
    {"OlderRevision",
     {},
     [](const SwitchWorld& world) {
         auto request = world.to_managed();
         // This needs a managed generation of at least 2, because a credential generation is never
         // zero.
         request.selection.credential_generation = generation(request.selection.credential_generation.value() - 1);
         return request;
     },
     {CommandErrorCode::StaleIdentity, "The selected profile revision is stale."}},
    {"ObservedScopeForAManagedAccount",
     {},
     [](const SwitchWorld& world) {
         auto request = world.to_managed();
         // The scope must fit the kind of account. This row and the next swap the two scopes, one
         // in each direction.
         request.selection.selection_scope = observed_profile_scope;
         return request;
     },
     {CommandErrorCode::UnsupportedSelectionScope, "The selection scope does not match the selected Codex account."}},
    {"ManagedScopeForTheSystemAccount",
     {},
     [](const SwitchWorld& world) {
         auto request = world.to_system(world.system_identity());
         request.selection.selection_scope = managed_profile_scope;
         return request;
     },
     {CommandErrorCode::UnsupportedSelectionScope, "The selection scope does not match the selected Codex account."}},
    {"NoRegistry",
     [](SwitchWorld& world) { world.controller()->registry.reset(); },
     to_managed,
     {CommandErrorCode::RuntimeUnavailable, "The managed provider registry is unavailable."}},
    {"ProfileGoneFromTheRegistry",
     [](SwitchWorld& world) { ASSERT_TRUE(world.controller()->registry->remove_profile(world.managed)); },
     to_managed,
     {CommandErrorCode::RuntimeUnavailable, "The managed provider registry is unavailable."}},
    {"SessionlessWithoutLaunchSettings",
     [](SwitchWorld& world) {
         // Without a session and without launch settings there is nothing to reuse and nothing to
         // start. The last row clears the settings only: its session still verifies, so that
         // switch gets as far as the router before it fails.
         auto controller = world.controller();
         controller->service.sessions.clear();
         controller->service.profile_specs.clear();
     },
     to_managed,
     {CommandErrorCode::RuntimeUnavailable, "The managed Codex runtime is unavailable."}},
    {"NewTargetUnavailable",
     [](SwitchWorld& world) { world.controller()->service.profile_specs.clear(); },
     to_managed,
     {CommandErrorCode::RuntimeUnavailable, "The selected managed Codex profile is unavailable."},
     true},
};

class SwitchRefusal : public testing::TestWithParam<RefusalRow> {};

// The failure may come before or after the router has moved, but in both cases the account active
// at the start is active at the end, and Codex Desktop and the CLI sessions hear of nothing.
TEST_P(SwitchRefusal, AnswersItsTextAndTouchesNothingOutside) {
    const RefusalRow& row = GetParam();
    SwitchWorld world;
    // The request is built before the setup runs, because it is read from the world and a setup
    // may poison the controller or take the registry away.
    const auto request = row.request(world);
    if (row.setup) row.setup(world);
    const auto receipt = commands::switch_codex_account(
        *world.state, world.desktop, world.cli, request,
        row.without_home ? std::nullopt : std::optional<std::filesystem::path>(world.home()));
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), row.error);
    // Nothing of Codex Desktop or the CLI sessions was touched, and the flag is down again.
    for (const auto& entry : world.log()) EXPECT_TRUE(entry == "begin switch" || entry == "end switch") << entry;
    EXPECT_FALSE(world.desktop_record->switch_flag);
    EXPECT_FALSE(world.desktop_record->marker);
    // A poisoned controller can't be looked into, so for that row the checks above are all there
    // are.
    if (world.state->controller_poisoned()) return;
    EXPECT_EQ(world.active(), SwitchWorld::system_id);
    // One row removes the registry, and then there is no active account in it to compare.
    if (world.controller()->registry) {
        EXPECT_EQ(world.registry_active(), std::nullopt);
    }
    // A failed new target costs two epochs: the switch there takes 1, the switch back takes 2, and
    // 3 is next. A refusal before the router leaves 1 as the next.
    EXPECT_EQ(world.controller()->service.router.next_epoch(), row.switched_back ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, SwitchRefusal, testing::ValuesIn(refusals), tests::RowName{});

}  // namespace
}  // namespace wrenfold::commands
