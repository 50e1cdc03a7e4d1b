// The engine against a scripted runtime and executor on a clock the test moves by hand: exact
// event lists and outcomes for each kind of step, retries, back-offs, time-outs, parallel
// branches, checkpoints, cancellation, the threads that cannot start or end abnormally and the
// threads joined before a run ends.

#include "support/clocks.h"
#include "support/eventually.h"
#include "workflow/engine.h"
#include "workflow/json_form.h"
#include "workflow/scripted_executor.h"
#include "workflow_builders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::workflow {
namespace {

namespace support = wrenfold::tests;
using namespace std::chrono_literals;
using tests::delay;
using tests::gate;
using tests::open;
using tests::parallel;
using tests::ScriptedExecutor;
using tests::sequence;

using K = ExecutionEventKind;

// The engine takes this type as its template argument. Parallel branches and timed attempts call
// it from their own threads, so what they record is guarded by a mutex. The scripting methods do
// not lock and belong before the run starts.
class ScriptedRuntime : public WorkflowRuntime {
public:
    explicit ScriptedRuntime(const common::SteadyClock& clock) : WorkflowRuntime(clock) {}

    [[nodiscard]] const WorkflowActionExecutor& executor() const { return m_executor; }
    Result<ApprovalDecision, RuntimeError> request_approval(std::string_view gate_id, std::string_view prompt,
                                                            const ExecutionContext& context) {
        // A lock that can be given up early, since the wait for a cancellation must not keep it.
        std::unique_lock lock(m_mutex);
        // Recorded before the decision is looked up, so a gate that is asked again after a denial
        // appears twice.
        m_prompts.push_back(std::string(gate_id) + ": " + std::string(prompt));
        if (m_decisions.empty()) {
            // No answer scripted: wait as a user who never answers, until cancelled.
            lock.unlock();
            // With the mutex still held here, a test that reads the prompts or checkpoints would
            // block, and so would other branches that report a checkpoint.
            context.node().condition().wait([&] { return context.is_cancelled(); });
            return fail(RuntimeError("workflow cancelled while awaiting approval"));
        }
        // Answers are used up in the order they were scripted, whichever gate asks.
        const ApprovalDecision decision = m_decisions.front();
        m_decisions.pop_front();
        return decision;
    }
    // Keeps a copy of each state the engine tells, so tests can follow a running workflow by
    // polling `checkpoints()`.
    Result<void, RuntimeError> checkpoint_updated(const WorkflowCheckpoint& checkpoint) {
        std::lock_guard lock(m_mutex);
        m_checkpoints.push_back(checkpoint);
        // Compared after the push, so updates count from 1 and the default of 0 matches none. The
        // update that fails is still in the list.
        if (m_fail_checkpoint_at == m_checkpoints.size()) return fail(RuntimeError("disk full"));
        return {};
    }
    // An empty result stands for a thread that could not be started; the budget decides, so a test
    // can provoke that case.
    [[nodiscard]] std::optional<std::jthread> start_thread(std::function<void(std::stop_token)> work) const {
        return m_threads.start(std::move(work));
    }

