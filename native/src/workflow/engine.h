#pragma once

// Runs one workflow from its root step to an outcome, on the calling thread: it validates the
// workflow again, checks a resume checkpoint, walks the steps depth-first, runs actions through
// the runtime's executor, waits through delays on the runtime's steady clock, asks the runtime
// for approvals, retries failed steps after a fixed back-off, gives each timed attempt a thread of
// its own that it abandons when the time runs out, runs parallel branches on threads of their
// own, records every event with a run-wide sequence number and keeps the checkpoint current
// through the runtime. Every thread it starts is joined before the run's report is handed back,
// the abandoned attempts' last, so nothing of a run outlives it. It keeps nothing between runs.
//
// The runtime type is the host of one run (the workflow service's in the application, a scripted
// one in the tests), reached through static dispatch. It provides:
//   request_approval(gate id, prompt, context) -> Result<ApprovalDecision, RuntimeError>
//   checkpoint_updated(checkpoint) -> Result<void, RuntimeError>, told under the execution lock
//   executor() -> const WorkflowActionExecutor&
// and takes `steady_clock`, `wait` and `start_thread` from `WorkflowRuntime` unless it has its own.

#include "workflow/engine_types.h"
#include "workflow/model.h"
#include "workflow/validation.h"

#include "common/clock.h"
#include "common/clocked_condition.h"
#include "common/thread_name.h"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace wrenfold::workflow {

// What the engine sees of a run's host beyond its own operations: the steady clock of its
// deadlines, the wait that delays and back-offs use, and how threads start.
class WorkflowRuntime {
public:
    // `clock` is borrowed and must outlive the runtime.
    explicit WorkflowRuntime(const common::SteadyClock& clock = common::real_steady_clock()) : m_clock(&clock) {}

    [[nodiscard]] const common::SteadyClock& steady_clock() const noexcept { return *m_clock; }
    // Waits `milliseconds` on the steady clock, or less when the chain is cancelled: a cancel
    // wakes the wait at once. Zero returns at once without looking at the chain.
    [[nodiscard]] Result<void, RuntimeError> wait(std::uint64_t milliseconds, const CancellationNode& node) const {
        if (milliseconds == 0) return {};
        if (!node.wait_until(*m_clock, common::deadline_after(*m_clock, milliseconds))) {
            return fail(RuntimeError("workflow cancelled while waiting"));
        }
        return {};
    }
    [[nodiscard]] std::optional<std::jthread> start_thread(std::function<void(std::stop_token)> work) const {
        return start_system_thread(std::move(work));
    }

private:
    const common::SteadyClock* m_clock;
};

template <typename R>
concept WorkflowRuntimeType = requires(R& runtime, std::string_view text, const ExecutionContext& context,
                                       const WorkflowCheckpoint& checkpoint, std::uint64_t milliseconds,
                                       const CancellationNode& node, std::function<void(std::stop_token)> work) {
    { runtime.request_approval(text, text, context) } -> std::same_as<Result<ApprovalDecision, RuntimeError>>;
    { runtime.checkpoint_updated(checkpoint) } -> std::same_as<Result<void, RuntimeError>>;
    { runtime.executor() } -> std::convertible_to<const WorkflowActionExecutor&>;
    { runtime.steady_clock() } -> std::convertible_to<const common::SteadyClock&>;
    { runtime.wait(milliseconds, node) } -> std::same_as<Result<void, RuntimeError>>;
    { runtime.start_thread(std::move(work)) } -> std::same_as<std::optional<std::jthread>>;
};

// The names of the engine's threads, as a debugger and /proc show them.
inline constexpr std::string_view branch_thread_name = "wrenfold-branch";
inline constexpr std::string_view attempt_thread_name = "wrenfold-timed";

// One run's checkpoint, events and next sequence number, shared by all of its threads behind
// the execution mutex.
struct MutableExecution {
    WorkflowCheckpoint checkpoint;
    std::vector<ExecutionEvent> events;
    std::uint64_t next_sequence = 1;

    // Appends an event with the next sequence number, which stops at the largest value.
    void event(std::string_view step_id, ExecutionEventKind kind, std::uint8_t attempt) {
        events.push_back(ExecutionEvent{next_sequence, std::string(step_id), kind, attempt});
        if (next_sequence != std::numeric_limits<std::uint64_t>::max()) ++next_sequence;
    }
};

// A thread that ends by an exception while it holds the mutex unlocks it on the way out, so the
// run goes on using it. Beside the state, the threads of the timed attempts that ran out of time:
// they go on until they see their cancellation, and the run joins them before it ends. The two
// mutexes are taken one at a time.
struct SharedExecution {
    explicit SharedExecution(WorkflowCheckpoint checkpoint) : state{std::move(checkpoint), {}, 1} {}
    std::mutex mutex;
    MutableExecution state;

