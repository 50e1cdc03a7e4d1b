// The managed sign-in against the fake Codex program, with a real registry in a temporary
// configuration folder, a browser opener that records what it was asked to open, a steady clock
// the test moves, and the runtime application's two neighbours recording the switch that follows
// a completed sign-in.

#include "codex_app_server/fake_codex_fixture.h"
#include "commands/commands.h"
#include "commands/runtime_fixtures.h"
#include "commands/runtime_sides.h"
#include "fakes/fake_codex_scenario.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::tests {
namespace {

namespace fs = std::filesystem;
namespace fake = fake_codex;
using codex_app_server::running_app_server_children;
using commands::CodexProfileLoginStatus;
using commands::CommandErrorCode;
using nlohmann::json;
using namespace std::chrono_literals;

// The opener's record is compared with this exact string, so the address has to reach the browser
// unchanged, query included. The refused address further down has the same path on another host.
constexpr const char* sign_in_url = "https://auth.openai.com/oauth/authorize?response_type=code&state=abc";

// Takes JSON so that a row can put another address in. The login id is the same one that
// completed_notice carries, so a notice belongs to the sign-in answered here.
json start_answer(json url = sign_in_url) {
    return fake::result(json{{"type", "chatgpt"}, {"loginId", "login-7"}, {"authUrl", std::move(url)}});
}

// What Codex says once the user has finished in the browser.
json completed_notice(bool success) {
    // With success false a poll ends as Failed at once; with success true the poll goes on to read
    // the new home's account, which can still fail.
    return fake::notification("account/login/completed", {{"loginId", "login-7"}, {"success", success}});
}

// The account a new profile's session reads: by default an address of its own home's, so that
// every sign-in is another person.
json account_answer(const std::string& email = "${CODEX_HOME}@example.com") {
    // The placeholder in the default address is left for the fake program to fill in. The
    // completed sign-in test expects the canonical path of the new home followed by
    // "@example.com", so two sign-ins with two homes give two addresses.
    return fake::result(
        {{"account", {{"type", "chatgpt"}, {"email", email}, {"planType", "plus"}}}, {"requiresOpenaiAuth", true}});
}

// A window of 300 minutes, five hours, that is 42 percent used. The tests look for the new
// account's id in the usage part of the snapshot and not for these figures.
json rate_limits_answer() {
    return fake::result(
        {{"rateLimits",
          {{"primary", {{"usedPercent", 42}, {"windowDurationMins", 300}, {"resetsAt", 4'000'000'000}}}}}});
}

// Holds one runtime state and everything it leans on. A test writes a scenario for the fake
// program, calls begin, then polls, cancels or drops the state, and checks four places: the
// answer, the requests received, the profile's home on disk and the neighbours' log.
class ProfileLogin : public codex_app_server::FakeCodexTest {
protected:
    void SetUp() override {
        FakeCodexTest::SetUp();
        // This folder plays the system Codex home. The state is built with it, and a new profile
        // is expected to keep its sqlite_home here and not in its own home.
        fs::create_directories(m_home.path() / "system-codex");
        build_state();
    }

    // Starts from the unavailable service, the placeholder with no live account. The timeout goes
    // to the client, so a test that waits for an answer that does not come can pass a short one.
    void build_state(std::chrono::milliseconds timeout = 10'000ms) {
        build_state_with(commands::ProviderRuntimeService::unavailable(fixture_now), timeout);
    }
    void build_state_with(commands::ProviderRuntimeService service, std::chrono::milliseconds timeout = 10'000ms) {
        // Reads the registry from disk on each build, so a profile written by save_profile is seen
        // only if it was saved before this call.
        auto registry = profile_registry::CodexProfileRegistry::load(m_config.path());
        // A failed assertion returns from this helper alone and not from the test, and state is
        // then left as it was.
        ASSERT_TRUE(registry);
        // Whatever client the service came with is replaced, so that sign-ins run against the fake
        // program.
        service.client = client(timeout);
        // The old state goes first. A plain assignment would build the new one while the old one
        // was alive, and a sign-in still pending there would be cancelled only afterwards.
        state.reset();
        state = commands::ProviderRuntimeState::from_controller(commands::ProviderRuntimeController(
            std::move(service), std::move(*registry), m_home.path() / "system-codex"));
    }
    // A live runtime with the system account active and the given managed accounts.
    void build_live_state(std::vector<codex_sessions::CodexLiveProfile> managed = {}) {
        // The system profile is put in front, so callers list only managed profiles and an empty
        // list still gives a valid live runtime.
        managed.insert(managed.begin(), system_profile());
        // The empty second list means no saved profiles, and the third argument names the active
        // account. Tests on a live runtime rely on "codex-current" being active until a switch
        // succeeds.
        auto service = commands::ProviderRuntimeService::live_codex_profiles_with_saved(
            managed, {}, account_id("codex-current"), fixture_now);
        ASSERT_TRUE(service) << service.error();
        build_state_with(std::move(*service));
    }

    // A profile stored in the registry before the runtime is built, signed in as `email`.
    codex_protocol::CodexProfileSpec save_profile(const std::string& label, const std::string& email,
                                                  bool active) const {
        // This registry object is local to the call. What it commits reaches the runtime through
        // the folder, when build_state_with loads its own.
        auto registry = profile_registry::CodexProfileRegistry::load(m_config.path()).value();
        auto prepared = registry.prepare_profile(label).value();
        // The fingerprint comes from the profile's own salt and the address, so the same address
        // gives the same value only with the same salt. It is bound before the commit, so that the
        // stored record carries it.
        prepared.record.bind_principal(
            codex_sessions::principal_fingerprint(*prepared.spec.principal_binding.salt, email));
        EXPECT_TRUE(registry.commit_profile(prepared.record));
        if (active) {
            // The account is marked active only after its record has been committed, so the saved
            // active id refers to a profile that exists.
            EXPECT_TRUE(registry.set_active_account(prepared.record.account_id));
        }
        // Returns the spec with its sqlite home moved to the system folder, the form that a live
        // profile built from it needs to match a profile added by sign-in.
        return commands::bind_managed_sqlite_home(registry.spec_for(prepared.record), m_home.path() / "system-codex");
    }

    // The sign-in starts, completes (or not) and the new profile's session reads `account`.
    void completion_scenario(json after_start, json account = account_answer()) const {
        // The inner array is the script for one start request: first the answer, then what follows
        // it. The notice therefore comes after the login id it names has been handed out.
        json start = json::array({start_answer()});
        // Null adds nothing, which leaves the sign-in answered but without an end.
        if (!after_start.is_null()) start.push_back(std::move(after_start));
        // There is no entry for account/login/cancel here. The tests of failed and of completed
        // sign-ins count the cancels and expect none.
        scenario(json{{"requests",
                       {{"account/login/start", json::array({std::move(start)})},
                        {"account/read", {{"default", std::move(account)}}},
                        {"account/rateLimits/read", {{"default", rate_limits_answer()}}}}}});
    }

    // The desktop and CLI sides are passed because the poll that finds the sign-in complete also
    // stores the profile and switches to it, all within the one call.
    Result<commands::CodexProfileLoginResponseDto, commands::CommandError> poll(const std::string& account) {
        return commands::poll_codex_profile_login(*state, desktop, cli, account_id(account), m_home.path(), clock);
    }
    // Polls as the page does until the sign-in is no longer pending.
    Result<commands::CodexProfileLoginResponseDto, commands::CommandError> poll_until_done(const std::string& account) {
        // The first poll is made before the wait, so there is a result to return even if the wait
        // gives up at once.
        Result<commands::CodexProfileLoginResponseDto, commands::CommandError> polled = poll(account);
        (void)eventually([&] {
            // Polls again only while the last answer is Pending. A final answer ends the login
            // session, so one more poll would overwrite it with UnknownLogin.
            if (polled && polled->status == CodexProfileLoginStatus::Pending) polled = poll(account);
            return !polled || polled->status != CodexProfileLoginStatus::Pending;
        });
        // The outcome of the wait is dropped on purpose: if time runs out, the last Pending answer
        // is returned and the caller's own expectation reports it.
        return polled;
    }

    // Compares whole entries, so the text must name the call and its arguments exactly as the fake
    // wrote them, as in "relaunch", the new home's folder name, "system-codex".
    [[nodiscard]] bool logged(const std::string& entry) const {
        return std::find(desktop_record->log->begin(), desktop_record->log->end(), entry) != desktop_record->log->end();
    }
    // The guard keeps the controller locked while it lives. As a temporary it ends with the full
    // expression; tests that store it do so in a block of its own or after their last command
    // call.
    [[nodiscard]] commands::ControllerGuard controller() const { return state->lock().value(); }

    // The sign-in answers `start` and, when asked, cancels with `cancel`.
    void login_scenario(json start, json cancel = fake::result(json::object())) const {
        // An array is taken as the finished script for one request, while a single answer is
        // wrapped into a script of one step. Nothing follows the answer, so the sign-in stays
        // pending until it is cancelled or expires.
        json entry = start.is_array() ? std::move(start) : json::array({std::move(start)});
        scenario(json{{"requests",
                       {{"account/login/start", json::array({std::move(entry)})},
                        {"account/login/cancel", json::array({std::move(cancel)})}}}});
    }

    Result<commands::CodexProfileLoginResponseDto, commands::CommandError> begin(const std::string& label = "Work") {
        return commands::begin_codex_profile_login(
            *state, {label},
            [this](const std::string& url) {
                // The address is recorded before the answer is given, so a browser that fails to
                // open still counts as one attempt. browser_opens is read at this moment, so a
                // test may change it up to the call to begin.
                opened.push_back(url);
                return browser_opens;
            },
            clock);
    }

    // Works out the path from the account id without asking whether it exists, which lets tests
    // check that a home has been removed.
    [[nodiscard]] fs::path home_of(const std::string& account) const {
        return profile_registry::CodexProfileRegistry::profile_home(m_config.path(), account);
    }
    [[nodiscard]] std::size_t cancels_sent() const {
        std::size_t count = 0;
        // Each line that names the method adds one, the comparison being counted as 0 or 1. The
        // lines are those the fake program received, so this counts requests that arrived and not
        // attempts to send.
        for (const auto& line : received()) count += line.find("account/login/cancel") != std::string::npos;
        return count;
    }
    // A child's end may be noticed a little after the command has returned, so the count is
    // awaited instead of read once.
    [[nodiscard]] bool children_gone() const {
        return eventually([] { return running_app_server_children() == 0; });
    }

    // Declared before state and so destroyed after it. Dropping a state with a pending sign-in
    // removes a home below this folder, which therefore has to exist until then.
    TempDir m_config;
    // Moves only when a test advances it, so the ten minute limit can be met to the millisecond
    // without waiting.
    ManualSteadyClock clock;
    std::vector<std::string> opened;
    bool browser_opens = true;
    std::unique_ptr<commands::ProviderRuntimeState> state;
    // Each record is shared between the test and its fake: the test scripts outcomes and reads
    // calls here while the fake is in use. Both records must stay above desktop and cli, whose
    // initialisers copy the pointers in order of declaration.
    std::shared_ptr<DesktopSideRecord> desktop_record = std::make_shared<DesktopSideRecord>();
    std::shared_ptr<CliSideRecord> cli_record = std::make_shared<CliSideRecord>();
    FakeDesktopSide desktop{desktop_record};
    FakeCliSide cli{cli_record};
};

TEST_F(ProfileLogin, BeginOpensTheSignInPageAndCancelEndsIt) {
    login_scenario(start_answer());
    auto begun = begin();
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->status, CodexProfileLoginStatus::BrowserOpened);
    EXPECT_TRUE(begun->account_id.starts_with("codex-managed-"));
    // The id is the prefix followed by 32 characters, and the same id names the profile's home.
    EXPECT_EQ(begun->account_id.size(), std::string("codex-managed-").size() + 32);
    EXPECT_EQ(opened, std::vector<std::string>{sign_in_url});
    EXPECT_TRUE(fs::is_directory(home_of(begun->account_id)));
    // The ordered JSON type keeps the keys in the order they were written, so this fixes the text
    // sent to the page, accountId before status.
    EXPECT_EQ(nlohmann::ordered_json(*begun).dump(),
              R"({"accountId":")" + begun->account_id + R"(","status":"browser_opened"})");
    {
        // The block ends the guard before the cancel commands below, which need the controller
        // themselves.
        auto controller = state->lock().value();
        ASSERT_TRUE(controller->pending_login);
        // The sign-in keeps its state next to the system account's.
        EXPECT_EQ(controller->pending_login->prepared_spec.sqlite_home, m_home.path() / "system-codex");
    }

    // An id other than the pending one is refused, and the pending sign-in's home must survive the
    // attempt.
    const auto other = commands::cancel_codex_profile_login(*state, account_id("codex-managed-other"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), commands::command_error(CommandErrorCode::UnknownLogin,
                                                     "The managed Codex login session is unavailable."));
    EXPECT_TRUE(fs::is_directory(home_of(begun->account_id)));

    const auto cancelled = commands::cancel_codex_profile_login(*state, account_id(begun->account_id));
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled,
              (commands::CodexProfileLoginResponseDto{begun->account_id, CodexProfileLoginStatus::Cancelled}));
    // One request in all: the refused call above sent nothing to Codex.
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_FALSE(fs::exists(home_of(begun->account_id)));
    EXPECT_TRUE(children_gone());

    // The session is gone after the first cancel, so repeating it gives an error and not a second
    // Cancelled.
    const auto again = commands::cancel_codex_profile_login(*state, account_id(begun->account_id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, CommandErrorCode::UnknownLogin);
}

TEST_F(ProfileLogin, OneSignInAtATimeUntilTenMinutesHavePassed) {
    login_scenario(start_answer());
    auto first = begin();
    ASSERT_TRUE(first) << first.error();
    const auto in_progress = commands::command_error(CommandErrorCode::LoginInProgress,
                                                     "Another managed Codex login is already in progress.");

    // Exactly 600 seconds still counts as in progress. The refused start must leave the first home
    // alone and open no page.
    clock.advance(600s);
    auto refused = begin("Home");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), in_progress);
    EXPECT_TRUE(fs::is_directory(home_of(first->account_id)));
    EXPECT_EQ(opened.size(), 1U);

    // At 600.001 seconds the first sign-in has expired. The new start clears it away itself: one
    // cancel is sent and its home is removed before the second takes its place.
    clock.advance(1ms);
    auto second = begin("Home");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->account_id, first->account_id);
    EXPECT_FALSE(fs::exists(home_of(first->account_id)));
    EXPECT_TRUE(fs::is_directory(home_of(second->account_id)));
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_EQ(opened.size(), 2U);

    // An expired sign-in is cancelled like any other.
    clock.advance(601s);
    // No poll has noticed the expiry yet, so the answer is Cancelled; a poll at this point would
    // have ended the sign-in as Failed.
    const auto cancelled = commands::cancel_codex_profile_login(*state, account_id(second->account_id));
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, CodexProfileLoginStatus::Cancelled);
}

TEST_F(ProfileLogin, ABrowserThatDoesNotOpenEndsTheSignIn) {
    login_scenario(start_answer());
    // The failure comes after Codex has answered the start, so there is a live login to undo: the
    // expectations below want a cancel sent, the child ended and the home removed.
    browser_opens = false;
    const auto begun = begin();
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), commands::command_error(CommandErrorCode::LoginFailed,
                                                     "The system browser could not open the official Codex login."));
    EXPECT_EQ(opened.size(), 1U);
    EXPECT_FALSE(state->lock().value()->pending_login);
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_TRUE(children_gone());
    // The folder that holds the profiles stays and only the new home goes. fs::is_empty throws for
    // a missing path, so this also needs the folder to exist.
    EXPECT_TRUE(fs::is_empty(m_config.path() / profile_registry::profiles_dir_name));
}

TEST_F(ProfileLogin, AStartThatFailsLeavesNoHomeAndOpensNothing) {
    struct Row {
        const char* name;
        json start;
        // Belongs to the client and so needs a new state per row. The silent row uses 500 ms to
        // keep its wait short, and its expected code differs too: RuntimeUnavailable where the
        // others give LoginFailed.
        std::chrono::milliseconds timeout;
        commands::CommandError expected;
    };
    const std::vector<Row> rows{
        {"a refused address",
         start_answer("https://evil.test/oauth/authorize?x=1"),
         10'000ms,
         {CommandErrorCode::LoginFailed, "The installed Codex app-server returned an incompatible login response."}},
        {"an error answer",
         fake::error(json{{"message", "port in use"}}),
         10'000ms,
         {CommandErrorCode::LoginFailed,
          "Codex OAuth could not open its local callback. Run Wrenfold as a standalone desktop app and try again."}},
        {"no answer",
         fake::silence(),
         500ms,
         {CommandErrorCode::RuntimeUnavailable, "Codex app-server timed out while starting sign-in."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The configuration folder is shared by the rows, so the emptiness check at the end of a
        // row also covers the homes of the rows before it.
        build_state(row.timeout);
        login_scenario(row.start);
        const auto begun = begin();
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), row.expected);
        // The list is not cleared between rows, so one page opened by any earlier row would fail
        // here as well.
        EXPECT_TRUE(opened.empty());
        EXPECT_FALSE(state->lock().value()->pending_login);
        EXPECT_TRUE(fs::is_empty(m_config.path() / profile_registry::profiles_dir_name));
    }
}

// A sign-in that meets a Codex this program does not speak leaves the reason for the accounts
// panel in the next snapshot; one refused for its own reasons leaves none.
TEST_F(ProfileLogin, ASignInRefusedByTheInstalledCodexSaysWhyInTheSnapshot) {
    const fs::path home = m_home.path() / "user";
    const fs::path newer = home / ".local" / "bin" / "codex";  // what discovery finds first
    // A script that only prints a version, marked executable so that it can be run. 0.144.6 is one
    // of the two versions named in the message below, so this installation gives no cause for a
    // problem report.
    tests::write_file(newer, "#!/bin/sh\necho 'codex-cli 0.144.6'\n", 0755);
    const char* saved = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved_home = saved != nullptr ? saved : "";
    ::setenv("HOME", home.c_str(), 1);

    login_scenario(start_answer("https://evil.test/oauth/authorize?x=1"));
    // This sign-in still runs against the fake program, whose address is refused. The installed
    // version is a supported one, so the snapshot must stay without codexProblem.
    ASSERT_FALSE(begin());
    EXPECT_FALSE(json::parse(*state->provider_snapshot_internal()).contains("codexProblem"));

    tests::write_file(newer, "#!/bin/sh\necho 'codex-cli 0.177.3'\n", 0755);
    // Now the client itself starts the script, which prints its version and exits without speaking
    // the protocol, and discovery finds the same unsupported version.
    state->lock().value()->service.client = codex_app_server::CodexAppServerClient{newer, 10'000ms};
    const auto begun = begin();
    // HOME is put back as soon as the sign-in returns, ahead of the assertions that could leave
    // the test early.
    if (saved != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
    ASSERT_FALSE(begun);
    EXPECT_TRUE(opened.empty());
    // A missing key reads as an empty text and fails the comparison instead of throwing. The path
    // in the message is the canonical one, with links resolved, so the expected text is built the
    // same way.
    EXPECT_EQ(json::parse(*state->provider_snapshot_internal()).value("codexProblem", ""),
              "Codex 0.177.3 was found at " + fs::canonical(newer).string() +
                  "; this version of Wrenfold works with Codex 0.144.4 and 0.144.6");
}

TEST_F(ProfileLogin, ALabelOfSpacesIsRefusedBeforeAnythingStarts) {
    login_scenario(start_answer());
    const auto begun = begin("   ");
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(),
              commands::command_error(CommandErrorCode::InvalidRequest, "The managed Codex profile label is invalid."));
    // An empty log shows that the label was checked before the fake program was given anything to
    // do.
    EXPECT_TRUE(fake::read_log(m_log).empty());
}

TEST_F(ProfileLogin, TheAccountBeingSignedInCannotBeRemoved) {
    login_scenario(start_answer());
    const auto begun = begin();
    ASSERT_TRUE(begun) << begun.error();
    // The state was built on the unavailable service. It is set to live so that the mode cannot be
    // what refuses the removal, which leaves the pending sign-in as the reason.
    state->lock().value()->service.data_mode = commands::DataMode::Live;
    const auto removed = commands::delete_codex_profile(*state, account_id(begun->account_id));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), commands::command_error(CommandErrorCode::LoginInProgress,
                                                       "Cancel the in-progress Codex sign-in before removing this "
                                                       "account."));
    EXPECT_TRUE(state->lock().value()->pending_login);
    EXPECT_TRUE(fs::is_directory(home_of(begun->account_id)));
}

