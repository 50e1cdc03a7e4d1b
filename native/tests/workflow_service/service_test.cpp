// The workflow service on temporary folders with a scripted executor: the registry's limits and
// atomic changes, runs from start to their final record in memory and on disk, approvals,
// cancellation, resumption, runs of an earlier start, refused threads and oversized records.

#include "support/clocks.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "workflow/json_form.h"
#include "workflow/scripted_executor.h"
#include "workflow/workflow_builders.h"
#include "workflow_service/workflow_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace wrenfold::workflow_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WorkflowServiceError::Kind;
using Phase = WorkflowRunPhase;
using workflow::ExecutionPolicy;
using workflow::OnError;
using workflow::RetryPolicy;
using workflow::Workflow;
using workflow::WorkflowStep;
using workflow::tests::gate;
using workflow::tests::open;

// Takes any kind together with a policy, which the shared builders for groups and delays do not.
WorkflowStep step(std::string id, WorkflowStep::Kind kind, ExecutionPolicy policy = {}) {
    return WorkflowStep{std::move(id), std::move(kind), policy};
}
Workflow flow(std::string id, std::string root, std::vector<WorkflowStep> steps) {
    return Workflow{1, std::move(id), "Flow", std::move(root), std::move(steps)};
}
// The smallest workflow that runs: its root is its one step. The URL settles how the scripted
// executor answers, and the default one succeeds.
Workflow simple(std::string id, std::string url = "https://ok.test") {
    return flow(std::move(id), "a", {open("a", std::move(url))});
}
// The gate comes before "after", so the run stops at a point a test can wait for, and "after"
// follows only an approval.
Workflow gated(std::string id = "gated") {
    return flow(
        std::move(id), "s",
        {step("s", WorkflowStep::Sequence{{"g", "after"}}), gate("g", "Ship it?"), open("after", "https://ok.test")});
}

// One store and the service open on it. Fields are destroyed in reverse, so the service goes first
// and joins its runs while the clock, the threads' budget and the executor still exist; the folder
// goes last, once the final records are written.
struct Service {
    tests::TempDir home;
    fs::path base = home.path() / "workflow-engine";
    std::shared_ptr<workflow::tests::ScriptedExecutor> executor = std::make_shared<workflow::tests::ScriptedExecutor>();
    // Before the service, which the runs' threads use until its end has joined them.
    workflow::tests::ThreadBudget threads;
    // Delays and back-offs end only when a test moves it.
    tests::ManualSteadyClock steady;
    std::unique_ptr<WorkflowService> service;

    // The opening is in a function of its own because ASSERT_TRUE returns from the function it
    // stands in, which a constructor does not allow. If create() fails, `service` stays null.
    Service() { reopen(); }
    // As the application's next start: the runs of this one have ended and written their records.
    void reopen() {
        // Skipped on the first call, from the constructor, when no service exists yet. A test with
        // a run at a gate must cancel it before reopening, or this wait fails.
        if (service) {
            EXPECT_TRUE(tests::eventually([&] { return !service->has_unfinished_runs(); }));
        }
        // The old service must be gone before the next is made, so that the two never share the
        // store and the new one has only the files to go by.
        service.reset();
        // Built anew each time, as create() takes the seams by move.
        ServiceSeams seams;
        seams.clocks.steady = &steady;
        // Every run's thread is started through the budget, so a test can refuse one with
        // allow(0).
        seams.start_thread = [this](std::function<void(std::stop_token)> work) {
            return threads.start(std::move(work));
        };
        auto made = WorkflowService::create(base, executor, std::move(seams));
        ASSERT_TRUE(made) << made.error();
        service = std::move(*made);
    }
    // Lets a test reach the service as s->..., beside the helpers as s.... The pointer changes
    // with reopen(), so it should not be kept across one.
    WorkflowService* operator->() const { return service.get(); }

