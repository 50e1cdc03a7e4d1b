// The usage refresh against the fake Codex program: the managed account's real session (opened by
// a switch to it) with one task, the usage session of a busy account, a session that breaks, an
// error answer to the rate-limit read, a drain while a refresh waits on Codex, and the system
// account read through the system usage runtime's companion.

#include "codex_app_server/connection.h"
#include "codex_desktop_followup/state.h"
#include "commands/switch_world.h"
#include "commands/usage_readings.h"
#include "fakes/fake_codex_scenario.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fake = tests::fake_codex;
using codex_desktop_followup::CodexSystemUsageState;
using nlohmann::json;
using tests::account_id;
using tests::at_unix_ms;
using tests::PrintTo;
using tests::used_ratio;

// The only window is "primary", 300 minutes long, so it is the first window that `used_ratio`
// looks at. A call such as limits(42) comes out of the snapshot as a ratio of 0.42.
json limits(int percent) {
    return fake::result(
        {{"rateLimits",
          {{"primary", {{"usedPercent", percent}, {"windowDurationMins", 300}, {"resetsAt", 1'900'000'000}}}}}});
}

// The address is taken as JSON rather than as a string so that a test can also let Codex report a
// null address, as the "none" row below does.
json account(const json& email) {
    return fake::result(
        {{"account", {{"type", "chatgpt"}, {"email", email}, {"planType", "plus"}}}, {"requiresOpenaiAuth", true}});
}

class CodexUsageRefresh : public testing::Test {
protected:
    // The fake finds its scenario and its log through the environment, which an app-server gets
    // when it is started. Both variables must therefore be set before a test opens its first
    // session.
    void SetUp() override {
        m_installed = fake::install(world.home());
        ::setenv(fake::scenario_variable, m_scenario.c_str(), 1);
        ::setenv(fake::log_variable, m_log.c_str(), 1);
    }
    // The environment belongs to the whole test process, so the variables must not outlive the
    // files in `m_files` that they point to.
    void TearDown() override {
        ::unsetenv(fake::scenario_variable);
        ::unsetenv(fake::log_variable);
    }

    // The fake answers the managed account, each app-server's rate-limit reads in turn with
    // `rate_limits` (the first app-server's first is the switch's) and then 42 %, a thread and its
    // turns.
    void scenario(const json& rate_limits, const json& account_answer = account("work@example.com")) const {
        // Entries of "responses" are used up in order and "default" answers after them. Each
        // app-server begins the list anew, so an app-server opened as a replacement gives the
        // first entry again.
        fake::write_scenario(m_scenario,
                             json{{"requests",
                                   {{"account/read", {{"default", account_answer}}},
                                    {"account/rateLimits/read", {{"responses", rate_limits}, {"default", limits(42)}}},
                                    {"thread/start", {{"default", fake::result({{"thread", {{"id", "thr-1"}}}})}}},
                                    {"turn/start", {{"default", fake::result({{"turn", {{"id", "turn-1"}}}})}}}}}});
    }

    // The managed account active over a session of the fake, with task "task-1" on thread "thr-1".
    void live_managed_task() {
        {
            // The inner scope lets go of the controller before the switch and the thread start
            // below, which work on the same state.
            auto controller = world.controller();
            // With the scripted sessions gone and the client pointing at the fake, the switch has
            // to start a real app-server for the managed account.
            controller->service.sessions.clear();
            controller->service.client.executable = m_installed;
        }
        auto switched = world.switch_account(world.to_managed());
        ASSERT_TRUE(switched) << switched.error();
        auto started = managed_codex_start_thread(
            *world.state, {as_managed(), task(), "/work/project", std::nullopt, std::nullopt, std::nullopt});
        // A failed ASSERT returns from this helper only, which is why the helper returns void and
        // hands nothing back to the test.
        ASSERT_TRUE(started) << started.error();
    }

    // The identity is read from the world at each call, so a request made after a switch carries
    // the credential generation that holds then.
    [[nodiscard]] ManagedCodexIdentityRequest as_managed() const {
        const auto identity = world.managed_identity();
        return {domain::ProviderId::Codex, identity.account_id, identity.credential_generation};
    }
    [[nodiscard]] static domain::TaskId task() { return domain::TaskId::create("task-1").value(); }
    [[nodiscard]] domain::AccountKey managed_key() const { return account_key(account_id(world.managed)); }

    // The map keeps ownership of the session. Tests compare the pointer from before a refresh with
    // the one after it to see whether the same session came back; they must not follow an old
    // pointer, since the refresh may have ended that session.
    [[nodiscard]] ManagedCodexControl* managed_session() const {
        auto controller = world.controller();
        const auto found = controller->service.sessions.find(managed_key());
        return found == controller->service.sessions.end() ? nullptr : found->second.get();
    }

    // How many lines the fake received with `method`, over all its app-servers.
    [[nodiscard]] std::size_t received(const std::string& method) const {
        std::size_t count = 0;
        for (const auto& line : fake::received_lines(m_log)) {
            // The comparison adds one for a matching line and nothing otherwise. The closing quote
            // is part of the pattern, so "thread/start" would not also count a longer method such
            // as "thread/started". The pattern has no space after the colon and so relies on
            // compact JSON in the log.
            count += line.find(R"("method":")" + method + '"') != std::string::npos;
        }
        return count;
    }

    // The runtime passed here is marked as needing reconciliation, so these tests see only the
    // managed account's app-servers in their counts.
    Result<std::string, CommandError> refresh() { return world.state->refresh_provider_usage_internal(system); }
    // The time is counted from the start of the test, not from the last call. After later(15'000),
    // later(30'000) advances the steady clock by the missing 15 seconds, so calls must come with
    // growing values.
    void later(std::uint64_t ms) {
        clock.set(at_unix_ms(tests::fixture_now + ms));
        steady.advance(m_steady_start + std::chrono::milliseconds{ms} - steady.now());
    }

    // The request names task "task-1" and thread "thr-1", so `live_managed_task` has to run first.
    CommandReply start_turn() {
        return managed_codex_start_turn(*world.state,
                                        {as_managed(), task(), "thr-1", "again", std::nullopt, std::nullopt});
    }

    // The order of these members matters: the paths are built from `m_files`, and the world uses
    // both clocks, which the tests move later. Members are destroyed in reverse, so the world goes
    // before its clocks and the directory.
    tests::TempDir m_files;
    std::filesystem::path m_scenario = m_files.path() / "scenario.json";
    std::filesystem::path m_log = m_files.path() / "log.jsonl";
    std::filesystem::path m_installed;
    tests::ManualWallClock clock{at_unix_ms(tests::fixture_now)};
    tests::ManualSteadyClock steady;
    // The steady clock has no fixed zero to compare with, so its first reading is kept as the base
    // for `later` and for checks of `last_refresh`.
    const common::SteadyClock::time_point m_steady_start = steady.now();
    tests::SwitchWorld world{clock, steady};
    CodexSystemUsageState system = tests::busy_system_usage(world.system_home());
};

// The first 42 % answers the switch and the error answers the refresh. An error is still a proper
// answer from a working app-server, so the session is put back and the reading from the switch
// stays in the snapshot.
TEST_F(CodexUsageRefresh, AnErrorAnswerToTheRateLimitReadKeepsTheAppServerAndItsThreads) {
    scenario(json::array({limits(42), fake::error({{"code", -32603}, {"message", "rate limits unavailable"}})}));
    live_managed_task();
    ManagedCodexControl* const own = managed_session();

    auto snapshot = refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(managed_session(), own);
    EXPECT_EQ(received("initialize"), 1U) << "no other app-server was started";
    EXPECT_DOUBLE_EQ(used_ratio(*snapshot, world.managed).value_or(0), 0.42) << "the earlier usage stays";

    // A turn on the old thread goes through only if the account still has a session to carry it,
    // so this checks the kept session in use and not just its pointer.
    auto turn = start_turn();
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ((*turn)["task"]["activeTurnId"], "turn-1");
}

TEST_F(CodexUsageRefresh, ABrokenSessionIsReplacedByOneOpenedFromTheSavedSettings) {
    // The switch reads 55 %, and the refresh's read makes that app-server exit. The replacement
    // starts the list from the top and gives 55 % again.
    scenario(json::array({limits(55), fake::exit_with(1)}));
    live_managed_task();
    // The switch leaves the account at generation 3. This is the base for the check below, where
    // one stored reading makes it 4.
    ASSERT_EQ(world.controller()->service.usage_stream_generations.at(managed_key()), 3U);

    auto snapshot = refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_NE(managed_session(), nullptr);
    EXPECT_EQ(received("initialize"), 2U);
    // The broken app-server's process may still be ending when the refresh returns, so the count
    // is polled until it settles.
    EXPECT_TRUE(tests::eventually([] { return codex_app_server::running_app_server_children() == 1; }))
        << "only the new app-server runs";
    EXPECT_EQ(world.controller()->service.usage_stream_generations.at(managed_key()), 4U)
        << "the new session's reading was stored";
    // The switch had already stored 0.55, so this value alone would not prove a new reading; the
    // step from generation 3 to 4 does.
    EXPECT_DOUBLE_EQ(used_ratio(*snapshot, world.managed).value_or(0), 0.55);
}

// The page's drain of the account asks while the refresh waits on Codex's answer, which comes
// three seconds after Codex reported progress on the task's thread.
TEST_F(CodexUsageRefresh, ADrainDuringARefreshIsRefusedAndTheNextGetsWhatCodexSentMeanwhile) {
    const json progress = fake::notification(
        "item/completed", {{"threadId", "thr-1"}, {"turnId", "turn-0"}, {"item", {{"id", "item-1"}}}});
    // The inner array is the script for a single read: a notification, a pause of three seconds,
    // then the answer. The switch uses the first entry, so the refresh meets this one.
    scenario(json::array({limits(42), json::array({progress, fake::delay_ms(3'000), limits(55)})}));
    live_managed_task();

    std::optional<Result<std::string, CommandError>> refreshed;
    // The refresh blocks until Codex answers, so it runs on a thread of its own while the test
    // drains the account from this one.
    std::thread run([&] { refreshed = refresh(); });
    // Once the log shows the notification as sent, the refresh has taken the session out and waits
    // for the delayed answer. The result is only kept here, because a failed ASSERT before the
    // join would leave the function with a joinable thread, and its destructor ends the process.
    const bool reported = tests::eventually([&] {
        for (const auto& line : fake::sent_lines(m_log)) {
            if (line.find("item/completed") != std::string::npos) return true;
        }
        return false;
    });
    // This must fall within the three-second pause, while the session is out.
    auto during = managed_codex_drain_events(*world.state, {as_managed()});
    run.join();
    ASSERT_TRUE(reported);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), command_error(CommandErrorCode::RuntimeUnavailable,
                                            "An exact active live managed Codex session is required."));
    // The optional shows that the thread filled in a result, the second test that the result is no
    // error. Reading it is sound only after the join.
    ASSERT_TRUE(refreshed && *refreshed);

    auto after = managed_codex_drain_events(*world.state, {as_managed()});
    ASSERT_TRUE(after) << after.error();
    const json events = json::parse(*after)["events"];
    // The notification arrived while the rate-limit read was waiting. The session kept it and
    // brought it back, so the first drain after the refresh hands it out.
    ASSERT_EQ(events.size(), 1U) << *after;
    // The notification names only the thread "thr-1"; the task is found through the record that
    // `live_managed_task` made.
    EXPECT_EQ(events[0]["taskId"], "task-1");
    EXPECT_EQ(events[0]["method"], "item/completed");
    EXPECT_EQ(events[0]["itemId"], "item-1");
}

TEST_F(CodexUsageRefresh, ABusyAccountIsReadOverAUsageSessionUntilItIsIdleAgain) {
    // Each app-server reads 55 % first, then 60 %: the managed account's for the switch and at
    // last, the usage session's in the two busy runs.
    scenario(json::array({limits(55), limits(60)}));
    // The switch uses the first entry of the managed session's list, 55 %, so that session's next
    // read will give 60 %.
    live_managed_task();
    // The fake answers the turn's start but sends no end for it, so the account stays busy until
    // the test clears the turn by hand.
    ASSERT_TRUE(start_turn());
    ManagedCodexControl* const own = managed_session();
    const auto usage_session = [this] { return world.controller()->service.usage_sessions.contains(managed_key()); };

    auto first = refresh();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(managed_session(), own);
    EXPECT_TRUE(usage_session());
    EXPECT_EQ(received("initialize"), 2U) << "one usage session was opened";
    EXPECT_DOUBLE_EQ(used_ratio(*first, world.managed).value_or(0), 0.55);

    // Fifteen seconds is the shortest wait after which a refresh runs again rather than answering
    // from the throttle.
    later(15'000);
    auto second = refresh();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(received("initialize"), 2U) << "the usage session was used again";
    EXPECT_TRUE(usage_session());
    // The value also shows that the same app-server answered: a newly opened usage session would
    // have begun again at 55 %.
    EXPECT_DOUBLE_EQ(used_ratio(*second, world.managed).value_or(0), 0.60);

    {
        // The end of the turn is written straight into the records, the list of turns and the
        // state together. The scope gives the controller back before the next refresh needs it.
        auto controller = world.controller();
        for (auto& record : controller->managed_tasks) {
            record.active_turns.clear();
            record.state = codex_sessions::CodexManagedState::Idle;
        }
    }
    later(30'000);
    auto third = refresh();
    ASSERT_TRUE(third) << third.error();
    // An idle account can lend its own session again, so the separate one is closed.
    EXPECT_FALSE(usage_session());
    EXPECT_EQ(managed_session(), own);
    EXPECT_EQ(received("initialize"), 2U);
    // One read by the switch, two over the usage session and one over the managed session make
    // four.
    EXPECT_EQ(received("account/rateLimits/read"), 4U);
    EXPECT_DOUBLE_EQ(used_ratio(*third, world.managed).value_or(0), 0.60);
    // The switch leaves generation 3, and the three refreshes each store one reading, whichever
    // session it came from: 3 + 3 = 6.
    EXPECT_EQ(world.controller()->service.usage_stream_generations.at(managed_key()), 6U);
    EXPECT_TRUE(tests::eventually([] { return codex_app_server::running_app_server_children() == 1; }))
        << "the usage session's app-server ended";
}

// The system account, read over the system usage runtime's companion; the managed account keeps
// its scripted session, which gives no usage.
class SystemUsageRefresh : public CodexUsageRefresh {
protected:
    // The base must run first, since it sets `m_installed`, from which the client is made. That is
    // also why the runtime is an optional filled here and not an initialized member.
    void SetUp() override {
        CodexUsageRefresh::SetUp();
        system_usage.emplace(CodexSystemUsageState::from_codex_home(
            CodexAppServerClient{m_installed, std::chrono::milliseconds{10'000}}, world.system_home()));
    }

    // Unlike `refresh`, this passes a runtime that is idle and has a program to start, so the
    // system account is read too.
    Result<std::string, CommandError> refresh_system() {
        return world.state->refresh_provider_usage_internal(*system_usage);
    }

    std::optional<CodexSystemUsageState> system_usage;
};

struct AddressRow {
    const char* name;
    json email;
    bool stored;
};

class SystemUsageAddress : public SystemUsageRefresh, public testing::WithParamInterface<AddressRow> {};

// The system account is known as "me@example.com"; Codex may report its address in other letters
// or with white space around it, and the reading is still the account's.
TEST_P(SystemUsageAddress, UsageIsStoredOnlyForTheSameAddressInAnyLetterCaseAndSurroundingSpace) {
    // The list of responses is empty, so the rate-limit read gets the default 42 % in each row.
    // Only the reported address decides whether it is stored.
    scenario(json::array(), account(GetParam().email));
    auto snapshot = refresh_system();
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto ratio = used_ratio(*snapshot, tests::SwitchWorld::system_id);
    EXPECT_EQ(ratio.has_value(), GetParam().stored);
    // This holds for the rows with another or no address as well: the reading is dropped, but the
    // session that gave it is kept.
    auto runtime = system_usage->lock();
    EXPECT_TRUE(runtime->companion) << "the session that read goes back to the runtime";
}

// The no-break space is not an ASCII blank, so trimming only spaces, tabs and line feeds would
// fail that row. The last row makes the address a JSON null.
INSTANTIATE_TEST_SUITE_P(Rows, SystemUsageAddress,
                         testing::Values(AddressRow{"same", "me@example.com", true},
                                         AddressRow{"letter_case", "ME@Example.COM", true},
                                         AddressRow{"spaces_around", " me@example.com ", true},
                                         AddressRow{"tab_line_feed_and_case", "\tMe@Example.com\n", true},
                                         AddressRow{"no_break_space_before", "\u00a0me@example.com", true},
                                         AddressRow{"another", "you@example.com", false},
                                         AddressRow{"none", nullptr, false}),
                         tests::RowName{});

TEST_F(SystemUsageRefresh, ANewCompanionClearsTheModelCache) {
    scenario(json::array());
    // The cache only has to be present. The lock is a temporary that ends with this statement,
    // before the refresh needs the runtime.
    system_usage->lock()->model_capabilities.emplace();
    ASSERT_TRUE(refresh_system());
    auto runtime = system_usage->lock();
    EXPECT_TRUE(runtime->companion);
    EXPECT_FALSE(runtime->model_capabilities);
    EXPECT_EQ(received("initialize"), 1U);
}

TEST_F(SystemUsageRefresh, TwoFailedAttemptsStillEndInTheSnapshot) {
    // The error is the answer to the account read, not to the rate-limit read. Each attempt opens
    // an app-server of its own, which gives the two "initialize" lines, and neither stays as
    // companion.
    scenario(json::array(), fake::error({{"code", -32603}, {"message", "no"}}));
    auto snapshot = refresh_system();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(received("initialize"), 2U);
    EXPECT_EQ(used_ratio(*snapshot, tests::SwitchWorld::system_id), std::nullopt);
    EXPECT_FALSE(system_usage->lock()->companion);
    // The run is recorded although the system account could not be read, so failures fall under
    // the throttle too. The steady clock has not moved, hence the start time.
    EXPECT_EQ(world.state->last_refresh.load(), m_steady_start);
}

struct BusyRow {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the rows capture nothing.
    void (*make_busy)(codex_desktop_followup::FollowupRuntime&);
};

class SystemUsageBusy : public SystemUsageRefresh, public testing::WithParamInterface<BusyRow> {};

TEST_P(SystemUsageBusy, ARuntimeThatIsNotIdleIsLeftAlone) {
    scenario(json::array());
    // The lock lasts until the end of this statement, so the refresh finds the runtime free and is
    // turned away by its state alone.
    GetParam().make_busy(*system_usage->lock());
    auto snapshot = refresh_system();
    ASSERT_TRUE(snapshot) << snapshot.error();
    // No app-server is even started for a runtime that is not idle.
    EXPECT_EQ(received("initialize"), 0U);
    EXPECT_EQ(used_ratio(*snapshot, tests::SwitchWorld::system_id), std::nullopt);
}

// Each row sets one thing on an otherwise idle runtime, so each proves that its condition is
// enough by itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, SystemUsageBusy,
    testing::Values(
        BusyRow{"switch", [](codex_desktop_followup::FollowupRuntime& r) { r.account_switch_in_progress = true; }},
        BusyRow{"reconciliation", [](codex_desktop_followup::FollowupRuntime& r) { r.reconciliation_required = true; }},
        BusyRow{"turn_in_flight",
                [](codex_desktop_followup::FollowupRuntime& r) { r.active_turns.emplace("thread-1", "turn-1"); }},
        BusyRow{"handoff", [](codex_desktop_followup::FollowupRuntime& r) { r.reserved_threads.insert("thread-1"); }}),
    tests::RowName{});

}  // namespace
}  // namespace wrenfold::commands
