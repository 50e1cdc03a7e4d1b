// The event drain over a scripted session: which record each event belongs to, what it changes
// there, the approvals it queues and resolves, and what becomes of the events of a drain that
// fails.

#include "commands/commands.h"
#include "commands/managed_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexApprovalKind;
using codex_protocol::CodexApprovalSummary;
using codex_protocol::CodexRequestId;
using codex_sessions::CodexLifecycleDrain;
using codex_sessions::CodexManagedLifecycleEvent;
using codex_sessions::CodexManagedState;
using nlohmann::ordered_json;
using tests::ManagedRuntime;

// The refusal a drain answers with when a request id comes a second time: the tests expect it for
// an id already resolved and for one still pending.
constexpr CommandError already_observed{CommandErrorCode::RouteRejected,
                                        "The managed Codex approval was already observed."};

// The integer form of a request id. An id built from a string is a different id even with the same
// digits, so a test that needs one constructs it directly.
CodexRequestId number(std::int64_t id) { return CodexRequestId(id); }

// A "turn/started" begins its turn, as the session reports a turn that had not ended.
CodexManagedLifecycleEvent event(std::string method, std::optional<std::string> thread, std::optional<std::string> turn,
                                 CodexManagedState state, std::optional<std::string> status = std::nullopt) {
    // Read before the initializer below moves `method` away; compared inside the braces, after the
    // move, the name could already be empty and no event would begin a turn.
    const bool starts = method == "turn/started";
    // The values are positional: the empty ones stand for the item id, then the request id and the
    // approval summary, which `approval` and `resolved` fill in for their own events.
    return CodexManagedLifecycleEvent{
        std::move(method), std::move(thread), std::move(turn), std::nullopt, std::move(status),
        std::nullopt,      std::nullopt,      state,           starts};
}

// The session's report of a turn that started again after its end, which it did not take.
CodexManagedLifecycleEvent late_start(std::string thread, std::string turn) {
    CodexManagedLifecycleEvent late = event("turn/started", std::move(thread), std::move(turn),
                                            CodexManagedState::Running);
    // `event` sets the flag from the method name alone, so it has to be cleared afterwards. Method
    // and state stay those of a real start, which leaves the flag as the one thing that tells the
    // two apart.
    late.starts_turn = false;
    return late;
}

// The method is derived from `kind`, so the two cannot disagree: FileChange gives
// "item/fileChange/requestApproval". The item and the reason are fixed, and the tests that compare
// written JSON rely on both.
CodexManagedLifecycleEvent approval(CodexRequestId id, const std::string& thread, const std::string& turn,
                                    CodexApprovalKind kind = CodexApprovalKind::Command) {
    return CodexManagedLifecycleEvent{std::string(codex_protocol::approval_kind_method(kind)),
                                      thread,
                                      turn,
                                      "item-1",
                                      "pending",
                                      std::move(id),
                                      CodexApprovalSummary{kind, std::string("Run it?")},
                                      CodexManagedState::RequiresInput};
}

// Names neither turn nor item. Without a thread, the request id is the only thing that can lead to
// a record, and only while that id is pending there.
CodexManagedLifecycleEvent resolved(CodexRequestId id, std::optional<std::string> thread = std::nullopt) {
    return CodexManagedLifecycleEvent{"serverRequest/resolved",
                                      std::move(thread),
                                      std::nullopt,
                                      std::nullopt,
                                      "resolved",
                                      std::move(id),
                                      std::nullopt,
                                      CodexManagedState::Running};
}

// Each test starts with two tasks of the first account: "task-1" with "turn-1" running on "thr-1",
// and "task-2" on "thr-2" with no turn. The tests that run a table build a runtime for each row
// instead, so that no row sees what an earlier one left.
class ManagedDrain : public testing::Test {
protected:
    void SetUp() override {
        // The order counts: "task-1" becomes the front of the controller's task list, where some
        // tests reach for it, and "task-2" the newest. Starting a task also clears the call log,
        // so a test sees only its own calls.
        m_runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", "turn-1");
        m_runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
    }

    // Queues one scripted result for the first account's session and performs one drain with it.
    // Events and `failure` travel together, since a session can hand over events and still fail in
    // the same drain.
    CommandReply drain(std::vector<CodexManagedLifecycleEvent> events,
                       std::optional<codex_protocol::CodexAppServerError> failure = std::nullopt) {
        m_runtime.a->drains.push_back(CodexLifecycleDrain{std::move(events), failure});
        return tests::drain_events(*m_runtime.state, ManagedRuntime::as_first());
    }

    // The replied events' task ids and methods.
    static std::vector<std::string> matched(const ordered_json& reply) {
        // One entry per replied event, in reply order, such as "task-1 item/started". An event
        // that found no record is not in the reply, so its absence here shows that it was passed
        // over.
        std::vector<std::string> out;
        for (const auto& entry : reply["events"]) {
            out.push_back(entry["taskId"].get<std::string>() + " " + entry["method"].get<std::string>());
        }
        return out;
    }

