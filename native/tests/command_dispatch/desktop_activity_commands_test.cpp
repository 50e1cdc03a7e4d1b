// The desktop listings and the conversation image through the dispatcher: where they run, what a
// failed job answers, that a listing whose fault poisoned the tail cache leaves the others
// unavailable, and that an image is bytes for the widget's window only.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "command_dispatch/command_dispatch.h"
#include "support/codex_home.h"
#include "support/image_files.h"
#include "support/rollout_records.h"
#include "support/temp_dir.h"
#include "support/recorded_answer.h"
#include "tools/headless_app.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace wrenfold::command_dispatch {
namespace {

using codex_desktop_activity::CodexDesktopActivityState;
using tests::Answer;

using tests::PromisedReply;

// Drives the command dispatcher in process: the fixture builds a headless app and a dispatcher
// over command_table(), and a test puts the states it needs under management before its first
// call. A call hands the dispatcher a reply object tied to a promise, and the test thread blocks
// on the matching future until the job has answered. Tests that list or open threads fill a
// fixture home first and build the state from it. Faults are made by throwing while a lock of that
// state is held, so the state reference has to outlive the move into the app.
constexpr const char* listings[] = {"codex_desktop_projects", "list_codex_desktop_projects",
                                    "list_codex_desktop_project_tasks"};
// Answers are recorded as JSON text, so the double quotes inside the raw string are part of the
// expected body.
constexpr const char* activity_unavailable = R"("Codex Desktop activity is unavailable")";

class DesktopActivityCommands : public testing::Test {
protected:
    // Sends the call and waits for its job's answer.
    Answer call(const std::string& command, std::string body, const std::string& window = "main") {
        // The reply shares the promise, so a job that answers after the wait below has given up
        // does not depend on this stack frame.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        shell::CommandCall call;
        call.command = command;
        // Both labels take the same name. The image command decides by it: "main" gets the bytes
        // and "control-center" is refused.
        call.window_label = window;
        call.webview_label = window;
        call.body = std::move(body);
        m_dispatcher.handle(m_app, std::move(call), std::make_unique<PromisedReply>(promise));
        // The bounded wait turns a lost answer into a failed comparison that names the command,
        // instead of a test run that hangs.
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            return Answer{false, command + " was not answered"};
        }
        return answer.get();
    }
    CodexDesktopActivityState& manage(const tests::CodexHomeFixture& home) {
        auto state = std::make_unique<CodexDesktopActivityState>(
            CodexDesktopActivityState::from_codex_home(home.codex_home()));
        // The reference is taken before the move because the pointer is null afterwards. Moving a
        // unique_ptr leaves the object where it is, so the reference stays good while the app
        // keeps the state.
        auto& held = *state;
        m_app.states().manage(std::move(state));
        return held;
    }

    tools::HeadlessApp m_app{shell::AppContext{}};
    Dispatcher m_dispatcher{command_table()};
};

TEST_F(DesktopActivityCommands, RunOnTheBlockingPoolAndAnswerUnavailableWhenTheirJobFails) {
    for (const char* name : {"codex_desktop_projects", "list_codex_desktop_projects",
                             "list_codex_desktop_project_tasks", "load_codex_desktop_conversation_image"}) {
        SCOPED_TRACE(name);
        const CommandSpec* row = m_dispatcher.find(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->runs_on, RunsOn::Async);
        // The table holds the plain text; the quotes seen in an answer are added when it is
        // written as JSON.
        EXPECT_EQ(row->job_failure, "Codex Desktop activity is unavailable");
    }
    // Two names, one function: comparing the pointers shows that neither name has a body of its
    // own.
    EXPECT_EQ(m_dispatcher.find("codex_desktop_projects")->run, m_dispatcher.find("list_codex_desktop_projects")->run);
}

TEST_F(DesktopActivityCommands, AfterAFaultInsideTheTailCacheEveryListingIsUnavailable) {
    tests::CodexHomeFixture home(tests::CodexStateSchema::Codex0144);
    tests::CodexThreadFixture root;
    root.id = tests::codex_thread_id(1);
    home.add_thread(root);
    auto& state = manage(home);
    const std::string body = R"({"rootThreadId":")" + root.id + R"("})";
    const Answer listed = call("codex_desktop_projects", body);
    // A listing has to work first. Otherwise the refusals after the fault could come from a badly
    // built home.
    ASSERT_TRUE(listed.ok) << listed.body;
    EXPECT_EQ(call("list_codex_desktop_projects", body), listed);

    // The throw destroys the guard during stack unwinding, which is how the cache comes to count
    // as faulted; leaving the block normally would be an ordinary unlock. The empty handler keeps
    // the exception from ending the test.
    try {
        auto cache = state.lock_tail_cache();
        ASSERT_TRUE(cache);
        throw std::runtime_error("a fault half way through a listing");
    } catch (const std::runtime_error&) {}
    // The loop includes the two names that answered well a moment ago with the same body, so the
    // fault is the one thing that changed.
    for (const char* name : listings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name, body), (Answer{false, activity_unavailable}));
    }
}

