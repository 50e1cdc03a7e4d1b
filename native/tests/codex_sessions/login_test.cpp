#include "codex_sessions/login.h"

#include "codex_app_server/fake_codex_fixture.h"
#include "fakes/fake_codex_scenario.h"
#include "support/eventually.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::FakeCodexTest;
using codex_app_server::reaped;
using codex_app_server::running_app_server_children;
using codex_app_server::wait_expecting;
using namespace std::chrono_literals;
using nlohmann::json;
using tests::PrintTo;
namespace fake = tests::fake_codex;

constexpr const char* good_url = "https://auth.openai.com/oauth/authorize?response_type=code&state=abc";

TEST(IsAllowedAuthUrl, AcceptsOnlyTheSignInPage) {
    const std::vector<std::pair<std::string, bool>> rows{
        {good_url, true},
        {"https://auth.openai.com:443/oauth/authorize?x=1", true},
        {"https://auth.openai.com:/oauth/authorize?x=1", true},
        {"HTTPS://Auth.OpenAI.com/oauth/authorize?x=1", true},
        {"https://auth.openai.com/oauth/authorize?", true},
        {"https://auth.openai.com/oauth/authorize?x=1#fragment", true},
        {"http://auth.openai.com/oauth/authorize?x=1", false},
        {"https://auth.openai.com.evil.test/oauth/authorize?x=1", false},
        {"https://evil.test/oauth/authorize?x=1", false},
        {"https://auth.openai.com:8443/oauth/authorize?x=1", false},
        {"https://auth.openai.com:443x/oauth/authorize?x=1", false},
        {"https://user@auth.openai.com/oauth/authorize?x=1", false},
        {"https://user:secret@auth.openai.com/oauth/authorize?x=1", false},
        {"https://@auth.openai.com/oauth/authorize?x=1", false},
        {"https://evil.test\\@auth.openai.com/oauth/authorize?x=1", false},
        {"https://auth.openai.com/oauth/authorize/?x=1", false},
        {"https://auth.openai.com/oauth/authorize", false},
        {"https://auth.openai.com/oauth/authorize#?x=1", false},
        {"https://auth.openai.com/OAuth/authorize?x=1", false},
        {"https://auth.openai.com/oauth/../oauth/authorize?x=1", false},
        {"https:auth.openai.com/oauth/authorize?x=1", false},
        {" https://auth.openai.com/oauth/authorize?x=1", false},
        {"https://auth.openai.com/oauth/authorize?x=1\n", false},
        {"", false},
        {"auth.openai.com/oauth/authorize?x=1", false},
    };
    for (const auto& [url, allowed] : rows) {
        SCOPED_TRACE(url);
        EXPECT_EQ(is_allowed_auth_url(url), allowed);
    }
    EXPECT_TRUE(is_allowed_auth_url("https://login.example.test/oauth/authorize?x=1", "login.example.test"));
    EXPECT_FALSE(is_allowed_auth_url(good_url, "login.example.test"));
}

json start_result(json url = good_url) {
    return fake::result(json{{"type", "chatgpt"}, {"loginId", "login-7"}, {"authUrl", std::move(url)}});
}

class LoginTest : public FakeCodexTest {
protected:
    void SetUp() override {
        FakeCodexTest::SetUp();
        m_spec = CodexProfileSpec::current_companion();
        m_spec.account_id = *domain::AccountId::create("acct-new");
        m_spec.label = "New account";
        m_spec.mode = domain::ProviderMode::CodexManaged;
        m_spec.codex_home = m_codex_home;
        m_spec.force_file_credentials_store = true;
    }
    // The login start answers with `start`, then runs `after` (notifications the child sends while
    // the user signs in).
    void login_scenario(json start, json after = json::array(), json cancel = fake::result(json::object())) const {
        json entry = start.is_array() ? std::move(start) : json::array({std::move(start)});
        for (auto& action : after) entry.push_back(std::move(action));
        scenario(json{{"requests",
                       {{"account/login/start", json::array({entry})},
                        {"account/login/cancel", json::array({std::move(cancel)})}}}});
    }
    static json completed(json login_id, json params_extra = json::object()) {
        json params = json{{"loginId", std::move(login_id)}, {"success", true}};
        params.update(params_extra);
        return fake::notification("account/login/completed", std::move(params));
    }
    Result<CodexLoginSession, CodexAppServerError> begin() const { return begin_chatgpt_login(client(), m_spec); }
    // Polls until the outcome is not pending or a poll fails: the child sends what decides the
    // sign-in on its own time, after the start's answer.
    static Result<CodexLoginPollOutcome, CodexAppServerError> settled_poll(CodexLoginSession& session) {
        Result<CodexLoginPollOutcome, CodexAppServerError> outcome = CodexLoginPollOutcome::Pending;
        (void)tests::eventually([&] {
            outcome = session.poll();
            return !outcome || *outcome != CodexLoginPollOutcome::Pending;
        });
        return outcome;
    }