    // A copy, so the test holds no controller guard while it looks. The task must exist, as the
    // optional is dereferenced unchecked.
    [[nodiscard]] ManagedCodexTaskRecord record(const std::string& task) const { return *m_runtime.record(task); }

    ManagedRuntime m_runtime;
};

TEST_F(ManagedDrain, WithoutEventsEveryTaskIsListedNewestFirstWhoeverOwnsIt) {
    // This task belongs to the second account, while the drain below is made as the first.
    m_runtime.start_second_accounts_task("task-b", "thr-b");
    const auto reply = drain({});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["events"], ordered_json::array());
    std::vector<std::string> tasks;
    for (const auto& task : (*reply)["tasks"]) tasks.push_back(task["taskId"]);
    EXPECT_EQ(tasks, (std::vector<std::string>{"task-b", "task-2", "task-1"}));
    // Both sessions write to this one log, so a single entry also proves that the second account's
    // session was not drained.
    EXPECT_EQ(m_runtime.log(), tests::CallLog{"a drain_lifecycle_events"});
}

TEST_F(ManagedDrain, AnEventIsWrittenAsThePageReadsIt) {
    auto asked = approval(number(5), "thr-1", "turn-1", CodexApprovalKind::FileChange);
    asked.approval->detail.paths = {"/work/a.txt", "/work/b.txt"};
    const auto reply = drain({asked});
    ASSERT_TRUE(reply) << reply.error();
    // Compared as text, which checks the order of the keys too. The event carries only the kind of
    // the approval; paths and reason appear in the task's pending approval below.
    EXPECT_EQ((*reply)["events"].dump(),
              R"([{"taskId":"task-1","method":"item/fileChange/requestApproval","requestId":5,"threadId":"thr-1",)"
              R"("turnId":"turn-1","itemId":"item-1","status":"pending","state":"requires_input",)"
              R"("approval":{"kind":"file_change"}}])");
    // "task-1" was started before "task-2" yet is listed first now, because the event touched its
    // record.
    EXPECT_EQ(
        (*reply)["tasks"][0].dump(),
        R"({"taskId":"task-1","identity":{"providerId":"codex","accountId":"codex-managed-a","credentialGeneration":7},)"
        R"("threadId":"thr-1","activeTurnId":"turn-1","state":"requires_input","pendingApproval":)"
        R"({"requestId":5,"threadId":"thr-1","turnId":"turn-1","itemId":"item-1","kind":"file_change",)"
        R"("paths":["/work/a.txt","/work/b.txt"],"reason":"Run it?"}})");
}

TEST_F(ManagedDrain, EventsFindTheirRecordByThreadThenByPendingRequest) {
    {
        // The guard must be gone before the drain, which needs the controller itself; the block
        // ends its life in time.
        auto controller = m_runtime.controller();
        auto& first = controller->managed_tasks.front();
        // A second thread makes it visible that an event is matched against all of a record's
        // threads and moves the current one.
        first.thread_ids.push_back("thr-1b");
        first.pending_approvals.push_back(
            ManagedCodexPendingApprovalDto{number(9), "thr-1", "turn-1", "item-1", CodexApprovalKind::Command});
    }
    const auto reply = drain({
        event("turn/started", "thr-unknown", "turn-x", CodexManagedState::Running),
        // Found by its thread; an item makes no turn the thread's.
        event("item/started", "thr-1b", "turn-b", CodexManagedState::Running, "started"),
        // No thread: found by its pending request; the current thread and turns stay.
        resolved(number(9)),
        // A request id pending nowhere, and no thread.
        resolved(number(10)),
        event("turn/started", "thr-2", "turn-2", CodexManagedState::Running, "inProgress"),
    });
    ASSERT_TRUE(reply) << reply.error();
    // Two of the five events are missing: the one on "thr-unknown" and the resolution of request
    // 10.
    EXPECT_EQ(matched(*reply), (std::vector<std::string>{"task-1 item/started", "task-1 serverRequest/resolved",
                                                         "task-2 turn/started"}));
    const auto first = record("task-1");
    // Moved here by the item event; the resolution that followed named no thread and left it
    // alone.
    EXPECT_EQ(first.current_thread_id, "thr-1b");
    EXPECT_EQ(first.active_turns, (std::map<std::string, std::string>{{"thr-1", "turn-1"}}));
    EXPECT_TRUE(first.pending_approvals.empty());
    // Request 10 is not remembered, since it led to no record that could keep it.
    EXPECT_EQ(first.resolved_approvals, std::deque<CodexRequestId>{number(9)});
    EXPECT_EQ(record("task-2").active_turns.at("thr-2"), "turn-2");
    // A touched record goes to the back: "task-1" moved behind "task-2" with its events, then
    // "task-2" behind it again with the last one.
    EXPECT_EQ(m_runtime.task_order(), (std::vector<std::string>{"task-1", "task-2"}));
}

