// The follow-up drain and the page's status, against the fake Codex program: what the
// companion reports reaches the runtime's maps, and a companion that breaks leaves its threads
// as unknown deliveries.

#include "followup_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenfold::codex_desktop_followup {
namespace {

namespace msg = messages;

class DrainTest : public FollowupTest {
protected:
    // The companion opens and takes over the two threads, idle; each "test/emit" request then
    // sends one batch of messages before its answer, so the batch waits in the queue for a drain.
    void scenario_with(const std::vector<json>& batches) const {
        json emits = json::array();
        for (const json& batch : batches) {
            json entry = batch;
            entry.push_back(fake::result(json::object()));
            emits.push_back(entry);
        }
        scenario(json{{"requests",
                       {{"thread/resume",
                         json::array({fake::result(resume_answer(desk_thread, m_project.string(), json::array())),
                                      fake::result(resume_answer(other_thread, m_project.string(), json::array()))})},
                        {"test/emit", emits}}}});
    }
    void open_companion(const CodexDesktopFollowupState& followups) const {
        auto runtime = followups.lock();
        ASSERT_TRUE(ensure_companion_session(*runtime));
        for (const char* thread : {desk_thread, other_thread}) {
            ASSERT_TRUE(runtime->companion->resume_companion_thread_for_followup(thread, m_project.string()));
        }
    }
    static void emit(const CodexDesktopFollowupState& followups) {
        auto runtime = followups.lock();
        ASSERT_TRUE(runtime->companion);
        const auto answered = runtime->companion->request("test/emit", json::object());
        ASSERT_TRUE(answered) << codex_protocol::display_text(answered.error());
    }
};

TEST_F(DrainTest, AStateWithoutACompanionReportsOnlyItsUnknownDeliveries) {
    const auto followups = state();
    followups.lock()->unknown_deliveries.insert(other_thread);
    followups.lock()->unknown_deliveries.insert(desk_thread);
    const auto status = followups.drain();
    ASSERT_TRUE(status);
    EXPECT_EQ(nlohmann::ordered_json(*status).dump(),
              std::string(R"({"pendingApprovals":[],"activeThreadIds":[],"unknownDeliveryThreadIds":[")") +
                  desk_thread + R"(",")" + other_thread + R"("]})");
    EXPECT_TRUE(received().empty());
}

TEST_F(DrainTest, TurnsAndApprovalsFollowWhatTheCompanionReports) {
    scenario_with({
        json::array(
            {msg::turn_started(other_thread, "turn-b"), msg::turn_started(desk_thread, "turn-a"),
             msg::command_approval(11, other_thread, "turn-b", "item-1"),
             msg::command_approval("req-2", desk_thread, "turn-a", "item-2", "item/fileChange/requestApproval")}),
        json::array({msg::resolved(11, other_thread), msg::resolved(99, other_thread),
                     msg::turn_started(desk_thread, "turn-a"), msg::turn_completed(desk_thread, "turn-a")}),
    });
    const auto followups = state();
    open_companion(followups);
    emit(followups);
    const auto first = followups.drain();
    ASSERT_TRUE(first) << display_text(first.error());
    // Listed by thread id, whatever order the server sent them in.
    const std::string expected_first =
        std::string(R"({"pendingApprovals":[{"requestId":"req-2","threadId":")") + desk_thread +
        R"(","turnId":"turn-a","itemId":"item-2","kind":"file_change","reason":"run it",)"
        R"("external":false},{"requestId":11,"threadId":")" +
        other_thread +
        R"(","turnId":"turn-b","itemId":"item-1","kind":"command","reason":"run it",)"
        R"("external":false}],"activeThreadIds":[")" +
        desk_thread + R"(",")" + other_thread + R"("],"unknownDeliveryThreadIds":[]})";
    EXPECT_EQ(nlohmann::ordered_json(*first).dump(), expected_first);

    // A resolution takes its approval away (one for an id nobody waits for changes nothing), and
    // a turn that starts and ends in one drain leaves neither a turn nor an approval.
    emit(followups);
    const auto second = followups.drain();
    ASSERT_TRUE(second) << display_text(second.error());
    EXPECT_TRUE(second->pending_approvals.empty());
    EXPECT_EQ(second->active_thread_ids, std::vector<std::string>{other_thread});
    EXPECT_TRUE(second->unknown_delivery_thread_ids.empty());
}

TEST_F(DrainTest, ACompanionThatBreaksWithTurnsInFlightLeavesThemUnknown) {
    scenario_with({
        json::array({msg::turn_started(desk_thread, "turn-a"), msg::turn_started(other_thread, "turn-b")}),
        // A turn's end without its status cannot be read: the connection is not to be trusted.
        json::array(
            {fake::notification("turn/completed", json{{"threadId", desk_thread}, {"turn", {{"id", "turn-a"}}}})}),
    });
    const auto followups = state();
    open_companion(followups);
    emit(followups);
    emit(followups);
    const auto failed = followups.drain();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CodexDesktopFollowupError::RuntimeUnavailable);
    EXPECT_FALSE(followups.lock()->companion);

    const auto next = followups.drain();
    ASSERT_TRUE(next) << display_text(next.error());
    EXPECT_TRUE(next->active_thread_ids.empty());
    EXPECT_EQ(next->unknown_delivery_thread_ids, (std::vector<std::string>{desk_thread, other_thread}));
}

TEST_F(DrainTest, ACompanionThatBreaksWithNothingInFlightIsDroppedQuietly) {
    scenario_with({json::array({fake::notification("turn/completed", json{{"threadId", desk_thread}})})});
    const auto followups = state();
    open_companion(followups);
    emit(followups);
    const auto drained = followups.drain();
    ASSERT_TRUE(drained) << display_text(drained.error());
    EXPECT_TRUE(drained->unknown_delivery_thread_ids.empty());
    EXPECT_FALSE(followups.lock()->companion);
}

// A 65th approval cannot be recorded; the events after it still count, so a turn that ended is
// not left running here, and the companion stays.
TEST_F(DrainTest, AnApprovalPastTheBoundIsSkippedAndTheRestOfTheDrainApplied) {
    json approvals = json::array();
    for (int id = 1; id <= 65; ++id) {
        approvals.push_back(msg::command_approval(id, desk_thread, "turn-a", "item-" + std::to_string(id)));
    }
    approvals.push_back(msg::turn_completed(other_thread, "turn-b"));
    scenario_with({json::array({msg::turn_started(desk_thread, "turn-a"), msg::turn_started(other_thread, "turn-b")}),
                   approvals});
    const auto followups = state();
    open_companion(followups);
    emit(followups);
    ASSERT_TRUE(followups.drain());
    emit(followups);
    const auto drained = followups.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error(), CodexDesktopFollowupError::RuntimeUnavailable);
    const auto runtime = followups.lock();
    EXPECT_TRUE(runtime->companion);
    EXPECT_EQ(runtime->pending_approvals.size(), max_pending_approvals);
    EXPECT_FALSE(runtime->pending_approvals.contains(CodexRequestId(std::int64_t{65})));
    EXPECT_EQ(status_for(*runtime).active_thread_ids, std::vector<std::string>{desk_thread});
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