    // An error fails the test but does not stop it: the caller gets a default record and goes on.
    WorkflowRunRecord status(const std::string& run_id) const {
        auto record = service->run_status(run_id);
        EXPECT_TRUE(record) << record.error();
        return record ? *record : WorkflowRunRecord{};
    }
    // The run's record once its phase satisfies `done`.
    WorkflowRunRecord await(const std::string& run_id,
                            const std::function<bool(const WorkflowRunRecord&)>& done) const {
        // Kept outside the polling so that a timeout can name the phase the run was stuck in; the
        // last record is returned even then. Wait only for a phase that lasts, such as a gate's or
        // a final one, as a brief one can pass between two looks.
        WorkflowRunRecord last;
        EXPECT_TRUE(tests::eventually([&] {
            last = status(run_id);
            return done(last);
        })) << "phase "
            << name_of(last.phase);
        return last;
    }
    WorkflowRunRecord await_final(const std::string& run_id) const {
        return await(run_id, [](const WorkflowRunRecord& record) { return is_final(record.phase); });
    }
    // parse() throws on text that is not JSON, so ask only for a run whose file has been written.
    nlohmann::json file_of(const std::string& run_id) const {
        return nlohmann::json::parse(tests::read_file(base / "runs" / (run_id + ".json")));
    }
    // The run's file once `done` holds for it: the file is written after the record in memory
    // changed.
    nlohmann::json file_once(const std::string& run_id, const std::function<bool(const nlohmann::json&)>& done) const {
        nlohmann::json last;
        EXPECT_TRUE(tests::eventually([&] {
            last = file_of(run_id);
            return done(last);
        })) << last.dump();
        return last;
    }
};

TEST(WorkflowService, SavingListingAndDeleting) {
    Service s;
    // The ids run from w100 to w199, all of one length, so the order of saving and the order of
    // the text are the same and the checks on first and last hold for either.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->save_workflow(simple("w" + std::to_string(100 + i))));
    auto refused = s->save_workflow(simple("extra"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(), "workflow limit reached");
    // A saved id is replaced whatever the count.
    ASSERT_TRUE(s->save_workflow(simple("w150", "https://ok.test/again")));
    auto listed = s->list_workflows();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 100U);
    EXPECT_EQ(listed->front().id, "w100");
    EXPECT_EQ(listed->back().id, "w199");
    // The replaced workflow keeps its place: w150 is at index 50, as before, with the new URL.
    EXPECT_EQ((*listed)[50], simple("w150", "https://ok.test/again"));

    // The registry survives a restart, and what fails validation changes nothing.
    const std::string file = tests::read_file(s.base / "workflows.json");
    Workflow invalid = simple("w100");
    // No step has this id. The workflow's own id is a saved one, so a save that skipped validation
    // would replace w100 and change the file.
    invalid.root_step_id = "ghost";
    auto bad = s->save_workflow(invalid);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display_text(), "workflow validation failed");
    EXPECT_FALSE(bad.error().issues().empty());
    EXPECT_EQ(tests::read_file(s.base / "workflows.json"), file);

    auto missing = s->delete_workflow("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display_text(), "workflow `nope` does not exist");
    ASSERT_TRUE(s->delete_workflow("w100"));
    s.reopen();
    auto after = s->list_workflows();
    ASSERT_TRUE(after);
    // The 100 saved less w100; the refused "extra" and the invalid workflow left no trace.
    EXPECT_EQ(after->size(), 99U);
    EXPECT_EQ(after->front().id, "w101");
}

