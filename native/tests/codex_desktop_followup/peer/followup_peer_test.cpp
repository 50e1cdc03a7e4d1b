// Against the real Codex program, with a loopback stand-in for the model: a follow-up to a
// thread that the user started becomes a companion turn when no desktop app's router is there,
// and the drain follows that turn and the approval it waits for.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "codex_desktop_followup/peer/observed_thread.h"
#include "fakes/peer_fixture.h"
#include "support/eventually.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace wrenfold::codex_desktop_followup {
namespace {

using codex_app_server::AppServerConnection;
using codex_app_server::CodexAppServerClient;
namespace fs = std::filesystem;

constexpr std::chrono::seconds peer_wait{60};

class FollowupPeer : public tests::PeerWorkspaceTest {
protected:
    FollowupPeer() : PeerWorkspaceTest("followup") {}
    void TearDown() override {
        m_desktop.reset();
        PeerWorkspaceTest::TearDown();
    }

    // Stands in for the desktop app: it starts the user's thread and runs its first turn.
    std::unique_ptr<AppServerConnection> m_desktop;
};

TEST_F(FollowupPeer, AFollowUpWithoutARouterRunsAsACompanionTurnThatTheDrainFollows) {
    // The follow-up's command waits for an approval that is never given.
    ASSERT_NO_FATAL_FAILURE(
        start_model({tests::AssistantText{"The answer is 42."}, tests::ShellCall{"touch never.txt"}}));
    const CodexAppServerClient client{m_executable, tests::peer_request_timeout};

    auto desktop = tests::connect_desktop_stand_in(client, m_workspace->home());
    ASSERT_TRUE(desktop) << display_text(desktop.error());
    m_desktop = std::make_unique<AppServerConnection>(std::move(*desktop));
    std::int64_t next_id = 2;
    const auto user = tests::run_user_thread(*m_desktop, next_id, m_workspace->project(), "Answer?", peer_wait);
    ASSERT_TRUE(user.completed);
    const std::string& thread = user.thread_id;
    const std::string& first_turn = user.turn_id;

    // The user's thread is a root task of the state database.
    const auto activity = codex_desktop_activity::CodexDesktopActivityState::from_codex_home(m_workspace->home());
    const auto directory = observed_thread_cwd(activity, thread, peer_wait);
    ASSERT_TRUE(directory);
    EXPECT_EQ(*directory, fs::canonical(m_workspace->project()));

    // The desktop app's home is the companion's, but no router listens in it.
    const auto followups = CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
        client, m_workspace->home(), m_workspace->home(), false, std::nullopt);
    const auto sent = followups.send_with_inputs_and_config(thread, *directory, "Make the file.", {}, std::nullopt);
    ASSERT_TRUE(sent) << display_text(sent.error());
    EXPECT_EQ(sent->thread_id, thread);
    ASSERT_FALSE(sent->turn_id.empty());
    EXPECT_NE(sent->turn_id, first_turn);

    std::optional<CodexDesktopFollowupStatusDto> status;
    ASSERT_TRUE(tests::eventually(
        [&] {
            auto drained = followups.drain();
            if (!drained) return false;
            status = *drained;
            return !status->pending_approvals.empty();
        },
        peer_wait));
    EXPECT_EQ(status->active_thread_ids, std::vector<std::string>{thread});
    ASSERT_EQ(status->pending_approvals.size(), 1U);
    const auto& approval = status->pending_approvals.front();
    EXPECT_EQ(approval.thread_id, thread);
    EXPECT_EQ(approval.turn_id, sent->turn_id);
    EXPECT_EQ(approval.kind, CodexApprovalKind::Command);
    EXPECT_FALSE(approval.external);
    EXPECT_EQ(nlohmann::ordered_json(approval)["external"], false);

    {
        auto runtime = followups.lock();
        ASSERT_TRUE(runtime->companion);
        ASSERT_TRUE(runtime->companion->interrupt_turn(thread, sent->turn_id));
    }
    ASSERT_TRUE(tests::eventually(
        [&] {
            auto drained = followups.drain();
            return drained && drained->active_thread_ids.empty() && drained->pending_approvals.empty();
        },
        peer_wait));
    EXPECT_FALSE(fs::exists(m_workspace->project() / "never.txt"));
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