    // Adds to the answers not yet used.
    void answer(std::initializer_list<ApprovalDecision> decisions) { m_decisions.insert(m_decisions.end(), decisions); }
    void fail_checkpoint_update(std::size_t nth) { m_fail_checkpoint_at = nth; }
    void allow_threads(int count) { m_threads.allow(count); }
    [[nodiscard]] std::vector<std::string> prompts() const {
        std::lock_guard lock(m_mutex);
        return m_prompts;
    }
    [[nodiscard]] std::vector<WorkflowCheckpoint> checkpoints() const {
        std::lock_guard lock(m_mutex);
        return m_checkpoints;
    }
    [[nodiscard]] const ScriptedExecutor& scripted() const { return m_executor; }

private:
    ScriptedExecutor m_executor;
    mutable std::mutex m_mutex;
    std::deque<ApprovalDecision> m_decisions;
    std::vector<std::string> m_prompts;
    std::vector<WorkflowCheckpoint> m_checkpoints;
    std::size_t m_fail_checkpoint_at = 0;
    tests::ThreadBudget m_threads;
};

// Replaces the step's whole policy. `attempts` counts the first try too: 3 means at most three
// calls, not three retries. Without a time-out the attempt has no limit.
WorkflowStep with_policy(WorkflowStep step, std::uint8_t attempts, OnError on_error = OnError::Stop,
                         std::optional<std::uint64_t> timeout_ms = std::nullopt, std::uint64_t backoff_ms = 0) {
    step.policy = ExecutionPolicy{RetryPolicy{attempts, backoff_ms}, timeout_ms, on_error};
    return step;
}

// Without `else_step`, a variable of another value takes the else branch with nothing to run, and
// the condition still completes.
WorkflowStep when(std::string id, std::string variable, std::string equals, std::string then_step,
                  std::optional<std::string> else_step = std::nullopt) {
    return WorkflowStep{
        std::move(id),
        WorkflowStep::Condition{std::move(variable), std::move(equals), std::move(then_step), std::move(else_step)},
        ExecutionPolicy{}};
}

struct Event {
    std::string step;
    K kind;
    // Starts at 1; a step skipped from a checkpoint has 0.
    int attempt;
    friend bool operator==(const Event&, const Event&) = default;
    // Lets the test library print readable events when two lists differ.
    friend std::ostream& operator<<(std::ostream& out, const Event& event) {
        return out << "(" << event.step << " " << name_of(event.kind) << " " << event.attempt << ")";
    }
};

// The events without their numbers, after checking that the numbers run 1, 2, 3, … in list order.
std::vector<Event> events_of(const ExecutionReport& report) {
    std::vector<Event> events;
    for (std::size_t i = 0; i < report.events.size(); ++i) {
        // An EXPECT, because the ASSERT macros return without a value and this function has one to
        // give.
        EXPECT_EQ(report.events[i].sequence, i + 1);
        events.push_back({report.events[i].step_id, report.events[i].kind, report.events[i].attempt});
    }
    return events;
}

// One run on the clock of the test, executed on the test's thread or, for a test that acts while
// the run waits, on a thread of its own.
struct EngineRun {
    // Declared before the runtime, whose initializer takes a reference to it, and so destroyed
    // after it.
    support::ManualSteadyClock clock;
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>(clock);
    std::shared_ptr<CancellationNode> root = std::make_shared<CancellationNode>();
    std::map<std::string, std::string> variables;

    // The engine is local and gone when this returns, so afterwards the runtime is shared with no
    // engine.
    Result<ExecutionReport, WorkflowError> execute(const Workflow& workflow,
                                                   std::optional<WorkflowCheckpoint> checkpoint = std::nullopt) {
        WorkflowEngine<ScriptedRuntime> engine(runtime, ValidationLimits{});
        return engine.execute(workflow, ExecutionContext(variables, root), std::move(checkpoint));
    }

    // The workflow is copied into the thread, as callers pass a temporary that is gone before the
    // run ends. Called once per EngineRun.
    void start(const Workflow& workflow) {
        m_thread = std::jthread([this, workflow] {
            auto report = execute(workflow);
            m_report.emplace(std::move(report));
            // Set after the report is stored, so whoever sees true may rely on the report being
            // there.
            m_ended = true;
        });
    }
    // The report of the run `start` began, once it has ended by itself. One that does not end
    // fails the test, and is then let go so that the test ends.
    Result<ExecutionReport, WorkflowError> finish() {
        // Waits on the flag rather than joining straight away: a join on a stuck run would hang
        // the whole test program.
        if (!support::eventually([&] { return m_ended.load(); })) {
            ADD_FAILURE() << "the run did not end";
            let_go();
        }
        m_thread.join();
        // Moves the report out, so this can be called once for a run.
        return std::move(*m_report);
    }
    // A test that stopped half-way leaves its run to end here.
    ~EngineRun() {
        // A failed ASSERT returns from the test with the run perhaps still held. The thread's
        // destructor would then join a run that nothing can wake.
        if (m_thread.joinable()) let_go();
    }
    EngineRun() = default;
    // The thread of `start` works through `this`, so the object has to stay where it is.
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

private:
    // Cancels the run, ends its holds and moves the clock past any deadline of its waits.
    void let_go() {
        // Cancelled first, so that steps woken by the release and by the clock find the run
        // cancelled instead of carrying on.
        root->cancel();
        runtime->scripted().release();
        clock.advance(std::chrono::hours(24 * 365));
    }

    std::optional<Result<ExecutionReport, WorkflowError>> m_report;  // written before m_ended
    std::atomic<bool> m_ended{false};
    // The last member, so it is joined before the report, the flag and the runtime it uses are
    // destroyed.
    std::jthread m_thread;
};

// Waits until one wait of the run waits on the clock.
[[nodiscard]] bool waits_on(const support::ManualSteadyClock& clock) {
    // Exactly one: no wait yet, or two at once, keeps this polling. It suits runs in which a
    // single wait is due. Moving the clock before the wait has begun could make its deadline count
    // from the later time.
    return support::eventually([&] { return clock.waiting() == 1; });
}

}  // namespace

