// The account switch against the real Codex program, through the command runner as the page
// drives it: the system account and a managed one, both signed in without the network, with no
// Codex desktop app on this desktop. A task that the user started is open in a terminal of the
// private tmux server (an owned CLI session) and moves with every switch; a follow-up to another
// of the user's tasks runs on the active account's home; a managed task runs on the account
// switched to.

#include "codex_app_server/codex_app_server.h"
#include "codex_cli_sessions/codex_cli_sessions.h"
#include "commands/peer/signed_in_user.h"
#include "common/child_process.h"
#include "fakes/peer_fixture.h"
#include "platform/processes.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace cli = codex_cli_sessions;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// The whole switch, a relaunch that finds no app and the CLI session's restart in its terminal.
constexpr std::chrono::seconds switch_wait{120};

class AccountSwitchPeer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(m_user.create());
        m_system = m_user.sign_in(m_user.system_home(), "system@example.com");
        auto profiles = m_user.add_profiles({"Work"});
        ASSERT_EQ(profiles.size(), 1u);
        m_work = std::move(profiles.front());
    }
    void TearDown() override {
        for (const auto& receipt : receipts()) (void)cli::terminate_owned(receipt);
        common::ChildCommand stop("/usr/bin/tmux", common::current_environment());
        for (const auto& argument :
             {std::string("-S"), (m_user.config_dir() / "codex-cli-terminal" / "server").string(),
              std::string("kill-server")}) {
            stop.add_argument(argument);
        }
        (void)common::run_captured(stop, 10s, 65536);
        m_user.remove();
    }

    [[nodiscard]] std::vector<cli::CodexCliSessionReceipt> receipts() const {
        return cli::CodexCliSessionRegistry::load_receipts(m_user.config_dir() / "codex-cli-sessions").receipts;
    }

    // The registry file's active managed profile, null for the system account.
    [[nodiscard]] json registry_active() const {
        std::ifstream in(m_user.config_dir() / std::string(profile_registry::registry_file_name));
        return json::parse(in).at("activeAccountId");
    }

    [[nodiscard]] bool marker_present() const {
        return fs::exists(m_user.config_dir() / "codex-cli-sessions" / std::string(cli::reconciliation_marker_name));
    }

    // Sends a follow-up to the user's thread and waits for its turn to end; the bearer token the
    // model request of that turn carried.
    std::string follow_up(tests::InvokeLines& runner, const std::string& thread) {
        m_user.model().push(tests::AssistantText{"Still 42."});
        const std::size_t before = m_user.model().requests().size();
        const ordered_json sent = runner.call("send_codex_desktop_followup",
                                              {{"request", {{"threadId", thread}, {"text", "And now?"}}}}, 60s);
        EXPECT_EQ(sent["ok"], true) << sent.dump();
        EXPECT_TRUE(tests::eventually(
            [&] {
                const ordered_json drained = runner.call("drain_codex_desktop_followups", ordered_json::object());
                return drained["ok"] != true || drained["value"]["activeThreadIds"].empty();
            },
            peer::peer_wait));
        const auto requests = m_user.model().requests();
        for (std::size_t index = requests.size(); index > before; --index) {
            const auto& request = requests[index - 1];
            if (request.method == "POST" && request.target.ends_with("/responses")) {
                const auto found = request.headers.find("authorization");
                return found == request.headers.end() ? std::string() : found->second;
            }
        }
        ADD_FAILURE() << "the follow-up reached no model";
        return {};
    }

    // The one owned CLI session, resumed on `thread` under `codex_home` and the system SQLite
    // home, proven ours; its receipt.
    cli::CodexCliSessionReceipt owned_session_under(const std::string& thread, const fs::path& codex_home) const {
        const auto loaded = receipts();
        if (loaded.size() != 1u) {
            ADD_FAILURE() << loaded.size() << " receipts";
            return {};
        }
        const auto& receipt = loaded.front();
        EXPECT_EQ(receipt.resume_thread_id, thread);
        EXPECT_EQ(receipt.codex_home, fs::canonical(codex_home));
        EXPECT_EQ(receipt.sqlite_home, fs::canonical(m_user.system_home()));
        EXPECT_EQ(receipt.cwd, fs::canonical(m_user.project()));
        EXPECT_TRUE(cli::wait_for_committed_resume(receipt));
        EXPECT_EQ(cli::classify_ownership(receipt, cli::observe_receipt(receipt)), cli::ReceiptOwnership::Owned);
        return receipt;
    }

    static ordered_json switch_request(const ordered_json& expected, const ordered_json& selected, const char* scope) {
        ordered_json request{{"expectedActiveIdentity", expected}};
        for (const auto& [key, value] : selected.items()) request[key] = value;
        request["selectionScope"] = scope;
        return ordered_json{{"request", request}};
    }

    // Under /tmp: the terminal server's socket below the user's configuration folder must fit the
    // 107 bytes of a socket address.
    peer::SignedInUser m_user{fs::path("/tmp") / ("wrenfold-switch-" + std::to_string(::getpid()))};
    tests::SignedInHome m_system;
    peer::SignedInProfile m_work;
    const ordered_json m_system_identity{
        {"providerId", "codex"}, {"accountId", "codex-current"}, {"credentialGeneration", 1}};
};

