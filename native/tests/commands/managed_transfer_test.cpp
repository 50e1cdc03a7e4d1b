// A turn on a task that another managed account of the same SQLite home still owns: the idle
// thread moves to the active account's session first, and back again when its turn fails to
// start. Both scripted sessions write one call log, so the order of the steps across them shows.

#include "commands/commands.h"
#include "commands/managed_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexAppServerError;
using codex_sessions::CodexManagedState;
using tests::CallLog;
using tests::ManagedRuntime;
using tests::task_id;

using tests::managed_request_rejected;

// Scripts the answers of two fake sessions, sends a command as the first account against a task of
// the second, and compares the reply, the shared call log, the task record's owner and the
// router's route. These strings are whole log lines: the leading "a" or "b" names the session, and
// tests list them in the order the calls must happen. A move validates on b, resumes on a, then
// starts the turn. Success ends with b's release; a failed start ends with a's recovery and
// release. If that undo fails too, b is released and the task stays with a.
const std::string validate = "b validate_idle_thread_transfer_source thr-b";
const std::string resume = "a resume_idle_thread_for_transfer thr-b /work/project";
// The requests that get this far set neither an effort nor a service tier, and the line ends in
// two dashes.
const std::string start = "a start_turn_with_options thr-b next - -";
// Names the same folder as the resume, so the undo must work on the thread as it was resumed.
const std::string recover = "a recover_failed_thread_transfer_start thr-b /work/project";
// Differs from the next line in the session alone: which of the two is logged tells which account
// gave up the thread.
const std::string release_target = "a release_idle_thread_after_transfer thr-b";
const std::string release_source = "b release_idle_thread_after_transfer thr-b";

// The second account's idle task "task-b" on "thr-b", with the first account active again.
class ManagedTransfer : public testing::Test {
protected:
    // Runs before each test. Complete gives the record a definite idle state, so the failed start
    // can be checked to restore it and not just to leave some other state.
    void SetUp() override {
        m_runtime.start_second_accounts_task("task-b", "thr-b");
        change_record([](ManagedCodexTaskRecord& record) { record.state = CodexManagedState::Complete; });
    }

    // Edits the stored record directly, past the commands, to reach states that would otherwise
    // need a real turn. It relies on "task-b" being the first record.
    void change_record(const std::function<void(ManagedCodexTaskRecord&)>& change) const {
        change(m_runtime.controller()->managed_tasks.front());
    }

    // Sends the turn as the first account while the record still names the second as owner, which
    // is the mismatch that triggers a move.
    [[nodiscard]] CommandReply start_turn() const {
        return managed_codex_start_turn(*m_runtime.state,
                                        ManagedCodexStartTurnRequest{.identity = ManagedRuntime::as_first(),
                                                                     .task_id = task_id("task-b"),
                                                                     .thread_id = "thr-b",
                                                                     .text = "next",
                                                                     .effort = std::nullopt,
                                                                     .service_tier = std::nullopt});
    }

    // Ownership is kept twice, in the task record and in the router. Tests check both, since a
    // move that updated one alone would leave later commands disagreeing. Both helpers need the
    // task to exist.
    [[nodiscard]] std::string owner() const { return m_runtime.record("task-b")->owner.account_id.value(); }
    [[nodiscard]] std::string routed_to() const { return m_runtime.route("task-b")->account_id.value(); }

    ManagedRuntime m_runtime;
};

