// The provider runtime's view of a session, and the companion session on the desktop app's
// account, against the fake Codex program.

#include "codex_sessions/managed_control.h"

#include "codex_app_server/fake_codex_fixture.h"
#include "fakes/fake_codex_scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::FakeCodexTest;
using codex_protocol::CodexCompanionTextInput;
using codex_protocol::companion_turn_params_with_inputs_and_options;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fake = tests::fake_codex;

// One entry of a `model/list` answer. The id doubles as the model name, so a test can tell pages
// apart by it, and `m-1` alone is marked as the default. The default tier is given by its id
// `priority` while the tier's name is `Fast`; the capability read back must say `fast`, so the two
// fields have to keep naming the same tier.
json model(std::string id) {
    return json{{"id", id},
                {"model", id},
                {"displayName", "Model " + id},
                {"hidden", false},
                {"isDefault", id == "m-1"},
                {"defaultReasoningEffort", "medium"},
                {"supportedReasoningEfforts",
                 json::array({json{{"reasoningEffort", "low"}}, json{{"reasoningEffort", "medium"}}})},
                {"defaultServiceTier", "priority"},
                {"serviceTiers",
                 json::array({json{{"id", "priority"}, {"name", "Fast"}, {"description", "Quicker  answers"}}})}};
}

// Fixture for a control that owns one resting thread, `thr-1`. Each test scripts the fake through
// open() and then compares what the control returned with the lines the fake read.
class ControlTest : public FakeCodexTest {
protected:
    // Scripts the fake before the session is opened, since opening already sends requests that
    // need answers. The three answers set here replace entries of the same name in `requests`, so
    // a test cannot script its own account reading or thread start through this helper.
    std::unique_ptr<ManagedCodexControl> open(json requests) {
        // A `default` answer serves every call of the method. The account is read once on opening
        // and again by refresh_profile(), so a list with a single entry would not cover both.
        requests["account/read"] = json{
            {"default", fake::result(json{{"account", {{"type", "chatgpt"}, {"email", "a@b.c"}}}})}};
        requests["account/rateLimits/read"] = json{{"default", fake::result(json{{"rateLimits", json::object()}})}};
        requests["thread/start"] = json::array({fake::result(json{{"thread", {{"id", "thr-1"}}}})});
        scenario(json{{"requests", std::move(requests)}});
        CodexProfileSpec spec = CodexProfileSpec::current_companion();
        spec.account_id = *domain::AccountId::create("acct-1");
        spec.label = "Work";
        spec.mode = domain::ProviderMode::CodexManaged;
        spec.codex_home = m_codex_home;
        auto opened = open_managed_session(client(), spec, 0);
        // googletest evaluates the streamed message only when the check fails, so error() is not
        // called on a result that holds a session.
        EXPECT_TRUE(opened) << display_text(opened.error());
        // `value()` throws without a session, failing the test: this helper returns a value.
        auto control = managed_codex_control(std::move(opened).value().session);
        EXPECT_TRUE(control->start_thread("/work", std::nullopt, std::nullopt));
        return control;
    }
    // What was written after the handshake, the account reading and the thread start.
    [[nodiscard]] std::vector<std::string> written(std::size_t at_least) const {
        // Three requests come before the test's own: `account/read`, `account/rateLimits/read` and
        // `thread/start`. They hold ids 2 to 4, so a test's first request has id 5. The `std::min`
        // keeps the erase within the vector when fewer than three lines arrived, leaving an empty
        // list for the caller's size check to report.
        auto lines = received_after_handshake(at_least + 3);
        lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(3, lines.size()));
        return lines;
    }
};

