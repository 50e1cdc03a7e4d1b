// The usage refresh over scripted sessions, a wall clock the test sets and a steady clock it
// advances: the throttle (also across a wall clock set back or forward) and the in-flight flag, what a refresh stores and where each session goes back, what an account changed
// while its session was out gets, and a switch to an account whose session is out.

#include "codex_desktop_followup/state.h"
#include "commands/managed_runtime.h"
#include "commands/switch_world.h"
#include "commands/usage_readings.h"
#include "fakes/fake_codex_scenario.h"
#include "support/clocks.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fake = tests::fake_codex;
using codex_desktop_followup::CodexSystemUsageState;
using nlohmann::json;
using tests::account_id;
using tests::at_unix_ms;
using tests::busy_system_usage;
using tests::ManagedRuntime;
using tests::PrintTo;
using tests::used_ratio;

// These tests run on two managed accounts with scripted sessions, `runtime.a` for the first and
// `runtime.b` for the second. A test queues what a session will answer in `refreshes` and may hook
// `during_refresh`, which runs while that session is being asked. The refresh does not hold the
// controller then, so a hook can take it and change the account.
class UsageRefresh : public testing::Test {
protected:
    // The live reading of `account` as its session gives it, with the five-hour window at `percent`.
    [[nodiscard]] CodexLiveProfile reading(const char* account, double percent) const {
        auto controller = runtime.controller();
        // The reading carries the launch settings the service holds at this moment. A refresh
        // accepts it only while they still agree, so tests provoke a mismatch by changing one side
        // afterwards.
        const auto& spec = controller->service.profile_specs.at(account_key(account_id(account)));
        return tests::live_profile(spec, spec.label + "@example.com", true,
                                   tests::usage_windows(tests::fixture_now, percent));
    }

    Result<std::string, CommandError> refresh() { return runtime.state->refresh_provider_usage_internal(system); }

    // The log covers both accounts, so a refresh that runs adds two entries and a throttled one
    // adds none. The spaces around the name keep longer words from matching.
    [[nodiscard]] std::size_t refreshes_asked() const {
        std::size_t count = 0;
        for (const auto& entry : runtime.log()) count += entry.find(" refresh_profile ") != std::string::npos;
        return count;
    }

    // The pointer serves for comparison only; the service owns the session and may have ended it
    // by the time of a second look.
    [[nodiscard]] ManagedCodexControl* session_of(const char* account) const {
        auto controller = runtime.controller();
        const auto found = controller->service.sessions.find(account_key(account_id(account)));
        return found == controller->service.sessions.end() ? nullptr : found->second.get();
    }

    // Both clocks on by `ms`, as when no one touches the wall clock.
    void later(std::uint64_t ms) {
        // Both clocks are set relative to the start of the test, so a second call does not add to
        // the first. The steady clock can only be advanced, which is why the difference to its
        // present reading is worked out.
        clock.set(at_unix_ms(tests::fixture_now + ms));
        steady.advance(m_steady_start + std::chrono::milliseconds{ms} - steady.now());
    }

    tests::TempDir m_dirs;
    // The clocks stand before the runtime because it is built over them, and they must still be
    // there when it is destroyed.
    tests::ManualWallClock clock{at_unix_ms(tests::fixture_now)};
    tests::ManualSteadyClock steady;
    const common::SteadyClock::time_point m_steady_start = steady.now();
    ManagedRuntime runtime{clock, steady};
    // This runtime keeps the system account out of the refresh, so the counts concern the two
    // managed accounts only.
    CodexSystemUsageState system = busy_system_usage(m_dirs.path());
};

// The first call comes at time zero, so `later_ms` is also the time between the two calls.
struct ThrottleRow {
    const char* name;
    std::uint64_t later_ms;
    bool runs_again;
};

class UsageRefreshThrottle : public UsageRefresh, public testing::WithParamInterface<ThrottleRow> {};

