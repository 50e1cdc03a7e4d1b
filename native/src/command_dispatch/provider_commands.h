#pragma once

// The provider runtime's commands: the account and managed-task views the page polls.

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

void provider_contract(Invocation& call);
void provider_snapshot(Invocation& call);

}  // namespace wrenfold::command_dispatch
