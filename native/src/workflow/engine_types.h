#pragma once

// What the engine shares with the runtime that hosts a run and the executor that carries out its
// actions: the run's variables and cancellation chain, the runtime's error, approval answers, the
// engine's own error, and the seam through which the engine and the service start their threads.

#include "common/clocked_condition.h"
#include "common/result.h"
#include "workflow/model.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace wrenfold::workflow {

// One link of a run's cancellation chain. The run's root node is set by a cancel request; the
// engine sets only the node of a timed attempt that ran out of time. Flags are never cleared.
// Every node of a chain shares the root's condition: a cancellation anywhere in the chain wakes
// every wait of the run to look again, and the run's threads hand each other their results
// through it. Shared between the run's threads.
class CancellationNode {
public:
    explicit CancellationNode(std::shared_ptr<const CancellationNode> parent = nullptr)
        : m_parent(std::move(parent)),
          m_condition(m_parent ? m_parent->m_condition : std::make_shared<common::ClockedCondition>()) {}
    CancellationNode(const CancellationNode&) = delete;
    CancellationNode& operator=(const CancellationNode&) = delete;

    void cancel() noexcept {
        m_condition->notify([this] { m_cancelled.store(true, std::memory_order_seq_cst); });
    }
    // This node's flag or any ancestor's.
    [[nodiscard]] bool is_cancelled() const noexcept {
        for (const CancellationNode* node = this; node != nullptr; node = node->m_parent.get()) {
            if (node->m_cancelled.load(std::memory_order_acquire)) return true;
        }
        return false;
    }
    // Waits until `clock` reads `deadline` or the chain is cancelled: true when the time came
    // first, false when the chain was cancelled (also before the wait began).
    [[nodiscard]] bool wait_until(const common::SteadyClock& clock, common::SteadyClock::time_point deadline) const {
        return !m_condition->wait_until(clock, deadline, [this] { return is_cancelled(); });
    }
    // The chain's condition, for a wait of the run on something else than a cancellation.
    [[nodiscard]] common::ClockedCondition& condition() const noexcept { return *m_condition; }

private:
    std::shared_ptr<const CancellationNode> m_parent;
    std::shared_ptr<common::ClockedCondition> m_condition;
    std::atomic<bool> m_cancelled{false};
};

// The run's variables, shared by every context of the run and only read by the engine, and the
// context's own link of the cancellation chain.
class ExecutionContext {
public:
    // The run's root context: the start variables, on the run's root node itself.
    ExecutionContext(std::map<std::string, std::string> variables, std::shared_ptr<CancellationNode> node)
        : m_variables(std::make_shared<Variables>(std::move(variables))), m_node(std::move(node)) {}

    // The same variables and a fresh node below this one.
    [[nodiscard]] ExecutionContext child() const {
        return ExecutionContext(m_variables, std::make_shared<CancellationNode>(m_node));
    }
    [[nodiscard]] std::optional<std::string> variable(std::string_view name) const {
        std::shared_lock lock(m_variables->mutex);
        const auto found = m_variables->values.find(std::string(name));
        if (found == m_variables->values.end()) return std::nullopt;
        return found->second;
    }
    [[nodiscard]] bool is_cancelled() const noexcept { return m_node->is_cancelled(); }
    [[nodiscard]] CancellationNode& node() const noexcept { return *m_node; }

private:
    struct Variables {
        explicit Variables(std::map<std::string, std::string> initial) : values(std::move(initial)) {}
        mutable std::shared_mutex mutex;
        std::map<std::string, std::string> values;
    };
    ExecutionContext(std::shared_ptr<Variables> variables, std::shared_ptr<CancellationNode> node)
        : m_variables(std::move(variables)), m_node(std::move(node)) {}

    std::shared_ptr<Variables> m_variables;
    std::shared_ptr<CancellationNode> m_node;
};

// The failure of a runtime operation or of an action: one text.
class RuntimeError {
public:
    explicit RuntimeError(std::string text) : m_text(std::move(text)) {}
    [[nodiscard]] const std::string& text() const noexcept { return m_text; }
    [[nodiscard]] const std::string& display_text() const noexcept { return m_text; }
    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const RuntimeError& error) { return out << error.m_text; }

