// Against the real Codex program, with a loopback stand-in for the model: a task the user started
// is opened in a terminal through the command runner, and the session there is Codex resuming
// that very thread.

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "common/child_process.h"
#include "fakes/loopback_model.h"
#include "fakes/peer_fixture.h"
#include "fakes/peer_workspace.h"
#include "support/peer_codex.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace wrenfold {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OpenTerminalPeer, TheRealThreadIsResumedInATerminal) {
    const fs::path executable = WRENFOLD_PEER_CODEX;
    ASSERT_TRUE(fs::is_regular_file(executable)) << executable << " is not installed";
    // Under /tmp: the terminal server's socket below the user's configuration folder must fit the
    // 107 bytes of a socket address.
    tests::PeerCodexWorkspace workspace(fs::path("/tmp") / ("wrenfold-terminal-" + std::to_string(::getpid())));
    auto model = tests::LoopbackModel::start({tests::AssistantText{"The answer is 42."}});
    ASSERT_TRUE(model) << model.error();
    workspace.write_config(**model);

    // The user's HOME: its ".codex" is set up as the workspace's Codex home, and Codex is found in
    // it.
    const fs::path user = workspace.root() / "user";
    const fs::path codex_home = user / ".codex";
    fs::create_directories(user / ".local" / "bin");
    fs::create_directories(codex_home);
    fs::copy_file(workspace.home() / "config.toml", codex_home / "config.toml");
    fs::create_symlink(executable, user / ".local" / "bin" / "codex");

    // Stands in for the desktop app: it starts the user's thread and runs its first turn.
    const codex_app_server::CodexAppServerClient client{executable, tests::peer_request_timeout};
    auto desktop = tests::connect_desktop_stand_in(client, codex_home);
    ASSERT_TRUE(desktop) << display_text(desktop.error());
    std::int64_t next_id = 2;
    const auto started = tests::run_user_thread(*desktop, next_id, workspace.project(), "Answer?", 60s);
    ASSERT_TRUE(started.completed);
    const std::string& thread = started.thread_id;

    auto environment = common::current_environment();
    environment["HOME"] = user.string();
    environment["XDG_CONFIG_HOME"] = (user / ".config").string();
    environment["XDG_DATA_HOME"] = (user / ".local" / "share").string();
    environment["PATH"] = "/usr/bin:/bin";
    for (const char* name : {"XDG_RUNTIME_DIR", "CODEX_HOME", "CODEX_SQLITE_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
        environment.erase(name);
    }
    common::ChildCommand runner(WRENFOLD_INVOKE, environment);
    runner.add_argument("open_codex_project_terminal");
    runner.add_argument(json{{"threadId", thread}}.dump());
    const auto run = common::run_captured(runner, 120s, 1 << 20);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit.exit_code, 0) << run->output;
    EXPECT_EQ(run->output, "null\n");

    const fs::path config = user / ".config" / "com.wrenfold.desktop";
    const auto loaded = codex_cli_sessions::CodexCliSessionRegistry::load_receipts(config / "codex-cli-sessions");
    ASSERT_EQ(loaded.receipts.size(), 1U);
    const auto& receipt = loaded.receipts.front();
    EXPECT_EQ(receipt.resume_thread_id, thread);
    EXPECT_EQ(receipt.cwd, workspace.project());
    EXPECT_FALSE(receipt.yolo);
    EXPECT_TRUE(codex_cli_sessions::wait_for_committed_resume(receipt));
    EXPECT_TRUE(codex_cli_sessions::terminate_owned(receipt));

    common::ChildCommand stop("/usr/bin/tmux", common::current_environment());
    for (const auto& argument :
         {std::string("-S"), (config / "codex-cli-terminal" / "server").string(), std::string("kill-server")}) {
        stop.add_argument(argument);
    }
    (void)common::run_captured(stop, 10s, 65536);
}

}  // namespace
}  // namespace wrenfold