    // Takes delivered lines into the queue until it holds `count` messages: a poll that settles
    // on an early line does not wait for the lines after it.
    static std::deque<nlohmann::json>& queue_of_at_least(CodexLoginSession& session, std::size_t count) {
        auto& queue = session.connection().pending();
        (void)tests::eventually([&] { return !session.connection().buffer_available() || queue.size() >= count; });
        return queue;
    }
};

TEST_F(LoginTest, BeginWritesTheExactRequestAndKeepsTheIdAndAddress) {
    login_scenario(start_result());
    auto session = begin();
    ASSERT_TRUE(session) << display_text(session.error());
    EXPECT_EQ(session->login_id(), "login-7");
    EXPECT_EQ(session->auth_url(), good_url);
    const std::vector<std::string> expected{
        R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt","useHostedLoginSuccessPage":true}})"};
    EXPECT_EQ(received_after_handshake(), expected);
    // The child sends nothing after the start's answer, which the start has taken.
    const auto polled = session->poll();
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, CodexLoginPollOutcome::Pending);
}

TEST_F(LoginTest, BeginRefusesNonManagedSpecsWithoutStartingAChild) {
    scenario(json::object());
    CodexProfileSpec without_home = m_spec;
    without_home.codex_home.reset();
    for (const CodexProfileSpec& spec : {CodexProfileSpec::current_companion(), without_home}) {
        const auto session = begin_chatgpt_login(client(), spec);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), CodexAppServerError::Rejected);
    }
    EXPECT_TRUE(fake::read_log(m_log).empty());
}

struct BeginRow {
    const char* name;
    json start;
    CodexAppServerError error;
};

class LoginBeginFailureTest : public LoginTest, public testing::WithParamInterface<BeginRow> {};

TEST_P(LoginBeginFailureTest, FailsAndEndsTheChild) {
    login_scenario(GetParam().start);
    const auto session = begin_chatgpt_login(client(wait_expecting(GetParam().error)), m_spec);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), GetParam().error);
    EXPECT_EQ(running_app_server_children(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoginBeginFailureTest,
    testing::Values(BeginRow{"RefusedAddress", start_result("https://evil.test/oauth/authorize?x=1"),
                             CodexAppServerError::Protocol},
                    BeginRow{"HttpAddress", start_result("http://auth.openai.com/oauth/authorize?x=1"),
                             CodexAppServerError::Protocol},
                    BeginRow{"ApiKeyLogin",
                             fake::result(json{{"type", "apiKey"}, {"loginId", "l"}, {"authUrl", good_url}}),
                             CodexAppServerError::Protocol},
                    BeginRow{"NoLoginId", fake::result(json{{"type", "chatgpt"}, {"authUrl", good_url}}),
                             CodexAppServerError::Protocol},
                    BeginRow{"LoginIdNotText",
                             fake::result(json{{"type", "chatgpt"}, {"loginId", 3}, {"authUrl", good_url}}),
                             CodexAppServerError::Protocol},
                    BeginRow{"Refused", fake::error(json{{"message", "no"}}), CodexAppServerError::Rejected},
                    BeginRow{"NoAnswer", fake::silence(), CodexAppServerError::Timeout}),
    tests::RowName{});

TEST_F(LoginTest, ArrayFormOfTheStartAnswerIsRead) {
    login_scenario(fake::result(json::array({"chatgpt", "login-a", good_url})));
    const auto session = begin();
    ASSERT_TRUE(session) << display_text(session.error());
    EXPECT_EQ(session->login_id(), "login-a");
}

TEST_F(LoginTest, PollTakesOnlyTheFirstCompletionOfItsLoginAndKeepsTheRestInOrder) {
    const json other = completed("login-earlier");
    const json progress = fake::notification("account/updated", json{{"n", 1}});
    login_scenario(start_result(), json::array({other, progress, completed("login-7", json{{"success", false}}),
                                                completed("login-7")}));
    auto session = begin();
    ASSERT_TRUE(session);
    const auto first = settled_poll(*session);
    ASSERT_TRUE(first) << display_text(first.error());
    EXPECT_EQ(*first, CodexLoginPollOutcome::Failed);
    auto& queue = queue_of_at_least(*session, 3);
    ASSERT_EQ(queue.size(), 3U);
    EXPECT_EQ(queue[0], other["send"]);
    EXPECT_EQ(queue[1], progress["send"]);
    EXPECT_EQ(queue[2]["params"]["success"], true);
    // The second completion of the same login decides a later poll.
    const auto second = session->poll();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, CodexLoginPollOutcome::Succeeded);
    EXPECT_EQ(queue.size(), 2U);
}