private:
    std::string m_text;
};

enum class ApprovalDecision { Approved = 0, Denied = 1 };

// Carries out the action of an action step. One executor serves every run, so it is called from
// any of a run's threads at once: a run's own, a parallel branch's or a timed attempt's.
class WorkflowActionExecutor {
public:
    virtual ~WorkflowActionExecutor() = default;
    [[nodiscard]] virtual Result<void, RuntimeError> execute(const WorkflowAction& action,
                                                             const ExecutionContext& context) const = 0;
};

// The engine's error. Its display text is what a failed outcome carries and what the service
// stores as a run's error.
class WorkflowError {
public:
    enum class Kind {
        InvalidWorkflow,
        IncompatibleCheckpoint,
        MissingStep,
        StepFailed,
        ApprovalDenied,
        MissingVariable,
        StepCancelled,
        StepTimedOut,
        WorkerPanicked,
    };

    [[nodiscard]] static WorkflowError invalid_workflow(std::vector<ValidationIssue> issues) {
        WorkflowError error(Kind::InvalidWorkflow, {});
        error.m_issues = std::move(issues);
        return error;
    }
    [[nodiscard]] static WorkflowError incompatible_checkpoint(std::string text) {
        WorkflowError error(Kind::IncompatibleCheckpoint, {});
        error.m_text = std::move(text);
        return error;
    }
    [[nodiscard]] static WorkflowError missing_step(std::string step_id) {
        return WorkflowError(Kind::MissingStep, std::move(step_id));
    }
    [[nodiscard]] static WorkflowError step_failed(std::string step_id, std::string message, std::uint8_t attempts) {
        WorkflowError error(Kind::StepFailed, std::move(step_id));
        error.m_text = std::move(message);
        error.m_number = attempts;
        return error;
    }
    [[nodiscard]] static WorkflowError approval_denied(std::string step_id) {
        return WorkflowError(Kind::ApprovalDenied, std::move(step_id));
    }
    [[nodiscard]] static WorkflowError missing_variable(std::string variable, std::string step_id) {
        WorkflowError error(Kind::MissingVariable, std::move(step_id));
        error.m_text = std::move(variable);
        return error;
    }
    [[nodiscard]] static WorkflowError step_cancelled(std::string step_id) {
        return WorkflowError(Kind::StepCancelled, std::move(step_id));
    }
    [[nodiscard]] static WorkflowError step_timed_out(std::string step_id, std::uint64_t timeout_ms) {
        WorkflowError error(Kind::StepTimedOut, std::move(step_id));
        error.m_number = timeout_ms;
        return error;
    }
    [[nodiscard]] static WorkflowError worker_panicked(std::string step_id) {
        return WorkflowError(Kind::WorkerPanicked, std::move(step_id));
    }

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    // The step the error concerns; empty for the two errors of a whole workflow.
    [[nodiscard]] const std::string& step_id() const noexcept { return m_step_id; }
    // A failed step's message, a missing variable's name or the checkpoint's fault.
    [[nodiscard]] const std::string& text() const noexcept { return m_text; }
    [[nodiscard]] const std::vector<ValidationIssue>& issues() const noexcept { return m_issues; }

    [[nodiscard]] std::string display_text() const;

    friend bool operator==(const WorkflowError&, const WorkflowError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const WorkflowError& error) {
        return out << error.display_text();
    }

private:
    WorkflowError(Kind kind, std::string step_id) : m_kind(kind), m_step_id(std::move(step_id)) {}

    Kind m_kind;
    std::string m_step_id;
    std::string m_text;
    std::uint64_t m_number = 0;  // a failed step's attempts, or a time-out in milliseconds
    std::vector<ValidationIssue> m_issues;
};

// Starts a thread with a default stack running `work`, which it hands the thread's stop token, or
// gives nothing when the system refuses one. A test hands in one that refuses, to see what a run
// does without its threads.
using ThreadStarter = std::function<std::optional<std::jthread>(std::function<void(std::stop_token)> work)>;

[[nodiscard]] inline std::optional<std::jthread> start_system_thread(std::function<void(std::stop_token)> work) {
    try {
        return std::jthread(std::move(work));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace wrenfold::workflow
