// Delivering a follow-up by each of its roads, seen at the fake Codex program and the fake
// desktop router: a steer of the running turn, a turn the desktop app starts, and a companion
// turn, with the outcomes that cannot be known.

#include "followup_fixture.h"

#include "codex_desktop_ipc/router_scripts.h"
#include "fakes/desktop_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace wrenfold::codex_desktop_followup {
namespace {

using namespace std::chrono_literals;
namespace router = tests::router_scripts;

// Each test scripts what the fake Codex program answers to each method, sends follow-ups through a
// state built by the fixture, and checks the returned turn or error, the runtime behind lock() and
// the methods the fake received. The fixture's two state builders decide whether the desktop app
// can take part: only when both homes are the same is the fake router asked to start a turn.
// Answers have to be scripted, and a router set up, before the send that meets them. The last test
// changes the runtime directly and shows that the refusal comes before any traffic.
constexpr std::string_view start_method = "thread-follower-start-turn";

// Only "gpt-x" is marked as the default, and each model offers just the efforts "low" and
// "medium", which is what makes "extreme" an unknown effort below.
json listed_model(const std::string& id) {
    return json{{"id", id},
                {"model", id},
                {"displayName", "Model " + id},
                {"hidden", false},
                {"isDefault", id == "gpt-x"},
                {"defaultReasoningEffort", "medium"},
                {"supportedReasoningEfforts",
                 json::array({json{{"reasoningEffort", "low"}}, json{{"reasoningEffort", "medium"}}})},
                {"defaultServiceTier", nullptr},
                {"serviceTiers", json::array()}};
}

// Asks for no change, yet it is still a run config: sending it makes the state list the models,
// which a send with nullopt does not do.
const CodexDesktopRunConfigRequest same_settings{std::nullopt, std::nullopt, false, CodexDesktopAccessMode::Inherit};

// GoogleTest builds a new fixture for each test, so no test sees another's desktop home. The
// helpers script the fake's answers, build a state and send to desk_thread, so that a test names
// only what differs.
class DeliveryTest : public FollowupTest {
protected:
    // The desktop app's SQLite home, short enough for the router's socket path.
    tests::TempDir m_desktop_home{"/tmp"};

    // A state whose desktop app runs on another home than the companion's.
    [[nodiscard]] CodexDesktopFollowupState apart(std::chrono::milliseconds timeout = 10'000ms) const {
        // The two homes differ, which keeps the router out of the delivery. The timeout can be
        // shortened for a test that has to wait it out.
        return CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
            client(timeout), m_codex_home, m_desktop_home.path(), false, std::nullopt);
    }
    // A state whose companion and desktop app share the desktop app's home.
    [[nodiscard]] CodexDesktopFollowupState shared() const {
        // The same path is passed for both homes, and that match is what opens the road through
        // the desktop router.
        return CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
            client(), m_desktop_home.path(), m_desktop_home.path(), false, std::nullopt);
    }
    void answers(json requests) const { scenario(json{{"requests", std::move(requests)}}); }
    // An empty list of turns means nothing is running, so the follow-up has to start a turn.
    [[nodiscard]] json idle_resume() const {
        return fake::result(resume_answer(desk_thread, m_project.string(), json::array()));
    }
    // One running turn in the answer makes the follow-up a steer of that turn.
    [[nodiscard]] json running_resume(const std::string& turn) const {
        return fake::result(resume_answer(desk_thread, m_project.string(), json::array({running_turn(turn)})));
    }
    [[nodiscard]] Result<CodexDesktopFollowupSendResultDto, CodexDesktopFollowupError> send(
        const CodexDesktopFollowupState& followups, std::string text,
        const std::optional<CodexDesktopRunConfigRequest>& run_config = std::nullopt) const {
        return followups.send_with_inputs_and_config(desk_thread, m_project, text, {}, run_config);
    }
    // The methods the fake was sent after its handshake, in order.
    [[nodiscard]] std::vector<std::string> methods() const {
        std::vector<std::string> sent;
        // A line without a method is the client's reply to a request from the server; it is listed
        // as "answer" so that it still shows up in the order.
        for (const auto& line : received_after_handshake()) sent.push_back(json::parse(line).value("method", "answer"));
        return sent;
    }
};

const CodexDesktopFollowupSendResultDto reply(const std::string& turn) { return {desk_thread, turn}; }

