#pragma once

#include "command_dispatch/command_dispatch.h"
#include "workflow_service/errors.h"

#include <string_view>

namespace wrenfold::command_dispatch {

// The workflow commands. Checking a definition and migrating a legacy custom command take no
// state and run on the main thread. The others are served by the workflow service of
// `DesktopWorkflowState` and answer a failure with its public text; they read and write its
// files (a save, a start and an approval's answer each flush theirs to the disk), so they run on
// the command lane, which also keeps them in the order the page sent them.
inline constexpr std::string_view workflow_job_failure_text = workflow_service::storage_failed_text;

void workflow_validate(Invocation& call);
void workflow_migrate_legacy(Invocation& call);
void workflow_list(Invocation& call);
void workflow_save(Invocation& call);
void workflow_delete(Invocation& call);
void workflow_start(Invocation& call);
void workflow_status(Invocation& call);
void workflow_cancel(Invocation& call);
void workflow_respond_approval(Invocation& call);
void workflow_resume(Invocation& call);

}  // namespace wrenfold::command_dispatch