// Two services on one store stand for two processes: the application and the command runner,
// or two windows' processes without a session bus. Each change is made to the file as it is,
// so neither loses the other's, and each lists what the other saved.
TEST(WorkflowService, TwoServicesOnOneStoreKeepEachOthersChanges) {
    Service first;
    // Made without seams, so this service has its own threads and clock and shares only the folder
    // and the executor with the first.
    auto made = WorkflowService::create(first.base, first.executor);
    ASSERT_TRUE(made) << made.error();
    // Declared after `first`, so it ends before the folder is removed.
    const std::unique_ptr<WorkflowService> second = std::move(*made);
    // The store goes a, then a b, then a b c, then b c. A service that wrote back its own earlier
    // list would lose b when saving c, or c when deleting a.
    ASSERT_TRUE(first->save_workflow(simple("a")));
    ASSERT_TRUE(second->save_workflow(simple("b")));
    ASSERT_TRUE(first->save_workflow(simple("c")));
    ASSERT_TRUE(second->delete_workflow("a"));
    const auto ids = [](const auto& listed) {
        std::vector<std::string> out;
        for (const auto& saved : listed.value()) out.push_back(saved.id);
        return out;
    };
    EXPECT_EQ(ids(first->list_workflows()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(ids(second->list_workflows()), (std::vector<std::string>{"b", "c"}));
    // A workflow the other saved can be started.
    ASSERT_TRUE(first->save_workflow(simple("d")));
    auto started = second->start_workflow("d", {}, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    // The wait in reopen() covers only the fixture's own service, so the run of the second is
    // waited for here.
    EXPECT_TRUE(tests::eventually([&] { return !second->has_unfinished_runs(); }));
}

// Eight processes each save four workflows of their own at the same moment: every save answered
// "ok" is in the store.
TEST(WorkflowService, SavesFromSeveralProcessesAtOnceAreAllKept) {
    constexpr int processes = 8;
    constexpr int each = 4;
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    // The pipe is the starting signal: every child blocks in read() until the parent has forked
    // them all, which makes their saves overlap.
    int start[2] = {-1, -1};
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int process = 0; process < processes; ++process) {
        // Forked before this test makes any service. A child has only the thread that called
        // fork(), so a service made earlier would come without its threads.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(start[1]);
            // The child has closed its copy of the writing end, so if the parent gives up without
            // writing, read() returns 0 and the child leaves with 100 instead of waiting for good.
            char go = 0;
            if (::read(start[0], &go, 1) != 1) ::_exit(100);
            auto service = WorkflowService::create(base, std::make_shared<workflow::tests::ScriptedExecutor>());
            if (!service) ::_exit(101);
            // Becomes the exit status, at most 4, so it cannot be mistaken for 100 or 101. Leaving
            // by _exit() skips the destructors, and with them the child's copy of `home`, which
            // must not remove the folder the others are using.
            int failed = 0;
            for (int index = 0; index < each; ++index) {
                const std::string id = "p" + std::to_string(process) + "w" + std::to_string(index);
                if (!(*service)->save_workflow(simple(id))) ++failed;
            }
            ::_exit(failed);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    ::close(start[0]);
    // One byte for each child, as each reads exactly one.
    const std::string go(processes, 'g');
    ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    ::close(start[1]);
    // All must have ended before the store is read, and each status is checked, so a save that was
    // refused is told apart from one that was answered "ok" and then lost.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed saves in process " << child;
    }
    auto service = WorkflowService::create(base, std::make_shared<workflow::tests::ScriptedExecutor>());
    ASSERT_TRUE(service) << service.error();
    auto listed = (*service)->list_workflows();
    ASSERT_TRUE(listed) << listed.error();
    // 8 x 4 = 32 different ids, p0w0 to p7w3, well under the limit of 100, so none can be refused
    // for the count.
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(processes * each));
    for (const auto& entry : fs::directory_iterator(base)) {
        EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
    }
}

TEST(WorkflowService, AFailedRegistryWriteChangesNothing) {
    Service s;
    ASSERT_TRUE(s->save_workflow(simple("a")));
    const std::string before = tests::read_file(s.base / "workflows.json");
    // A service on the same store whose every write fails partway.
    ServiceSeams failing;
    // Half the bytes do reach the file before the failure is reported, as on a full disk. Were
    // they written straight into the registry, the comparison with `before` would show it.
    failing.store.write_all = [](int fd, std::string_view bytes) {
        (void)::write(fd, bytes.data(), bytes.size() / 2);
        return false;
    };
    auto made = WorkflowService::create(s.base, s.executor, std::move(failing));
    ASSERT_TRUE(made) << made.error();
    const std::unique_ptr<WorkflowService> broken = std::move(*made);
    EXPECT_FALSE(broken->save_workflow(simple("b")));
    EXPECT_FALSE(broken->delete_workflow("a"));
    EXPECT_EQ(tests::read_file(s.base / "workflows.json"), before);
    // The first service shows what the store holds; the broken one shows that it did not keep in
    // memory a change it failed to write.
    for (const WorkflowService* service : {s.service.get(), broken.get()}) {
        auto listed = service->list_workflows();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1U);
        EXPECT_EQ(listed->front().id, "a");
    }
    // The registry's name taken by a folder: nothing can be read or written, and it is said.
    fs::remove(s.base / "workflows.json");
    // A folder is not the same as a missing file: taking it for an empty registry would make
    // list_workflows() succeed with nothing in it.
    fs::create_directory(s.base / "workflows.json");
    EXPECT_FALSE(s->save_workflow(simple("b")));
    EXPECT_FALSE(s->delete_workflow("a"));
    EXPECT_FALSE(s->list_workflows());
}