TEST_F(AccountSwitchPeer, TheSystemAndAManagedAccountSwitchBothWaysAndTheOwnedSessionFollows) {
    std::string terminal_thread;
    std::string followed_thread;
    {
        // Stands in for the desktop app: two threads of the user's under the system home.
        const peer::ScopedVariable home("HOME", m_user.home().string());
        const peer::ScopedVariable temporary("TMPDIR", m_user.temp().string());
        const codex_app_server::CodexAppServerClient client{WRENFOLD_PEER_CODEX, tests::peer_request_timeout};
        auto desktop = tests::connect_desktop_stand_in(client, m_user.system_home());
        ASSERT_TRUE(desktop) << display_text(desktop.error());
        std::int64_t next_id = 2;
        for (std::string* thread : {&terminal_thread, &followed_thread}) {
            m_user.model().push(tests::AssistantText{"The answer is 42."});
            const auto started = tests::run_user_thread(*desktop, next_id, fs::canonical(m_user.project()), "Answer?",
                                                        peer::peer_wait);
            ASSERT_TRUE(started.completed);
            *thread = started.thread_id;
        }
    }
    ASSERT_FALSE(terminal_thread.empty());
    ASSERT_FALSE(followed_thread.empty());
    const ordered_json work = peer::identity_of(m_work.record);

    tests::InvokeLines runner(WRENFOLD_INVOKE, m_user.environment());
    const ordered_json snapshot = runner.call("provider_snapshot", ordered_json::object());
    ASSERT_EQ(snapshot["value"]["dataMode"], "live") << snapshot.dump();
    ASSERT_EQ(snapshot["value"]["activeIdentity"], m_system_identity);
    const ordered_json opened = runner.call("open_codex_project_terminal", {{"threadId", terminal_thread}},
                                            switch_wait);
    ASSERT_EQ(opened, (ordered_json{{"ok", true}, {"value", nullptr}}));
    const auto first = owned_session_under(terminal_thread, m_user.system_home());
    EXPECT_EQ(follow_up(runner, followed_thread), "Bearer " + m_system.access_token);

    // To the managed account.
    const ordered_json there = runner.call("switch_codex_account",
                                           switch_request(m_system_identity, work, "managed-profile"), switch_wait);
    ASSERT_EQ(there,
              (ordered_json{{"ok", true},
                            {"value", {{"operationEpoch", 1}, {"previous", m_system_identity}, {"current", work}}}}));
    EXPECT_EQ(runner.call("provider_snapshot", ordered_json::object())["value"]["activeIdentity"], work);
    EXPECT_EQ(registry_active(), m_work.record.account_id);
    EXPECT_FALSE(marker_present());
    EXPECT_FALSE(platform::process_exists(first.pid));
    const auto moved = owned_session_under(terminal_thread, m_work.home.codex_home);
    EXPECT_NE(moved.pid, first.pid);
    EXPECT_EQ(follow_up(runner, followed_thread), "Bearer " + m_work.home.access_token);

    // A managed task runs on the account switched to.
    peer::PageDriver page(runner, work);
    m_user.model().push(tests::AssistantText{"Managed."});
    const ordered_json started = page.call("managed_codex_start_thread",
                                           {{"taskId", "task-after-switch"},
                                            {"cwd", fs::canonical(m_user.project()).string()},
                                            {"initialTurn", {{"text", "Say one thing."}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const ordered_json done = page.drain_until("task-after-switch", [](const ordered_json& task) {
        return task["state"] == "complete" && task["activeTurnId"].is_null();
    });
    EXPECT_EQ(done["identity"], work);

    // And back to the system account.
    const ordered_json back = runner.call("switch_codex_account",
                                          switch_request(work, m_system_identity, "observed-profile"), switch_wait);
    ASSERT_EQ(back,
              (ordered_json{{"ok", true},
                            {"value", {{"operationEpoch", 2}, {"previous", work}, {"current", m_system_identity}}}}));
    EXPECT_EQ(runner.call("provider_snapshot", ordered_json::object())["value"]["activeIdentity"], m_system_identity);
    EXPECT_EQ(registry_active(), nullptr);
    EXPECT_FALSE(marker_present());
    EXPECT_FALSE(platform::process_exists(moved.pid));
    owned_session_under(terminal_thread, m_user.system_home());
    EXPECT_EQ(follow_up(runner, followed_thread), "Bearer " + m_system.access_token);
    runner.close();
}

}  // namespace
}  // namespace wrenfold::commands