// Calls the operations in a fixed order because the expected lines carry running ids: two model
// pages (5, 6), skills (7), two realtime starts (8, 9), the stop (10) and the two account readings
// (11, 12). A call added in the middle shifts the ids after it.
TEST_F(ControlTest, EveryOperationReachesTheServerWithItsOwnRequest) {
    auto control = open(json{
        {"model/list",
         json::array({fake::result(json{{"data", json::array({model("m-1")})}, {"nextCursor", "c1"}}),
                      fake::result(json{{"data", json::array({model("m-2")})}, {"nextCursor", nullptr}})})},
        {"skills/list", json::array({fake::result(json{
                            {"data", json::array({json{{"skills", json::array({json{{"name", "lint"},
                                                                                    {"path", "/skills/lint/SKILL.md"},
                                                                                    {"description", "Lints"},
                                                                                    {"enabled", true},
                                                                                    {"scope", "repo"}}})}}})}})})},
        {"thread/realtime/start",
         json::array(
             {json::array(
                  {fake::result(json::object()),
                   fake::notification("thread/status/changed",
                                      json{{"threadId", "thr-1"}, {"status", {{"type", "idle"}}}}),
                   fake::notification("thread/realtime/sdp", json{{"threadId", "thr-1"}, {"sdp", "v=0 answer"}})}),
              json::array({fake::result(json::object()),
                           fake::notification("thread/realtime/error",
                                              json{{"threadId", "thr-1"}, {"message", "realtime is disabled"}})})})},
    });
    EXPECT_EQ(control->current_state(), CodexManagedState::Idle);

    // One call follows the cursor over both pages: the first answer gives `c1`, which the second
    // request sends back, and the null cursor ends the loop. The two models come from one page
    // each.
    const auto models = control->list_model_capabilities(false);
    ASSERT_TRUE(models) << display_text(models.error());
    ASSERT_EQ(models->size(), 2U);
    EXPECT_EQ((*models)[0].default_service_tier, "fast");

    const auto skills = control->list_skills("/work", true);
    ASSERT_TRUE(skills) << display_text(skills.error());
    ASSERT_EQ(skills->size(), 1U);
    EXPECT_EQ((*skills)[0].name, "lint");

    // The result of the start is an empty object; the answer text arrives in the later
    // `thread/realtime/sdp` notification. The call therefore has to read past its own response and
    // past the unrelated status change to find it.
    const auto answer = control->start_realtime_voice("thr-1", "v=0 offer");
    ASSERT_TRUE(answer) << display_text(answer.error());
    EXPECT_EQ(*answer, "v=0 answer");
    // The status change that came with it is left for the drain.
    const auto drained = control->drain_lifecycle_events();
    // A single event shows that the call used up the sdp notification itself and put back only the
    // message that was not its own.
    ASSERT_EQ(drained.events.size(), 1U);
    EXPECT_EQ(drained.events[0].method, "thread/status/changed");

    // A realtime start the server turns down is refused rather than left to wait for an answer.
    const auto refused = control->start_realtime_voice("thr-1", "v=0 offer");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CodexAppServerError::Rejected);
    // No answer is scripted for the stop, yet it succeeds: the fake also answers methods that the
    // scenario leaves out.
    ASSERT_TRUE(control->stop_realtime_voice("thr-1"));

    const auto refreshed = control->refresh_profile(10);
    ASSERT_TRUE(refreshed) << display_text(refreshed.error());

    const auto lines = written(8);
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_EQ(lines[0], R"({"id":5,"method":"model/list","params":{"includeHidden":false,"limit":100}})");
    EXPECT_EQ(lines[1], R"({"id":6,"method":"model/list","params":{"cursor":"c1","includeHidden":false,"limit":100}})");
    EXPECT_EQ(lines[2], R"({"id":7,"method":"skills/list","params":{"cwds":["/work"],"forceReload":true}})");
    EXPECT_EQ(json::parse(lines[3])["method"], "thread/realtime/start");
    EXPECT_EQ(lines[5], R"({"id":10,"method":"thread/realtime/stop","params":{"threadId":"thr-1"}})");
    EXPECT_EQ(lines[6], R"({"id":11,"method":"account/read","params":{"refreshToken":false}})");
    EXPECT_EQ(lines[7], R"({"id":12,"method":"account/rateLimits/read","params":null})");
    EXPECT_NE(control->debug_text().find("CodexManagedSession { profile: "), std::string::npos);
}

// `thr-1` passes because the session started it and no turn runs on it. `thr-2` was never started
// here, so it is refused as bad input.
TEST_F(ControlTest, TheTransferSourceCheckIsTheSessions) {
    auto control = open(json::object());
    EXPECT_TRUE(control->validate_idle_thread_transfer_source("thr-1"));
    const auto unowned = control->validate_idle_thread_transfer_source("thr-2");
    ASSERT_FALSE(unowned);
    EXPECT_EQ(unowned.error(), CodexAppServerError::RejectedInput);
}

// ---- the companion session on the desktop app's account ----

json resume_answer(const std::string& cwd, std::string status, json turns) {
    // The turns go into `initialTurnsPage` while the thread's own list stays empty, matching a
    // request that sets `excludeTurns` and asks for a page of one turn. The running turn must be
    // found in that page.
    return json{{"thread",
                 {{"id", "desk-1"}, {"status", {{"type", std::move(status)}}}, {"cwd", cwd}, {"turns", json::array()}}},
                {"cwd", cwd},
                {"initialTurnsPage", {{"data", std::move(turns)}}},
                {"model", "gpt-x"},
                {"serviceTier", nullptr},
                {"approvalPolicy", "on-request"},
                {"approvalsReviewer", "user"},
                {"sandbox", {{"type", "dangerFullAccess"}}},
                {"reasoningEffort", "high"}};
}