TEST(WorkflowService, ARunGoesFromQueuedToItsFinalRecord) {
    Service s;
    ASSERT_TRUE(s->save_workflow(simple("w")));
    auto started = s->start_workflow("w", {}, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    // The record returned is a snapshot from the start, so it says Queued however far the run's
    // thread has come by now.
    EXPECT_EQ(started->phase, Phase::Queued);
    // 32 lower-case hex digits. The id is also the name of the run's file.
    ASSERT_EQ(started->run_id.size(), 32U);
    EXPECT_EQ(started->run_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(started->checkpoint, workflow::WorkflowCheckpoint::fresh(simple("w")));
    EXPECT_FALSE(started->finished_at_ms);

    const auto done = s.await_final(started->run_id);
    EXPECT_EQ(done.phase, Phase::Completed);
    ASSERT_TRUE(done.report);
    EXPECT_EQ(done.report->events.size(), 2U);
    ASSERT_TRUE(done.finished_at_ms);
    EXPECT_GE(*done.finished_at_ms, done.started_at_ms);
    // The record's checkpoint ends up as the report's, so a later resumption and the report agree
    // on what was done.
    EXPECT_EQ(done.checkpoint, done.report->checkpoint);
    EXPECT_FALSE(done.error);
    // The file holds the same record, written last.
    EXPECT_TRUE(tests::eventually([&] {
        return s.file_of(started->run_id) ==
               nlohmann::json::parse(workflow::write_json(done, workflow::Layout::Compact));
    }));
}

TEST(WorkflowService, StartRefusals) {
    Service s;
    ASSERT_TRUE(s->save_workflow(simple("w")));
    auto unknown = s->start_workflow("nope", {}, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display_text(), "workflow `nope` does not exist");

    // The two workflows have the same steps and differ only in id, so it is the identity that is
    // refused here.
    workflow::WorkflowCheckpoint other = workflow::WorkflowCheckpoint::fresh(simple("other"));
    auto mismatched = s->start_workflow("w", {}, other);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().display_text(), "workflow run cannot be resumed from its current state");
    // Both refusals come before any record is written, so they leave no run behind.
    EXPECT_TRUE(fs::is_empty(s.base / "runs"));

    // A checkpoint that fits by identity but names a step the workflow lacks ends the run with the
    // engine's error.
    workflow::WorkflowCheckpoint ghost = workflow::WorkflowCheckpoint::fresh(simple("w"));
    // Starting does not look into the steps, so this call succeeds and the mismatch surfaces only
    // as the run's error.
    ghost.completed_step_ids = {"ghost"};
    auto started = s->start_workflow("w", {}, ghost);
    ASSERT_TRUE(started);
    const auto done = s.await_final(started->run_id);
    EXPECT_EQ(done.phase, Phase::Failed);
    EXPECT_EQ(done.error, "checkpoint is incompatible: checkpoint references unknown step `ghost`");
    // The engine turned the checkpoint down instead of carrying out the workflow, so there is no
    // report, only the error.
    EXPECT_FALSE(done.report);
}

TEST(WorkflowService, ApprovalsAreAnsweredOnceAndOnlyWithTheirId) {
    // Each answer gets a service and a store of its own, so nothing of the approved run reaches
    // the denied one.
    for (const bool approved : {true, false}) {
        SCOPED_TRACE(approved);
        Service s;
        ASSERT_TRUE(s->save_workflow(gated()));
        auto started = s->start_workflow("gated", {}, std::nullopt);
        ASSERT_TRUE(started);
        const auto waiting = s.await(started->run_id, [](const auto& r) { return r.phase == Phase::WaitingApproval; });
        ASSERT_TRUE(waiting.pending_approval);
        EXPECT_EQ(waiting.pending_approval->gate_id, "g");
        EXPECT_EQ(waiting.pending_approval->prompt, "Ship it?");
        EXPECT_EQ(waiting.pending_approval->approval_id.size(), 32U);
        (void)s.file_once(started->run_id, [&](const auto& file) {
            // The field is null until the gate is reached, and looking up a key in a constant null
            // throws, so is_object() has to come first.
            return file["pendingApproval"].is_object() &&
                   file["pendingApproval"]["approvalId"] == waiting.pending_approval->approval_id;
        });

        // As long as a real id, so it is refused for not matching and not for its form. The
        // refusal must leave the request open, as the right id is accepted next.
        auto wrong = s->respond_to_approval(started->run_id, std::string(32, '0'), approved);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().display_text(),
                  "approval does not match the pending run request or was already consumed");
        ASSERT_TRUE(s->respond_to_approval(started->run_id, waiting.pending_approval->approval_id, approved));
        // Refused whether the run is still going or has already ended, so the test need not wait
        // in between.
        auto twice = s->respond_to_approval(started->run_id, waiting.pending_approval->approval_id, approved);
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().kind(), Kind::ApprovalMismatch);

        const auto done = s.await_final(started->run_id);
        // Approved, the run goes through "after" and completes; denied, the gate fails it.
        EXPECT_EQ(done.phase, approved ? Phase::Completed : Phase::Failed);
        EXPECT_FALSE(done.pending_approval);
        ASSERT_TRUE(done.report);
        const auto& events = done.report->events;
        const auto kind = approved ? workflow::ExecutionEventKind::Approved : workflow::ExecutionEventKind::Denied;
        // Exactly one event for the answer: neither the wrong id nor the second try left one.
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }), 1);
    }
}

