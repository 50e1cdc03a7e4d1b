#pragma once

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

// The workflow commands that need no saved workflow: checking a definition and migrating a
// legacy custom command. Both run on the main thread and take no state.
void workflow_validate(Invocation& call);
void workflow_migrate_legacy(Invocation& call);

}  // namespace wrenfold::command_dispatch