    void record_event(std::string_view step_id, ExecutionEventKind kind, std::uint8_t attempt) {
        std::lock_guard lock(mutex);
        state.event(step_id, kind, attempt);
    }

    void abandon(std::jthread thread) {
        std::lock_guard lock(m_abandoned_mutex);
        m_abandoned.push_back(std::move(thread));
    }
    // Joins every abandoned attempt, those that abandoned attempts abandon in turn among them.
    void join_abandoned() {
        for (;;) {
            std::vector<std::jthread> ending;
            {
                std::lock_guard lock(m_abandoned_mutex);
                ending.swap(m_abandoned);
            }
            if (ending.empty()) return;
            ending.clear();
        }
    }

private:
    std::mutex m_abandoned_mutex;
    std::vector<std::jthread> m_abandoned;  // under m_abandoned_mutex
};

using StepsById = std::map<std::string, WorkflowStep, std::less<>>;

// Success, or the checkpoint's fault in words.
[[nodiscard]] Result<void, std::string> validate_checkpoint(const Workflow& workflow,
                                                            const WorkflowCheckpoint& checkpoint);

template <WorkflowRuntimeType R>
class WorkflowEngine {
public:
    using StepResult = Result<void, WorkflowError>;

    WorkflowEngine(std::shared_ptr<R> runtime, ValidationLimits limits)
        : m_runtime(std::move(runtime)), m_limits(std::move(limits)) {}

    // A report for every run that started, failed and cancelled ones included; an error only for
    // an invalid workflow or a checkpoint that does not fit it.
    [[nodiscard]] Result<ExecutionReport, WorkflowError> execute(const Workflow& workflow,
                                                                 const ExecutionContext& context,
                                                                 std::optional<WorkflowCheckpoint> checkpoint) const {
        if (auto checked = validate_workflow(workflow, m_limits); !checked) {
            return fail(WorkflowError::invalid_workflow(std::move(checked.error())));
        }
        WorkflowCheckpoint start = checkpoint ? std::move(*checkpoint) : WorkflowCheckpoint::fresh(workflow);
        if (auto fits = validate_checkpoint(workflow, start); !fits) {
            return fail(WorkflowError::incompatible_checkpoint(std::move(fits.error())));
        }
        auto steps = std::make_shared<StepsById>();
        for (const auto& step : workflow.steps) steps->insert_or_assign(step.id, step);
        auto execution = std::make_shared<SharedExecution>(std::move(start));
        // Last of all, also when a step throws: the report is taken first, so that what an
        // abandoned attempt does on its way out stays out of it, as its result does.
        class JoinAbandoned {
        public:
            explicit JoinAbandoned(SharedExecution& execution) : m_execution(execution) {}
            JoinAbandoned(const JoinAbandoned&) = delete;
            JoinAbandoned& operator=(const JoinAbandoned&) = delete;
            ~JoinAbandoned() { m_execution.join_abandoned(); }

        private:
            SharedExecution& m_execution;
        };
        const JoinAbandoned join_abandoned(*execution);

        const StepResult result = run_step(steps, workflow.root_step_id, context, execution);

        std::lock_guard lock(execution->mutex);
        ExecutionOutcome outcome;
        if (result) {
            if (execution->state.checkpoint.failed_steps.empty()) {
                outcome.status = ExecutionOutcome::Completed{};
            } else {
                outcome.status = ExecutionOutcome::CompletedWithErrors{};
            }
        } else if (result.error().kind() == WorkflowError::Kind::StepCancelled) {
            outcome.status = ExecutionOutcome::Cancelled{result.error().step_id()};
        } else {
            outcome.status = ExecutionOutcome::Failed{result.error().step_id(), result.error().display_text()};
        }
        return ExecutionReport{std::move(outcome), execution->state.checkpoint, execution->state.events};
    }

