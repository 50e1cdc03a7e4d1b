#pragma once

#include "command_dispatch/command_dispatch.h"
#include "workflow/workflow.h"
#include "workflow_service/errors.h"
#include "workflow_service/workflow_service.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::command_dispatch {

// "workflow": a definition, read by the workflow records' own rules.
struct WorkflowDefinitionRequest {
    workflow::Workflow workflow;
};
[[nodiscard]] bool read(common::CallArguments& arguments, WorkflowDefinitionRequest& request);

// "legacy": a legacy custom command.
struct WorkflowMigrateLegacyRequest {
    workflow::LegacyCustomCommand legacy;
};
[[nodiscard]] bool read(common::CallArguments& arguments, WorkflowMigrateLegacyRequest& request);

// "workflowId".
struct WorkflowDeleteRequest {
    std::string workflow_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, WorkflowDeleteRequest& request);

// "request", with no key of the call given twice.
struct WorkflowStartRequest {
    workflow_service::StartWorkflowRequest request;
};
[[nodiscard]] bool read(common::CallArguments& arguments, WorkflowStartRequest& request);

// "runId": the run asked about or cancelled.
struct WorkflowRunRequest {
    std::string run_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, WorkflowRunRequest& request);

// "request", with no key of the call given twice.
struct WorkflowRespondApprovalRequest {
    workflow_service::RespondWorkflowApprovalRequest request;
};
[[nodiscard]] bool read(common::CallArguments& arguments, WorkflowRespondApprovalRequest& request);

// "previousRunId", and "variables" (absent or null for none).
struct WorkflowResumeRequest {
    std::string previous_run_id;
    std::optional<std::map<std::string, std::string>> variables;
};
[[nodiscard]] bool read(common::CallArguments& arguments, WorkflowResumeRequest& request);

// The workflow commands. Checking a definition and migrating a legacy custom command take no
// state and run on the main thread. The others are served by the workflow service of
// `DesktopWorkflowState` and answer a failure with its public text; they read and write its
// files (a save, a start and an approval's answer each flush theirs to the disk), so they run on
// the command lane, which also keeps them in the order the page sent them.
inline constexpr std::string_view workflow_job_failure_text = workflow_service::storage_failed_text;

void workflow_validate(Invocation& call, const WorkflowDefinitionRequest& request);
void workflow_migrate_legacy(Invocation& call, WorkflowMigrateLegacyRequest request);
void workflow_list(Invocation& call, workflow_service::DesktopWorkflowState& state);
void workflow_save(Invocation& call, workflow_service::DesktopWorkflowState& state,
                   const WorkflowDefinitionRequest& request);
void workflow_delete(Invocation& call, workflow_service::DesktopWorkflowState& state,
                     const WorkflowDeleteRequest& request);
void workflow_start(Invocation& call, workflow_service::DesktopWorkflowState& state, WorkflowStartRequest request);
void workflow_status(Invocation& call, workflow_service::DesktopWorkflowState& state,
                     const WorkflowRunRequest& request);
void workflow_cancel(Invocation& call, workflow_service::DesktopWorkflowState& state,
                     const WorkflowRunRequest& request);
void workflow_respond_approval(Invocation& call, workflow_service::DesktopWorkflowState& state,
                               const WorkflowRespondApprovalRequest& request);
void workflow_resume(Invocation& call, workflow_service::DesktopWorkflowState& state, WorkflowResumeRequest request);

}  // namespace wrenfold::command_dispatch