// Stands outside the unnamed namespace because the test library finds it through the namespace of
// ExecutionOutcome, and that lookup does not reach into an unnamed one.
void PrintTo(const ExecutionOutcome& outcome, std::ostream* out) { *out << write_json(outcome, Layout::Compact); }

namespace {

ExecutionOutcome failed(std::string step, std::string message) {
    return ExecutionOutcome{ExecutionOutcome::Failed{std::move(step), std::move(message)}};
}

// The scripted failure's message is the last part of the address with its percent signs decoded.
// The three attempts of `a` add one prefix between them, and the group around it adds its own.
TEST(Engine, RetriedActionThatStopsFailsWithOnePrefixPerStep) {
    EngineRun run;
    const auto report = run.execute(tests::workflow(
        "g", {sequence("g", {"a"}),
              with_policy(open("a", "https://fail.test/the%20selected%20URL%20could%20not%20be%20opened"), 3)}));
    ASSERT_TRUE(report) << report.error();
    // Retrying bears the number of the attempt about to start, so `Retrying 2` follows `Failed 1`.
    // The group is not retried and fails once, with attempt 1.
    EXPECT_EQ(events_of(*report), (std::vector<Event>{{"g", K::Started, 1},
                                                      {"a", K::Started, 1},
                                                      {"a", K::Failed, 1},
                                                      {"a", K::Retrying, 2},
                                                      {"a", K::Started, 2},
                                                      {"a", K::Failed, 2},
                                                      {"a", K::Retrying, 3},
                                                      {"a", K::Started, 3},
                                                      {"a", K::Failed, 3},
                                                      {"g", K::Failed, 1}}));
    const std::string inner = "step `a` failed after 3 attempt(s): the selected URL could not be opened";
    EXPECT_EQ(report->outcome, failed("g", "step `g` failed after 1 attempt(s): " + inner));
    EXPECT_EQ(
        report->checkpoint.failed_steps,
        (std::map<std::string, std::string>{{"a", inner}, {"g", "step `g` failed after 1 attempt(s): " + inner}}));
    EXPECT_EQ(run.runtime->scripted().calls().size(), 3U);
}

// Continuing applies after the last attempt, not after the first failure: all three are made, then
// ContinuedAfterError is recorded with attempt 3 and `b` runs.
TEST(Engine, RetriedActionThatContinuesCompletesWithErrors) {
    EngineRun run;
    const auto report = run.execute(tests::workflow(
        "g", {sequence("g", {"a", "b"}), with_policy(open("a", "https://fail.test/nope"), 3, OnError::Continue),
              open("b", "https://ok.test")}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(events_of(*report), (std::vector<Event>{{"g", K::Started, 1},
                                                      {"a", K::Started, 1},
                                                      {"a", K::Failed, 1},
                                                      {"a", K::Retrying, 2},
                                                      {"a", K::Started, 2},
                                                      {"a", K::Failed, 2},
                                                      {"a", K::Retrying, 3},
                                                      {"a", K::Started, 3},
                                                      {"a", K::Failed, 3},
                                                      {"a", K::ContinuedAfterError, 3},
                                                      {"b", K::Started, 1},
                                                      {"b", K::Completed, 1},
                                                      {"g", K::Completed, 1}}));
    EXPECT_EQ(report->outcome, ExecutionOutcome{ExecutionOutcome::CompletedWithErrors{}});
    // The step that was passed over stays among the failures and is not among the completed, which
    // is what sets this outcome apart from a plain completion.
    EXPECT_EQ(report->checkpoint.failed_steps,
              (std::map<std::string, std::string>{{"a", "step `a` failed after 3 attempt(s): nope"}}));
    EXPECT_EQ(report->checkpoint.completed_step_ids, (std::set<std::string>{"b", "g"}));
    // Every change of the checkpoint was told, the last one being the report's.
    ASSERT_FALSE(run.runtime->checkpoints().empty());
    EXPECT_EQ(run.runtime->checkpoints().back(), report->checkpoint);
}

TEST(Engine, BackOffWaitsBetweenAttemptsAndZeroRetriesAtOnce) {
    const auto retried = [](std::uint64_t backoff) {
        return tests::workflow(
            "a", {with_policy(open("a", "https://fail.test/x"), 3, OnError::Stop, std::nullopt, backoff)});
    };
    {
        SCOPED_TRACE("no back-off");
        EngineRun run;
        const auto report = run.execute(retried(0));
        ASSERT_TRUE(report);
        EXPECT_EQ(run.runtime->scripted().calls().size(), 3U);
        // With a back-off of zero the engine does not enter a wait at all, so the run can execute
        // on the test's own thread with a clock that stands still.
        EXPECT_EQ(run.clock.reads(), 0U) << "no wait looked at the clock";
    }
    {
        SCOPED_TRACE("a back-off of 40 ms");
        EngineRun run;
        // On its own thread, because the test has to move the clock while the run waits.
        run.start(retried(40));
        // Two waits between three attempts, each of the whole back-off: it does not grow.
        for (std::size_t made = 1; made < 3; ++made) {
            ASSERT_TRUE(waits_on(run.clock));
            EXPECT_EQ(run.runtime->scripted().calls().size(), made);
            // Taken before the clock moves. A later read shows that the waiting thread woke at 39
            // ms, looked and went on waiting; without it, the check below could pass merely
            // because the thread had not yet run.
            const std::size_t seen = run.clock.reads();
            run.clock.advance(39ms);
            ASSERT_TRUE(support::eventually([&] { return run.clock.reads() > seen; }));
            EXPECT_EQ(run.runtime->scripted().calls().size(), made) << "the back-off ended early";
            // This completes 40 ms. A back-off that doubled would need 80 ms in the second round,
            // and the wait below would fail.
            run.clock.advance(1ms);
            ASSERT_TRUE(support::eventually([&] { return run.runtime->scripted().calls().size() == made + 1; }));
        }
        const auto report = run.finish();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->outcome, failed("a", "step `a` failed after 3 attempt(s): x"));
    }
}

TEST(Engine, ParallelGroupWaitsForEveryBranchAndTheFirstErrorInChildOrderWins) {
    struct Case {
        const char* name;
        std::string first_url;
        std::string second_url;
        std::string failing;
    };
    const Case cases[] = {
        {"SecondFailsWhileFirstRuns", "https://hold.test", "https://fail.test/second", "b"},
        {"BothFailTheFirstWins", "https://hold.test", "https://fail.test/second", "b"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // In this case `a` is a sequence whose first child is held and whose second fails, so `a`
        // can fail only after the release, later than `b`. In the other case `a` is the held
        // action itself and completes.
        const bool both = std::string(row.name) == "BothFailTheFirstWins";
        EngineRun run;
        std::vector<WorkflowStep> steps = {parallel("p", {"a", "b"}), open("b", row.second_url)};
        if (both) {
            steps.push_back(tests::sequence("a", {"a1", "a2"}));
            steps.push_back(open("a1", row.first_url));
            steps.push_back(open("a2", "https://fail.test/first"));
        } else {
            steps.push_back(open("a", row.first_url));
        }
        run.start(tests::workflow("p", steps));
        // The first branch is let go once the second has failed.
        ASSERT_TRUE(support::eventually([&] {
            const auto told = run.runtime->checkpoints();
            return !told.empty() && told.back().failed_steps.contains("b");
        }));
        run.runtime->scripted().release();
        const auto report = run.finish();
        ASSERT_TRUE(report) << report.error();
        const auto events = events_of(*report);
        // The held branch ended before the group did.
        const auto position = [&](const Event& event) {
            // An event that is not in the list gives the list's size, which is why the first check
            // below compares with it.
            return std::find(events.begin(), events.end(), event) - events.begin();
        };
        const Event first_end = both ? Event{"a", K::Failed, 1} : Event{"a", K::Completed, 1};
        ASSERT_LT(position(first_end), static_cast<long>(events.size()));
        EXPECT_LT(position(first_end), position({"p", K::Failed, 1}));
        // `b` failed before the first branch ended, so the order in time and the order of the
        // children differ.
        EXPECT_LT(position({"b", K::Failed, 1}), position(first_end));
        // When both fail, the group reports `a`, which comes first in the child list, although `b`
        // failed earlier. When `a` completes, `b`'s error is the one left.
        const std::string winner =
            both ? "step `a` failed after 1 attempt(s): step `a2` failed after 1 attempt(s): first"
                 : "step `b` failed after 1 attempt(s): second";
        EXPECT_EQ(report->outcome, failed("p", "step `p` failed after 1 attempt(s): " + winner));
    }
}

TEST(Engine, TimedAttemptsRunOnTheirOwnThreadAndAnOverrunIsAbandoned) {
    EngineRun run;
    // The time limit of 30 ms is on the sequence, not on the held action, and each of its two
    // attempts gets the whole of it.
    run.start(tests::workflow("t", {with_policy(sequence("t", {"held", "after"}), 2, OnError::Stop, 30),
                                    open("held", "https://hold.test"), open("after", "https://ok.test")}));
    // Each attempt runs out of time while its action is held, and both actions end after that.
    ASSERT_TRUE(support::eventually([&] { return run.runtime->scripted().calls().size() == 1; }));
    run.clock.advance(30ms);
    // The first attempt's time ran out, so the second began.
    ASSERT_TRUE(support::eventually([&] { return run.runtime->scripted().calls().size() == 2; }));
    // The second attempt's wait must be on the clock before the clock moves again, or the next 30
    // ms might not count towards it.
    ASSERT_TRUE(waits_on(run.clock));
    run.clock.advance(30ms);
    // The step failed for good once its second attempt had been cancelled.
    ASSERT_TRUE(support::eventually([&] {
        const auto told = run.runtime->checkpoints();
        return !told.empty() && told.back().failed_steps.contains("t");
    }));
    run.runtime->scripted().release();
    const auto report = run.finish();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->outcome, failed("t", "step `t` failed after 2 attempt(s): step `t` exceeded its 30ms timeout"));
    const auto events = events_of(*report);
    // The children's events are left out, because those of the two abandoned attempts may fall in
    // either order after the release. The numbering of the full list has been checked already.
    const std::vector<Event> of_t = [&] {
        std::vector<Event> kept;
        for (const auto& event : events) {
            if (event.step == "t") kept.push_back(event);
        }
        return kept;
    }();
    // An overrun is recorded as TimedOut in place of Failed, for the last attempt too.
    EXPECT_EQ(of_t, (std::vector<Event>{{"t", K::Started, 1},
                                        {"t", K::TimedOut, 1},
                                        {"t", K::Retrying, 2},
                                        {"t", K::Started, 2},
                                        {"t", K::TimedOut, 2}}));
    // Each abandoned attempt saw its own cancellation once its action was over: the step after
    // it never ran. Both were joined before the run ended, so no thread holds the runtime.
    EXPECT_EQ(run.runtime->scripted().calls(), (std::vector<std::string>{"https://hold.test", "https://hold.test"}));
    // The one owner left is `run` itself. A thread still running an attempt would hold a further
    // reference.
    EXPECT_EQ(run.runtime.use_count(), 1);
}

// The clock stands still, so the 5,000 ms cannot pass. The attempt's own failure comes through as
// Failed, with no TimedOut and no mention of the limit.
TEST(Engine, TimedAttemptInTimeGivesItsResultUnchanged) {
    EngineRun run;
    const auto report = run.execute(
        tests::workflow("t", {with_policy(open("t", "https://fail.test/quick"), 1, OnError::Stop, 5'000)}));
    ASSERT_TRUE(report);
    EXPECT_EQ(events_of(*report), (std::vector<Event>{{"t", K::Started, 1}, {"t", K::Failed, 1}}));
    EXPECT_EQ(report->outcome, failed("t", "step `t` failed after 1 attempt(s): quick"));
}

// The branch event comes after the condition's start and before the chosen step's, and the
// condition completes after that step. `Fast` against `fast` takes the else branch, so the
// comparison heeds case.
TEST(Engine, Conditions) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::optional<std::string> else_step;
        std::vector<Event> events;
        ExecutionOutcome outcome;
    };
    const Case cases[] = {
        {"EqualTakesThen",
         {{"mode", "fast"}},
         "no",
         {{"c", K::Started, 1},
          {"c", K::BranchThen, 1},
          {"yes", K::Started, 1},
          {"yes", K::Completed, 1},
          {"c", K::Completed, 1}},
         {ExecutionOutcome::Completed{}}},
        {"DifferentTakesElse",
         {{"mode", "Fast"}},
         "no",
         {{"c", K::Started, 1},
          {"c", K::BranchElse, 1},
          {"no", K::Started, 1},
          {"no", K::Completed, 1},
          {"c", K::Completed, 1}},
         {ExecutionOutcome::Completed{}}},
        {"DifferentWithoutElseSucceeds",
         {{"mode", "slow"}},
         std::nullopt,
         {{"c", K::Started, 1}, {"c", K::BranchElse, 1}, {"c", K::Completed, 1}},
         {ExecutionOutcome::Completed{}}},
        {"MissingVariableFailsTheCondition",
         {},
         "no",
         {{"c", K::Started, 1}, {"c", K::Failed, 1}},
         failed("c", "step `c` failed after 1 attempt(s): condition variable `mode` is missing at step `c`")},
    };
    // A variable that is missing is not the same as one with another value: the step fails before
    // a branch is chosen, even where there is an else step.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EngineRun run;
        run.variables = row.variables;
        std::vector<WorkflowStep> steps = {when("c", "mode", "fast", "yes", row.else_step),
                                           open("yes", "https://ok.test")};
        // Added only when the condition names it, so the workflow holds no step that nothing leads
        // to.
        if (row.else_step) steps.push_back(open("no", "https://ok.test"));
        const auto report = run.execute(tests::workflow("c", steps));
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(events_of(*report), row.events);
        EXPECT_EQ(report->outcome, row.outcome);
    }
}

// A denial is a failed attempt like others: Denied is followed by Failed, and the policy's second
// attempt asks the user again. The approval then counts as attempt 2.
TEST(Engine, ApprovalGates) {
    EngineRun run;
    run.runtime->answer({ApprovalDecision::Denied, ApprovalDecision::Approved});
    const auto report = run.execute(tests::workflow("g", {with_policy(gate("g", "Ship it?"), 2)}));
    ASSERT_TRUE(report);
    EXPECT_EQ(events_of(*report), (std::vector<Event>{{"g", K::Started, 1},
                                                      {"g", K::Denied, 1},
                                                      {"g", K::Failed, 1},
                                                      {"g", K::Retrying, 2},
                                                      {"g", K::Started, 2},
                                                      {"g", K::Approved, 2},
                                                      {"g", K::Completed, 2}}));
    EXPECT_EQ(run.runtime->prompts(), (std::vector<std::string>{"g: Ship it?", "g: Ship it?"}));
    EXPECT_EQ(report->outcome, ExecutionOutcome{ExecutionOutcome::Completed{}});

    // With the gate's own policy one denial is final, and the failure's text names the step twice:
    // once in the prefix and once in the reason.
    EngineRun denied;
    denied.runtime->answer({ApprovalDecision::Denied});
    const auto refused = denied.execute(tests::workflow("g", {gate("g")}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->outcome, failed("g", "step `g` failed after 1 attempt(s): approval was denied at step `g`"));
}

TEST(Engine, CheckpointsSkipCompletedStepsAndClearFailuresThatNowSucceed) {
    const Workflow flow = tests::workflow(
        "g", {sequence("g", {"a", "b"}), open("a", "https://ok.test"), open("b", "https://ok.test")});
    {
        SCOPED_TRACE("the root completed");
        EngineRun run;
        WorkflowCheckpoint checkpoint = WorkflowCheckpoint::fresh(flow);
        // With the root completed nothing below it is visited, so `b`'s old failure stays on
        // record. That record alone turns the outcome into completed with errors.
        checkpoint.completed_step_ids = {"g"};
        checkpoint.failed_steps = {{"b", "old failure"}};
        const auto report = run.execute(flow, checkpoint);
        ASSERT_TRUE(report);
        EXPECT_EQ(events_of(*report), (std::vector<Event>{{"g", K::SkippedFromCheckpoint, 0}}));
        EXPECT_EQ(report->outcome, ExecutionOutcome{ExecutionOutcome::CompletedWithErrors{}});
        EXPECT_TRUE(run.runtime->scripted().calls().empty());
    }
    {
        SCOPED_TRACE("a failed step now succeeds");
        EngineRun run;
        WorkflowCheckpoint checkpoint = WorkflowCheckpoint::fresh(flow);
        // `a` is skipped inside a group that runs again. As `b` and then `g` succeed, their old
        // failures are struck off, so the outcome is a plain completion.
        checkpoint.completed_step_ids = {"a"};
        checkpoint.failed_steps = {{"b", "old failure"}, {"g", "old failure"}};
        const auto report = run.execute(flow, checkpoint);
        ASSERT_TRUE(report);
        EXPECT_EQ(events_of(*report), (std::vector<Event>{{"g", K::Started, 1},
                                                          {"a", K::SkippedFromCheckpoint, 0},
                                                          {"b", K::Started, 1},
                                                          {"b", K::Completed, 1},
                                                          {"g", K::Completed, 1}}));
        EXPECT_EQ(report->outcome, ExecutionOutcome{ExecutionOutcome::Completed{}});
        EXPECT_TRUE(report->checkpoint.failed_steps.empty());
        // Both actions have the same address, so the single call is what shows that `a` did not
        // run again.
        EXPECT_EQ(run.runtime->scripted().calls(), (std::vector<std::string>{"https://ok.test"}));
    }
}

TEST(Engine, CheckpointsThatDoNotFitAreRefusedBeforeAnythingRuns) {
    const Workflow flow = tests::workflow("g", {sequence("g", {"a"}), open("a", "https://ok.test")});
    // Begins with a checkpoint that fits the workflow and changes it, so each row is refused for
    // the change it makes.
    const auto with = [&](const std::function<void(WorkflowCheckpoint&)>& change) {
        WorkflowCheckpoint checkpoint = WorkflowCheckpoint::fresh(flow);
        change(checkpoint);
        return checkpoint;
    };
    const std::pair<WorkflowCheckpoint, std::string> cases[] = {
        {with([](auto& c) { c.schema_version = 2; }), "checkpoint schema version 2 is unsupported"},
        {with([](auto& c) { c.workflow_id = "other"; }), "checkpoint workflow identity or version does not match"},
        {with([](auto& c) { c.workflow_schema_version = 3; }),
         "checkpoint workflow identity or version does not match"},
        {with([](auto& c) {
             // `ghost` is reported although `zz` is written first: the set is sorted, and the
             // first unknown name in that order is the one told. `a` is known and passes.
             c.completed_step_ids = {"a", "zz", "ghost"};
         }),
         "checkpoint references unknown step `ghost`"},
        {with([](auto& c) {
             c.failed_steps = {{"nope", "x"}};
         }),
         "checkpoint references unknown step `nope`"},
        {with([](auto& c) {
             // The completed steps are checked before the failed ones, so `zz` is reported
             // although `aa` sorts before it.
             c.completed_step_ids = {"zz"};
             c.failed_steps = {{"aa", "x"}};
         }),
         "checkpoint references unknown step `zz`"},
    };
    for (const auto& [checkpoint, text] : cases) {
        SCOPED_TRACE(text);
        EngineRun run;
        const auto report = run.execute(flow, checkpoint);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), WorkflowError::Kind::IncompatibleCheckpoint);
        EXPECT_EQ(report.error().display_text(), "checkpoint is incompatible: " + text);
        // No checkpoint was told and no action called, so the refusal comes before the first step.
        EXPECT_TRUE(run.runtime->checkpoints().empty());
        EXPECT_TRUE(run.runtime->scripted().calls().empty());
    }
}

TEST(Engine, InvalidWorkflowRecordsNothing) {
    EngineRun run;
    // The sequence names a child that no step defines. The answer is an error with a list of
    // issues, not a report with a failed outcome.
    const auto report = run.execute(tests::workflow("g", {sequence("g", {"ghost"})}));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), WorkflowError::Kind::InvalidWorkflow);
    EXPECT_EQ(report.error().display_text(), "workflow validation failed");
    EXPECT_FALSE(report.error().issues().empty());
}

