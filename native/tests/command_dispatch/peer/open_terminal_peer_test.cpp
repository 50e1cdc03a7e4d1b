// Against the real Codex program, with a loopback stand-in for the model: a task the user started
// is opened in a terminal through the command runner, and the session there is Codex resuming
// that very thread.

#include "codex_app_server/connection.h"
#include "codex_cli_sessions/codex_cli_sessions.h"
#include "common/child_process.h"
#include "fakes/loopback_model.h"
#include "fakes/peer_workspace.h"
#include "support/eventually.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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
    const codex_app_server::CodexAppServerClient client{executable, codex_app_server::default_request_timeout};
    codex_protocol::CodexProfileSpec spec = codex_protocol::CodexProfileSpec::current_companion();
    spec.codex_home = codex_home;
    spec.force_file_credentials_store = true;
    auto desktop = client.connect(spec);
    ASSERT_TRUE(desktop) << display_text(desktop.error());
    const auto started = desktop->request(2, "thread/start",
                                          {{"cwd", workspace.project().string()}, {"threadSource", "user"}});
    ASSERT_TRUE(started);
    const std::string thread = started->value("/thread/id"_json_pointer, "");
    const auto turn = desktop->request(
        3, "turn/start", {{"threadId", thread}, {"input", json::array({{{"type", "text"}, {"text", "Answer?"}}})}});
    ASSERT_TRUE(turn);
    ASSERT_TRUE(tests::eventually(
        [&] {
            if (!desktop->buffer_available()) return true;
            for (const json& message : desktop->pending()) {
                if (message.value("method", "") == "turn/completed") return true;
            }
            return false;
        },
        60s));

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
