// The follow-up commands' rows and what they answer through the dispatcher off the main thread:
// the status of a state without a companion, a poisoned runtime and a missing state.

#include "command_dispatch/command_dispatch.h"
#include "command_dispatch/desktop_followup_commands.h"

#include "codex_desktop_followup/codex_desktop_followup.h"
#include "tools/headless_app.h"

#include "support/recorded_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace wrenfold::command_dispatch {
namespace {

using tests::Answer;

// Checks the two follow-up commands twice over: how their rows in the real command table say they
// run, and what they answer when called in-process through a dispatcher on a headless app. The app
// starts with no managed state. A test that needs one calls manage_state before its first call,
// and the reference it gets back is the very state the commands then use, so a change made through
// it shows in the next answer.
class FollowupCommands : public testing::Test {
protected:
    Answer call(const std::string& command, const std::string& body = "{}") {
        return tests::answer_of(m_dispatcher, m_app, command, body);
    }
    const codex_desktop_followup::CodexDesktopFollowupState& manage_state() {
        auto state = std::make_unique<codex_desktop_followup::CodexDesktopFollowupState>(
            codex_desktop_followup::CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
                codex_app_server::CodexAppServerClient{"/nonexistent/codex"}, "/nonexistent/home", "/nonexistent/home",
                false, std::nullopt));
        // The reference is taken before the move empties the pointer. The object stays at its
        // place on the heap, so the reference holds for as long as the app keeps the state.
        auto& held = *state;
        m_app.states().manage(std::move(state));
        return held;
    }
    tools::HeadlessApp m_app{shell::AppContext{}};
    Dispatcher m_dispatcher{command_table()};
};

TEST_F(FollowupCommands, TheSendWaitsOnTheLaneAndTheStatusOnThePool) {
    const CommandSpec* send = m_dispatcher.find("send_codex_desktop_followup");
    // An assertion, because the lines after it read through the pointer and a missing row must end
    // the test here.
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->runs_on, RunsOn::Lane);
    EXPECT_EQ(send->job_failure, followup_runtime_unavailable_text);
    const CommandSpec* drain = m_dispatcher.find("drain_codex_desktop_followups");
    ASSERT_NE(drain, nullptr);
    EXPECT_EQ(drain->runs_on, RunsOn::Async);
    EXPECT_EQ(drain->job_failure, followup_runtime_unavailable_text);
}

TEST_F(FollowupCommands, TheStatusOfAStateWithoutACompanionAndOfAPoisonedOne) {
    const auto& state = manage_state();
    // The guard is a temporary that ends with this statement, so the lock is free again when the
    // command below needs it.
    state.lock()->unknown_deliveries.insert("0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ(call("drain_codex_desktop_followups"),
              (Answer{true, R"({"pendingApprovals":[],"activeThreadIds":[],)"
                            R"("unknownDeliveryThreadIds":["0a1b2c3d-0000-4000-8000-000000000001"]})"}));
    // The guard is destroyed while the exception unwinds, and that poisons the state. The catch
    // swallows the exception so that the same command can be asked again, now with a failure as
    // its answer.
    try {
        auto held = state.lock();
        throw std::runtime_error("internal fault");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(call("drain_codex_desktop_followups"),
              (Answer{false, R"("the Codex follow-up runtime is unavailable")"}));
}

// manage_state is not called here. Each answer names the handler's own field, `activity` for the
// send and `app` for the status, and the send's request is readable, so its failure is not an
// argument error.
TEST_F(FollowupCommands, WithoutTheStatesTheShellsTextIsAnswered) {
    EXPECT_EQ(call("send_codex_desktop_followup", R"({"request":{"threadId":"t"}})"),
              (Answer{false, R"("state not managed for field `activity` on command `send_codex_desktop_followup`; )"
                             R"(the state must be put under management before the command runs")"}));
    EXPECT_EQ(call("drain_codex_desktop_followups"),
              (Answer{false, R"("state not managed for field `app` on command `drain_codex_desktop_followups`; )"
                             R"(the state must be put under management before the command runs")"}));
}

}  // namespace
}  // namespace wrenfold::command_dispatch
