// The account switch moving real owned CLI sessions: the fake Codex run interactively in sessions
// of a private tmux server, the registry's own CLI side, and the fake desktop side.

#include "codex_cli_sessions/session_fixture.h"
#include "commands/switch_world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace cli = codex_cli_sessions;

// Starts two owned sessions on the system home and keeps their receipts, so that a test can run
// the account switch and compare processes, receipts and desktop record with what was there
// before. The base fixture supplies the tmux sessions and the registry, and SwitchWorld the
// runtime state and the desktop side.
class OwnedSessionsSwitch : public cli::SessionFixture {
protected:
    void SetUp() override {
        // Runs first because the steps below use the base fixture's registry and paths.
        cli::SessionFixture::SetUp();
        side = registry_cli_side(registry());
        for (const char* thread : {cli::thread_one, cli::thread_two}) {
            ASSERT_TRUE(cli::launch_resume_with_options(registry(), path("project"), thread, world.system_home(),
                                                        world.system_home(), false));
        }
        before = receipts().receipts;
        ASSERT_EQ(before.size(), 2u);
        // A receipt alone does not show that the program is up, so the setup waits for the fake's
        // own log entry before a test may switch.
        for (const auto& receipt : before) ASSERT_TRUE(started(world.system_home(), receipt.pid));
    }

    // Whether the fake logged a start with this pid under the Codex home.
    static bool started(const std::filesystem::path& home, pid_t pid) {
        // Every poll reads the log again from the top. A log that does not exist yet gives no
        // lines and counts as not started.
        return tests::eventually([&] {
            std::ifstream in(home / "fake-interactive.log");
            for (std::string line; std::getline(in, line);) {
                const auto entry = nlohmann::json::parse(line);
                // An entry with the right pid but no argv is passed over, as is one without a pid,
                // which reads as 0.
                if (entry.value("pid", 0) == pid && entry.contains("argv")) return true;
            }
            return false;
        });
    }

    tests::SwitchWorld world;
    std::unique_ptr<RuntimeCliSide> side;
    std::vector<cli::CodexCliSessionReceipt> before;
};

TEST_F(OwnedSessionsSwitch, ASwitchToAManagedAccountMovesEveryOwnedSession) {
    const auto receipt = switch_codex_account(*world.state, world.desktop, *side, world.to_managed(), world.home());
    ASSERT_TRUE(receipt) << receipt.error();
    // The old processes must be gone, so a thread is not left open in two sessions.
    for (const auto& old : before) EXPECT_FALSE(platform::process_exists(old.pid));
    const auto after = receipts().receipts;
    ASSERT_EQ(after.size(), 2u);
    std::set<std::string> threads;
    for (const auto& moved : after) {
        // A receipt without a thread id adds an empty string, which makes the set comparison below
        // fail.
        threads.insert(moved.resume_thread_id.value_or(""));
        EXPECT_EQ(moved.codex_home, world.managed_home);
        // The Codex home moves to the managed account while the SQLite home stays with the system
        // home.
        EXPECT_EQ(moved.sqlite_home, world.system_home());
        EXPECT_EQ(cli::classify_ownership(moved, cli::observe_receipt(moved)), cli::ReceiptOwnership::Owned);
        EXPECT_TRUE(started(world.managed_home, moved.pid));
    }
    // Comparing sets leaves the order of the receipts free, yet catches one thread resumed twice:
    // the set would then hold one entry instead of two.
    EXPECT_EQ(threads, (std::set<std::string>{cli::thread_one, cli::thread_two}));
    EXPECT_TRUE(world.desktop_record->reserved.empty());
    EXPECT_FALSE(world.desktop_record->marker);
}

TEST_F(OwnedSessionsSwitch, RunSettingsChangedBetweenThePassesLeaveBothRunning) {
    // The settings listed for the second thread agree twice and then differ, which stands for a
    // change made while the switch is under way.
    world.desktop_record->access_modes[cli::thread_two] = {CodexAccessMode::Inherit, CodexAccessMode::Inherit,
                                                           CodexAccessMode::FullAccess};
    const auto receipt = switch_codex_account(*world.state, world.desktop, *side, world.to_managed(), world.home());
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), command_error(CommandErrorCode::RouteRejected,
                                             "The selected Codex account task state changed during "
                                             "verification; the existing CLI was left running."));
    // The change touches one thread, yet neither process may be stopped: the switch moves both
    // sessions or none.
    for (const auto& old : before) EXPECT_TRUE(platform::process_exists(old.pid));
    // Compares whole receipts, so a rewritten pid or home would show as well as a missing session.
    EXPECT_EQ(receipts().receipts, before);
    EXPECT_EQ(world.active(), tests::SwitchWorld::system_id);
    EXPECT_FALSE(world.desktop_record->marker);
}

}  // namespace
}  // namespace wrenfold::commands
