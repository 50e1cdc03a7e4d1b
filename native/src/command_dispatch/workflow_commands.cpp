#include "command_dispatch/workflow_commands.h"

#include "workflow/workflow.h"

namespace wrenfold::command_dispatch {

void workflow_validate(Invocation& call) {
    auto workflow = call.record("workflow", workflow::read_json_value<workflow::Workflow>);
    if (!workflow) return call.reject_text(workflow.error());
    // A well-formed definition never fails here: its problems are the answer.
    const auto checked = workflow::validate_workflow(*workflow, workflow::ValidationLimits{});
    const std::vector<workflow::ValidationIssue> none;
    call.resolve_json_text(workflow::write_json(checked ? none : checked.error(), workflow::Layout::Compact));
}

void workflow_migrate_legacy(Invocation& call) {
    auto legacy = call.record("legacy", workflow::read_json_value<workflow::LegacyCustomCommand>);
    if (!legacy) return call.reject_text(legacy.error());
    // The migrated workflow is answered, not saved.
    auto migrated = workflow::migrate_legacy_custom_command(std::move(*legacy));
    if (!migrated) return call.reject_text(migrated.error().display_text());
    call.resolve_json_text(workflow::write_json(*migrated, workflow::Layout::Compact));
}

}  // namespace wrenfold::command_dispatch