TEST(WorkflowService, CancellingAWaitingRunClearsItsApprovalAndEndsItCancelled) {
    Service s;
    ASSERT_TRUE(s->save_workflow(gated()));
    auto started = s->start_workflow("gated", {}, std::nullopt);
    ASSERT_TRUE(started);
    const auto waiting = s.await(started->run_id, [](const auto& r) { return r.phase == Phase::WaitingApproval; });
    ASSERT_TRUE(s->cancel_workflow(started->run_id));
    const auto cancelling = s.status(started->run_id);
    // Cancelling only asks the run to stop, and its thread may have ended already by the time the
    // status is read, so both are accepted.
    EXPECT_TRUE(cancelling.phase == Phase::Cancelling || is_final(cancelling.phase)) << name_of(cancelling.phase);
    const auto done = s.await_final(started->run_id);
    EXPECT_EQ(done.phase, Phase::Cancelled);
    EXPECT_FALSE(done.pending_approval);
    ASSERT_TRUE(done.report);
    // The outcome names the step at which the run was stopped, here the gate.
    EXPECT_EQ(done.report->outcome, (workflow::ExecutionOutcome{workflow::ExecutionOutcome::Cancelled{"g"}}));
    auto late = s->respond_to_approval(started->run_id, waiting.pending_approval->approval_id, true);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::ApprovalMismatch);
    // Cancelling a finished run changes nothing.
    ASSERT_TRUE(s->cancel_workflow(started->run_id));
    // The whole record is compared, so even a new finishing time would fail.
    EXPECT_EQ(s.status(started->run_id), done);
}

TEST(WorkflowService, ResumingTakesThePreviousCheckpoint) {
    Service s;
    // "a" succeeds and "b" fails, so the first run ends with a checkpoint that already holds "a".
    ASSERT_TRUE(s->save_workflow(flow("w", "s",
                                      {step("s", WorkflowStep::Sequence{{"a", "b"}}), open("a", "https://ok.test"),
                                       open("b", "https://fail.test/down")})));
    auto first = s->start_workflow("w", {}, std::nullopt);
    ASSERT_TRUE(first);
    const auto ended = s.await_final(first->run_id);
    ASSERT_EQ(ended.phase, Phase::Failed);

    auto resumed = s->resume_workflow(first->run_id, {});
    ASSERT_TRUE(resumed) << resumed.error();
    // Resuming starts a new run with its own id from the old one's checkpoint; the old record
    // stays as it ended, which the comparison further down checks.
    EXPECT_NE(resumed->run_id, first->run_id);
    EXPECT_EQ(resumed->phase, Phase::Queued);
    EXPECT_EQ(resumed->checkpoint, ended.checkpoint);
    const auto again = s.await_final(resumed->run_id);
    ASSERT_TRUE(again.report);
    ASSERT_GE(again.report->events.size(), 2U);
    EXPECT_EQ(again.report->events[1].step_id, "a");
    // "a" is reported as skipped and not carried out a second time, so work done before the
    // failure is not repeated.
    EXPECT_EQ(again.report->events[1].kind, workflow::ExecutionEventKind::SkippedFromCheckpoint);
    EXPECT_EQ(s.status(first->run_id), ended);

    // A completed run and a running one cannot be resumed.
    ASSERT_TRUE(s->save_workflow(simple("ok")));
    ASSERT_TRUE(s->save_workflow(gated()));
    auto completed = s->start_workflow("ok", {}, std::nullopt);
    auto running = s->start_workflow("gated", {}, std::nullopt);
    ASSERT_TRUE(completed && running);
    (void)s.await_final(completed->run_id);
    (void)s.await(running->run_id, [](const auto& r) { return r.phase == Phase::WaitingApproval; });
    // A completed run has nothing left to do, and one at its gate is still under way; both are
    // refused in the same words.
    for (const auto& id : {completed->run_id, running->run_id}) {
        auto refused = s->resume_workflow(id, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display_text(), "workflow run cannot be resumed from its current state");
    }
    ASSERT_TRUE(s->cancel_workflow(running->run_id));
    EXPECT_EQ(s.await_final(running->run_id).phase, Phase::Cancelled);

    // A deleted workflow cannot be resumed.
    ASSERT_TRUE(s->delete_workflow("w"));
    // The run's record is still there, but the workflow itself is looked up in the registry again,
    // so deleting it takes the resumption away.
    auto deleted = s->resume_workflow(first->run_id, {});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().display_text(), "workflow `w` does not exist");
}

