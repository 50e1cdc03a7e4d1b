#pragma once

// The records of a workflow and of working with it: the document the user writes (steps that
// name one another by id, each with its execution policy), and what comes out of checking and
// running it (validation issues, events, the outcome, the report and the checkpoint a failed or
// cancelled run resumes from). Plain values, copied freely; their JSON form is in json_form.h.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wrenfold::workflow {

// What a failure of a step does to the run, in the order of its names.
enum class OnError {
    Stop,
    Continue,
};

struct RetryPolicy {
    std::uint8_t max_attempts = 1;
    std::uint64_t backoff_ms = 0;

    friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// The defaults are the policy of a step that gives none: one attempt, no back-off, no time-out,
// and a failure stops the run.
struct ExecutionPolicy {
    RetryPolicy retry;
    std::optional<std::uint64_t> timeout_ms;
    OnError on_error = OnError::Stop;

    friend bool operator==(const ExecutionPolicy&, const ExecutionPolicy&) = default;
};

// One action of an action step, by its kind.
struct WorkflowAction {
    struct LaunchApp {
        std::string path;
        friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
    };
    struct OpenUrl {
        std::string url;
        friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
    };
    struct OpenPath {
        std::string path;
        friend bool operator==(const OpenPath&, const OpenPath&) = default;
    };
    struct Provider {
        std::string provider;
        std::string operation;
        // Any JSON value the provider is handed; none is written as null.
        std::optional<nlohmann::json> input;
        friend bool operator==(const Provider&, const Provider&) = default;
    };
    struct RunCommand {
        std::string executable;
        std::vector<std::string> arguments;
        friend bool operator==(const RunCommand&, const RunCommand&) = default;
    };

    // In the order of the kinds' names, which is also their index in a JSON action.
    using Kind = std::variant<LaunchApp, OpenUrl, OpenPath, Provider, RunCommand>;
    Kind kind;

    friend bool operator==(const WorkflowAction&, const WorkflowAction&) = default;
};

// One step: its id, unique within the workflow, what it does, and its policy.
struct WorkflowStep {
    struct Action {
        WorkflowAction action;
        friend bool operator==(const Action&, const Action&) = default;
    };
    // The children one after another, in list order.
    struct Sequence {
        std::vector<std::string> children;
        friend bool operator==(const Sequence&, const Sequence&) = default;
    };
    // The children side by side.
    struct Parallel {
        std::vector<std::string> children;
        friend bool operator==(const Parallel&, const Parallel&) = default;
    };
    struct Delay {
        std::uint64_t milliseconds = 0;
        friend bool operator==(const Delay&, const Delay&) = default;
    };
    // Goes on with `then_step` when the run variable `variable` equals `equals`, else with
    // `else_step` when there is one.
    struct Condition {
        std::string variable;
        std::string equals;
        std::string then_step;
        std::optional<std::string> else_step;
        friend bool operator==(const Condition&, const Condition&) = default;
    };
    // Waits until the user approves or denies, showing `prompt`.
    struct ApprovalGate {
        std::string prompt;
        friend bool operator==(const ApprovalGate&, const ApprovalGate&) = default;
    };

    // In the order of the kinds' names.
    using Kind = std::variant<Action, Sequence, Parallel, Delay, Condition, ApprovalGate>;

    std::string id;
    Kind kind;
    ExecutionPolicy policy;

    // The ids the step refers to, as views of its own texts: a group's children in list order (a
    // repeated child twice), a condition's then step and then its else step, nothing for a leaf.
    [[nodiscard]] std::vector<std::string_view> child_ids() const;

    friend bool operator==(const WorkflowStep&, const WorkflowStep&) = default;
};

struct Workflow {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string name;
    std::string root_step_id;
    std::vector<WorkflowStep> steps;

    friend bool operator==(const Workflow&, const Workflow&) = default;
};

// What happened to a step during a run, in the order of the kinds' names.
enum class ExecutionEventKind {
    Started,
    Retrying,
    Completed,
    Failed,
    ContinuedAfterError,
    SkippedFromCheckpoint,
    BranchThen,
    BranchElse,
    Approved,
    Denied,
    Cancelled,
    TimedOut,
};

inline constexpr std::array<std::string_view, 2> on_error_names = {"stop", "continue"};
inline constexpr std::array<std::string_view, 12> execution_event_kind_names = {"started",
                                                                                "retrying",
                                                                                "completed",
                                                                                "failed",
                                                                                "continued_after_error",
                                                                                "skipped_from_checkpoint",
                                                                                "branch_then",
                                                                                "branch_else",
                                                                                "approved",
                                                                                "denied",
                                                                                "cancelled",
                                                                                "timed_out"};

[[nodiscard]] constexpr std::string_view name_of(OnError value) noexcept {
    return on_error_names[static_cast<std::size_t>(value)];
}
[[nodiscard]] constexpr std::string_view name_of(ExecutionEventKind value) noexcept {
    return execution_event_kind_names[static_cast<std::size_t>(value)];
}

struct ExecutionEvent {
    // The event's place in its run, from 1, shared by all of the run's branches.
    std::uint64_t sequence = 0;
    std::string step_id;
    ExecutionEventKind kind = ExecutionEventKind::Started;
    // From 1; 0 for an event of no attempt (a step skipped or cancelled before it started).
    std::uint8_t attempt = 0;

    friend bool operator==(const ExecutionEvent&, const ExecutionEvent&) = default;
};

// How a run ended.
struct ExecutionOutcome {
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    // A step failed and its policy let the run go on.
    struct CompletedWithErrors {
        friend bool operator==(const CompletedWithErrors&, const CompletedWithErrors&) = default;
    };
    struct Failed {
        std::string step_id;
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Cancelled {
        std::string step_id;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };

    using Status = std::variant<Completed, CompletedWithErrors, Failed, Cancelled>;
    Status status;

    friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

// The progress of a run, enough for another run of the same workflow to resume it.
struct WorkflowCheckpoint {
    std::uint32_t schema_version = 1;
    std::string workflow_id;
    std::uint32_t workflow_schema_version = 1;
    std::set<std::string> completed_step_ids;
    // Each step whose last attempt failed, with the failure's text.
    std::map<std::string, std::string> failed_steps;

    // The checkpoint a run starts from when it is given none.
    [[nodiscard]] static WorkflowCheckpoint fresh(const Workflow& workflow);

    // A step that completes leaves no failure behind, even one an earlier run recorded.
    void record_completed(std::string_view step_id);
    void record_failed(std::string_view step_id, std::string message);

    friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&) = default;
};

struct ExecutionReport {
    ExecutionOutcome outcome;
    WorkflowCheckpoint checkpoint;
    // Every event of the run, in the order it was recorded.
    std::vector<ExecutionEvent> events;

    friend bool operator==(const ExecutionReport&, const ExecutionReport&) = default;
};

// One finding of validation; `step_id` is none for a finding about the workflow as a whole.
struct ValidationIssue {
    std::string code;
    std::optional<std::string> step_id;
    std::string message;

    ValidationIssue() = default;
    ValidationIssue(std::string_view code_text, std::optional<std::string> step, std::string_view message_text)
        : code(code_text), step_id(std::move(step)), message(message_text) {}

    // For diagnostics: `ValidationIssue { code: "…", step_id: "…" or null, message: "…" }`.
    [[nodiscard]] std::string debug_text() const;

    friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ValidationIssue& issue) {
        return out << issue.debug_text();
    }
};

}  // namespace wrenfold::workflow
