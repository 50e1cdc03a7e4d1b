// The workflow commands through the dispatcher, with the workflow service over a scratch folder:
// where each runs and what a failed job answers, and that calls given at once are answered in
// the order they came, away from the thread that gave them.

#include "command_dispatch/command_dispatch.h"
#include "support/temp_dir.h"
#include "tools/headless_app.h"
#include "workflow/json_form.h"
#include "workflow/scripted_executor.h"
#include "workflow/workflow_builders.h"
#include "workflow_service/workflow_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::command_dispatch {
namespace {

// Only the specs are looked up here. No call is made, so the test needs neither an application nor
// a workflow service.
TEST(WorkflowCommandRows, TheCommandsOfTheStoreRunOnTheLaneAndTheOthersOnTheMainThread) {
    struct Row {
        const char* name;
        RunsOn runs_on;
        std::string_view job_failure;
    };
    // A row on the lane expects the storage text for a failed job, and a row on the main thread
    // expects an empty one. A command that moves from one side to the other has to change both
    // columns.
    const Row rows[] = {
        {"workflow_cancel", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_delete", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_list", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_respond_approval", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_resume", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_save", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_start", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_status", RunsOn::Lane, "workflow storage operation failed"},
        {"workflow_migrate_legacy", RunsOn::MainThread, ""},
        {"workflow_validate", RunsOn::MainThread, ""},
    };
    const Dispatcher dispatcher(command_table());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CommandSpec* spec = dispatcher.find(row.name);
        // Fatal, because the next two checks read through the pointer.
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->runs_on, row.runs_on);
        EXPECT_EQ(spec->job_failure, row.job_failure);
    }
}

// An answer with the thread that gave it.
struct ThreadAnswer {
    bool ok = false;
    std::string body;
    std::thread::id thread;
};

// Turns whichever answer comes first into the value of one promise. JSON and bytes both count as
// success, and the body is kept as the text that came.
class AnsweringReply final : public shell::CommandReply {
public:
    explicit AnsweringReply(std::shared_ptr<std::promise<ThreadAnswer>> promise) : m_promise(std::move(promise)) {}
    void resolve_json(std::string text) override { answer(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { answer(true, std::move(bytes)); }
    void reject(std::string text) override { answer(false, std::move(text)); }

private:
    void answer(bool ok, std::string body) {
        // A promise takes one value, and a second `set_value` would throw, so later answers are
        // dropped.
        if (m_answered) return;
        m_answered = true;
        // The thread id is read here, on the thread that answers, since the waiting test could no
        // longer find it out.
        m_promise->set_value(ThreadAnswer{ok, std::move(body), std::this_thread::get_id()});
    }
    std::shared_ptr<std::promise<ThreadAnswer>> m_promise;
    bool m_answered = false;
};

class WorkflowCommands : public testing::Test {
protected:
    void SetUp() override {
        auto service = workflow_service::WorkflowService::create(m_home.path() / "workflow-engine",
                                                                 std::make_shared<workflow::tests::ScriptedExecutor>());
        // A fatal failure in SetUp keeps the test body from running, so no call meets an
        // application without its workflow state.
        ASSERT_TRUE(service) << service.error();
        m_app.states().manage(std::make_unique<workflow_service::DesktopWorkflowState>(std::move(*service)));
    }
    // Hands the call over and leaves it to be answered.
    std::future<ThreadAnswer> give(const std::string& command, const nlohmann::json& args) {
        // Once this function returns, only the reply side still holds the promise. A reply
        // destroyed unanswered therefore breaks it: the future becomes ready and `get` throws,
        // instead of the wait running out.
        auto promise = std::make_shared<std::promise<ThreadAnswer>>();
        auto answer = promise->get_future();
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.body = args.dump();
        m_dispatcher.handle(m_app, std::move(call), std::make_unique<AnsweringReply>(promise));
        return answer;
    }

    // Declared first and so destroyed last: the folder outlives the application and the dispatcher
    // that work in it.
    tests::TempDir m_home;
    tools::HeadlessApp m_app{shell::AppContext{}};
    // After the application, so that its lane is joined before the states go.
    Dispatcher m_dispatcher{command_table()};
};

TEST_F(WorkflowCommands, CallsGivenAtOnceAreAnsweredInTheirOrderAwayFromTheCallingThread) {
    const nlohmann::json saved = nlohmann::json::parse(workflow::write_json(
        workflow::tests::workflow("a", {workflow::tests::open("a", "https://ok.test")}), workflow::Layout::Compact));
    const std::string id = saved["id"];
    std::vector<std::future<ThreadAnswer>> answers;
    // All five calls are handed over before any answer is awaited. Their results depend on the
    // order: the first list must see the saved workflow, the second must see none, and the second
    // delete must find nothing left to delete.
    answers.push_back(give("workflow_save", {{"workflow", saved}}));
    answers.push_back(give("workflow_list", nlohmann::json::object()));
    answers.push_back(give("workflow_delete", {{"workflowId", id}}));
    answers.push_back(give("workflow_list", nlohmann::json::object()));
    answers.push_back(give("workflow_delete", {{"workflowId", id}}));

    std::vector<ThreadAnswer> given;
    for (auto& answer : answers) {
        // Each answer gets up to 20 seconds. The check is fatal because `get` on a future that is
        // not ready would block without a limit.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        given.push_back(answer.get());
    }
    EXPECT_TRUE(given[0].ok);
    EXPECT_EQ(given[0].body, "null");
    // Fatal, with the body shown, since a refusal parsed as the list would only hide the reason.
    ASSERT_TRUE(given[1].ok) << given[1].body;
    const auto listed = nlohmann::json::parse(given[1].body);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(given[2].body, "null");
    EXPECT_EQ(given[3].body, "[]");
    EXPECT_FALSE(given[4].ok);
    // A rejected body is JSON text as well, so the expected message carries its own quotation
    // marks.
    EXPECT_EQ(given[4].body, "\"workflow `" + id + "` does not exist\"");
    for (const auto& answer : given) EXPECT_NE(answer.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace wrenfold::command_dispatch
