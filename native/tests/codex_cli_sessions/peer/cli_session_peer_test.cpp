// A session of the real Codex program, opened in a terminal of the private tmux server under a
// home whose model provider is a loopback stand-in, proven ours, seen to be the committed resume
// of its thread, and stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "common/child_process.h"
#include "fakes/loopback_model.h"
#include "platform/processes.h"
#include "platform/terminal.h"

namespace wrenfold::codex_cli_sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* thread_id = "0199a3b2-1111-7000-8000-00000000aaaa";

TEST(CodexCliSessionPeer, TheRealProgramRunsInTheTerminalAndIsProvenAndStopped) {
    // The process id in the path keeps runs at the same time apart. Leftovers of an earlier run
    // with the same id are removed next.
    const fs::path root = fs::path(WRENFOLD_PEER_SESSIONS_ROOT) / std::to_string(::getpid());
    fs::remove_all(root);
    const fs::path home = root / "home";
    const fs::path codex_home = root / "codex-home";
    const fs::path project = root / "project";
    for (const auto& folder : {home / ".local" / "bin", codex_home, project, root / "config"}) {
        fs::create_directories(folder);
    }
    fs::permissions(root / "config", fs::perms::owner_all);
    // A link, so the running process reports the path of the target. The executable is compared
    // with the canonical path for this reason.
    fs::create_symlink(WRENFOLD_PEER_CODEX, home / ".local" / "bin" / "codex");
    // Started before the configuration is written, because the configuration text comes from the
    // started model.
    auto model = tests::LoopbackModel::start({});
    ASSERT_TRUE(model.has_value()) << model.error();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program is launched.
    std::ofstream(codex_home / "config.toml") << (*model)->mock_provider_config();

    auto environment = common::current_environment();
    environment["HOME"] = home.string();
    auto layer = platform::default_terminal_layer(root / "config" / "codex-cli-terminal", environment);
    // No emulator is set or looked up, so the session runs in tmux without a window.
    layer.emulator.reset();
    layer.lookup = platform::EmulatorLookup::None;
    auto registry = CodexCliSessionRegistry::from_root(root / "config" / "codex-cli-sessions", layer);
    ASSERT_TRUE(registry.has_value());

    auto launched = launch_resume_with_options(*registry, project, thread_id, codex_home, codex_home, false);
    ASSERT_TRUE(launched.has_value()) << debug_text(launched.error());
    const auto loaded = CodexCliSessionRegistry::load_receipts(registry->root());
    ASSERT_EQ(loaded.receipts.size(), 1U);
    const auto receipt = loaded.receipts[0];
    // Comes before the identity and ownership checks, which are made once each and are not
    // repeated if the program is still starting.
    EXPECT_TRUE(wait_for_committed_resume(receipt));
    const auto identity = platform::inspect_process(receipt.pid);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(fs::path(identity->executable), fs::canonical(WRENFOLD_PEER_CODEX));
    EXPECT_EQ(classify_ownership(receipt, observe_receipt(receipt)), ReceiptOwnership::Owned);

    EXPECT_TRUE(terminate_owned(receipt));
    // The same receipt is observed anew, and now no process stands behind it.
    EXPECT_EQ(classify_ownership(receipt, observe_receipt(receipt)), ReceiptOwnership::Exited);

    common::ChildCommand stop(layer.tmux, layer.environment);
    // The socket after -S selects the server, so other tmux servers of the user keep running.
    for (const auto& argument : {std::string("-S"), layer.socket().string(), std::string("kill-server")}) {
        stop.add_argument(argument);
    }
    (void)common::run_captured(stop, 10s, 65536);
    fs::remove_all(root);
}

}  // namespace
}  // namespace wrenfold::codex_cli_sessions
