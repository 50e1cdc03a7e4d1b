#pragma once

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

// The workflow commands, all on the main thread. Checking a definition and migrating a legacy
// custom command take no state; the others are served by the workflow service of
// `DesktopWorkflowState` and answer a failure with its public text.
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