TEST(Engine, CancellingWakesADelayAtOnceWhileTheClockStandsStill) {
    EngineRun run;
    run.start(
        tests::workflow("s", {sequence("s", {"d", "after"}), delay("d", 60'000), open("after", "https://ok.test")}));
    // Cancelling before the delay has begun would test another path, so the wait has to be seen
    // first.
    ASSERT_TRUE(waits_on(run.clock));
    run.root->cancel();
    // Sixty seconds of a clock that never moves cannot pass: only the cancel ends the wait.
    const auto report = run.finish();
    ASSERT_TRUE(report);
    // The cancellation is recorded from the inside out, `d` and then the sequence around it, and
    // `after` does not start. The outcome names the inner step that was interrupted.
    EXPECT_EQ(events_of(*report),
              (std::vector<Event>{
                  {"s", K::Started, 1}, {"d", K::Started, 1}, {"d", K::Cancelled, 1}, {"s", K::Cancelled, 1}}));
    EXPECT_EQ(report->outcome, ExecutionOutcome{ExecutionOutcome::Cancelled{"d"}});
    // The interrupted wait has also taken itself off the clock.
    EXPECT_EQ(run.clock.waiting(), 0U);
}

TEST(Engine, ADelayEndsWhenTheClockReachesItsEnd) {
    EngineRun run;
    run.start(
        tests::workflow("s", {sequence("s", {"d", "after"}), delay("d", 60'000), open("after", "https://ok.test")}));
    ASSERT_TRUE(waits_on(run.clock));
    // As with the back-off, a further read of the clock shows that the delay was looked at after
    // 59,999 ms and found too short.
    const std::size_t seen = run.clock.reads();
    run.clock.advance(59'999ms);
    ASSERT_TRUE(support::eventually([&] { return run.clock.reads() > seen; }));
    EXPECT_TRUE(run.runtime->scripted().calls().empty()) << "the delay ended early";
    run.clock.advance(1ms);
    const auto report = run.finish();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, ExecutionOutcome{ExecutionOutcome::Completed{}});
    EXPECT_EQ(run.runtime->scripted().calls(), (std::vector<std::string>{"https://ok.test"}));
}

TEST(Engine, CancellingDuringABackOffRecordsNoEventOfTheStepItself) {
    EngineRun run;
    run.start(tests::workflow("s", {sequence("s", {"a"}), with_policy(open("a", "https://fail.test/x"), 3,
                                                                      OnError::Stop, std::nullopt, 10'000)}));
    // A failed first attempt leads straight to the wait, so by now `a` has made one call and is in
    // its back-off of 10,000 ms.
    ASSERT_TRUE(waits_on(run.clock));
    run.root->cancel();
    const auto report = run.finish();
    ASSERT_TRUE(report);
    // `a` ends with its Failed event, with neither Retrying nor Cancelled after it: Retrying is
    // recorded once the back-off is over. The outcome names `a` all the same, while the event of
    // the cancellation is the group's.
    EXPECT_EQ(
        events_of(*report),
        (std::vector<Event>{{"s", K::Started, 1}, {"a", K::Started, 1}, {"a", K::Failed, 1}, {"s", K::Cancelled, 1}}));
    EXPECT_EQ(report->outcome, ExecutionOutcome{ExecutionOutcome::Cancelled{"a"}});
}

TEST(Engine, AFailedCheckpointUpdateFailsTheStepWhateverItsPolicy) {
    EngineRun run;
    // The first update is a's completion.
    run.runtime->fail_checkpoint_update(1);
    // `a`'s action succeeds and its policy says to continue, so its failure can come from the
    // refused update alone. Continuing does not cover it: the error goes up and stops the group.
    const auto report = run.execute(
        tests::workflow("s", {sequence("s", {"a"}), with_policy(open("a", "https://ok.test"), 1, OnError::Continue)}));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome,
              failed("s", "step `s` failed after 1 attempt(s): step `a` failed after 1 attempt(s): disk full"));
}

TEST(Engine, ThreadsThatCannotStartOrEndAbnormallyArePanickedWorkers) {
    struct Case {
        const char* name;
        // How many threads the runtime will start before it refuses; 100 is more than these
        // workflows need.
        int threads;
        Workflow workflow;
        ExecutionOutcome outcome;
        // Calls that reached the executor, including one that throws.
        std::size_t calls;
    };
    // A branch is named by its group and its child, `p:b`, and a timed attempt by its step alone.
    // With a budget of one thread `a` gets it and `b` is refused, so one call is made. With none,
    // the timed action is not called at all. An exception thrown in a worker gives the same text
    // as a refused thread.
    const Case cases[] = {
        {"BranchRefused", 1,
         tests::workflow("p", {parallel("p", {"a", "b", "c"}), open("a", "https://slow.test/30"),
                               open("b", "https://ok.test"), open("c", "https://ok.test")}),
         failed("p", "step `p` failed after 1 attempt(s): step `p:b` worker panicked"), 1},
        {"BranchThrows", 100,
         tests::workflow(
             "p", {parallel("p", {"a", "b"}), open("a", "https://slow.test/30"), open("b", "https://throw.test")}),
         failed("p", "step `p` failed after 1 attempt(s): step `p:b` worker panicked"), 2},
        {"TimedAttemptRefused", 0,
         tests::workflow("t", {with_policy(open("t", "https://ok.test"), 1, OnError::Stop, 1'000)}),
         failed("t", "step `t` failed after 1 attempt(s): step `t` worker panicked"), 0},
        {"TimedAttemptThrows", 100,
         tests::workflow("t", {with_policy(open("t", "https://throw.test"), 1, OnError::Stop, 1'000)}),
         failed("t", "step `t` failed after 1 attempt(s): step `t` worker panicked"), 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EngineRun run;
        run.runtime->allow_threads(row.threads);
        const auto report = run.execute(row.workflow);
        ASSERT_TRUE(report) << report.error();
        // In the first row this is `a`'s call: a refusal of the second branch does not undo the
        // first.
        EXPECT_EQ(report->outcome, row.outcome);
        // The branches that started ran to their end before the group ended.
        EXPECT_EQ(run.runtime->scripted().calls().size(), row.calls);
    }
}

TEST(Engine, ParallelBranchesShareOneRunWideSequence) {
    EngineRun run;
    std::vector<WorkflowStep> steps = {parallel("p", {"a", "b", "c", "d"})};
    // Each branch makes three attempts without a back-off, so all four record events at the same
    // time, which puts the shared numbering to the test.
    for (const char* id : {"a", "b", "c", "d"}) steps.push_back(with_policy(open(id, "https://fail.test/x"), 3));
    // How the branches' events interleave changes from run to run, so the count and the numbering
    // are checked and not the list. A branch records three Started, three Failed and two Retrying,
    // which makes 8, and the group adds its own start and failure.
    const auto report = run.execute(tests::workflow("p", steps));
    ASSERT_TRUE(report);
    // 1 + 4 * 8 + 1 events, numbered 1 to 34 in list order (events_of checks the numbers).
    EXPECT_EQ(events_of(*report).size(), 34U);
}

}  // namespace
}  // namespace wrenfold::workflow
