// Against the real Codex program, with a loopback stand-in for the model: the composer's
// interrupt ends a running companion turn, and a command approval of a companion turn answered
// through the follow-up state lets the command run.

#include "codex_app_server/connection.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "fakes/loopback_model.h"
#include "fakes/peer_workspace.h"
#include "support/eventually.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace wrenfold::codex_desktop_followup {
namespace {

using codex_app_server::AppServerConnection;
using codex_app_server::CodexAppServerClient;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::chrono::seconds peer_wait{60};

TEST(ControlsPeer, AnInterruptEndsACompanionTurnAndAnAnsweredApprovalLetsItsCommandRun) {
    const fs::path executable = WRENFOLD_PEER_CODEX;
    ASSERT_TRUE(fs::is_regular_file(executable)) << executable << " is not installed";
    tests::PeerCodexWorkspace workspace(fs::path(WRENFOLD_PEER_CODEX_HOME) /
                                        ("controls-" + std::to_string(::getpid())));
    // The first follow-up's command is interrupted while it waits; the second's is approved.
    auto model = tests::LoopbackModel::start({tests::AssistantText{"The answer is 42."},
                                              tests::ShellCall{"touch never.txt"}, tests::ShellCall{"touch made.txt"}});
    ASSERT_TRUE(model) << model.error();
    workspace.write_config(**model);
    const CodexAppServerClient client{executable, codex_app_server::default_request_timeout};

    // Stands in for the desktop app: it starts the user's thread and runs its first turn.
    codex_protocol::CodexProfileSpec spec = codex_protocol::CodexProfileSpec::current_companion();
    spec.codex_home = workspace.home();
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
    const std::string first_turn = turn->value("/turn/id"_json_pointer, "");
    ASSERT_TRUE(tests::eventually(
        [&] {
            if (!desktop->buffer_available()) return true;
            for (const json& message : desktop->pending()) {
                if (message.value("method", "") == "turn/completed" &&
                    message.value("/params/turn/id"_json_pointer, "") == first_turn) {
                    return true;
                }
            }
            return false;
        },
        peer_wait));

    const auto activity = codex_desktop_activity::CodexDesktopActivityState::from_codex_home(workspace.home());
    std::optional<fs::path> directory;
    ASSERT_TRUE(tests::eventually(
        [&] {
            auto found = exact_observed_thread_cwd(activity, thread);
            if (found) directory = *found;
            return found.has_value();
        },
        peer_wait));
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