    // One step with its bookkeeping: the checkpoint's skip, its attempts, their events, the
    // back-off between them and the checkpoint's update.
    [[nodiscard]] StepResult run_step(const std::shared_ptr<const StepsById>& steps, const std::string& step_id,
                                      const ExecutionContext& context,
                                      const std::shared_ptr<SharedExecution>& execution) const {
        if (context.is_cancelled()) {
            execution->record_event(step_id, ExecutionEventKind::Cancelled, 0);
            return fail(WorkflowError::step_cancelled(step_id));
        }
        {
            std::unique_lock lock(execution->mutex);
            if (execution->state.checkpoint.completed_step_ids.contains(step_id)) {
                lock.unlock();
                execution->record_event(step_id, ExecutionEventKind::SkippedFromCheckpoint, 0);
                return {};
            }
        }
        const auto found = steps->find(step_id);
        if (found == steps->end()) return fail(WorkflowError::missing_step(step_id));
        const WorkflowStep& step = found->second;
        const std::uint8_t attempts = std::max<std::uint8_t>(step.policy.retry.max_attempts, 1);

        for (std::uint8_t attempt = 1;; ++attempt) {
            if (attempt > 1) execution->record_event(step_id, ExecutionEventKind::Retrying, attempt);
            execution->record_event(step_id, ExecutionEventKind::Started, attempt);

            StepResult body = step.policy.timeout_ms
                                  ? run_attempt(steps, step, context, execution, attempt, *step.policy.timeout_ms)
                                  : run_step_body(steps, WorkflowStep(step), context, execution, attempt);
            if (body) {
                std::lock_guard lock(execution->mutex);
                execution->state.checkpoint.record_completed(step_id);
                execution->state.event(step_id, ExecutionEventKind::Completed, attempt);
                if (auto told = m_runtime->checkpoint_updated(execution->state.checkpoint); !told) {
                    return fail(WorkflowError::step_failed(step_id, told.error().text(), attempt));
                }
                return {};
            }
            const WorkflowError& error = body.error();
            if (error.kind() == WorkflowError::Kind::StepCancelled) {
                execution->record_event(step_id, ExecutionEventKind::Cancelled, attempt);
                return body;
            }
            execution->record_event(step_id,
                                    error.kind() == WorkflowError::Kind::StepTimedOut ? ExecutionEventKind::TimedOut
                                                                                      : ExecutionEventKind::Failed,
                                    attempt);
            if (attempt < attempts) {
                if (auto waited = m_runtime->wait(step.policy.retry.backoff_ms, context.node()); !waited) {
                    if (context.is_cancelled()) return fail(WorkflowError::step_cancelled(step_id));
                    return fail(WorkflowError::step_failed(step_id, waited.error().text(), attempt));
                }
                continue;
            }
            // A step's body failing with this step's own failure (an action, a delay) already
            // carries the prefix; each enclosing step adds one of its own.
            std::string message = error.kind() == WorkflowError::Kind::StepFailed && error.step_id() == step_id
                                      ? error.text()
                                      : error.display_text();
            WorkflowError failure = WorkflowError::step_failed(step_id, std::move(message), attempt);
            std::lock_guard lock(execution->mutex);
            execution->state.checkpoint.record_failed(step_id, failure.display_text());
            if (auto told = m_runtime->checkpoint_updated(execution->state.checkpoint); !told) {
                return fail(WorkflowError::step_failed(step_id, told.error().text(), attempt));
            }
            if (step.policy.on_error == OnError::Continue) {
                execution->state.event(step_id, ExecutionEventKind::ContinuedAfterError, attempt);
                return {};
            }
            return fail(std::move(failure));
        }
    }

