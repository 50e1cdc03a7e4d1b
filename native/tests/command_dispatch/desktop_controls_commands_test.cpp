// The composer's commands and the approval answers through the dispatcher: where each runs, what
// a failed job answers, how a request that cannot be read is refused before its body runs, and
// what the desktop app's approvals answer on a desktop without the app.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "command_dispatch/command_dispatch.h"
#include "support/codex_home.h"
#include "support/recorded_answer.h"
#include "tools/headless_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace wrenfold::command_dispatch {
namespace {

using tests::Answer;

using tests::PromisedReply;

// Sends composer and approval commands through the dispatcher against a home with one known
// thread. The fixture puts the activity state and the follow-up state under management before each
// test, and call then blocks on a future until the reply arrives. The tests follow a command
// inwards: first its row in the table, then the reading of its request, then its body. Refusals
// from the reader begin with "invalid args", which tells them apart from those of a body.
class DesktopControlsCommands : public testing::Test {
protected:
    void SetUp() override {
        m_home.add_thread(tests::numbered_thread(1));
        // Both states are built from the same home, so thread 1 is known to the listings and to
        // the follow-ups alike.
        m_app.states().manage(std::make_unique<codex_desktop_activity::CodexDesktopActivityState>(
            codex_desktop_activity::CodexDesktopActivityState::from_codex_home(m_home.codex_home())));
        // The SQLite home holds no router socket: the desktop app does not run here.
        m_app.states().manage(std::make_unique<codex_desktop_followup::CodexDesktopFollowupState>(
            codex_desktop_followup::CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
                m_home.codex_home(), m_home.codex_home(), false, std::nullopt)));
    }
    Answer call(const std::string& command, std::string body) {
        // The reply shares the promise, so an answer that comes after the timeout still has
        // somewhere to go.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.body = std::move(body);
        m_dispatcher.handle(m_app, std::move(call), std::make_unique<PromisedReply>(promise));
        // The limit is a guard against a lost reply and fails the comparison with the command's
        // name in it.
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return Answer{false, command + " was not answered"};
        }
        return answer.get();
    }

    // Members are destroyed in reverse order, so the home outlasts the app and the states built on
    // its path.
    tests::CodexHomeFixture m_home{tests::CodexStateSchema::Codex0144};
    tools::HeadlessApp m_app{shell::AppContext{}};
    Dispatcher m_dispatcher{command_table()};
};

TEST_F(DesktopControlsCommands, RunOnTheLaneOrThePoolAndAnswerUnavailableWhenTheirJobFails) {
    // Similar names do not share a place to run: answering an external approval goes to the pool,
    // answering a follow-up approval to the lane. Changing a row in the table means changing it
    // here.
    const std::pair<const char*, RunsOn> rows[] = {
        {"codex_desktop_run_controls", RunsOn::Async},
        {"inspect_codex_desktop_external_approval", RunsOn::Async},
        {"respond_codex_desktop_external_approval", RunsOn::Async},
        {"list_codex_desktop_skills", RunsOn::Lane},
        {"search_codex_desktop_files", RunsOn::Lane},
        {"interrupt_codex_desktop_followup", RunsOn::Lane},
        {"start_codex_desktop_realtime_voice", RunsOn::Lane},
        {"stop_codex_desktop_realtime_voice", RunsOn::Lane},
        {"respond_codex_desktop_followup_approval", RunsOn::Lane},
    };
    for (const auto& [name, runs_on] : rows) {
        SCOPED_TRACE(name);
        const CommandSpec* row = m_dispatcher.find(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->runs_on, runs_on);
        // Even listing skills or searching files reports the follow-up runtime here, not desktop
        // activity.
        EXPECT_EQ(row->job_failure, "the Codex follow-up runtime is unavailable");
    }
}

TEST_F(DesktopControlsCommands, ARequestThatCannotBeReadIsRefusedBeforeTheBody) {
    const std::string thread = tests::codex_thread_id(1);
    struct Case {
        const char* command;
        std::string body;
        std::string refusal;  // the reader's words after the dispatcher's prefix
    };
    // An unknown field, a missing one and a repeated one are each refused by name; the second
    // threadId does not replace the first. The last two rows leave the refusal empty, so for them
    // just the prefix is checked.
    const Case cases[] = {
        {"search_codex_desktop_files", R"({"request":{"threadId":")" + thread + R"(","query":"a","extra":1}})",
         "unknown field `extra`"},
        {"search_codex_desktop_files", R"({"request":{"threadId":")" + thread + R"("}})", "missing field `query`"},
        {"list_codex_desktop_skills", R"({"request":{"threadId":")" + thread + R"(","threadId":"x"}})",
         "duplicate field `threadId`"},
        {"interrupt_codex_desktop_followup", R"({"request":"nope"})", ""},
        {"respond_codex_desktop_external_approval", R"({"request":{"threadId":"t"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer answer = call(c.command, c.body);
        EXPECT_FALSE(answer.ok);
        // The body is a JSON string, so it opens with a quote. There is no closing quote in the
        // prefix because the reader's own words follow.
        EXPECT_TRUE(answer.body.starts_with("\"invalid args `request` for command `" + std::string(c.command)))
            << answer.body;
        // Searching for an empty string finds it at position 0, so this holds for the rows without
        // expected words.
        EXPECT_NE(answer.body.find(c.refusal), std::string::npos) << answer.body;
    }
}

TEST_F(DesktopControlsCommands, WithoutTheDesktopAppItsApprovalsAreUnavailable) {
    const std::string thread = tests::codex_thread_id(1);
    // The request is well formed and the thread is known, so the answer can be put down to the
    // absent app.
    EXPECT_EQ(call("inspect_codex_desktop_external_approval", R"({"request":{"threadId":")" + thread + R"("}})"),
              (Answer{false, R"("the Codex follow-up runtime is unavailable")"}));
    // All fields are filled in to get past the reader. The refusal then speaks of the exact
    // approval request, unlike the inspection above.
    const std::string answer = R"({"request":{"requestId":7,"threadId":")" + thread +
                               R"(","turnId":"t","itemId":"i","kind":"command","decision":"accept"}})";
    EXPECT_EQ(call("respond_codex_desktop_external_approval", answer),
              (Answer{false, R"("the exact Codex approval request is unavailable")"}));
    // An identifier of 129 letters is still a string, so the reader accepts it. The body refuses
    // it with the text for a changed task, not with the one for an unavailable runtime.
    EXPECT_EQ(call("inspect_codex_desktop_external_approval",
                   R"({"request":{"threadId":")" + std::string(129, 'a') + R"("}})"),
              (Answer{false, R"("the exact Codex task or active turn changed; reopen it and try again")"}));
    // A thread the listings do not show, before anything else.
    EXPECT_EQ(
        call("interrupt_codex_desktop_followup", R"({"request":{"threadId":")" + tests::codex_thread_id(9) + R"("}})"),
        (Answer{false, R"("the exact Codex task or active turn changed; reopen it and try again")"}));
}

}  // namespace
}  // namespace wrenfold::command_dispatch
