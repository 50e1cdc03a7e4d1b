/*
 * Serves the page's workflow calls: the read overloads fill request structs, and the commands
 * settle the call with compact JSON, null or a rejection text. Validation and legacy migration
 * work on the request alone, while the others go through state.service(), usually by way of the
 * answer template, which picks the reply form from the result type. Commands that move data out of
 * their request take it by value.
 */
#include "command_dispatch/workflow_commands.h"

#include <utility>

namespace wrenfold::command_dispatch {

namespace {

using workflow_service::DesktopWorkflowState;
using workflow_service::public_error;

// A run record or null as the page gets it, or the service's public text.
template <typename Value>
void answer(Invocation& call, const Result<Value, workflow_service::WorkflowServiceError>& result) {
    if (!result) return call.reject_text(public_error(result.error()));
    // The branch has to be chosen at compile time: a void result has no value to dereference, so
    // the JSON branch would not compile for it.
    if constexpr (std::is_void_v<Value>) {
        call.resolve_null();
    } else {
        call.resolve_json_text(workflow::write_json(*result, workflow::Layout::Compact));
    }
}

}  // namespace

bool read(common::CallArguments& arguments, WorkflowDefinitionRequest& request) {
    return arguments.record("workflow", request.workflow);
}

bool read(common::CallArguments& arguments, WorkflowMigrateLegacyRequest& request) {
    return arguments.record("legacy", request.legacy);
}

bool read(common::CallArguments& arguments, WorkflowDeleteRequest& request) {
    return arguments.text("workflowId", request.workflow_id);
}

bool read(common::CallArguments& arguments, WorkflowStartRequest& request) {
    // Unlike the definition and legacy reads, this one asks for repeated keys to be refused, so a
    // start cannot hinge on which of two values for one key wins.
    return arguments.record("request", request.request, common::Repeats::Refused);
}

bool read(common::CallArguments& arguments, WorkflowRunRequest& request) {
    return arguments.text("runId", request.run_id);
}

bool read(common::CallArguments& arguments, WorkflowRespondApprovalRequest& request) {
    return arguments.record("request", request.request, common::Repeats::Refused);
}

bool read(common::CallArguments& arguments, WorkflowResumeRequest& request) {
    // The && stops at the first failure, so variables are not looked at when previousRunId could
    // not be read.
    return arguments.text("previousRunId", request.previous_run_id) &&
           arguments.optional_texts("variables", request.variables);
}

void workflow_validate(Invocation& call, const WorkflowDefinitionRequest& request) {
    // A well-formed definition never fails here: its problems are the answer.
    const auto checked = workflow::validate_workflow(request.workflow, workflow::ValidationLimits{});
    // Gives both arms of the conditional below the same type. A valid definition resolves with
    // this empty list, and one with two issues resolves with both instead of being rejected.
    const std::vector<workflow::ValidationIssue> none;
    call.resolve_json_text(workflow::write_json(checked ? none : checked.error(), workflow::Layout::Compact));
}

void workflow_migrate_legacy(Invocation& call, WorkflowMigrateLegacyRequest request) {
    // The migrated workflow is answered, not saved.
    auto migrated = workflow::migrate_legacy_custom_command(std::move(request.legacy));
    // This error comes from the workflow library and not from the service, so it brings its own
    // text and public_error does not apply.
    if (!migrated) return call.reject_text(migrated.error().display_text());
    call.resolve_json_text(workflow::write_json(*migrated, workflow::Layout::Compact));
}

void workflow_list(Invocation& call, DesktopWorkflowState& state) {
    auto listed = state.service().list_workflows();
    if (!listed) return call.reject_text(public_error(listed.error()));
    // Made an array explicitly, because a default JSON value is null and the page would then get
    // null instead of [] when nothing is saved.
    nlohmann::ordered_json workflows = nlohmann::ordered_json::array();
    for (const auto& saved : *listed) workflows.push_back(workflow::to_json_value(saved));
    call.resolve_json_text(workflow::dump_json(workflows, workflow::Layout::Compact));
}

void workflow_save(Invocation& call, DesktopWorkflowState& state, const WorkflowDefinitionRequest& request) {
    answer(call, state.service().save_workflow(request.workflow));
}

void workflow_delete(Invocation& call, DesktopWorkflowState& state, const WorkflowDeleteRequest& request) {
    answer(call, state.service().delete_workflow(request.workflow_id));
}

void workflow_start(Invocation& call, DesktopWorkflowState& state, WorkflowStartRequest request) {
    answer(call, state.service().start_workflow(request.request.workflow_id, std::move(request.request.variables),
                                                std::move(request.request.checkpoint)));
}

void workflow_status(Invocation& call, DesktopWorkflowState& state, const WorkflowRunRequest& request) {
    answer(call, state.service().run_status(request.run_id));
}

void workflow_cancel(Invocation& call, DesktopWorkflowState& state, const WorkflowRunRequest& request) {
    answer(call, state.service().cancel_workflow(request.run_id));
}

void workflow_respond_approval(Invocation& call, DesktopWorkflowState& state,
                               const WorkflowRespondApprovalRequest& request) {
    answer(call, state.service().respond_to_approval(request.request.run_id, request.request.approval_id,
                                                     request.request.approved));
}

void workflow_resume(Invocation& call, DesktopWorkflowState& state, WorkflowResumeRequest request) {
    // Calling value_or on the moved optional takes the map out without a copy; when no variables
    // were given, the service receives an empty map.
    answer(call,
           state.service().resume_workflow(
               request.previous_run_id, std::move(request.variables).value_or(std::map<std::string, std::string>{})));
}

}  // namespace wrenfold::command_dispatch