TEST_F(DesktopActivityCommands, AConversationImageIsBytesForTheWidgetsWindowOnly) {
    tests::CodexHomeFixture home(tests::CodexStateSchema::Codex0144);
    const auto root = tests::numbered_thread(1);
    home.add_thread(root);
    // The same bytes go to the file and into the data URL, so the message names one picture in two
    // ways.
    const std::string png = tests::image_bytes("image/png", 80);
    tests::write_file(home.home() / "a.png", png);
    home.append_rollout(root.id,
                        tests::rollout::rollout_text({tests::rollout::message(
                            "user", tests::rollout::attached_image_parts((home.home() / "a.png").string(),
                                                                         tests::data_url("image/png", png)))}));
    auto& state = manage(home);
    const Answer tasks = call("list_codex_desktop_project_tasks", R"({"rootThreadId":")" + root.id + R"("})");
    ASSERT_TRUE(tasks.ok) << tasks.body;
    // The path is first task, first message, first image. at() throws on a missing key or index,
    // so an unexpected shape stops the test here and not at a later comparison.
    const std::string image_id =
        nlohmann::json::parse(tasks.body).at(0).at("conversation").at(0).at("images").at(0).at("id");
    const std::string body = R"({"rootThreadId":")" + root.id + R"(","imageId":")" + image_id + R"("})";
    const std::string image = "load_codex_desktop_conversation_image";

    // The "bytes:" prefix sets a raw answer apart from JSON text in the recorded body.
    EXPECT_EQ(call(image, body), (Answer{true, "bytes:" + png}));
    EXPECT_EQ(call(image, body, "control-center"), (Answer{false, R"("the conversation image is unavailable")"}));
    EXPECT_EQ(call(image, R"({"rootThreadId":")" + root.id + R"("})"),
              (Answer{false, R"("invalid args `imageId` for command `load_codex_desktop_conversation_image`: command )"
                             R"(load_codex_desktop_conversation_image missing required key imageId")"}));
    // This fault hits the image registry and not the tail cache. The same request that returned
    // the picture above then answers that activity is unavailable, which differs from the text for
    // a refused image.
    try {
        auto registry = state.lock_image_registry();
        ASSERT_TRUE(registry);
        throw std::runtime_error("a fault while the registry is held");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(call(image, body), (Answer{false, activity_unavailable}));
}

TEST_F(DesktopActivityCommands, OpeningATaskHoldsItsReservationOnlyWhileItWorks) {
    for (const char* name : {"open_codex_thread", "open_codex_project_terminal"}) {
        SCOPED_TRACE(name);
        const CommandSpec* row = m_dispatcher.find(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->runs_on, RunsOn::Lane);
        EXPECT_EQ(row->job_failure, "Codex Desktop activity is unavailable");
    }
    tests::CodexHomeFixture home(tests::CodexStateSchema::Codex0144);
    const auto root = tests::numbered_thread(1);
    home.add_thread(root);
    manage(home);
    auto held = std::make_unique<codex_desktop_followup::CodexDesktopFollowupState>(
        codex_desktop_followup::CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
            home.codex_home(), home.codex_home(), false, std::nullopt));
    const auto& followups = *held;
    m_app.states().manage(std::move(held));
    // With the variable set, an opened URL ends up as a line in this file, where the test can read
    // it. It has to be set before the first open call.
    const auto record = home.home() / "opened";
    ASSERT_EQ(::setenv(tools::opened_urls_variable, record.c_str(), 1), 0);

    const std::string body = R"({"threadId":")" + root.id + R"("})";
    EXPECT_EQ(call("open_codex_thread", body), (Answer{true, "null"}));
    EXPECT_EQ(tests::read_file(record), "codex://threads/" + root.id + "\n");
    {
        // The guard lives until the end of the block, so the call is made in the middle of a
        // switch and the next block starts without one.
        auto switching = followups.begin_account_switch();
        ASSERT_TRUE(switching);
        EXPECT_EQ(call("open_codex_thread", body), (Answer{false, R"("a Codex account switch is in progress")"}));
    }
    {
        // The test itself reserves the same thread, standing in for a second handoff; the refusal
        // text differs from the one for an account switch.
        auto elsewhere = followups.reserve_handoff(root.id);
        ASSERT_TRUE(elsewhere);
        EXPECT_EQ(call("open_codex_thread", body),
                  (Answer{false, R"("the Codex task handoff is already in progress")"}));
    }
    const std::string unknown = tests::codex_thread_id(9);
    EXPECT_EQ(call("open_codex_thread", R"({"threadId":")" + unknown + R"("})"),
              (Answer{false, R"("the Codex thread is not a known root task")"}));
    EXPECT_EQ(call("open_codex_thread", "{}"),
              (Answer{false, R"("invalid args `threadId` for command `open_codex_thread`: command )"
                             R"(open_codex_thread missing required key threadId")"}));
    // Every path let its reservation go.
    EXPECT_TRUE(followups.lock()->reserved_threads.empty());
    // The record still reads as it did after the first call, although four refused calls came in
    // between.
    EXPECT_EQ(tests::read_file(record), "codex://threads/" + root.id + "\n");
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run in it.
    ASSERT_EQ(::unsetenv(tools::opened_urls_variable), 0);
}

TEST_F(DesktopActivityCommands, WithoutTheStateTheShellsTextIsAnswered) {
    // No state is managed here, and "x" is no thread identifier either. The answer speaks of the
    // state, so the state is looked up before the identifier is judged.
    EXPECT_EQ(
        call("list_codex_desktop_project_tasks", R"({"rootThreadId":"x"})"),
        (Answer{
            false,
            R"("state not managed for field `state` on command `list_codex_desktop_project_tasks`; the state must be put under management before the command runs")"}));
}

}  // namespace
}  // namespace wrenfold::command_dispatch
