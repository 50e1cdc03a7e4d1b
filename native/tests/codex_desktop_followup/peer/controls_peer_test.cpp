// Against the real Codex program, with a loopback stand-in for the model: the composer's
// interrupt ends a running companion turn, and a command approval of a companion turn answered
// through the follow-up state lets the command run.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "codex_desktop_followup/peer/observed_thread.h"
#include "fakes/peer_fixture.h"
#include "support/eventually.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::codex_desktop_followup {
namespace {

using codex_app_server::CodexAppServerClient;
namespace fs = std::filesystem;

constexpr std::chrono::seconds peer_wait{60};

class ControlsPeer : public tests::PeerWorkspaceTest {
protected:
    ControlsPeer() : PeerWorkspaceTest("controls") {}
};

TEST_F(ControlsPeer, AnInterruptEndsACompanionTurnAndAnAnsweredApprovalLetsItsCommandRun) {
    // The first follow-up's command is interrupted while it waits; the second's is approved.
    ASSERT_NO_FATAL_FAILURE(start_model({tests::AssistantText{"The answer is 42."}, tests::ShellCall{"touch never.txt"},
                                         tests::ShellCall{"touch made.txt"}}));
    const CodexAppServerClient client{m_executable, tests::peer_request_timeout};
    tests::PeerCodexWorkspace& workspace = *m_workspace;

    // Stands in for the desktop app: it starts the user's thread and runs its first turn.
    auto desktop = tests::connect_desktop_stand_in(client, workspace.home());
    ASSERT_TRUE(desktop) << display_text(desktop.error());
    std::int64_t next_id = 2;
    const auto user = tests::run_user_thread(*desktop, next_id, workspace.project(), "Answer?", peer_wait);
    ASSERT_TRUE(user.completed);
    const std::string& thread = user.thread_id;

    const auto activity = codex_desktop_activity::CodexDesktopActivityState::from_codex_home(workspace.home());
    const auto directory = observed_thread_cwd(activity, thread, peer_wait);
    ASSERT_TRUE(directory);
    const auto followups = CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
        client, workspace.home(), workspace.home(), false, std::nullopt);
    // Sends a follow-up and waits until its command asks for approval.
    const auto waiting_approval = [&](const char* text) -> std::optional<CodexDesktopFollowupApprovalDto> {
        const auto sent = followups.send_with_inputs_and_config(thread, *directory, text, {}, std::nullopt);
        EXPECT_TRUE(sent) << display_text(sent.error());
        if (!sent) return std::nullopt;
        std::optional<CodexDesktopFollowupApprovalDto> approval;
        EXPECT_TRUE(tests::eventually(
            [&] {
                auto drained = followups.drain();
                if (drained && !drained->pending_approvals.empty()) approval = drained->pending_approvals.front();
                return approval.has_value();
            },
            peer_wait));
        if (approval) {
            EXPECT_EQ(approval->turn_id, sent->turn_id);
        }
        return approval;
    };
    const auto settled = [&] {
        return tests::eventually(
            [&] {
                auto drained = followups.drain();
                return drained && drained->active_thread_ids.empty() && drained->pending_approvals.empty();
            },
            peer_wait);
    };

    ASSERT_TRUE(waiting_approval("Make a file you will not keep."));
    const auto interrupted = interrupt_codex_desktop_followup(activity, followups, {thread});
    ASSERT_TRUE(interrupted) << display_text(interrupted.error());
    EXPECT_EQ(interrupted->active_thread_ids, std::vector<std::string>{thread});
    ASSERT_TRUE(settled());
    EXPECT_FALSE(fs::exists(workspace.project() / "never.txt"));

    const auto approval = waiting_approval("Make the file.");
    ASSERT_TRUE(approval);
    const auto answered = respond_codex_desktop_followup_approval(
        followups, {approval->request_id, thread, approval->turn_id, approval->item_id,
                    codex_protocol::CodexApprovalDecision::Accept});
    ASSERT_TRUE(answered) << display_text(answered.error());
    EXPECT_TRUE(tests::eventually([&] { return fs::exists(workspace.project() / "made.txt"); }, peer_wait));
    EXPECT_TRUE(settled());
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
