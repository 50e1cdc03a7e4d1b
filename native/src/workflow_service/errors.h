#pragma once

#include "workflow/model.h"

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenfold::workflow_service {

// The one error of the workflow store and the workflow service. The page gets `display_text()`
// and never the validation issues a `Validation` error carries.
class WorkflowServiceError {
public:
    enum class Kind {
        UnsafePath,
        CorruptStore,
        Persistence,
        Validation,
        UnknownWorkflow,
        UnknownRun,
        ApprovalMismatch,
        RunNotResumable,
        WorkflowLimit,
        // The run is under way in another process of the application, which alone can act on it.
        RunInAnotherProcess,
    };

    WorkflowServiceError(Kind kind) : m_kind(kind) {}  // NOLINT: a kind without fields converts
    [[nodiscard]] static WorkflowServiceError validation(std::vector<workflow::ValidationIssue> issues) {
        WorkflowServiceError error(Kind::Validation);
        error.m_issues = std::move(issues);
        return error;
    }
    [[nodiscard]] static WorkflowServiceError unknown_workflow(std::string id) {
        WorkflowServiceError error(Kind::UnknownWorkflow);
        error.m_id = std::move(id);
        return error;
    }
    [[nodiscard]] static WorkflowServiceError unknown_run(std::string id) {
        WorkflowServiceError error(Kind::UnknownRun);
        error.m_id = std::move(id);
        return error;
    }
    [[nodiscard]] static WorkflowServiceError run_in_another_process(std::string id) {
        WorkflowServiceError error(Kind::RunInAnotherProcess);
        error.m_id = std::move(id);
        return error;
    }

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const std::vector<workflow::ValidationIssue>& issues() const noexcept { return m_issues; }
    [[nodiscard]] const std::string& id() const noexcept { return m_id; }

    [[nodiscard]] std::string display_text() const;

    friend bool operator==(const WorkflowServiceError&, const WorkflowServiceError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const WorkflowServiceError& error) {
        return out << error.display_text();
    }

private:
    Kind m_kind;
    std::vector<workflow::ValidationIssue> m_issues;
    std::string m_id;
};

// The text of a `Persistence` error, also what a workflow command answers when its job ends
// without an answer.
inline constexpr std::string_view storage_failed_text = "workflow storage operation failed";

// What the page receives of a service error: its display text, nothing more.
[[nodiscard]] std::string public_error(const WorkflowServiceError& error);

}  // namespace wrenfold::workflow_service