TEST_F(LoginTest, AMalformedCompletionIsConsumedWithProtocol) {
    login_scenario(start_result(), json::array({completed("login-7", json{{"success", "true"}})}));
    auto session = begin();
    ASSERT_TRUE(session);
    const auto first = settled_poll(*session);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), CodexAppServerError::Protocol);
    const auto next = session->poll();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, CodexLoginPollOutcome::Pending);
    EXPECT_TRUE(session->connection().pending().empty());
}

TEST_F(LoginTest, TimeRequestsWhileSigningInAreAnsweredByThePoll) {
    login_scenario(start_result(),
                   json::array({fake::server_request(41, "currentTime/read", json{{"threadId", "thr-1"}})}));
    auto session = begin();
    ASSERT_TRUE(session);
    // Polls until the child has read the answer to its time request: a poll gave it.
    Result<CodexLoginPollOutcome, CodexAppServerError> polled = CodexLoginPollOutcome::Pending;
    EXPECT_TRUE(tests::eventually([&] {
        polled = session->poll();
        return !polled || *polled != CodexLoginPollOutcome::Pending || received_after_handshake().size() >= 2;
    }));
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, CodexLoginPollOutcome::Pending);
    EXPECT_TRUE(session->connection().pending().empty());
    const auto lines = received_after_handshake(2);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(json::parse(lines[1]).contains("result")) << lines[1];
    EXPECT_EQ(json::parse(lines[1])["id"], 41);
}

TEST_F(LoginTest, PollFailsOnceTheChildHasGone) {
    login_scenario(start_result(), json::array({fake::exit_with(0)}));
    auto session = begin();
    ASSERT_TRUE(session);
    // Polls may still take the child's last lines before its end is seen.
    const auto polled = settled_poll(*session);
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), CodexAppServerError::Protocol);
}

TEST_F(LoginTest, CancelSendsIdNinetyAndReportsTheAnswer) {
    struct Row {
        const char* name;
        json answer;
        std::optional<CodexAppServerError> error;
    };
    const std::vector<Row> rows{
        {"Empty", fake::result(json::object()), std::nullopt},
        {"Error", fake::error(json{{"message", "unknown login"}}), CodexAppServerError::Rejected},
        {"NoAnswer", fake::silence(), CodexAppServerError::Timeout}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(m_log);
        login_scenario(start_result(), json::array(), row.answer);
        auto session = begin_chatgpt_login(client(wait_expecting(row.error)), m_spec);
        ASSERT_TRUE(session);
        const auto cancelled = session->cancel();
        EXPECT_EQ(cancelled.has_value(), !row.error);
        if (!cancelled) {
            EXPECT_EQ(cancelled.error(), *row.error);
        }
        const auto lines = received_after_handshake(2);
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[1], R"({"id":90,"method":"account/login/cancel","params":{"loginId":"login-7"}})");
        const pid_t pid = session->connection().child_pid();
        session = fail(CodexAppServerError::Launch);  // the caller drops the session
        EXPECT_TRUE(reaped(pid));
    }
}

}  // namespace
}  // namespace wrenfold::codex_sessions
