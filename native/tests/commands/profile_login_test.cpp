// The managed sign-in's begin and cancel against the fake Codex program, with a real registry
// in a temporary configuration folder, a browser opener that records what it was asked to open
// and a steady clock the test moves.

#include "codex_app_server/fake_codex_fixture.h"
#include "commands/commands.h"
#include "commands/runtime_fixtures.h"
#include "fakes/fake_codex_scenario.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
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

constexpr const char* sign_in_url = "https://auth.openai.com/oauth/authorize?response_type=code&state=abc";

json start_answer(json url = sign_in_url) {
    return fake::result(json{{"type", "chatgpt"}, {"loginId", "login-7"}, {"authUrl", std::move(url)}});
}

class ProfileLogin : public codex_app_server::FakeCodexTest {
protected:
    void SetUp() override {
        FakeCodexTest::SetUp();
        build_state();
    }

    void build_state(std::chrono::milliseconds timeout = 10'000ms) {
        auto registry = profile_registry::CodexProfileRegistry::load(m_config.path());
        ASSERT_TRUE(registry);
        auto service = commands::ProviderRuntimeService::unavailable(1'800'000'000'000);
        service.client = client(timeout);
        state = commands::ProviderRuntimeState::from_controller(commands::ProviderRuntimeController(
            std::move(service), std::move(*registry), m_home.path() / "system-codex"));
    }

    // The sign-in answers `start` and, when asked, cancels with `cancel`.
    void login_scenario(json start, json cancel = fake::result(json::object())) const {
        json entry = start.is_array() ? std::move(start) : json::array({std::move(start)});
        scenario(json{{"requests",
                       {{"account/login/start", json::array({std::move(entry)})},
                        {"account/login/cancel", json::array({std::move(cancel)})}}}});
    }

    Result<commands::CodexProfileLoginResponseDto, commands::CommandError> begin(const std::string& label = "Work") {
        return commands::begin_codex_profile_login(
            *state, {label},
            [this](const std::string& url) {
                opened.push_back(url);
                return browser_opens;
            },
            clock);
    }

    [[nodiscard]] fs::path home_of(const std::string& account) const {
        return profile_registry::CodexProfileRegistry::profile_home(m_config.path(), account);
    }
    [[nodiscard]] std::size_t cancels_sent() const {
        std::size_t count = 0;
        for (const auto& line : received()) count += line.find("account/login/cancel") != std::string::npos;
        return count;
    }
    [[nodiscard]] bool children_gone() const {
        return eventually([] { return running_app_server_children() == 0; });
    }

    TempDir m_config;
    ManualSteadyClock clock;
    std::vector<std::string> opened;
    bool browser_opens = true;
    std::unique_ptr<commands::ProviderRuntimeState> state;
};

TEST_F(ProfileLogin, BeginOpensTheSignInPageAndCancelEndsIt) {
    login_scenario(start_answer());
    auto begun = begin();
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->status, CodexProfileLoginStatus::BrowserOpened);
    EXPECT_TRUE(begun->account_id.starts_with("codex-managed-"));
    EXPECT_EQ(begun->account_id.size(), std::string("codex-managed-").size() + 32);
    EXPECT_EQ(opened, std::vector<std::string>{sign_in_url});
    EXPECT_TRUE(fs::is_directory(home_of(begun->account_id)));
    EXPECT_EQ(nlohmann::ordered_json(*begun).dump(),
              R"({"accountId":")" + begun->account_id + R"(","status":"browser_opened"})");
    {
        auto controller = state->lock().value();
        ASSERT_TRUE(controller->pending_login);
        // The sign-in keeps its state next to the system account's.
        EXPECT_EQ(controller->pending_login->prepared_spec.sqlite_home, m_home.path() / "system-codex");
    }

    const auto other = commands::cancel_codex_profile_login(*state, account_id("codex-managed-other"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), commands::command_error(CommandErrorCode::UnknownLogin,
                                                     "The managed Codex login session is unavailable."));
    EXPECT_TRUE(fs::is_directory(home_of(begun->account_id)));

    const auto cancelled = commands::cancel_codex_profile_login(*state, account_id(begun->account_id));
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled,
              (commands::CodexProfileLoginResponseDto{begun->account_id, CodexProfileLoginStatus::Cancelled}));
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_FALSE(fs::exists(home_of(begun->account_id)));
    EXPECT_TRUE(children_gone());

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

    clock.advance(600s);
    auto refused = begin("Home");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), in_progress);
    EXPECT_TRUE(fs::is_directory(home_of(first->account_id)));
    EXPECT_EQ(opened.size(), 1U);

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
    const auto cancelled = commands::cancel_codex_profile_login(*state, account_id(second->account_id));
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, CodexProfileLoginStatus::Cancelled);
}

TEST_F(ProfileLogin, ABrowserThatDoesNotOpenEndsTheSignIn) {
    login_scenario(start_answer());
    browser_opens = false;
    const auto begun = begin();
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), commands::command_error(CommandErrorCode::LoginFailed,
                                                     "The system browser could not open the official Codex login."));
    EXPECT_EQ(opened.size(), 1U);
    EXPECT_FALSE(state->lock().value()->pending_login);
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_TRUE(children_gone());
    EXPECT_TRUE(fs::is_empty(m_config.path() / profile_registry::profiles_dir_name));
}

TEST_F(ProfileLogin, AStartThatFailsLeavesNoHomeAndOpensNothing) {
    struct Row {
        const char* name;
        json start;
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
        build_state(row.timeout);
        login_scenario(row.start);
        const auto begun = begin();
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), row.expected);
        EXPECT_TRUE(opened.empty());
        EXPECT_FALSE(state->lock().value()->pending_login);
        EXPECT_TRUE(fs::is_empty(m_config.path() / profile_registry::profiles_dir_name));
    }
}

TEST_F(ProfileLogin, ALabelOfSpacesIsRefusedBeforeAnythingStarts) {
    login_scenario(start_answer());
    const auto begun = begin("   ");
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(),
              commands::command_error(CommandErrorCode::InvalidRequest, "The managed Codex profile label is invalid."));
    EXPECT_TRUE(fake::read_log(m_log).empty());
}

TEST_F(ProfileLogin, TheAccountBeingSignedInCannotBeRemoved) {
    login_scenario(start_answer());
    const auto begun = begin();
    ASSERT_TRUE(begun) << begun.error();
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
    state.reset();
    EXPECT_EQ(cancels_sent(), 1U);
    EXPECT_FALSE(fs::exists(home_of(begun->account_id)));
    EXPECT_TRUE(children_gone());
}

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
        ASSERT_EQ(read.has_value(), row.label.has_value());
        if (read) {
            EXPECT_EQ(read->label, *row.label);
        }
    }
    EXPECT_EQ(commands::read_begin_login_request(json::object()).error(), "missing field `label`");
}

}  // namespace
}  // namespace wrenfold::tests
