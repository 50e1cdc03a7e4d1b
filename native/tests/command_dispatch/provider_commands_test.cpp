// The provider runtime's views through the dispatcher: the rows, the replies the page receives,
// and what a command answers once an internal fault has poisoned a lock.

#include "command_dispatch/command_dispatch.h"
#include "commands/commands.h"
#include "tools/headless_app.h"

#include "support/recorded_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wrenfold::command_dispatch {
namespace {

using tests::Answer;
using tests::RecordingReply;

class ProviderCommands : public testing::Test {
protected:
    Answer call(const std::string& command) {
        std::optional<Answer> slot;
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.body = "{}";
        m_dispatcher.handle(m_app, std::move(call), std::make_unique<RecordingReply>(slot));
        EXPECT_TRUE(slot.has_value()) << command << " answered on the main thread at once";
        return slot.value_or(Answer{false, "no answer"});
    }
    commands::ProviderRuntimeState& manage_placeholder() {
        auto state = commands::ProviderRuntimeState::from_controller(commands::ProviderRuntimeController(
            commands::ProviderRuntimeService::unavailable(1'800'000'000'000), std::nullopt, "/home/user/.codex"));
        auto& held = *state;
        m_app.states().manage(std::move(state));
        return held;
    }

    tools::HeadlessApp m_app{shell::AppContext{}};
    Dispatcher m_dispatcher{command_table()};
};

TEST_F(ProviderCommands, BothViewsRunOnTheMainThread) {
    for (const char* name : {"provider_contract", "provider_snapshot"}) {
        const CommandSpec* row = m_dispatcher.find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->runs_on, RunsOn::MainThread) << name;
    }
}

TEST_F(ProviderCommands, ThePlaceholderAnswersBothViews) {
    manage_placeholder();
    const Answer contract = call("provider_contract");
    EXPECT_TRUE(contract.ok);
    EXPECT_EQ(nlohmann::json::parse(contract.body)["dataMode"], "unavailable");
    EXPECT_EQ(contract.body.find(R"({"schemaVersion":1,"dataMode":"unavailable","activeIdentity":)"), 0u);
    const Answer snapshot = call("provider_snapshot");
    EXPECT_TRUE(snapshot.ok);
    EXPECT_EQ(nlohmann::json::parse(snapshot.body)["accounts"][0]["id"], "codex-unavailable");
}

TEST_F(ProviderCommands, WithoutTheStateTheShellsTextIsAnswered) {
    EXPECT_EQ(
        call("provider_snapshot"),
        (Answer{
            false,
            R"("state not managed for field `state` on command `provider_snapshot`; the state must be put under management before the command runs")"}));
}

TEST_F(ProviderCommands, AfterAFaultInsideBothLocksTheViewsAnswerTheControllersSentence) {
    auto& state = manage_placeholder();
    try {
        auto coordinator = state.lock_coordinator();
        auto controller = state.lock();
        throw std::runtime_error("internal fault");
    } catch (const std::runtime_error&) {}
    const Answer refused{false,
                         R"({"code":"runtime_unavailable","message":"The local provider runtime is unavailable."})"};
    EXPECT_EQ(call("provider_contract"), refused);
    EXPECT_EQ(call("provider_snapshot"), refused);
    EXPECT_EQ(state.lock_coordinator().error().message, "The Codex account switch coordinator is unavailable.");
}

}  // namespace
}  // namespace wrenfold::command_dispatch