TEST_F(ManagedDrain, ATurnEndsOnlyWhenTheEventNamesItOrNoTurn) {
    struct Row {
        const char* name;
        CodexManagedLifecycleEvent event;
        // The turn still active on "thr-1" after the event; empty when the event ended it.
        std::optional<std::string> turn_left;
    };
    const std::vector<Row> rows{
        {"complete with another turn", event("turn/completed", "thr-1", "turn-0", CodexManagedState::Complete),
         "turn-1"},
        {"complete with its turn", event("turn/completed", "thr-1", "turn-1", CodexManagedState::Complete),
         std::nullopt},
        {"idle without a turn", event("thread/status/changed", "thr-1", std::nullopt, CodexManagedState::Idle),
         std::nullopt},
        {"error without a turn", event("error", "thr-1", std::nullopt, CodexManagedState::Error), std::nullopt},
        // While an approval of the session waits, the session's state says requires_input even as
        // a turn ends; the finished turn must not stay on its thread.
        {"its end while an approval waits",
         event("turn/completed", "thr-1", "turn-1", CodexManagedState::RequiresInput, "interrupted"), std::nullopt},
        {"running with a new turn", event("turn/started", "thr-1", "turn-9", CodexManagedState::Running), "turn-9"},
        // Codex reports some of a turn after its end: none of it makes that turn run again.
        {"an item of another turn", event("item/completed", "thr-1", "turn-0", CodexManagedState::Running), "turn-1"},
        {"the start of a turn that ended", late_start("thr-1", "turn-0"), "turn-1"},
        {"requires input without a turn",
         event("thread/status/changed", "thr-1", std::nullopt, CodexManagedState::RequiresInput), "turn-1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", "turn-1");
        runtime.a->drains.push_back(CodexLifecycleDrain{{row.event}, std::nullopt});
        const auto reply = tests::drain_events(*runtime.state, ManagedRuntime::as_first());
        ASSERT_TRUE(reply) << reply.error();
        const auto turn = (*reply)["tasks"][0]["activeTurnId"];
        EXPECT_EQ(turn.is_null() ? std::nullopt : std::optional<std::string>(turn.get<std::string>()), row.turn_left);
        // The state follows the event even where the turn does not: a completion of "turn-0"
        // leaves "turn-1" active but the task reads as complete.
        EXPECT_EQ((*reply)["tasks"][0]["state"], codex_sessions::managed_state_text(row.event.state));
    }
}

TEST_F(ManagedDrain, ATurnInterruptedWhileItsApprovalWaitsLeavesTheThreadFreeForTheNextTurn) {
    ASSERT_TRUE(drain({approval(number(4), "thr-1", "turn-1")}));
    // Codex ends the turn first and resolves its approval after.
    ASSERT_TRUE(drain({event("turn/completed", "thr-1", "turn-1", CodexManagedState::RequiresInput, "interrupted"),
                       resolved(number(4), std::string("thr-1"))}));
    // The turn is gone although its completion arrived with the state requires_input.
    EXPECT_TRUE(record("task-1").active_turns.empty());
    m_runtime.a->turns.push_back(codex_protocol::CodexTurnHandle{"turn-2"});
    const auto next = managed_codex_start_turn(*m_runtime.state, {ManagedRuntime::as_first(), tests::task_id("task-1"),
                                                                  "thr-1", "again", std::nullopt, std::nullopt});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)["task"]["activeTurnId"], "turn-2");
}

TEST_F(ManagedDrain, AResolvedIdBlocksItsRequestUntil256NewerIdsWereRemembered) {
    // Resolved without ever being pending: remembered all the same.
    ASSERT_TRUE(drain({resolved(number(1), std::string("thr-1"))}));
    EXPECT_EQ(drain({approval(number(1), "thr-1", "turn-1")}).error(), already_observed);
    // The refused request left nothing in the queue.
    EXPECT_TRUE(record("task-1").pending_approvals.empty());

    std::vector<CodexManagedLifecycleEvent> newer;
    // Ids 2 to 257 are 256 newer ones, so together with id 1 there would be 257 and the oldest, id
    // 1, drops out. Each names the thread, because an id that is not pending finds its record no
    // other way.
    for (std::int64_t id = 2; id <= 257; ++id) newer.push_back(resolved(number(id), std::string("thr-1")));
    ASSERT_TRUE(drain(std::move(newer)));
    EXPECT_EQ(record("task-1").resolved_approvals.size(), 256u);
    const auto accepted = drain({approval(number(1), "thr-1", "turn-1")});
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(record("task-1").pending_approvals.size(), 1u);
    // A string id of the same digits is another request.
    ASSERT_TRUE(drain({approval(CodexRequestId(std::string("1")), "thr-1", "turn-1")}));
    EXPECT_EQ(record("task-1").pending_approvals.size(), 2u);
}

