// Against the real Codex program, with a loopback stand-in for the model: a follow-up to a
// thread that the user started becomes a companion turn when no desktop app's router is there,
// and the drain follows that turn and the approval it waits for.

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

class FollowupPeer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(m_executable)) << m_executable << " is not installed";
        m_workspace.emplace(fs::path(WRENFOLD_PEER_CODEX_HOME) / ("followup-" + std::to_string(::getpid())));
    }
    void TearDown() override {
        m_desktop.reset();
        m_workspace.reset();
    }

    fs::path m_executable = WRENFOLD_PEER_CODEX;
    std::optional<tests::PeerCodexWorkspace> m_workspace;
    std::unique_ptr<tests::LoopbackModel> m_model;
    // Stands in for the desktop app: it starts the user's thread and runs its first turn.
    std::unique_ptr<AppServerConnection> m_desktop;
};

TEST_F(FollowupPeer, AFollowUpWithoutARouterRunsAsACompanionTurnThatTheDrainFollows) {
    // The follow-up's command waits for an approval that is never given.
    auto model = tests::LoopbackModel::start(
        {tests::AssistantText{"The answer is 42."}, tests::ShellCall{"touch never.txt"}});
    ASSERT_TRUE(model) << model.error();
    m_model = std::move(*model);
    m_workspace->write_config(*m_model);
    const CodexAppServerClient client{m_executable, codex_app_server::default_request_timeout};

    codex_protocol::CodexProfileSpec spec = codex_protocol::CodexProfileSpec::current_companion();
    spec.codex_home = m_workspace->home();
    spec.force_file_credentials_store = true;
    auto desktop = client.connect(spec);
    ASSERT_TRUE(desktop) << display_text(desktop.error());
    m_desktop = std::make_unique<AppServerConnection>(std::move(*desktop));
    const auto started = m_desktop->request(2, "thread/start",
                                            {{"cwd", m_workspace->project().string()}, {"threadSource", "user"}});
    ASSERT_TRUE(started);
    const std::string thread = started->value("/thread/id"_json_pointer, "");
    const auto turn = m_desktop->request(
        3, "turn/start", {{"threadId", thread}, {"input", json::array({{{"type", "text"}, {"text", "Answer?"}}})}});
    ASSERT_TRUE(turn);
    const std::string first_turn = turn->value("/turn/id"_json_pointer, "");
    ASSERT_TRUE(tests::eventually(
        [&] {
            if (!m_desktop->buffer_available()) return true;
            for (const json& message : m_desktop->pending()) {
                if (message.value("method", "") == "turn/completed" &&
                    message.value("/params/turn/id"_json_pointer, "") == first_turn) {
                    return true;
                }
            }
            return false;
        },
        peer_wait));

    // The user's thread is a root task of the state database.
    const auto activity = codex_desktop_activity::CodexDesktopActivityState::from_codex_home(m_workspace->home());
    std::optional<fs::path> directory;
    ASSERT_TRUE(tests::eventually(
        [&] {
            auto found = exact_observed_thread_cwd(activity, thread);
            if (found) directory = *found;
            return found.has_value();
        },
        peer_wait));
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