TEST_F(ProfileLogin, ExitWithASignInPendingCancelsItAndRemovesItsHome) {
    login_scenario(start_answer());
    const auto begun = begin();
    ASSERT_TRUE(begun) << begun.error();
    // Dropping the state stands for the program's exit. The cancel and the removal of the home are
    // expected to be finished when reset returns, as both are checked without waiting.
    state.reset();
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_FALSE(fs::exists(home_of(begun->account_id)));
    EXPECT_TRUE(children_gone());
}

TEST_F(ProfileLogin, APollNamesThePendingSignInAndExpiresItAfterTenMinutes) {
    login_scenario(start_answer());
    const auto begun = begin();
    ASSERT_TRUE(begun) << begun.error();
    const auto unknown = commands::command_error(CommandErrorCode::UnknownLogin,
                                                 "The managed Codex login session is unavailable.");

    const auto other = poll("codex-managed-other");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), unknown);

    // The limit is the same as for a second start: 600 seconds exactly is still pending, and
    // neither the home nor Codex is touched by such a poll.
    clock.advance(600s);
    const auto pending = poll(begun->account_id);
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(*pending, (commands::CodexProfileLoginResponseDto{begun->account_id, CodexProfileLoginStatus::Pending}));
    EXPECT_EQ(nlohmann::ordered_json(*pending).dump(),
              R"({"accountId":")" + begun->account_id + R"(","status":"pending"})");
    EXPECT_TRUE(fs::is_directory(home_of(begun->account_id)));
    EXPECT_EQ(cancels_sent(), 0U);

    clock.advance(1ms);
    // Expiry is reported once, as an ordinary answer with the status Failed and not as an error.
    // The same poll sends the cancel and removes the home, so the next one finds no session.
    const auto expired = poll(begun->account_id);
    ASSERT_TRUE(expired) << expired.error();
    EXPECT_EQ(expired->status, CodexProfileLoginStatus::Failed);
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_FALSE(fs::exists(home_of(begun->account_id)));
    EXPECT_TRUE(children_gone());

    const auto after = poll(begun->account_id);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), unknown);
    // A sign-in that was not completed must not reach the switch, so Codex Desktop has had no
    // calls.
    EXPECT_TRUE(desktop_record->log->empty());
}