TEST_F(ManagedTransfer, RefusalsLeaveTheTaskWithItsOwner) {
    // The calls are the complete log expected, so an empty list means the refusal came before
    // either session was asked anything.
    struct Row {
        const char* name;
        std::function<void(ManagedRuntime&)> setup;
        CommandError error;
        CallLog calls;
    };
    // Wraps a change to the task record as a row's setup. The change is captured by value because
    // the returned function runs later, when the argument is gone.
    const auto record = [](std::function<void(ManagedCodexTaskRecord&)> change) {
        return [change](ManagedRuntime& r) { change(r.controller()->managed_tasks.front()); };
    };
    // Replaces one account's SQLite home, or clears it with nullopt. The lookup uses at(), so the
    // account must already have a profile spec.
    const auto sqlite_home = [](const char* account, std::optional<std::filesystem::path> home) {
        return [account, home](ManagedRuntime& r) {
            r.controller()->service.profile_specs.at(account_key(tests::account_id(account))).sqlite_home = home;
        };
    };
    // The last two rows alone reach a session: one stops at the source's check, the other after
    // the target's failed resume. Every earlier row must be refused from the controller's own
    // data.
    const std::vector<Row> rows{
        {"two threads", record([](auto& task) { task.thread_ids.push_back("thr-b2"); }), binding_refusal, {}},
        {"another current thread",
         record([](auto& task) { task.current_thread_id = "thr-other"; }),
         binding_refusal,
         {}},
        {"state running", record([](auto& task) { task.state = CodexManagedState::Running; }), binding_refusal, {}},
        {"state requires_input",
         record([](auto& task) { task.state = CodexManagedState::RequiresInput; }),
         binding_refusal,
         {}},
        {"state error", record([](auto& task) { task.state = CodexManagedState::Error; }), binding_refusal, {}},
        {"an approval waits on another thread of the task",
         record([](auto& task) {
             // The approval names "thr-b2", so that thread joins the task first; "thr-b" itself
             // has nothing waiting.
             task.thread_ids.push_back("thr-b2");
             task.pending_approvals.push_back(
                 ManagedCodexPendingApprovalDto{codex_protocol::CodexRequestId(std::int64_t{1}), "thr-b2", "turn-1",
                                                "item-1", codex_protocol::CodexApprovalKind::Command});
         }),
         binding_refusal,
         {}},
        {"the source's SQLite home elsewhere",
         sqlite_home(ManagedRuntime::second, "/elsewhere/.codex"),
         binding_refusal,
         {}},
        {"the target's SQLite home elsewhere",
         sqlite_home(ManagedRuntime::first, "/elsewhere/.codex"),
         binding_refusal,
         {}},
        {"the source without a SQLite home", sqlite_home(ManagedRuntime::second, std::nullopt), binding_refusal, {}},
        {"no system Codex home",
         [](ManagedRuntime& r) { r.controller()->system_codex_home_dir.reset(); },
         binding_refusal,
         {}},
        {"no source session",
         [](ManagedRuntime& r) {
             // The record and the route still name the second account here; just its session is
             // gone, which gives a different error from a broken binding.
             r.controller()->service.sessions.erase(account_key(tests::account_id(ManagedRuntime::second)));
         },
         missing_session_refusal,
         {}},
        {"the source refuses to let the thread go",
         [](ManagedRuntime& r) { r.b->transfer_checks.push_back(fail(CodexAppServerError::RejectedInput)); },
         managed_request_rejected,
         {validate}},
        {"the target cannot resume the thread",
         [](ManagedRuntime& r) { r.a->resumes.push_back(fail(CodexAppServerError::Timeout)); },
         missing_session_refusal,
         {validate, resume}},
    };
    // Each row gets a runtime of its own, so neither log lines nor scripted answers carry over
    // from the row before.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        runtime.start_second_accounts_task("task-b", "thr-b");
        row.setup(runtime);
        // Taken after the setup, so the row's own edits count as the starting point and the later
        // comparison shows just what the command changed.
        const auto before = runtime.record("task-b")->summary();
        const auto reply = managed_codex_start_turn(
            *runtime.state, ManagedCodexStartTurnRequest{ManagedRuntime::as_first(), task_id("task-b"), "thr-b", "next",
                                                         std::nullopt, std::nullopt});
        // Reading the error needs a failed reply, so an unexpected success ends the test here.
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), row.error);
        EXPECT_EQ(runtime.log(), row.calls);
        EXPECT_EQ(runtime.record("task-b")->summary(), before);
        // The router is compared apart from the record, whose unchanged summary says nothing about
        // the route.
        EXPECT_EQ(runtime.route("task-b")->account_id.value(), ManagedRuntime::second);
    }
}

TEST_F(ManagedTransfer, AMovedThreadRunsItsTurnOnTheActiveAccountAndTheSourceLetsItGo) {
    // The resume must be scripted before the command is sent; it answers with the id of the same
    // thread, which keeps its identity across the move.
    m_runtime.a->resumes.push_back(std::string("thr-b"));
    m_runtime.a->turns.push_back(codex_protocol::CodexTurnHandle{"turn-moved"});
    // SetUp left the record Complete, so the "running" expected in the reply has to come from the
    // move and the new turn.
    m_runtime.a->state = CodexManagedState::Running;
    const auto reply = start_turn();
    ASSERT_TRUE(reply) << reply.error();
    // The source's release comes last, after the turn has started. Up to then the source still has
    // the thread and the move can be undone.
    EXPECT_EQ(m_runtime.log(), (CallLog{validate, resume, start, release_source}));
    EXPECT_EQ((*reply)["task"]["identity"]["accountId"], ManagedRuntime::first);
    // The generation is checked with the account id: the reply must carry the new owner's whole
    // identity, not a mix of the two accounts.
    EXPECT_EQ((*reply)["task"]["identity"]["credentialGeneration"], 7);
    EXPECT_EQ((*reply)["task"]["activeTurnId"], "turn-moved");
    EXPECT_EQ((*reply)["task"]["state"], "running");
    EXPECT_EQ(owner(), ManagedRuntime::first);
    EXPECT_EQ(routed_to(), ManagedRuntime::first);
}

