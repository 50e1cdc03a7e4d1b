// Opening a Codex desktop task elsewhere, through the command runner: a separate process whose
// HOME holds the desktop app's state database, the fake `codex` (the companion that reads the
// task's run settings, and the command-line program the terminal runs) and a project folder
// reached through a linked parent. The runner's opener writes what it was handed to a file; the
// terminal is the private tmux server, ended with the test.

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_followup/followup_fixture.h"
#include "common/child_process.h"
#include "fakes/fake_codex_scenario.h"
#include "support/codex_home.h"
#include "support/eventually.h"
#include "support/runner_environment.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold {
namespace {

namespace fake = tests::fake_codex;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string not_known_text = "\"the Codex thread is not a known root task\"";

class OpenTaskThroughTheRunner : public testing::Test {
protected:
    void SetUp() override {
        m_codex = fake::install(m_fixture.home());
        fs::create_directories(m_fixture.home() / "work" / "project");
        fs::create_directory_symlink(m_fixture.home() / "work", m_fixture.home() / "linked");
        // The desktop app recorded the folder by the linked path; the terminal opens its real one.
        tests::CodexThreadFixture root = tests::numbered_thread(1);
        root.cwd = (m_fixture.home() / "linked" / "project").string();
        m_fixture.add_thread(root);
        // A subagent two spawn edges below the root.
        for (const std::uint64_t child : {2, 3}) {
            auto thread = tests::numbered_child(child);
            thread.cwd = root.cwd;
            m_fixture.add_thread(thread);
        }
        m_fixture.add_spawn_edge(tests::codex_thread_id(1), tests::codex_thread_id(2));
        m_fixture.add_spawn_edge(tests::codex_thread_id(2), tests::codex_thread_id(3));
        resumes(tests::codex_thread_id(1), /*full_access=*/false);
    }
    void TearDown() override {
        // Every session the runner opened ends with its terminal server.
        common::ChildCommand command("/usr/bin/tmux", common::current_environment());
        command.add_argument("-S");
        command.add_argument((config_dir() / "codex-cli-terminal" / "server").string());
        command.add_argument("kill-server");
        (void)common::run_captured(command, 10s, 65536);
    }

    [[nodiscard]] fs::path config_dir() const { return m_fixture.home() / ".config" / "com.wrenfold.desktop"; }
    [[nodiscard]] fs::path sessions_dir() const { return config_dir() / "codex-cli-sessions"; }
    [[nodiscard]] fs::path opened_record() const { return m_fixture.home() / "opened"; }
    [[nodiscard]] fs::path project() const { return m_fixture.home() / "work" / "project"; }

    // The companion's answer to every resume in the next runner process: `thread` idle, with
    // these settings.
    void resumes(const std::string& thread, bool full_access) const {
        fake::write_scenario(fake::sidecar_scenario(m_codex),
                             json{{"log", (m_fixture.home() / "fake.log").string()},
                                  {"requests",
                                   {{"thread/resume",
                                     {{"default", fake::result(codex_desktop_followup::resume_answer(
                                                      thread, project().string(), json::array(), full_access))}}}}}});
    }

