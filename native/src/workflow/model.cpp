/*
 * Gives the records their few operations: listing the steps a step refers to, keeping a
 * checkpoint's completed and failed steps up to date, and printing an issue.
 */
#include "workflow/model.h"

#include "common/json_text.h"

namespace wrenfold::workflow {

std::vector<std::string_view> WorkflowStep::child_ids() const {
    // The views last only as long as the step's own strings stay alive and unchanged. A kind not
    // tested here yields an empty list, so a new kind that refers to steps needs its own branch.
    std::vector<std::string_view> ids;
    if (const auto* sequence = std::get_if<Sequence>(&kind)) {
        ids.assign(sequence->children.begin(), sequence->children.end());
    } else if (const auto* parallel = std::get_if<Parallel>(&kind)) {
        ids.assign(parallel->children.begin(), parallel->children.end());
    } else if (const auto* condition = std::get_if<Condition>(&kind)) {
        ids.push_back(condition->then_step);
        if (condition->else_step) ids.push_back(*condition->else_step);
    }
    return ids;
}

WorkflowCheckpoint WorkflowCheckpoint::fresh(const Workflow& workflow) {
    WorkflowCheckpoint checkpoint;
    checkpoint.workflow_id = workflow.id;
    checkpoint.workflow_schema_version = workflow.schema_version;
    return checkpoint;
}

void WorkflowCheckpoint::record_completed(std::string_view step_id) {
    completed_step_ids.emplace(step_id);
    // Erasing the end iterator would be undefined, hence the test for a step that never failed.
    if (const auto failed = failed_steps.find(std::string(step_id)); failed != failed_steps.end()) {
        failed_steps.erase(failed);
    }
}

void WorkflowCheckpoint::record_failed(std::string_view step_id, std::string message) {
    // A later failure replaces the earlier message; completed_step_ids is left as it is.
    failed_steps.insert_or_assign(std::string(step_id), std::move(message));
}

std::string ValidationIssue::debug_text() const {
    return "ValidationIssue { code: " + common::reply_json_string(code) +
           ", step_id: " + (step_id ? common::reply_json_string(*step_id) : std::string("null")) +
           ", message: " + common::reply_json_string(message) + " }";
}

}  // namespace wrenfold::workflow