TEST(WorkflowService, RunsOfAnEarlierStartAreReadFromTheirFilesOnly) {
    Service s;
    ASSERT_TRUE(s->save_workflow(gated()));
    auto started = s->start_workflow("gated", {}, std::nullopt);
    ASSERT_TRUE(started);
    (void)s.await(started->run_id, [](const auto& r) { return r.phase == Phase::WaitingApproval; });
    const std::string id = started->run_id;
    // The run must be over before reopen(), which waits for it; nobody would answer its gate.
    ASSERT_TRUE(s->cancel_workflow(id));
    (void)s.await_final(id);
    s.reopen();

    const auto stored = s.status(id);
    EXPECT_EQ(stored.phase, Phase::Cancelled);
    // The new service finds the run by its file for status and for resumption, yet answers cancel
    // and approval as if the id were unknown, because the run was never its own.
    const std::string gone = "workflow run `" + id + "` does not exist";
    auto cancel = s->cancel_workflow(id);
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().display_text(), gone);
    auto respond = s->respond_to_approval(id, "x", true);
    ASSERT_FALSE(respond);
    EXPECT_EQ(respond.error().display_text(), gone);
    // Resuming reads the stored record.
    auto resumed = s->resume_workflow(id, {});
    // This run is still under way when the test ends; the service's end stops it.
    ASSERT_TRUE(resumed) << resumed.error();

    // The first id has the right form but no file. The second has the wrong form, and since an id
    // becomes part of a path, it is refused as such and not looked up.
    const std::pair<std::string, std::string> unknown[] = {
        {std::string(32, 'f'), "workflow run `" + std::string(32, 'f') + "` does not exist"},
        {"short", "workflow storage path is unsafe"},
    };
    for (const auto& [asked, text] : unknown) {
        auto status = s->run_status(asked);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().display_text(), text);
    }
}

// A file may hold a final run that still names an approval (written by hand, or by a build
// that left it): no gate waits for it, so the run is answered without it and no answer is taken.
TEST(WorkflowService, AFinalRunIsAnsweredWithoutAnApprovalItsFileStillNames) {
    Service s;
    ASSERT_TRUE(s->save_workflow(gated()));
    // It has the form of a run id, so the file is looked up like that of a real run.
    const std::string id(32, 'a');
    for (const char* phase : {"completed", "failed", "cancelled"}) {
        SCOPED_TRACE(phase);
        nlohmann::json file = {
            {"schemaVersion", 1},
            {"runId", id},
            {"workflowId", "gated"},
            {"phase", phase},
            {"startedAtMs", 1},
            {"finishedAtMs", 2},
            {"pendingApproval", {{"approvalId", "approval-1"}, {"gateId", "g"}, {"prompt", "Ship it?"}}},
            {"checkpoint", nullptr},
            {"report", nullptr},
            {"error", nullptr}};
        // The same file is overwritten for each phase while the service stays open, so the status
        // must come from the file as it now is and not from an earlier reading.
        tests::write_file(s.base / "runs" / (id + ".json"), file.dump(), 0600);
        const auto stored = s.status(id);
        EXPECT_EQ(name_of(stored.phase), phase);
        EXPECT_FALSE(stored.pending_approval.has_value());
        // Even the very id named in the file is refused, for a gate that no thread waits at.
        EXPECT_FALSE(s->respond_to_approval(id, "approval-1", true));
    }
}