TEST_F(DeliveryTest, ACompanionTurnIsSteeredByTheNextPlainFollowUpWithoutAResume) {
    answers({{"thread/resume", json::array({idle_resume()})},
             {"turn/start", json::array({fake::result(json{{"turn", {{"id", "turn-c"}}}})})},
             {"turn/steer", json::array({fake::result(json{{"turnId", "turn-c"}})})}});
    // The desktop app runs on another home: its router is never asked.
    tests::DesktopRouter desktop(m_desktop_home.path(), router::script({router::steps({router::handshake()})}));
    const auto followups = apart();
    EXPECT_EQ(send(followups, "Go on"), reply("turn-c"));
    // This entry lets the second send steer without resuming. The lock is a temporary that ends
    // with the statement, so it is not held during the next send.
    EXPECT_EQ(followups.lock()->active_turns.at(desk_thread), "turn-c");
    EXPECT_EQ(send(followups, "And the tests"), reply("turn-c"));
    EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "turn/start", "turn/steer"}));
    const auto steer = json::parse(received_after_handshake().back());
    // The steer names the turn it is meant for, taken from the recorded entry.
    EXPECT_EQ(steer["params"]["expectedTurnId"], "turn-c");
    EXPECT_TRUE(desktop.record().empty());
    // The router's script begins with a handshake, so a router still running with an empty record
    // is one that nobody has talked to.
    EXPECT_TRUE(desktop.running());
}

TEST_F(DeliveryTest, ARunningTurnTakesUnchangedRunControlsButNoOtherModel) {
    // A "default" answer serves every resume, where an array gives its answers one by one; three
    // sends resume here.
    answers({{"thread/resume", {{"default", running_resume("turn-r")}}},
             {"model/list",
              json::array({fake::result(json{{"data", json::array({listed_model("gpt-x"), listed_model("gpt-y")})},
                                             {"nextCursor", nullptr}})})},
             {"turn/steer", json::array({fake::result(json{{"turnId", "turn-r"}})})}});
    const auto followups = apart();
    EXPECT_EQ(send(followups, "Go on", same_settings), reply("turn-r"));
    auto other_model = same_settings;
    other_model.model_id = "gpt-y";
    EXPECT_EQ(send(followups, "Go on", other_model), fail(CodexDesktopFollowupError::RunControlsLocked));
    // An effort the model does not offer is refused whatever the turn.
    auto unknown_effort = same_settings;
    unknown_effort.reasoning_effort = "extreme";
    // The effort also differs from the running turn's, but the check against the model's list
    // wins, so the error is InputsInvalid and not RunControlsLocked.
    EXPECT_EQ(send(followups, "Go on", unknown_effort), fail(CodexDesktopFollowupError::InputsInvalid));
    // Each send resumes, but the models are listed once and reused, and only the first send gets
    // as far as a steer.
    EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "model/list", "turn/steer", "thread/resume",
                                                   "thread/resume"}));
}

TEST_F(DeliveryTest, TheDesktopAppOnTheSameHomeStartsTheTurnWithoutItsThreadId) {
    answers({{"thread/resume", json::array({idle_resume()})}});
    tests::DesktopRouter desktop(m_desktop_home.path(),
                                 router::script({router::steps({router::handshake(), router::read(1),
                                                                router::send(router::turn_started("turn-9"))})}));
    const auto followups = shared();
    EXPECT_EQ(send(followups, "Go on"), reply("turn-9"));
    // Waiting for the exit makes sure the router has finished its script before its frames are
    // read.
    ASSERT_EQ(desktop.wait_for_exit(), 0);
    const auto frames = desktop.frames(1);
    // The handshake's frame comes first and the start request second; the assertion guards the
    // indexing below.
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[1]["method"], start_method);
    EXPECT_EQ(frames[1]["params"]["conversationId"], desk_thread);
    const json& params = frames[1]["params"]["turnStartParams"];
    // The thread is named by conversationId one level up, and the start parameters must not repeat
    // it.
    EXPECT_FALSE(params.contains("threadId"));
    EXPECT_EQ(params["input"], json::parse(R"([{"text":"Go on","text_elements":[],"type":"text"}])"));
    // The desktop app owns the turn.
    EXPECT_FALSE(followups.lock()->active_turns.contains(desk_thread));
    EXPECT_EQ(methods(), std::vector<std::string>{"thread/resume"});
}

TEST_F(DeliveryTest, ADesktopAppWithoutAClientForTheThreadLeavesTheTurnToTheCompanion) {
    answers({{"thread/resume", json::array({idle_resume()})},
             {"turn/start", json::array({fake::result(json{{"turn", {{"id", "turn-c"}}}})})}});
    // This error is a definite refusal: no turn was started, so the companion can start one
    // without delivering the prompt twice.
    tests::DesktopRouter desktop(
        m_desktop_home.path(),
        router::script({router::steps({router::handshake(), router::read(1),
                                       router::send(router::error_response(start_method, "no-client-found"))})}));
    const auto followups = shared();
    EXPECT_EQ(send(followups, "Go on"), reply("turn-c"));
    EXPECT_EQ(followups.lock()->active_turns.at(desk_thread), "turn-c");
    EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "turn/start"}));
}