TEST_F(ManagedDrain, The257thPendingApprovalOfARecordIsRefused) {
    std::vector<CodexManagedLifecycleEvent> requests;
    // Exactly fills the queue, ids 1 to 256 in one drain.
    for (std::int64_t id = 1; id <= 256; ++id) requests.push_back(approval(number(id), "thr-1", "turn-1"));
    ASSERT_TRUE(drain(std::move(requests)));
    EXPECT_EQ(record("task-1").pending_approvals.size(), 256u);
    EXPECT_EQ(drain({approval(number(257), "thr-1", "turn-1")}).error(), approval_queue_bound_error);
    EXPECT_EQ(record("task-1").pending_approvals.size(), 256u);
    // Another record has room of its own.
    ASSERT_TRUE(drain({approval(number(257), "thr-2", "turn-2")}));
}

// A refused event stops after moving the thread's turn; every other event of the drain is still
// applied, since the session has applied it and will never hand it out again, and the first
// failure in event order is the answer.
TEST_F(ManagedDrain, EventsAroundAFailureAreAppliedAndTheFirstFailureIsTheAnswer) {
    struct Row {
        const char* name;
        std::function<void(ManagedRuntime&)> setup;
        std::vector<CodexManagedLifecycleEvent> events;
        std::optional<codex_protocol::CodexAppServerError> session_failure;
        CommandError error;
    };
    // Ends "turn-1" with the state idle; the checks after each row look for both, as proof that
    // this event was applied despite the failure.
    const auto completion = event("turn/completed", "thr-1", "turn-1", CodexManagedState::Idle, "interrupted");
    const std::vector<Row> rows{
        {"the session fails after a completion",
         [](ManagedRuntime&) {},
         {completion},
         codex_protocol::CodexAppServerError::Protocol,
         missing_session_refusal},
        {"the same approval twice, then a completion",
         [](ManagedRuntime&) {},
         {approval(number(3), "thr-1", "turn-1"), approval(number(3), "thr-1", "turn-1"), resolved(number(3)),
          completion},
         std::nullopt,
         already_observed},
        {"a full approval queue, then a completion",
         [](ManagedRuntime& r) {
             auto controller = r.controller();
             auto& pending = controller->managed_tasks.front().pending_approvals;
             // Ids 100 to 355 are 256 entries, a full queue. Id 3 is not among them, so the
             // request is refused for lack of room and not as a duplicate.
             for (std::int64_t id = 100; id < 356; ++id) {
                 pending.push_back(ManagedCodexPendingApprovalDto{number(id), "thr-1b", "turn-b", "item-1",
                                                                  CodexApprovalKind::Command});
             }
         },
         {approval(number(3), "thr-1", "turn-1"), completion},
         std::nullopt,
         approval_queue_bound_error},
        {"an observed approval first, then the session fails",
         [](ManagedRuntime&) {},
         {approval(number(3), "thr-1", "turn-1"), approval(number(3), "thr-1", "turn-1"), completion},
         codex_protocol::CodexAppServerError::Timeout,
         already_observed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", "turn-1");
        // Started last, so "task-1" can only be listed first in the end if the drained events
        // touched it.
        runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
        row.setup(runtime);
        runtime.a->drains.push_back(CodexLifecycleDrain{row.events, row.session_failure});
        const auto failed = tests::drain_events(*runtime.state, ManagedRuntime::as_first());
        ASSERT_FALSE(failed);
        // In the last row the duplicate comes before the session's timeout, so the duplicate's
        // refusal is the answer.
        EXPECT_EQ(failed.error(), row.error);

        // A failed drain replies with no tasks. Nothing is scripted for this second one, so its
        // reply shows what the failed drain left behind.
        const auto next = tests::drain_events(*runtime.state, ManagedRuntime::as_first());
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ((*next)["tasks"][0]["taskId"], "task-1");
        EXPECT_EQ((*next)["tasks"][0]["state"], "idle");
        EXPECT_EQ((*next)["tasks"][0]["activeTurnId"], nullptr);
        // The refused duplicate did not resolve the first request twice; its resolution did.
        if (std::string(row.name).starts_with("the same approval")) {
            // The resolution names no thread, so it found "task-1" only because the first request
            // was still pending after the duplicate was refused.
            EXPECT_EQ((*next)["tasks"][0]["pendingApproval"], nullptr);
        }
    }
}

}  // namespace
}  // namespace wrenfold::commands