TEST_F(ManagedTransfer, AFailedStartIsUndoneAndTheTaskGoesBack) {
    m_runtime.a->resumes.push_back(std::string("thr-b"));
    m_runtime.a->turns.push_back(fail(CodexAppServerError::Rejected));
    // The target session reports Error, yet the record must end Complete: once the task is back,
    // the target's state must not stick to it.
    m_runtime.a->state = CodexManagedState::Error;
    const auto reply = start_turn();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), managed_request_rejected);
    // The source's release is absent, so the second account can take the task back without
    // resuming the thread.
    EXPECT_EQ(m_runtime.log(), (CallLog{validate, resume, start, recover, release_target}));
    EXPECT_EQ(owner(), ManagedRuntime::second);
    EXPECT_EQ(routed_to(), ManagedRuntime::second);
    const auto record = m_runtime.record("task-b");
    EXPECT_EQ(record->state, CodexManagedState::Complete);
    // The turn that failed to start must leave no trace, or the task would look busy.
    EXPECT_TRUE(record->active_turns.empty());
}

// When the undo cannot be confirmed, handing the task back could leave two sessions with one
// thread. The task stays with the first account in Error, and the source is released.
TEST_F(ManagedTransfer, AnUndoThatFailsKeepsTheTaskWithTheActiveAccountInError) {
    struct Row {
        const char* name;
        std::function<void(ManagedRuntime&)> setup;
        CallLog calls;
    };
    // A failed recovery skips the target's release, while a failed release comes after a good
    // recovery. Both rows end with the source's release.
    const std::vector<Row> rows{
        {"the recovery fails",
         [](ManagedRuntime& r) { r.a->recoveries.push_back(fail(CodexAppServerError::Timeout)); },
         {validate, resume, start, recover, release_source}},
        {"the target cannot let the thread go",
         [](ManagedRuntime& r) { r.a->releases.push_back(fail(CodexAppServerError::RejectedInput)); },
         {validate, resume, start, recover, release_target, release_source}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        runtime.start_second_accounts_task("task-b", "thr-b");
        runtime.a->resumes.push_back(std::string("thr-b"));
        // The failed start is common to both rows; the row's setup adds the undo step that fails
        // as well.
        runtime.a->turns.push_back(fail(CodexAppServerError::Timeout));
        row.setup(runtime);
        const auto reply = managed_codex_start_turn(
            *runtime.state, ManagedCodexStartTurnRequest{ManagedRuntime::as_first(), task_id("task-b"), "thr-b", "next",
                                                         std::nullopt, std::nullopt});
        ASSERT_FALSE(reply);
        // A separate error from the plain rejection that a completed undo returns, so the caller
        // can tell the two outcomes apart.
        EXPECT_EQ(reply.error(), unconfirmed_transfer_error);
        EXPECT_EQ(runtime.log(), row.calls);
        const auto record = runtime.record("task-b");
        EXPECT_EQ(record->state, CodexManagedState::Error);
        EXPECT_EQ(record->owner.account_id.value(), ManagedRuntime::first);
        EXPECT_EQ(runtime.route("task-b")->account_id.value(), ManagedRuntime::first);
    }
}

// Fork, review and stopping realtime voice name the same foreign task as the moving turn did, but
// must be refused on the binding.
TEST_F(ManagedTransfer, OtherCommandsNeverMoveATask) {
    const auto as_a = ManagedRuntime::as_first();
    EXPECT_EQ(
        managed_codex_fork_thread(*m_runtime.state, {as_a, task_id("task-b"), "thr-b", task_id("task-f"), std::nullopt})
            .error(),
        binding_refusal);
    EXPECT_EQ(managed_codex_start_review(*m_runtime.state, {as_a, task_id("task-b"), "thr-b"}).error(),
              binding_refusal);
    EXPECT_EQ(managed_codex_stop_realtime_voice(*m_runtime.state, {as_a, task_id("task-b"), "thr-b"}).error(),
              binding_refusal);
    // The replies alone would not show a session call made before the refusal; the empty log does.
    EXPECT_TRUE(m_runtime.log().empty());
    // The drain of the active account leaves another account's task alone; the snapshot still lists it.
    m_runtime.a->drains.push_back(
        {{codex_sessions::CodexManagedLifecycleEvent{"turn/started", "thr-b", "turn-x", std::nullopt, "inProgress",
                                                     std::nullopt, std::nullopt, CodexManagedState::Running}},
         std::nullopt});
    // The event is delivered by the first account's session but names "thr-b", so it has to be
    // dropped by the task's owner.
    const auto drained = tests::drain_events(*m_runtime.state, as_a);
    ASSERT_TRUE(drained) << drained.error();
    EXPECT_EQ((*drained)["events"].size(), 0u);
    EXPECT_EQ((*drained)["tasks"][0]["identity"]["accountId"], ManagedRuntime::second);
    // The drained event said Running for this thread; neither that nor the three refusals may
    // change the owner.
    EXPECT_EQ(owner(), ManagedRuntime::second);
}

}  // namespace
}  // namespace wrenfold::commands
