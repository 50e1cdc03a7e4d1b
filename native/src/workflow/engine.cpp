/*
 * Words the engine's errors and decides whether a checkpoint may resume a given workflow.
 * `WorkflowEngine::execute` runs the check before any step and wraps its text in an
 * `IncompatibleCheckpoint` error, while `display_text` also supplies the messages stored for
 * failed steps.
 */
#include "workflow/engine.h"

#include <set>

namespace wrenfold::workflow {

std::string WorkflowError::display_text() const {
    switch (m_kind) {
        case Kind::InvalidWorkflow: return "workflow validation failed";
        case Kind::IncompatibleCheckpoint: return "checkpoint is incompatible: " + m_text;
        case Kind::MissingStep: return "workflow step `" + m_step_id + "` is missing";
        // `m_number` depends on the kind: an attempt count here, milliseconds for `StepTimedOut`.
        case Kind::StepFailed:
            return "step `" + m_step_id + "` failed after " + std::to_string(m_number) + " attempt(s): " + m_text;
        case Kind::ApprovalDenied: return "approval was denied at step `" + m_step_id + "`";
        case Kind::MissingVariable: return "condition variable `" + m_text + "` is missing at step `" + m_step_id + "`";
        case Kind::StepCancelled: return "step `" + m_step_id + "` was cancelled";
        case Kind::StepTimedOut:
            return "step `" + m_step_id + "` exceeded its " + std::to_string(m_number) + "ms timeout";
        case Kind::WorkerPanicked: return "step `" + m_step_id + "` worker panicked";
    }
    return {};
}

Result<void, std::string> validate_checkpoint(const Workflow& workflow, const WorkflowCheckpoint& checkpoint) {
    if (checkpoint.schema_version != 1) {
        return fail("checkpoint schema version " + std::to_string(checkpoint.schema_version) + " is unsupported");
    }
    if (checkpoint.workflow_id != workflow.id || checkpoint.workflow_schema_version != workflow.schema_version) {
        return fail(std::string("checkpoint workflow identity or version does not match"));
    }
    // The set holds views into the ids of `workflow.steps`, so it must not outlive the workflow.
    std::set<std::string_view> step_ids;
    for (const auto& step : workflow.steps) step_ids.insert(step.id);
    const auto unknown = [](const std::string& id) { return "checkpoint references unknown step `" + id + "`"; };
    // Both collections are kept in ascending order, so the first unknown id is the smallest.
    for (const auto& id : checkpoint.completed_step_ids) {
        if (!step_ids.contains(id)) return fail(unknown(id));
    }
    // Completed ids are checked first, so an unknown one among them is reported even if a failed
    // step's unknown id sorts lower.
    for (const auto& [id, message] : checkpoint.failed_steps) {
        if (!step_ids.contains(id)) return fail(unknown(id));
    }
    return {};
}

}  // namespace wrenfold::workflow