TEST_F(DeliveryTest, ARouterThatGoesSilentLeavesTheOutcomeUnknownForGood) {
    // A second resume would be answered too, so its absence from the methods below comes from the
    // state's refusal, not from a script that ran out.
    answers({{"thread/resume", {{"default", idle_resume()}}}});
    // The router reads the start request and closes without replying, so the turn may or may not
    // have started. Falling back to the companion here could send the prompt twice.
    tests::DesktopRouter desktop(
        m_desktop_home.path(),
        router::script({router::steps({router::handshake(), router::read(1), router::close()})}));
    const auto followups = shared();
    EXPECT_EQ(send(followups, "Go on"), fail(CodexDesktopFollowupError::DeliveryOutcomeUnknown));
    EXPECT_FALSE(followups.lock()->companion);
    EXPECT_EQ(send(followups, "Go on"), fail(CodexDesktopFollowupError::DeliveryOutcomeUnknown));
    // The drain reports the thread as well, which is how the page's status learns of it.
    EXPECT_EQ(followups.drain()->unknown_delivery_thread_ids, std::vector<std::string>{desk_thread});
    EXPECT_EQ(methods(), std::vector<std::string>{"thread/resume"}) << "no second prompt reached Codex";
}

TEST_F(DeliveryTest, AStalledSteerIsUnavailableAndEveryLaterFollowUpUnknown) {
    answers(
        {{"thread/resume", {{"default", running_resume("turn-r")}}}, {"turn/steer", json::array({fake::silence()})}});
    // The steer is never answered, so the test lasts as long as this timeout; one second replaces
    // the default ten.
    const auto followups = apart(1'000ms);
    EXPECT_EQ(send(followups, "Go on"), fail(CodexDesktopFollowupError::RuntimeUnavailable));
    EXPECT_FALSE(followups.lock()->companion);
    // The first steer may have arrived, so the thread stays blocked even though the failed
    // companion is gone.
    EXPECT_EQ(send(followups, "Go on"), fail(CodexDesktopFollowupError::DeliveryOutcomeUnknown));
}

TEST_F(DeliveryTest, TheStateRefusesBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*arrange)(FollowupRuntime&);
        CodexDesktopFollowupError error;
    };
    const Case cases[] = {
        {"a switch in progress", [](FollowupRuntime& r) { r.account_switch_in_progress = true; },
         CodexDesktopFollowupError::TargetChanged},
        {"a checkpoint", [](FollowupRuntime& r) { r.reconciliation_required = true; },
         CodexDesktopFollowupError::TargetChanged},
        {"an unknown delivery", [](FollowupRuntime& r) { r.unknown_deliveries.insert(desk_thread); },
         CodexDesktopFollowupError::DeliveryOutcomeUnknown},
        {"64 unknown deliveries",
         [](FollowupRuntime& r) {
             // None of these ids is desk_thread, so the refusal comes from the number of unknown
             // deliveries and has a different error from the case above.
             for (int i = 0; i < 64; ++i) r.unknown_deliveries.insert("other-" + std::to_string(i));
         },
         CodexDesktopFollowupError::RuntimeUnavailable},
        {"realtime voice", [](FollowupRuntime& r) { r.realtime_threads.insert(desk_thread); },
         CodexDesktopFollowupError::TargetChanged},
        {"a handoff", [](FollowupRuntime& r) { r.reserved_threads.insert(desk_thread); },
         CodexDesktopFollowupError::TargetChanged},
        {"a pending approval",
         [](FollowupRuntime& r) {
             r.pending_approvals.emplace(CodexRequestId(std::int64_t{1}),
                                         PendingApprovalBinding{desk_thread, "t", "i", CodexRequestId(std::int64_t{1}),
                                                                std::nullopt, CodexApprovalKind::Command});
         },
         CodexDesktopFollowupError::TargetChanged},
    };
    answers(json::object());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case keeps one case's change from causing the next one's refusal.
        const auto followups = apart();
        c.arrange(*followups.lock());
        EXPECT_EQ(send(followups, "Go on"), fail(c.error));
    }
    // This looks at everything received, handshake included, so it also proves that no case opened
    // a companion; one check after the loop covers them all.
    EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