    struct Answer {
        std::optional<int> status;
        std::string output;
    };
    // One command; `record` names the opener's file.
    Answer invoke(const std::string& command, const json& args, bool record = true) const {
        auto environment = tests::runner_environment(m_fixture.home());
        // No terminal window: the session runs in the private tmux server only.
        environment.erase("DISPLAY");
        environment.erase("WAYLAND_DISPLAY");
        environment.erase(fake::scenario_variable);
        environment.erase(fake::log_variable);
        if (record) environment["WRENFOLD_INVOKE_OPENED_URLS"] = opened_record().string();
        common::ChildCommand runner(WRENFOLD_INVOKE, environment);
        runner.add_argument(command);
        runner.add_argument(args.dump());
        auto run = common::run_captured(runner, 60s, 1 << 20);
        if (!run) return {std::nullopt, "the runner did not run"};
        std::string output = run->output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return {run->exit.exit_code, output};
    }
    [[nodiscard]] std::string opened() const {
        std::ifstream in(opened_record());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The methods every Codex app-server child of the runner was sent, the start-up's account
    // probe among them.
    [[nodiscard]] std::vector<std::string> companion_methods() const {
        std::vector<std::string> methods;
        for (const auto& line : fake::received_lines(m_fixture.home() / "fake.log")) {
            const auto message = json::parse(line, nullptr, false);
            if (message.is_object() && message.contains("method")) methods.push_back(message["method"]);
        }
        return methods;
    }

    tests::CodexHomeFixture m_fixture{tests::CodexStateSchema::Codex0144};
    fs::path m_codex;
};

TEST_F(OpenTaskThroughTheRunner, HandsTheTasksAddressToTheOpenerOrSaysWhyNot) {
    struct Case {
        const char* name;
        json args;
        bool record;
        int status;
        std::string output;
        std::string opened;
    };
    const std::string root = tests::codex_thread_id(1);
    const std::string subagent = tests::codex_thread_id(3);
    const Case cases[] = {
        {"a root task", {{"threadId", root}}, true, 0, "null", "codex://threads/" + root + "\n"},
        {"a subagent two spawn edges below it",
         {{"threadId", subagent}},
         true,
         0,
         "null",
         "codex://threads/" + subagent + "\n"},
        {"a thread the listings do not show", {{"threadId", tests::codex_thread_id(9)}}, true, 1, not_known_text, ""},
        {"an id without a thread's shape",
         {{"threadId", "codex://elsewhere"}},
         true,
         1,
         "\"the Codex thread identifier is invalid\"",
         ""},
        {"no handler for the scheme", {{"threadId", root}}, false, 1, "\"Codex could not be opened\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(opened_record());
        const auto answer = invoke("open_codex_thread", c.args, c.record);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.output, c.output);
        EXPECT_EQ(opened(), c.opened);
    }
    // Opening a task in the desktop app resumes nothing on the companion.
    EXPECT_EQ(std::ranges::count(companion_methods(), "thread/resume"), 0);
}

TEST_F(OpenTaskThroughTheRunner, ACheckpointOfAnInterruptedSwitchRefusesBothHandoffs) {
    ASSERT_EQ(invoke("codex_hook_status", json::object()).status, 0);
    ASSERT_TRUE(codex_cli_sessions::write_reconciliation_marker(sessions_dir()));
    const json root{{"threadId", tests::codex_thread_id(1)}};
    EXPECT_EQ(invoke("open_codex_thread", root).output, "\"a Codex account switch is in progress\"");
    EXPECT_EQ(invoke("open_codex_project_terminal", root).output,
              "\"a Codex account switch or reconciliation is in progress\"");
    EXPECT_EQ(opened(), "");
    EXPECT_TRUE(codex_cli_sessions::CodexCliSessionRegistry::load_receipts(sessions_dir()).receipts.empty());
}

TEST_F(OpenTaskThroughTheRunner, ResumesTheTaskInATerminalInItsRealFolderWithItsAccess) {
    // A second root task in the same folder, which runs with full access.
    tests::CodexThreadFixture second = tests::numbered_thread(4);
    second.cwd = (m_fixture.home() / "linked" / "project").string();
    m_fixture.add_thread(second);
    const std::pair<std::string, bool> tasks[] = {{tests::codex_thread_id(1), false},
                                                  {tests::codex_thread_id(4), true}};
    for (const auto& [thread, full_access] : tasks) {
        SCOPED_TRACE(thread);
        resumes(thread, full_access);
        const auto answer = invoke("open_codex_project_terminal", {{"threadId", thread}});
        ASSERT_EQ(answer.status, 0) << answer.output;
        EXPECT_EQ(answer.output, "null");
    }

    const auto loaded = codex_cli_sessions::CodexCliSessionRegistry::load_receipts(sessions_dir());
    ASSERT_EQ(loaded.receipts.size(), 2u);
    for (const auto& [thread, full_access] : tasks) {
        SCOPED_TRACE(thread);
        const auto receipt = std::ranges::find(loaded.receipts, std::optional(thread),
                                               &codex_cli_sessions::CodexCliSessionReceipt::resume_thread_id);
        ASSERT_NE(receipt, loaded.receipts.end());
        EXPECT_EQ(receipt->cwd, project());
        EXPECT_EQ(receipt->yolo, full_access);
        EXPECT_EQ(receipt->codex_home, m_fixture.codex_home());
        EXPECT_EQ(receipt->sqlite_home, m_fixture.codex_home());
    }
    // The session the terminal runs is Codex resuming the thread, with "--yolo" for full access.
    std::vector<json> starts;
    ASSERT_TRUE(tests::eventually([&] {
        starts.clear();
        std::ifstream log(m_fixture.codex_home() / "fake-interactive.log");
        for (std::string line; std::getline(log, line);) {
            auto record = json::parse(line, nullptr, false);
            if (!record.contains("argv")) continue;
            json arguments = record["argv"];
            arguments.erase(arguments.begin());  // the program's own path
            starts.push_back(std::move(arguments));
        }
        return starts.size() == 2;
    }));
    EXPECT_NE(std::ranges::find(starts, json::array({"resume", tests::codex_thread_id(1)})), starts.end());
    EXPECT_NE(std::ranges::find(starts, json::array({"--yolo", "resume", tests::codex_thread_id(4)})), starts.end());

    // A second terminal for a thread already open in one is refused; the first stays.
    resumes(tests::codex_thread_id(1), false);
    EXPECT_EQ(invoke("open_codex_project_terminal", {{"threadId", tests::codex_thread_id(1)}}).output,
              "\"the project terminal could not be opened\"");
    EXPECT_EQ(codex_cli_sessions::CodexCliSessionRegistry::load_receipts(sessions_dir()).receipts.size(), 2u);
}

TEST_F(OpenTaskThroughTheRunner, ADeletedProjectFolderLaunchesNothing) {
    fs::remove_all(project());
    EXPECT_EQ(invoke("open_codex_project_terminal", {{"threadId", tests::codex_thread_id(1)}}).output,
              "\"the Codex project directory is unavailable\"");
    EXPECT_EQ(invoke("open_codex_project_terminal", {{"threadId", tests::codex_thread_id(9)}}).output, not_known_text);
    EXPECT_TRUE(codex_cli_sessions::CodexCliSessionRegistry::load_receipts(sessions_dir()).receipts.empty());
    EXPECT_EQ(std::ranges::count(companion_methods(), "thread/resume"), 0);
}

}  // namespace
}  // namespace wrenfold