TEST_P(UsageRefreshThrottle, ASecondCallRunsOnlyFifteenSecondsAfterTheFirst) {
    const ThrottleRow& row = GetParam();
    ASSERT_TRUE(refresh());
    EXPECT_EQ(refreshes_asked(), 2U) << "the first call always runs, for both managed accounts";
    // The time of the run is taken from the steady clock, not from the wall clock.
    EXPECT_EQ(runtime.state->last_refresh.load(), m_steady_start);

    later(row.later_ms);
    auto again = refresh();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(refreshes_asked(), row.runs_again ? 4U : 2U);
    // A throttled call must leave the recorded time alone. If it moved it, a page asking every few
    // seconds would push the next run away for ever.
    EXPECT_EQ(runtime.state->last_refresh.load(),
              m_steady_start + std::chrono::milliseconds{row.runs_again ? row.later_ms : 0});
    // The throttled call is no error: it answers the same text as a direct snapshot of the
    // controller.
    EXPECT_EQ(*again, runtime.controller()->snapshot());
    // The flag must be down after both kinds of call, or later refreshes would be taken for calls
    // during a run.
    EXPECT_FALSE(runtime.state->refresh_in_flight.load());
}

// The limit itself counts as past: 14'999 ms answers from the throttle and 15'000 ms runs.
INSTANTIATE_TEST_SUITE_P(Rows, UsageRefreshThrottle,
                         testing::Values(ThrottleRow{"just_inside", 14'999, false},
                                         ThrottleRow{"exactly_fifteen_seconds", 15'000, true},
                                         ThrottleRow{"at_the_same_moment", 0, false}),
                         tests::RowName{});

// The two durations are separate so that a row can make the clocks disagree; only `passed` may
// decide `runs_again`.
struct WallStepRow {
    const char* name;
    std::chrono::milliseconds wall_step;  // how far the wall clock is set, on top of the time passed
    std::chrono::milliseconds passed;  // on the steady clock
    bool runs_again;
};

class UsageRefreshWallStep : public UsageRefresh, public testing::WithParamInterface<WallStepRow> {};

// The user or the time service may set the wall clock at any moment; the throttle measures the
// time that really passed.
TEST_P(UsageRefreshWallStep, ASecondCallRunsOnlyFifteenSecondsOfSteadyTimeAfterTheFirst) {
    const WallStepRow& row = GetParam();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(refreshes_asked(), 2U);

    // The wall clock gets both the time passed and the step, the steady clock the time passed
    // alone.
    clock.set(at_unix_ms(tests::fixture_now) + row.wall_step + row.passed);
    steady.advance(row.passed);
    auto again = refresh();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(refreshes_asked(), row.runs_again ? 4U : 2U);
    // The empty duration is zero, so a row that does not run expects the time of the first call.
    EXPECT_EQ(runtime.state->last_refresh.load(),
              m_steady_start + (row.runs_again ? row.passed : std::chrono::milliseconds{}));
    EXPECT_EQ(*again, runtime.controller()->snapshot());
}

// In "set_back_a_minute" the wall clock ends 40 seconds before the first call, yet 20 steady
// seconds passed and the refresh runs. In "set_forward_an_hour" it ends 3601 seconds later, but
// only one second really passed, so it does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, UsageRefreshWallStep,
    testing::Values(WallStepRow{"set_back_an_hour", -std::chrono::hours{1}, std::chrono::seconds{15}, true},
                    WallStepRow{"set_back_a_minute", -std::chrono::minutes{1}, std::chrono::seconds{20}, true},
                    WallStepRow{"set_forward_an_hour", std::chrono::hours{1}, std::chrono::seconds{1}, false}),
    tests::RowName{});

TEST_F(UsageRefresh, ACallDuringARunAnswersTheCurrentSnapshotAtOnce) {
    std::optional<Result<std::string, CommandError>> inner;
    // The hook calls the refresh again from inside the first one, on the same thread. If the inner
    // call waited for the outer to finish, neither could end.
    runtime.a->during_refresh = [&] {
        clock.set(at_unix_ms(tests::fixture_now + 60'000));
        inner = refresh();
    };
    runtime.a->refreshes.push_back(reading(ManagedRuntime::first, 55));
    ASSERT_TRUE(refresh());
    // The first part fails if the hook never ran, the second if the inner call gave an error.
    ASSERT_TRUE(inner && *inner) << "the inner call was not answered";
    // The two entries are those of the outer run, one for each account.
    EXPECT_EQ(refreshes_asked(), 2U) << "the inner call asked no session";
    EXPECT_EQ(used_ratio(**inner, ManagedRuntime::first), std::nullopt) << "the new usage is not committed yet";
}

TEST_F(UsageRefresh, AReadingIsStoredAsTheAccountsNextStreamAndTheSessionGoesBack) {
    runtime.a->refreshes.push_back(reading(ManagedRuntime::first, 55));
    runtime.b->refreshes.push_back(reading(ManagedRuntime::second, 12));
    ManagedCodexControl* const own = session_of(ManagedRuntime::first);
    // It starts as false, so the test also fails if the hook is never called.
    bool out_during_refresh = false;
    runtime.a->during_refresh = [&] {
        auto controller = runtime.controller();
        // A session that is out is missing from `sessions` but noted in
        // `sessions_out_for_refresh`, so the account does not look like one without a session. The
        // size of one shows that the second account's session is not out at the same time.
        out_during_refresh = !controller->service.sessions.contains(account_key(account_id(ManagedRuntime::first))) &&
                             controller->service.sessions_out_for_refresh.size() == 1;
    };
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(out_during_refresh);
    EXPECT_DOUBLE_EQ(used_ratio(*snapshot, ManagedRuntime::first).value_or(0), 0.55);
    EXPECT_DOUBLE_EQ(used_ratio(*snapshot, ManagedRuntime::second).value_or(0), 0.12);
    // The very same session object returns, and with it whatever it has gathered. `session_of`
    // takes the controller itself, so it is called before the test takes it below.
    EXPECT_EQ(session_of(ManagedRuntime::first), own);
    auto controller = runtime.controller();
    EXPECT_TRUE(controller->service.sessions_out_for_refresh.empty());
    // The account starts at generation 2 and one stored reading makes it 3. Where nothing is
    // stored it stays at 2, as the tests of changed accounts check.
    EXPECT_EQ(controller->service.usage_stream_generations.at(account_key(account_id(ManagedRuntime::first))), 3U);
    // The usage is stamped with wall time, although the throttle runs on steady time.
    EXPECT_EQ(controller->service.usage_clock_unix_ms, tests::fixture_now);
}

TEST_F(UsageRefresh, OutsideLiveModeTheSnapshotIsAnsweredAndTheRunNotRecorded) {
    // This state is built apart from the fixture's runtime but over the same clocks.
    auto state = ProviderRuntimeState::from_controller(
        ProviderRuntimeController(ProviderRuntimeService::unavailable(tests::fixture_now), std::nullopt, std::nullopt),
        clock, steady);
    auto snapshot = state->refresh_provider_usage_internal(system);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(json::parse(*snapshot)["dataMode"], "unavailable");
    // Since nothing was read, no time is recorded and the throttle has nothing to count from once
    // the runtime goes live.
    EXPECT_EQ(state->last_refresh.load(), never_refreshed);
    EXPECT_FALSE(state->refresh_in_flight.load());
}

TEST_F(UsageRefresh, APoisonedControllerEndsTheRunAndTheNextCallRunsAgain) {
    // Throwing while the lock is held is what poisons the controller. The exception is caught
    // inside the hook, so the refresh itself sees only a controller it can no longer take when it
    // comes to store the reading.
    runtime.a->during_refresh = [&] {
        try {
            auto held = runtime.state->lock();
            throw std::runtime_error("fault");
        } catch (const std::runtime_error&) {}
    };
    auto refused = refresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), command_error(CommandErrorCode::RuntimeUnavailable, runtime_unavailable_text));
    // Both values are read straight from the state, since the controller cannot be taken any more.
    // The run left no time and no raised flag behind, so neither stands in the way of the next
    // call.
    EXPECT_EQ(runtime.state->last_refresh.load(), never_refreshed);
    EXPECT_FALSE(runtime.state->refresh_in_flight.load());
}

// The answer is a function of a good reading, so a row can replace it by an error or change a
// single setting in it.
struct OutcomeRow {
    const char* name;
    // What the first account's session answers, given the reading it would give.
    std::function<Result<CodexLiveProfile, CodexAppServerError>(CodexLiveProfile)> answer;
    // Whether the session is put back or ended; in no row is usage stored.
    bool session_kept;
};

class UsageRefreshOutcome : public UsageRefresh, public testing::WithParamInterface<OutcomeRow> {};

// No Codex program can be started here, so an account whose session was closed stays without one.
TEST_P(UsageRefreshOutcome, OnlyAnErrorAnswerKeepsASessionThatGaveNoUsage) {
    // Otherwise the refresh could open a new session in place of a closed one, and the checks
    // below would find that one.
    runtime.controller()->service.client.executable = m_dirs.path() / "no-codex";
    runtime.a->refreshes.push_back(GetParam().answer(reading(ManagedRuntime::first, 55)));
    ManagedCodexControl* const own = session_of(ManagedRuntime::first);
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(used_ratio(*snapshot, ManagedRuntime::first), std::nullopt);
    // The record belongs to the test's runtime and outlives the session, so it can be asked even
    // when the session is gone.
    EXPECT_EQ(runtime.a->alive.load(), GetParam().session_kept);
    EXPECT_EQ(session_of(ManagedRuntime::first), GetParam().session_kept ? own : nullptr);
    EXPECT_NE(session_of(ManagedRuntime::second), nullptr) << "the other account is not touched";
}

// Only "error_answer" shows a session that still works and still belongs to the account. After a
// time-out or a broken protocol the next answer could not be relied on, and a session of another
// principal must not stay under this account.
INSTANTIATE_TEST_SUITE_P(
    Rows, UsageRefreshOutcome,
    testing::Values(
        OutcomeRow{"error_answer", [](CodexLiveProfile) { return fail(CodexAppServerError::Rejected); }, true},
        OutcomeRow{"time_out", [](CodexLiveProfile) { return fail(CodexAppServerError::Timeout); }, false},
        OutcomeRow{"broken_protocol", [](CodexLiveProfile) { return fail(CodexAppServerError::Protocol); }, false},
        OutcomeRow{"another_principal", [](CodexLiveProfile) { return fail(CodexAppServerError::ProfileMismatch); },
                   false},
        OutcomeRow{"another_generation",
                   [](CodexLiveProfile live) -> Result<CodexLiveProfile, CodexAppServerError> {
                       // The call itself succeeds here, but the reading names a credential
                       // generation other than the one the service holds, so the session is not
                       // the account's any more.
                       live.spec.credential_generation = tests::generation(8);
                       return live;
                   },
                   false},
        OutcomeRow{"other_launch_settings",
                   [](CodexLiveProfile live) -> Result<CodexLiveProfile, CodexAppServerError> {
                       // The generation still agrees in this row; a difference in one launch
                       // setting is enough to refuse the session.
                       live.spec.sqlite_home = "/elsewhere";
                       return live;
                   },
                   false}),
    tests::RowName{});

// The change is made to the service while the session is out, so the refresh meets it only when it
// takes the controller again.
struct ChangeRow {
    const char* name;
    std::function<void(ProviderRuntimeService&, const domain::AccountKey&)> change;
};

class UsageRefreshChange : public UsageRefresh, public testing::WithParamInterface<ChangeRow> {};

TEST_P(UsageRefreshChange, AnAccountChangedWhileItsSessionWasOutGetsNoUsageAndTheSessionEnds) {
    // The reading is made before the change and keeps the old settings, just as a real session
    // opened earlier would.
    runtime.a->refreshes.push_back(reading(ManagedRuntime::first, 55));
    runtime.a->during_refresh = [&] {
        auto controller = runtime.controller();
        // The controller taken in the hook is given back at its end, before the refresh needs it
        // to store the reading.
        GetParam().change(controller->service, account_key(account_id(ManagedRuntime::first)));
    };
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE(runtime.a->alive.load());
    // The session must not be put back: it would stand under a removed account or hold credentials
    // that were replaced.
    EXPECT_EQ(session_of(ManagedRuntime::first), nullptr);
    auto controller = runtime.controller();
    const auto key = account_key(account_id(ManagedRuntime::first));
    // Generation 2 is the starting value, so no reading was stored; a stored one would have made
    // it 3.
    EXPECT_EQ(controller->service.usage_stream_generations.at(key), 2U);
    // The mark goes away also when the session does not return. If it stayed, the account would go
    // on counting as one whose session is out.
    EXPECT_TRUE(controller->service.sessions_out_for_refresh.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UsageRefreshChange,
    testing::Values(ChangeRow{"removed",
                              [](ProviderRuntimeService& service, const domain::AccountKey& key) {
                                  // An account is known to both the router and the launch
                                  // settings, so removing it takes both steps.
                                  service.router = std::move(
                                      *service.router_without_managed_profile(key.account_id).value());
                                  service.profile_specs.erase(key);
                              }},
                    ChangeRow{"signed_in_again",
                              [](ProviderRuntimeService& service, const domain::AccountKey& key) {
                                  auto& spec = service.profile_specs.at(key);
                                  // The account remains, but its generation no longer matches the
                                  // one in the reading. This is the reverse of the
                                  // "another_generation" row, where the session's side differs.
                                  spec.credential_generation = tests::generation(8);
                              }}),
    tests::RowName{});

TEST_F(UsageRefresh, ASessionInstalledMeanwhileWinsAndTheLeasedOneEnds) {
    // The test holds the new session's record itself, so it can tell the two sessions apart by
    // their `alive` flags.
    auto installed = std::make_shared<tests::ScriptedRecord>();
    runtime.a->refreshes.push_back(reading(ManagedRuntime::first, 55));
    runtime.a->during_refresh = [&] {
        // This puts a session under the account's key while the first one is out. Putting the
        // leased session back over it would end the newer one.
        runtime.controller()->service.sessions.insert_or_assign(account_key(account_id(ManagedRuntime::first)),
                                                                std::make_unique<tests::ScriptedControl>(installed));
    };
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE(runtime.a->alive.load());
    EXPECT_TRUE(installed->alive.load());
    // The leased session ends, but its reading counts all the same, since the account's settings
    // did not change.
    EXPECT_DOUBLE_EQ(used_ratio(*snapshot, ManagedRuntime::first).value_or(0), 0.55);
}

// While its session is out, an idle account's commands are refused as for an account without
// one; nothing Codex sent meanwhile is lost, since the session keeps it.
TEST_F(UsageRefresh, TheAccountsCommandsAreRefusedWhileItsSessionIsOut) {
    std::optional<commands::CommandReply> during;
    // The reply is kept and checked after the refresh, because the hook runs in the middle of it.
    runtime.a->during_refresh = [&] { during = tests::drain_events(*runtime.state, ManagedRuntime::as_first()); };
    ASSERT_TRUE(refresh());
    ASSERT_TRUE(during);
    // The check above asks whether the hook ran, this one whether its drain was refused.
    ASSERT_FALSE(*during);
    EXPECT_EQ(during->error(), command_error(CommandErrorCode::RuntimeUnavailable,
                                             "An exact active live managed Codex session is required."));
    // The same request succeeds once the session is back, so the refusal lasted only as long as
    // the lease.
    EXPECT_TRUE(tests::drain_events(*runtime.state, ManagedRuntime::as_first()));
}

// A running turn keeps its account's session; without a Codex program no usage session can be
// opened, so the account is read by none.
TEST_F(UsageRefresh, ABusyAccountsSessionIsNotAsked) {
    // The active turn is what makes the account busy; the second account stays idle and serves as
    // the comparison.
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thread-1", "turn-1");
    runtime.controller()->service.client.executable = m_dirs.path() / "no-codex";
    // A reading lies ready, so a refresh that did ask this session would show up as 0.55 in the
    // snapshot.
    runtime.a->refreshes.push_back(reading(ManagedRuntime::first, 55));
    runtime.b->refreshes.push_back(reading(ManagedRuntime::second, 12));
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(runtime.a->calls(), std::vector<std::string>{});
    EXPECT_TRUE(runtime.a->alive.load());
    EXPECT_EQ(used_ratio(*snapshot, ManagedRuntime::first), std::nullopt);
    // An account that cannot be read does not stop the run for the others.
    EXPECT_DOUBLE_EQ(used_ratio(*snapshot, ManagedRuntime::second).value_or(0), 0.12);
}

// The switch to an account whose session is out for a refresh: with the fake Codex program as
// the client, so that any app-server the switch started would show in its log.
class SwitchDuringRefresh : public testing::Test {
protected:
    // The world keeps its scripted session and only the program behind the client is replaced. The
    // scenario is empty because no request is expected: anything that reaches the fake shows in
    // its log.
    void SetUp() override {
        const auto installed = fake::install(world.home());
        fake::write_scenario(m_scenario, json::object());
        ::setenv(fake::scenario_variable, m_scenario.c_str(), 1);
        ::setenv(fake::log_variable, m_log.c_str(), 1);
        world.controller()->service.client.executable = installed;
    }
    // The two paths lie in `m_files`, which goes away with this test, so no later test may inherit
    // them.
    void TearDown() override {
        ::unsetenv(fake::scenario_variable);
        ::unsetenv(fake::log_variable);
    }

    tests::TempDir m_files;
    std::filesystem::path m_scenario = m_files.path() / "scenario.json";
    std::filesystem::path m_log = m_files.path() / "log.jsonl";
    tests::ManualWallClock clock{at_unix_ms(tests::fixture_now)};
    tests::SwitchWorld world{clock};
    CodexSystemUsageState system = busy_system_usage(m_files.path());
};

// The switch happens inside the hook, while the managed account's session is out. It must treat
// the account as having a session, or it would start a second app-server and lose the threads of
// the first. The refresh then has to put the session back under an account that has become active
// in the meantime.
TEST_F(SwitchDuringRefresh, TheSwitchCountsTheSessionAsTheAccountsAndTheRefreshPutsItBack) {
    // A task of the managed account, started while it was active, then the system account again.
    ASSERT_TRUE(world.switch_account(world.to_managed()));
    // The identity is read after the switch and used for the task, for the way back to the system
    // account and for the last turn, which all have to name the same credential generation.
    const auto identity = world.managed_identity();
    const ManagedCodexIdentityRequest as_managed{domain::ProviderId::Codex, identity.account_id,
                                                 identity.credential_generation};
    // The scripted session hands out the handles queued for it, so the thread must be there before
    // the task asks for one.
    world.session->threads.push_back(codex_protocol::CodexThreadHandle{"thread-1"});
    ASSERT_TRUE(managed_codex_start_thread(*world.state, {as_managed, domain::TaskId::create("task-1").value(),
                                                          "/work/project", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(world.switch_account(world.to_system(identity)));
    // The count is taken after the preparing switches, so that only the switch made during the
    // refresh could raise it.
    const int synchronized = world.session->synchronized.load();

    std::optional<Result<router::SwitchReceipt, CommandError>> switched;
    world.session->during_refresh = [&] { switched = world.switch_account(world.to_managed()); };
    // The reading uses the service's present settings, so it is accepted if the switch leaves them
    // as they are.
    world.session->refreshes.push_back(
        tests::live_profile(world.controller()->service.profile_specs.at(account_key(identity.account_id)),
                            "work@example.com", true, tests::usage_windows(tests::fixture_now, 55)));
    auto snapshot = world.state->refresh_provider_usage_internal(system);
    ASSERT_TRUE(snapshot) << snapshot.error();

    ASSERT_TRUE(switched && *switched) << "the switch was not made during the refresh";
    EXPECT_EQ(world.active(), world.managed);
    EXPECT_TRUE(fake::received_lines(m_log).empty()) << "no second app-server was started";
    // The switch did not synchronize the session that was out.
    EXPECT_EQ(world.session->synchronized.load(), synchronized);
    EXPECT_TRUE(world.session->alive.load());
    {
        // The scope gives the controller back before the snapshot and the turn below take it
        // again.
        auto controller = world.controller();
        ASSERT_EQ(controller->managed_tasks.size(), 1U) << "the account's records were kept";
        EXPECT_TRUE(controller->service.sessions.contains(account_key(identity.account_id)));
    }
    // The usage is read from a new snapshot and belongs to the account that the switch made active
    // during the run.
    EXPECT_DOUBLE_EQ(used_ratio(world.controller()->snapshot(), world.managed).value_or(0), 0.55);

    // The task from before both switches takes a new turn on its old thread, which needs its
    // record and the returned session together.
    world.session->turns.push_back(codex_protocol::CodexTurnHandle{"turn-2"});
    auto turn = managed_codex_start_turn(*world.state, {as_managed, domain::TaskId::create("task-1").value(),
                                                        "thread-1", "again", std::nullopt, std::nullopt});
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ((*turn)["task"]["activeTurnId"], "turn-2");
}

}  // namespace
}  // namespace wrenfold::commands
