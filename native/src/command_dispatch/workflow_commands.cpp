#include "command_dispatch/workflow_commands.h"

#include "workflow/workflow.h"
#include "workflow_service/workflow_service.h"

namespace wrenfold::command_dispatch {

namespace {

using workflow_service::DesktopWorkflowState;
using workflow_service::public_error;

// A run record or null as the page gets it, or the service's public text.
template <typename Value>
void answer(Invocation& call, const Result<Value, workflow_service::WorkflowServiceError>& result) {
    if (!result) return call.reject_text(public_error(result.error()));
    if constexpr (std::is_void_v<Value>) {
        call.resolve_null();
    } else {
        call.resolve_json_text(workflow::write_json(*result, workflow::Layout::Compact));
    }
}

// A request record, read by `read` from the value under `key` with every key given once.
template <typename Reader>
auto request(Invocation& call, std::string_view key, Reader read)
    -> Result<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type, DecodeError> {
    auto value = call.strict_value(key);
    if (!value) return fail(value.error());
    auto read_value = read(*value);
    if (!read_value) return fail(call.invalid(key, read_value.error().display_text()));
    return std::move(*read_value);
}

}  // namespace

void workflow_validate(Invocation& call) {
    auto workflow = call.record("workflow", common::read_json_value<workflow::Workflow>);
    if (!workflow) return call.reject_text(workflow.error());
    // A well-formed definition never fails here: its problems are the answer.
    const auto checked = workflow::validate_workflow(*workflow, workflow::ValidationLimits{});
    const std::vector<workflow::ValidationIssue> none;
    call.resolve_json_text(workflow::write_json(checked ? none : checked.error(), workflow::Layout::Compact));
}

void workflow_migrate_legacy(Invocation& call) {
    auto legacy = call.record("legacy", common::read_json_value<workflow::LegacyCustomCommand>);
    if (!legacy) return call.reject_text(legacy.error());
    // The migrated workflow is answered, not saved.
    auto migrated = workflow::migrate_legacy_custom_command(std::move(*legacy));
    if (!migrated) return call.reject_text(migrated.error().display_text());
    call.resolve_json_text(workflow::write_json(*migrated, workflow::Layout::Compact));
}

void workflow_list(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto listed = (*state)->service().list_workflows();
    if (!listed) return call.reject_text(public_error(listed.error()));
    nlohmann::ordered_json workflows = nlohmann::ordered_json::array();
    for (const auto& saved : *listed) workflows.push_back(workflow::to_json_value(saved));
    call.resolve_json_text(workflow::dump_json(workflows, workflow::Layout::Compact));
}

void workflow_save(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto workflow = call.record("workflow", common::read_json_value<workflow::Workflow>);
    if (!workflow) return call.reject_text(workflow.error());
    answer(call, (*state)->service().save_workflow(*workflow));
}

void workflow_delete(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto id = call.text("workflowId");
    if (!id) return call.reject_text(id.error());
    answer(call, (*state)->service().delete_workflow(*id));
}

void workflow_start(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto start = request(call, "request", workflow_service::read_start_request);
    if (!start) return call.reject_text(start.error());
    answer(call, (*state)->service().start_workflow(start->workflow_id, std::move(start->variables),
                                                    std::move(start->checkpoint)));
}

void workflow_status(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto run_id = call.text("runId");
    if (!run_id) return call.reject_text(run_id.error());
    answer(call, (*state)->service().run_status(*run_id));
}

void workflow_cancel(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto run_id = call.text("runId");
    if (!run_id) return call.reject_text(run_id.error());
    answer(call, (*state)->service().cancel_workflow(*run_id));
}

void workflow_respond_approval(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto respond = request(call, "request", workflow_service::read_approval_request);
    if (!respond) return call.reject_text(respond.error());
    answer(call, (*state)->service().respond_to_approval(respond->run_id, respond->approval_id, respond->approved));
}

void workflow_resume(Invocation& call) {
    auto state = call.state<DesktopWorkflowState>("state");
    if (!state) return call.reject_text(state.error());
    auto previous = call.text("previousRunId");
    if (!previous) return call.reject_text(previous.error());
    auto variables = call.optional_texts("variables");
    if (!variables) return call.reject_text(variables.error());
    answer(call,
           (*state)->service().resume_workflow(*previous, variables->value_or(std::map<std::string, std::string>{})));
}

}  // namespace wrenfold::command_dispatch