    // One attempt of one step, on this thread.
    [[nodiscard]] StepResult run_step_body(const std::shared_ptr<const StepsById>& steps, const WorkflowStep& step,
                                           const ExecutionContext& context,
                                           const std::shared_ptr<SharedExecution>& execution,
                                           std::uint8_t attempt) const {
        if (context.is_cancelled()) return fail(WorkflowError::step_cancelled(step.id));
        const auto runtime_failure = [&](const RuntimeError& error) -> StepResult {
            if (context.is_cancelled()) return fail(WorkflowError::step_cancelled(step.id));
            return fail(WorkflowError::step_failed(step.id, error.text(), attempt));
        };
        return std::visit(
            [&](const auto& kind) -> StepResult {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, WorkflowStep::Action>) {
                    const WorkflowActionExecutor& executor = m_runtime->executor();
                    if (auto done = executor.execute(kind.action, context); !done) return runtime_failure(done.error());
                    return {};
                } else if constexpr (std::is_same_v<Kind, WorkflowStep::Sequence>) {
                    for (const auto& child : kind.children) {
                        if (auto ran = run_step(steps, child, context.child(), execution); !ran) return ran;
                    }
                    return {};
                } else if constexpr (std::is_same_v<Kind, WorkflowStep::Parallel>) {
                    return run_parallel(steps, step.id, kind.children, context, execution);
                } else if constexpr (std::is_same_v<Kind, WorkflowStep::Delay>) {
                    if (auto waited = m_runtime->wait(kind.milliseconds, context.node()); !waited) {
                        return runtime_failure(waited.error());
                    }
                    return {};
                } else if constexpr (std::is_same_v<Kind, WorkflowStep::Condition>) {
                    const auto value = context.variable(kind.variable);
                    if (!value) return fail(WorkflowError::missing_variable(kind.variable, step.id));
                    if (*value == kind.equals) {
                        execution->record_event(step.id, ExecutionEventKind::BranchThen, attempt);
                        return run_step(steps, kind.then_step, context.child(), execution);
                    }
                    execution->record_event(step.id, ExecutionEventKind::BranchElse, attempt);
                    if (kind.else_step) return run_step(steps, *kind.else_step, context.child(), execution);
                    return {};
                } else {
                    auto decision = m_runtime->request_approval(step.id, kind.prompt, context);
                    if (!decision) return runtime_failure(decision.error());
                    if (*decision == ApprovalDecision::Denied) {
                        execution->record_event(step.id, ExecutionEventKind::Denied, attempt);
                        return fail(WorkflowError::approval_denied(step.id));
                    }
                    execution->record_event(step.id, ExecutionEventKind::Approved, attempt);
                    return {};
                }
            },
            step.kind);
    }

    // A timed attempt: the body on a thread of its own, waited for until the steady clock reads
    // `timeout_ms` after the start. On time out the attempt's context is cancelled and its thread
    // handed to the run, which joins it before it ends; it goes on until it sees the cancellation,
    // and its result is dropped.
    [[nodiscard]] StepResult run_attempt(const std::shared_ptr<const StepsById>& steps, const WorkflowStep& step,
                                         const ExecutionContext& context,
                                         const std::shared_ptr<SharedExecution>& execution, std::uint8_t attempt,
                                         std::uint64_t timeout_ms) const {
        const ExecutionContext attempt_context = context.child();
        const common::SteadyClock& clock = m_runtime->steady_clock();
        const auto deadline = common::deadline_after(clock, timeout_ms);
        // Under the lock of the chain's condition. An exception ends the body without a result,
        // which the waiting side reads as an abnormal end.
        struct Answer {
            bool ended = false;
            std::optional<StepResult> result;
        };
        auto answer = std::make_shared<Answer>();
        auto thread = m_runtime->start_thread([engine = *this, steps, copy = WorkflowStep(step), attempt_context,
                                               execution, attempt, answer](const std::stop_token& stop) {
            common::name_current_thread(attempt_thread_name);
            const std::stop_callback cancel_on_stop(stop, [&attempt_context] { attempt_context.node().cancel(); });
            std::optional<StepResult> result;
            try {
                result = engine.run_step_body(steps, copy, attempt_context, execution, attempt);
            } catch (...) {}
            attempt_context.node().condition().notify([&] {
                answer->result = std::move(result);
                answer->ended = true;
            });
        });
        if (!thread) return fail(WorkflowError::worker_panicked(step.id));
        const bool ended = attempt_context.node().condition().wait_until(clock, deadline,
                                                                         [&] { return answer->ended; });
        if (!ended) {
            attempt_context.node().cancel();
            execution->abandon(std::move(*thread));
            return fail(WorkflowError::step_timed_out(step.id, timeout_ms));
        }
        // The join makes the thread's last writes to the answer visible here.
        thread->join();
        if (!answer->result) return fail(WorkflowError::worker_panicked(step.id));
        return std::move(*answer->result);
    }

private:
    // Each child on a thread of its own; all are waited for, whatever happens, and the first
    // error in child order wins. A branch whose thread cannot start, or that ends abnormally, is
    // a panicked worker named "{group}:{child}"; the branches that did start still run to their
    // end.
    [[nodiscard]] StepResult run_parallel(const std::shared_ptr<const StepsById>& steps, const std::string& group_id,
                                          const std::vector<std::string>& children, const ExecutionContext& context,
                                          const std::shared_ptr<SharedExecution>& execution) const {
        struct Branch {
            std::optional<StepResult> result;
            // Last, so that a branch's thread is joined before its result goes, also when this
            // frame ends by an exception: the stop then cancels the branch first.
            std::optional<std::jthread> thread;
        };
        std::vector<Branch> branches(children.size());
        for (std::size_t i = 0; i < children.size(); ++i) {
            Branch& branch = branches[i];
            branch.thread = m_runtime->start_thread([engine = *this, steps, child = children[i],
                                                     child_context = context.child(), execution,
                                                     &branch](const std::stop_token& stop) {
                common::name_current_thread(branch_thread_name);
                const std::stop_callback cancel_on_stop(stop, [&child_context] { child_context.node().cancel(); });
                try {
                    branch.result = engine.run_step(steps, child, child_context, execution);
                } catch (...) {
                    branch.result.reset();
                }
            });
        }
        std::optional<WorkflowError> first;
        for (std::size_t i = 0; i < branches.size(); ++i) {
            Branch& branch = branches[i];
            if (branch.thread) branch.thread->join();
            if (first) continue;
            if (!branch.thread || !branch.result) {
                first = WorkflowError::worker_panicked(group_id + ":" + children[i]);
            } else if (!*branch.result) {
                first = std::move(branch.result->error());
            }
        }
        if (first) return fail(std::move(*first));
        return {};
    }

    std::shared_ptr<R> m_runtime;
    ValidationLimits m_limits;
};

}  // namespace wrenfold::workflow