TEST_F(ProfileLogin, ASignInThatDoesNotEndWellLeavesNoProfileBehind) {
    struct Row {
        const char* name;
        json after_start;
        json account;
        // Two kinds of bad ending: a failure that Codex itself reports is an answer with a status,
        // while a lost child or an account that cannot be read is a command error. With a status
        // set, `error` is not looked at.
        std::optional<CodexProfileLoginStatus> status;  // none: `error`
        commands::CommandError error;
    };
    const std::vector<Row> rows{
        {"Codex reports a failed sign-in",
         completed_notice(false),
         account_answer(),
         CodexProfileLoginStatus::Failed,
         {}},
        {"the sign-in child ends",
         fake::exit_with(1),
         account_answer(),
         std::nullopt,
         {CommandErrorCode::LoginFailed, "The official Codex login session ended unexpectedly."}},
        {"the new home reads no account",
         completed_notice(true),
         fake::result({{"account", nullptr}, {"requiresOpenaiAuth", true}}),
         std::nullopt,
         {CommandErrorCode::LoginFailed, "The authenticated Codex profile could not be verified."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The state from SetUp serves all rows. A login left pending by one row would make the
        // next begin fail with LoginInProgress.
        completion_scenario(row.after_start, row.account);
        const auto begun = begin();
        ASSERT_TRUE(begun) << begun.error();
        const auto polled = poll_until_done(begun->account_id);
        if (row.status) {
            ASSERT_TRUE(polled) << polled.error();
            EXPECT_EQ(polled->status, *row.status);
        } else {
            ASSERT_FALSE(polled);
            EXPECT_EQ(polled.error(), row.error);
        }
        EXPECT_FALSE(controller()->pending_login);
        EXPECT_FALSE(fs::exists(home_of(begun->account_id)));
        EXPECT_TRUE(controller()->registry->profiles().empty());
        // The runtime began as the placeholder and must still be one: a failed sign-in may not
        // turn it live.
        EXPECT_EQ(controller()->service.data_mode, commands::DataMode::Unavailable);
        // Codex ended the sign-in itself; there is nothing to cancel.
        EXPECT_EQ(cancels_sent(), 0U);
        EXPECT_TRUE(children_gone());
        EXPECT_TRUE(desktop_record->log->empty());
        const auto again = poll(begun->account_id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, CommandErrorCode::UnknownLogin);
    }
}

// Which account the runtime holds active, and which the registry saves, after a sign-in that
// completed, with the switch to the new account allowed or refused.
TEST_F(ProfileLogin, ACompletedSignInStoresTheProfileAddsItAndSwitchesToIt) {
    // What the runtime holds before the sign-in. PlaceholderWithSavedActive is the case where the
    // registry names an active account that the running placeholder does not serve yet.
    enum class Start : std::uint8_t { Placeholder, PlaceholderWithSavedActive, Live };
    struct Row {
        const char* name;
        Start start;
        bool switch_allowed;
    };
    const std::vector<Row> rows{
        {"on the placeholder with nothing saved", Start::Placeholder, true},
        {"on the placeholder with a saved active account", Start::PlaceholderWithSavedActive, true},
        {"on the placeholder with a saved active account, the switch refused", Start::PlaceholderWithSavedActive,
         false},
        {"on a live runtime", Start::Live, true},
        {"on a live runtime, the switch refused", Start::Live, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Empties the registry's folder, so that each row starts without the profiles stored by
        // the row before.
        fs::remove_all(m_config.path());
        fs::create_directories(m_config.path());
        std::optional<std::string> saved;
        switch (row.start) {
            case Start::Placeholder: build_state(); break;
            case Start::PlaceholderWithSavedActive:
                // The profile has to be saved before build_state, which is when the registry is
                // read. Its id is kept for the row in which the switch is refused.
                saved = save_profile("Home", "home@example.com", true).account_id.value();
                build_state();
                break;
            case Start::Live: build_live_state(); break;
        }
        desktop_record->log->clear();
        // One scripted answer for the attempt to begin the switch. False makes the desktop side
        // refuse it, which the poll reports as a switch already in progress.
        desktop_record->begin_outcomes = {row.switch_allowed};
        completion_scenario(completed_notice(true));
        const auto begun = begin();
        ASSERT_TRUE(begun) << begun.error();
        const std::string added = begun->account_id;
        // Read before the poll, so the live row with a refused switch can show that the active
        // account did not change.
        const std::string before = controller()->service.router.active_account().id().value();

        const auto polled = poll_until_done(added);
        if (row.switch_allowed) {
            ASSERT_TRUE(polled) << polled.error();
            EXPECT_EQ(*polled, (commands::CodexProfileLoginResponseDto{added, CodexProfileLoginStatus::Succeeded}));
            EXPECT_EQ(nlohmann::ordered_json(*polled).dump(),
                      R"({"accountId":")" + added + R"(","status":"succeeded"})");
            // The switch moved Codex Desktop to the new home.
            EXPECT_TRUE(logged("relaunch " + added + " system-codex"));
        } else {
            // A refused switch makes the whole poll an error although the sign-in itself
            // succeeded. The checks after this branch apply to both outcomes: the profile is
            // stored and served either way.
            ASSERT_FALSE(polled);
            EXPECT_EQ(polled.error(), commands::command_error(CommandErrorCode::RouteRejected,
                                                              "A Codex account switch is already in progress."));
        }

        auto held = controller();
        EXPECT_FALSE(held->pending_login);
        EXPECT_EQ(held->service.data_mode, commands::DataMode::Live);
        // Stored, bound to the address it signed in with, and served by its own session.
        const auto* record = held->registry->find(added);
        ASSERT_NE(record, nullptr);
        // The address the fake gave for this home. The path is canonical because the child saw its
        // home with links resolved.
        const std::string email = fs::canonical(home_of(added)).string() + "@example.com";
        auto expected = *record;
        // A copy of the stored record is bound again to the expected address with the profile's
        // own salt. Equal fingerprints then show which address the sign-in was bound to, without
        // the record holding it in plain text.
        expected.bind_principal(
            codex_sessions::principal_fingerprint(*held->registry->spec_for(*record).principal_binding.salt, email));
        ASSERT_TRUE(record->principal_fingerprint);
        EXPECT_EQ(record->principal_fingerprint, expected.principal_fingerprint);
        const auto* account = held->service.router.account(account_id(added));
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(account->label(), "Work");
        EXPECT_EQ(account->email(), email);
        EXPECT_TRUE(held->service.sessions.contains(commands::account_key(account_id(added))));
        // Asserted and not merely expected, since the at() call that follows throws for a missing
        // key.
        ASSERT_TRUE(held->service.profile_specs.contains(commands::account_key(account_id(added))));
        EXPECT_EQ(held->service.profile_specs.at(commands::account_key(account_id(added))).sqlite_home,
                  m_home.path() / "system-codex");
        const auto snapshot = json::parse(held->service.snapshot());
        EXPECT_NE(snapshot["usage"].dump().find(added), std::string::npos) << snapshot["usage"].dump();
        EXPECT_TRUE(fs::is_directory(home_of(added)));

        const std::string active = held->service.router.active_account().id().value();
        if (row.switch_allowed) {
            EXPECT_EQ(active, added);
            // A successful switch changes both places, the router that is running and the choice
            // saved in the registry.
            EXPECT_EQ(held->registry->active_account_id(), added);
        } else if (row.start == Start::Live) {
            EXPECT_EQ(active, "codex-current");
            EXPECT_EQ(active, before);
            // The system account is not a managed profile, so with it active the registry saves no
            // active id.
            EXPECT_EQ(held->registry->active_account_id(), std::nullopt);
        } else {
            // The saved active account stays active; the new profile only joined.
            EXPECT_EQ(active, *saved);
            // Going live starts the saved account too, so the router must know it and keep it
            // active even though the sign-in was for another one.
            EXPECT_EQ(held->registry->active_account_id(), saved);
            EXPECT_NE(held->service.router.account(account_id(*saved)), nullptr);
        }
        if (row.start == Start::Placeholder) {
            // The new account is the only one left, so the placeholder's own account has gone from
            // the router.
            EXPECT_EQ(held->service.router.accounts().size(), 1U);
        }
        EXPECT_EQ(cancels_sent(), 0U);
    }
}

TEST_F(ProfileLogin, AnAddressThatAlreadyHasAManagedProfileIsRefused) {
    const auto existing = save_profile("Home", "ada@example.com", false);
    // The live profile spells the address with capitals, and the new session reads it in small
    // letters. The sign-in must still be recognised as the same person.
    build_live_state({live_profile(existing, std::string("Ada@Example.com"))});
    completion_scenario(completed_notice(true), account_answer("ada@example.com"));
    const auto begun = begin("Second");
    ASSERT_TRUE(begun) << begun.error();

    const auto polled = poll_until_done(begun->account_id);
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), commands::command_error(CommandErrorCode::RouteRejected,
                                                      "This Codex account already has a managed profile."));
    auto held = controller();
    EXPECT_FALSE(fs::exists(home_of(begun->account_id)));
    EXPECT_EQ(held->registry->profiles().size(), 1U);
    EXPECT_EQ(held->service.router.account(account_id(begun->account_id)), nullptr);
    // The system account and the existing profile, as before the sign-in. The refusal comes after
    // the new account was read, so its home, record and session all have to be taken back.
    EXPECT_EQ(held->service.router.accounts().size(), 2U);
    EXPECT_TRUE(held->service.sessions.empty());
    EXPECT_TRUE(desktop_record->log->empty());
}

// The reader checks only the shape: one key `label` with a string, or an array of one string.
// Spaces are kept as they came, and a label of nothing else is refused later, by
// begin_codex_profile_login.
TEST(BeginLoginRequest, ReadsAnObjectWithOnlyALabelOrAOneStringArray) {
    struct Row {
        json value;
        std::optional<std::string> label;  // none: refused
    };
    const std::vector<Row> rows{
        {json{{"label", "Work"}}, "Work"},
        {json::array({"Home"}), "Home"},
        {json{{"label", "  spaced  "}}, "  spaced  "},
        {json::object(), std::nullopt},
        {json{{"label", "Work"}, {"extra", 1}}, std::nullopt},
        {json{{"label", 5}}, std::nullopt},
        {json{{"label", nullptr}}, std::nullopt},
        {json::array(), std::nullopt},
        {json::array({"a", "b"}), std::nullopt},
        {json::array({1}), std::nullopt},
        {json("Work"), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.dump());
        const auto read = commands::read_begin_login_request(row.value);
        // Must hold before the labels are compared: if one side had a value and the other had
        // none, an empty optional would be read.
        ASSERT_EQ(read.has_value(), row.label.has_value());
        if (read) {
            EXPECT_EQ(read->label, *row.label);
        }
    }
    EXPECT_EQ(commands::read_begin_login_request(json::object()).error(), "missing field `label`");
}

}  // namespace
}  // namespace wrenfold::tests