// A run waits at its gate in a process that is then killed. While that process lives, another
// sees the run as it is and leaves it to its owner; once it is gone, the run reads as
// interrupted with no approval to give, is over for cancel, and resumes from its checkpoint.
TEST(WorkflowService, ARunWhoseProcessWasKilledReadsAsInterruptedAndResumes) {
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    // Carries the run's id from the owner to the test, and by arriving tells that the run is at
    // its gate.
    int report[2] = {-1, -1};
    ASSERT_EQ(::pipe(report), 0);
    // Forked before the test's own service exists, so the child starts without any of its threads
    // or state.
    const pid_t owner = ::fork();
    if (owner == 0) {
        // Gone with the test, whatever becomes of it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        auto service = WorkflowService::create(base, std::make_shared<workflow::tests::ScriptedExecutor>());
        if (!service || !(*service)->save_workflow(gated())) ::_exit(1);
        auto started = (*service)->start_workflow("gated", {}, std::nullopt);
        if (!started) ::_exit(2);
        // The file is written after the record in memory changed.
        const fs::path file = base / "runs" / (started->run_id + ".json");
        // The test reads the run from its file, so the id is sent only once the file itself shows
        // the gate, and not when the memory of this process does.
        const bool waiting = tests::eventually([&] {
            const auto text = tests::read_file(file);
            return nlohmann::json::parse(text, nullptr, false).value("phase", "") == "waiting_approval";
        });
        if (!waiting) ::_exit(3);
        // The 32 bytes are few enough for a pipe to take in one piece, so the single read() on the
        // other side gets the whole id.
        if (::write(report[1], started->run_id.data(), started->run_id.size()) !=
            static_cast<ssize_t>(started->run_id.size())) {
            ::_exit(4);
        }
        while (true) ::pause();
    }
    ASSERT_GT(owner, 0);
    ::close(report[1]);
    std::string id(32, '\0');
    // The parent has closed its writing end, so an owner that leaves early makes this return 0 at
    // once instead of blocking.
    ASSERT_EQ(::read(report[0], id.data(), id.size()), 32) << "the owner never reached its gate";
    ::close(report[0]);

    Service s;
    // The constructor has already opened a store of its own; pointing `base` at the owner's folder
    // and reopening moves the fixture there. That folder belongs to the outer `home`, which
    // outlives `s`.
    s.base = base;
    s.reopen();
    const auto elsewhere = s.status(id);
    EXPECT_EQ(elsewhere.phase, Phase::WaitingApproval);
    ASSERT_TRUE(elsewhere.pending_approval.has_value());
    // While the owner lives, both requests are refused with this text, even with the right
    // approval id: only the process running the gate can answer it.
    const std::string other = "workflow run `" + id + "` is under way in another Wrenfold process";
    EXPECT_EQ(s->cancel_workflow(id).error().display_text(), other);
    EXPECT_EQ(s->respond_to_approval(id, elsewhere.pending_approval->approval_id, true).error().display_text(), other);

    // SIGKILL cannot be caught, so the owner has no chance to write a final record and its file
    // still says that it waits.
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    // Until it is waited for, a killed process still has its entry in the system; after this it is
    // gone for good.
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    const auto interrupted = s.status(id);
    EXPECT_EQ(interrupted.phase, Phase::Failed);
    EXPECT_FALSE(interrupted.pending_approval.has_value());
    EXPECT_EQ(interrupted.error, "workflow run was interrupted: the process running it ended");
    // The status call also saved its finding, so the file no longer shows a waiting run to other
    // readers.
    EXPECT_EQ(s.file_of(id)["phase"], "failed");
    // The id that was right a moment ago is now a plain mismatch and no longer "under way in
    // another process": the gate went with its process.
    EXPECT_EQ(s->respond_to_approval(id, elsewhere.pending_approval->approval_id, true).error().kind(),
              Kind::ApprovalMismatch);
    // Cancelling succeeds without effect, as it does for a finished run of the service's own.
    EXPECT_TRUE(s->cancel_workflow(id));

    auto resumed = s->resume_workflow(id, {});
    ASSERT_TRUE(resumed) << resumed.error();
    (void)s.await(resumed->run_id, [](const auto& r) { return r.phase == Phase::WaitingApproval; });
    // The checkpoint holds no answer to the gate, so the resumed run asked again, and it is ended
    // here instead of being answered.
    ASSERT_TRUE(s->cancel_workflow(resumed->run_id));
    EXPECT_EQ(s.await_final(resumed->run_id).phase, Phase::Cancelled);
}