// Follows one desktop thread from its resume to the automatic answer for a request for user input.
// No account answers are scripted: this way of opening reads no account, so the resume is the
// first request after the handshake.
TEST_F(ControlTest, ACompanionSessionResumesADesktopThreadAndAnswersForTheUser) {
    const std::filesystem::path work = m_home.path() / "project";
    std::filesystem::create_directories(work);
    const json running_turn = json{{"id", "dt-1"}, {"status", "inProgress"}, {"itemsView", "notLoaded"}};
    scenario(json{
        {"requests",
         {{"thread/resume",
           // The request for user input comes first, so it is queued once the resume returns.
           json::array(
               {json::array({fake::server_request(55, "item/tool/requestUserInput",
                                                  json{{"threadId", "desk-1"}, {"turnId", "dt-1"}, {"itemId", "q-1"}}),
                             fake::result(resume_answer(work.string(), "active", json::array({running_turn})))})})},
          {"fuzzyFileSearch", json::array({fake::result(json{{"files", json::array({json{{"root", work.string()},
                                                                                         {"path", "src/a.cpp"},
                                                                                         {"file_name", "a.cpp"},
                                                                                         {"score", 7}}})}})})}}}});
    auto session = open_companion_control_session(client(), m_codex_home, m_home.path() / "sqlite");
    ASSERT_TRUE(session) << display_text(session.error());
    // The handshake took id 1, and nothing else was sent while opening.
    EXPECT_EQ(session->next_request_id(), 2);

    const auto resumed = session->resume_companion_thread_for_followup_with_settings("desk-1", work.string());
    ASSERT_TRUE(resumed) << display_text(resumed.error());
    // `dt-1` is taken from the page because its status is `inProgress`. It also puts the session
    // in Running and fills the ledger, which is what makes the next start fail.
    EXPECT_EQ(resumed->binding.active_turn_id, "dt-1");
    EXPECT_EQ(resumed->settings.model, "gpt-x");
    EXPECT_EQ(session->state(), CodexManagedState::Running);
    EXPECT_EQ(session->active_turns().at("desk-1"), "dt-1");

    // A running thread takes no second turn.
    auto params = companion_turn_params_with_inputs_and_options("desk-1", {CodexCompanionTextInput{"next", {}}}, {});
    ASSERT_TRUE(params) << display_text(params.error());
    const auto busy = session->start_companion_turn_with_params("desk-1", *params);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), CodexAppServerError::RejectedInput);

    const auto drained = session->drain_lifecycle_events();
    ASSERT_EQ(drained.failure, std::nullopt) << display_text(*drained.failure);
    ASSERT_EQ(drained.events.size(), 1U);
    // The drain itself writes the empty answer and reports the request as settled, so the session
    // does not end up waiting for input.
    EXPECT_EQ(drained.events[0].status, "auto_resolved_empty_input");
    // The second line being the answer to request 55 also proves that the refused turn wrote
    // nothing, as its request would stand between the two.
    const auto lines = received_after_handshake(2);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(json::parse(lines[0])["id"], 2);
    EXPECT_EQ(
        json::parse(lines[0])["params"],
        json::parse(
            R"({"excludeTurns":true,"initialTurnsPage":{"itemsView":"notLoaded","limit":1,"sortDirection":"desc"},"threadId":"desk-1"})"));
    EXPECT_EQ(lines[1], R"({"id":55,"result":{"answers":{}}})");

    const auto files = session->fuzzy_file_search(work.string(), "a.c");
    ASSERT_TRUE(files) << display_text(files.error());
    ASSERT_EQ(files->size(), 1U);
    EXPECT_EQ((*files)[0].path, "src/a.cpp");

    // Desktop threads never move between accounts.
    const auto refused = session->validate_idle_managed_thread_transfer_source("desk-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CodexAppServerError::RejectedInput);
}

// The server then reports a home that cannot be resolved, which no answer may do.
TEST_F(ControlTest, ACompanionSessionOnAHomeThatIsNotThereIsRefused) {
    scenario(json::object());
    // Nothing creates `absent` below the test's home, so the path stays unresolvable.
    const auto session = open_companion_control_session(client(), m_home.path() / "absent", m_home.path() / "sqlite");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), CodexAppServerError::Protocol);
}

}  // namespace
}  // namespace wrenfold::codex_sessions
