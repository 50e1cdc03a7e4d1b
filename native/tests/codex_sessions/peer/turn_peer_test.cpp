// Against the real Codex program, with a loopback stand-in for the model: a turn runs from its
// start to its end through the session's drain, a command the model asks for waits for the
// user's approval, which is answered through the session and then carried out, and an interrupt
// ends a running turn.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codex_sessions/managed_session.h"
#include "fakes/loopback_model.h"
#include "fakes/peer_fixture.h"
#include "support/eventually.h"
#include "support/peer_codex.h"

namespace wrenfold::codex_sessions {
namespace {

using codex_protocol::CodexApprovalKind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A broken peer must fail the test, not hang it.
constexpr std::chrono::seconds peer_wait{60};

class CodexTurnPeer : public tests::PeerWorkspaceTest {
protected:
    CodexTurnPeer() : PeerWorkspaceTest("turns") {}
    void TearDown() override {
        m_session.reset();
        PeerWorkspaceTest::TearDown();
    }

    // Starts the model with its script and a companion session whose Codex home asks the user
    // before any command that is not known to be safe, and sandboxes commands to the project.
    void open(std::deque<tests::ModelReply> script) {
        ASSERT_NO_FATAL_FAILURE(start_model(std::move(script)));
        const CodexAppServerClient client{m_executable, tests::peer_request_timeout};
        auto session = open_companion_control_session(client, m_workspace->home(), m_workspace->root() / "sqlite");
        ASSERT_TRUE(session) << display_text(session.error());
        m_session.emplace(std::move(*session));
    }

    // Drains until `done` accepts an event (which is returned), failing on a drain failure or
    // when the wait runs out. Every event seen is kept in `m_events`.
    std::optional<CodexManagedLifecycleEvent> drain_until(
        const std::function<bool(const CodexManagedLifecycleEvent&)>& done) {
        std::optional<CodexManagedLifecycleEvent> found;
        bool failed = false;
        const bool ended = tests::eventually(
            [&] {
                auto drained = m_session->drain_lifecycle_events();
                for (auto& event : drained.events) {
                    m_events.push_back(event);
                    if (done(event)) {
                        found = event;
                        return true;
                    }
                }
                if (drained.failure) {
                    ADD_FAILURE() << "drain failed: " << display_text(*drained.failure);
                    failed = true;
                }
                return failed;
            },
            peer_wait);
        if (!ended) ADD_FAILURE() << "no such event within " << peer_wait.count() << " s";
        return found;
    }

    static std::function<bool(const CodexManagedLifecycleEvent&)> turn_completed(const std::string& turn_id) {
        return [turn_id](const CodexManagedLifecycleEvent& event) {
            return event.method == "turn/completed" && event.turn_id == turn_id;
        };
    }

    // What the commands of the turn gave back to the model, for a failure's message.
    std::string tool_outputs() const {
        std::string outputs;
        for (const auto& request : m_model->requests()) {
            if (!request.body.is_object() || !request.body.contains("input")) continue;
            for (const auto& item : request.body.at("input")) {
                if (item.value("type", "") == "function_call_output") outputs += item.dump() + "\n";
            }
        }
        return outputs;
    }

    bool saw(std::string_view method) const {
        for (const auto& event : m_events) {
            if (event.method == method) return true;
        }
        return false;
    }