// The service's end stops a run at its gate and one in a long delay, and joins their threads: after
// it, no thread of a run is left, nothing holds the executor the runs used, and both runs' files
// hold their final records.
TEST(WorkflowService, ItsEndStopsTheRunsUnderWayAndJoinsTheirThreads) {
    Service s;
    ASSERT_TRUE(s->save_workflow(gated()));
    // A minute on the manual clock, which this test never moves, so only the service's end can cut
    // the delay short.
    ASSERT_TRUE(s->save_workflow(flow("delayed", "d", {step("d", WorkflowStep::Delay{60'000})})));
    auto at_gate = s->start_workflow("gated", {}, std::nullopt);
    auto delayed = s->start_workflow("delayed", {}, std::nullopt);
    ASSERT_TRUE(at_gate);
    ASSERT_TRUE(delayed);
    (void)s.await(at_gate->run_id, [](const auto& r) { return r.phase == Phase::WaitingApproval; });
    // Makes sure that the thread is inside its delay, so that the end has to interrupt it there
    // and not before it began.
    ASSERT_TRUE(tests::eventually([&] { return s.steady.waiting() == 1; })) << "the delay never began";
    EXPECT_EQ(tests::threads_named(run_thread_name), 2U);

    // Reset directly and not through reopen(), which first waits for the runs to finish by
    // themselves, and these two never would.
    s.service.reset();
    EXPECT_EQ(tests::threads_named(run_thread_name), 0U);
    // Only the fixture's own pointer is left, so neither the service nor a run's thread kept a
    // copy.
    EXPECT_EQ(s.executor.use_count(), 1) << "a run's thread still holds the service's parts";
    EXPECT_EQ(s.steady.waiting(), 0U);
    for (const auto& id : {at_gate->run_id, delayed->run_id}) {
        SCOPED_TRACE(id);
        // No waiting is needed here: the threads have been joined, so their last writes are done.
        const auto file = s.file_of(id);
        EXPECT_EQ(file["phase"], "cancelled");
        EXPECT_TRUE(file["pendingApproval"].is_null());
    }
}

TEST(WorkflowService, ARunWhoseThreadCannotStartIsFailedAtOnce) {
    Service s;
    ASSERT_TRUE(s->save_workflow(simple("w")));
    // From here on the budget refuses every thread, so the run is recorded but can never begin.
    s.threads.allow(0);
    auto started = s->start_workflow("w", {}, std::nullopt);
    // The call itself succeeds: the failure is told through the record, which is already final
    // when it is returned.
    ASSERT_TRUE(started);
    EXPECT_EQ(started->phase, Phase::Failed);
    EXPECT_EQ(started->error, "workflow run could not be started");
    EXPECT_TRUE(started->finished_at_ms);
    EXPECT_EQ(s.status(started->run_id), *started);
    // Read without waiting, unlike in the tests where a run's thread does the writing: the file is
    // complete when start_workflow() returns.
    EXPECT_EQ(s.file_of(started->run_id)["phase"], "failed");
    EXPECT_TRUE(s.executor->calls().empty());
}

TEST(WorkflowService, AFaultOnTheRunsThreadFailsTheRun) {
    Service s;
    ASSERT_TRUE(s->save_workflow(simple("w", "https://throw.test")));
    auto started = s->start_workflow("w", {}, std::nullopt);
    ASSERT_TRUE(started);
    const auto done = s.await_final(started->run_id);
    EXPECT_EQ(done.phase, Phase::Failed);
    // The fault has become the step's error. An exception that left the thread's function would
    // end the whole test process.
    EXPECT_EQ(done.error, "step `a` worker panicked");
    (void)s.file_once(started->run_id, [](const auto& file) { return file["phase"] == "failed"; });
}

// Nested groups that retry a failing step give more events than a run file holds.
Workflow oversized() {
    // Trying a group again repeats everything beneath it, so the tries multiply: with five at each
    // of the five levels, the leaf alone is tried 5 x 5 x 5 x 5 x 5 = 3125 times. The 0 leaves no
    // back-off to wait for, which on a manual clock that nobody moves would never end.
    const ExecutionPolicy retried{RetryPolicy{5, 0}, std::nullopt, OnError::Stop};
    return flow(
        "big", "l1",
        {step("l1", WorkflowStep::Sequence{{"l2"}}, retried), step("l2", WorkflowStep::Sequence{{"l3"}}, retried),
         step("l3", WorkflowStep::Sequence{{"l4"}}, retried), step("l4", WorkflowStep::Sequence{{"leaf"}}, retried),
         open("leaf", "https://fail.test/down", retried)});
}

TEST(WorkflowService, AFinalRecordTooLargeForItsFileIsKeptWithoutItsReport) {
    Service s;
    ASSERT_TRUE(s->save_workflow(oversized()));
    auto started = s->start_workflow("big", {}, std::nullopt);
    ASSERT_TRUE(started);
    const auto done = s.await_final(started->run_id);
    EXPECT_EQ(done.phase, Phase::Failed);
    ASSERT_TRUE(done.report);
    // The report alone is over the limit, before the rest of the record is counted. In memory it
    // is kept whole.
    EXPECT_GT(workflow::write_json(*done.report, workflow::Layout::Indented).size(), max_store_file_bytes);

    // The file differs from memory on purpose: the report is left out and the error names the
    // limit, while phase, finishing time and checkpoint stay, which is what a later start needs.
    const auto file = s.file_once(started->run_id, [](const auto& stored) { return stored["phase"] == "failed"; });
    EXPECT_EQ(file["finishedAtMs"], *done.finished_at_ms);
    EXPECT_TRUE(file["report"].is_null());
    EXPECT_EQ(file["error"], "workflow limit reached");
    EXPECT_TRUE(file["checkpoint"].is_object());

    // After a restart the run is read back in its final phase and resumes from its checkpoint.
    s.reopen();
    const auto stored = s.status(started->run_id);
    EXPECT_EQ(stored.phase, Phase::Failed);
    auto resumed = s->resume_workflow(started->run_id, {});
    ASSERT_TRUE(resumed) << resumed.error();
    // Equal to the checkpoint held in memory before the restart, so leaving out the report lost
    // none of the progress.
    EXPECT_EQ(resumed->checkpoint, done.checkpoint);
}

}  // namespace
}  // namespace wrenfold::workflow_service