    std::optional<CodexManagedSession> m_session;
    std::vector<CodexManagedLifecycleEvent> m_events;
};

TEST_F(CodexTurnPeer, ATurnRunsToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(open({tests::AssistantText{"Hello from the loopback model."}}));
    auto thread = m_session->start_thread(m_workspace->project().string());
    ASSERT_TRUE(thread) << display_text(thread.error());
    EXPECT_EQ(m_session->state(), CodexManagedState::Idle);
    auto turn = m_session->start_turn(thread->thread_id, "Say hello.", std::nullopt);
    ASSERT_TRUE(turn) << display_text(turn.error());
    EXPECT_EQ(m_session->active_turns().at(thread->thread_id), turn->turn_id);

    const auto completed = drain_until(turn_completed(turn->turn_id));
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->thread_id, thread->thread_id);
    EXPECT_EQ(completed->status, "completed");
    EXPECT_EQ(completed->state, CodexManagedState::Complete);
    EXPECT_TRUE(saw("turn/started"));
    EXPECT_TRUE(saw("item/completed"));
    EXPECT_FALSE(m_session->active_turns().contains(thread->thread_id));
}

TEST_F(CodexTurnPeer, ACommandWaitsForTheUsersApprovalAndThenRuns) {
    ASSERT_NO_FATAL_FAILURE(open({tests::ShellCall{"touch approved.txt"}, tests::AssistantText{"Made it."}}));
    auto thread = m_session->start_thread(m_workspace->project().string());
    ASSERT_TRUE(thread) << display_text(thread.error());
    auto turn = m_session->start_turn(thread->thread_id, "Make the file.", std::nullopt);
    ASSERT_TRUE(turn) << display_text(turn.error());

    // Codex may ask again, to run the command outside the sandbox where the sandbox cannot
    // start; every request of the turn is answered the same way.
    std::vector<CodexRequestId> answered;
    const auto completed = drain_until([&](const CodexManagedLifecycleEvent& event) {
        if (event.approval && event.request_id) {
            EXPECT_EQ(event.approval->kind, CodexApprovalKind::Command);
            EXPECT_EQ(event.state, CodexManagedState::RequiresInput);
            EXPECT_TRUE(m_session->pending_approvals().contains(*event.request_id));
            // This program numbers its own requests from integer 0.
            if (answered.empty()) {
                EXPECT_EQ(*event.request_id, CodexRequestId(std::int64_t{0}));
            }
            auto reply = m_session->respond_to_approval(*event.request_id, *event.thread_id, *event.turn_id,
                                                        *event.item_id, CodexApprovalDecision::Accept);
            EXPECT_TRUE(reply) << display_text(reply.error());
            // A second answer to the same request is refused.
            EXPECT_FALSE(m_session->respond_to_approval(*event.request_id, *event.thread_id, *event.turn_id,
                                                        *event.item_id, CodexApprovalDecision::Decline));
            answered.push_back(*event.request_id);
        }
        return event.method == "turn/completed" && event.turn_id == turn->turn_id;
    });
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->status, "completed");
    ASSERT_FALSE(answered.empty()) << "the command ran without asking";
    EXPECT_TRUE(saw("serverRequest/resolved"));
    for (const auto& id : answered) {
        EXPECT_FALSE(m_session->pending_approvals().contains(id));
        EXPECT_TRUE(m_session->resolved_approvals().contains(id));
    }
    EXPECT_TRUE(fs::exists(m_workspace->project() / "approved.txt")) << tool_outputs();
}

TEST_F(CodexTurnPeer, AnInterruptEndsARunningTurn) {
    // The command waits for an approval that never comes, so the turn is still running.
    ASSERT_NO_FATAL_FAILURE(open({tests::ShellCall{"touch never.txt"}}));
    auto thread = m_session->start_thread(m_workspace->project().string());
    ASSERT_TRUE(thread) << display_text(thread.error());
    auto turn = m_session->start_turn(thread->thread_id, "Make the file.", std::nullopt);
    ASSERT_TRUE(turn) << display_text(turn.error());
    ASSERT_TRUE(drain_until([](const CodexManagedLifecycleEvent& event) { return event.approval.has_value(); }));

    auto interrupted = m_session->interrupt_turn(thread->thread_id, turn->turn_id);
    ASSERT_TRUE(interrupted) << display_text(interrupted.error());
    const auto completed = drain_until(turn_completed(turn->turn_id));
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->status, "interrupted");
    EXPECT_FALSE(m_session->active_turns().contains(thread->thread_id));
    EXPECT_FALSE(fs::exists(m_workspace->project() / "never.txt"));
}

}  // namespace
}  // namespace wrenfold::codex_sessions
